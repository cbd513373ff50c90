// The real controller, with its real timer and the Linux services, run as an ordinary account
// against real processes of that account and the real boot enforcer.
#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <nlohmann/json.hpp>
#include <thread>

#include "LinuxWorkspace.hpp"
#include "ModelFixture.hpp"

namespace orvix::testing {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// The controller in a process of its own, as `account`, driven through its standard input.
class Harness {
public:
    // Forks and executes the controller harness as `account`, with a pipe on its standard input
    // and one on its standard output. If a pipe cannot be made, it returns with every handle at
    // -1, so the destructor does nothing and send() fails its assertion.
    Harness(const TestAccount &account, const std::vector<std::string> &options) {
        int input[2];
        int output[2];
        // O_CLOEXEC keeps these pipe ends out of the executed program; dup2 gives the copies on
        // descriptors 0 and 1 no such flag, so only those survive execve.
        if (::pipe2(input, O_CLOEXEC) != 0 || ::pipe2(output, O_CLOEXEC) != 0) return;
        std::vector<std::string> arguments{ORVIX_MODEL_HARNESS};
        arguments.insert(arguments.end(), options.begin(), options.end());
        std::vector<char *> argv;
        // argv points into `arguments`, which must stay alive until execve.
        for (auto &argument : arguments) argv.push_back(argument.data());
        argv.push_back(nullptr);
        // Everything the child needs is built before fork, so after fork the child only calls
        // dup2, the id setters and execve.
        const std::string home = "HOME=" + account.home.string();
        // No display: the session cannot say what is in front.
        char *environment[] = {const_cast<char *>("PATH=/usr/bin:/bin"),
                               const_cast<char *>(home.c_str()), nullptr};
        pid_ = ::fork();
        if (pid_ == 0) {
            ::dup2(input[0], STDIN_FILENO);
            ::dup2(output[1], STDOUT_FILENO);
            // Groups and gid are dropped before the uid, since after setresuid the process can no
            // longer change them. Exit code 126 means the identity change failed, and 127 means
            // execve failed.
            if (::setgroups(0, nullptr) != 0 ||
                ::setresgid(account.gid, account.gid, account.gid) != 0 ||
                ::setresuid(account.uid, account.uid, account.uid) != 0)
                ::_exit(126);
            ::execve(argv[0], argv.data(), environment);
            ::_exit(127);
        }
        ::close(input[0]);
        ::close(output[1]);
        // The parent keeps only the write end of the input and the read end of the output. Closing
        // output[1] lets read() see end of file once the controller exits.
        input_ = input[1];
        output_ = output[0];
    }
    // Closing the input gives the controller end of file. SIGCONT resumes a controller a test
    // stopped with SIGSTOP, even after a failed assertion, so it can exit; after 5 s stop() takes
    // over.
    ~Harness() {
        if (input_ >= 0) ::close(input_);
        if (output_ >= 0) ::close(output_);
        if (pid_ > 0) {
            ::kill(pid_, SIGCONT);
            if (!waitForExit(pid_, 5)) stop(pid_);
        }
    }

    pid_t pid() const { return pid_; }

    void send(const std::string &command) {
        const std::string line = command + "\n";
        // ASSERT in a void function returns from send() only; the test goes on with the failure
        // recorded.
        ASSERT_EQ(::write(input_, line.data(), line.size()), static_cast<ssize_t>(line.size()));
    }

    // Reads one byte at a time so bytes after the newline stay in the pipe for the next call.
    // Polling in 100 ms steps keeps the 10 s deadline checked. End of file or a read error ends
    // the loop and yields a null JSON value.
    nlohmann::json report() {
        send("report");
        std::string line;
        const auto deadline = Clock::now() + 10s;
        while (Clock::now() < deadline) {
            pollfd ready{output_, POLLIN, 0};
            if (::poll(&ready, 1, 100) <= 0) continue;
            char character = 0;
            if (::read(output_, &character, 1) != 1) break;
            // The first newline ends one JSON document; parse throws if the line is not valid
            // JSON.
            if (character == '\n') return nlohmann::json::parse(line);
            line += character;
        }
        ADD_FAILURE() << "the controller did not report";
        return {};
    }

private:
    // -1 marks that no child or pipe end is held.
    pid_t pid_ = -1;
    int input_ = -1;
    int output_ = -1;
};

class ModelEndToEnd : public ::testing::Test {
protected:
    // Skips without root. Otherwise builds the account's programs, desktop entries and settings
    // under its home, and hands the whole home to the account so the controller, running as that
    // account, can read and write there.
    void SetUp() override {
        account = TestAccount::ensure();
        if (!account) GTEST_SKIP() << "needs root to create the test account";
        base = account->home / "e2e-model";
        support = account->home / "Library/Application Support/Zorvane";
        // Leftovers of an earlier run are removed before anything is created.
        clean();
        applications = base / "Applications";
        bundle = makeProductBundle(applications);
        blocked = makeBundle(base / "apps", "Blocked", "com.example.blocked");
        granted = makeBundle(base / "apps", "Granted", "com.example.granted");
        files = makeBundle(base / "apps", "Files", "org.gnome.Nautilus");
        // Desktop entries of the account, as a Debian desktop has them: a program of its own
        // folder, the file manager's, and a Flatpak whose program only its sandbox knows.
        editor = copyProgram("/bin/sleep", base / "apps/editor/editor");
        // Each program is its own copy at its own path, so the controller can tell them apart by
        // executable.
        fileManager = copyProgram("/bin/sleep", base / "apps/nautilus/nautilus");
        sandboxed = copyProgram("/bin/sleep", base / "apps/sandbox/game");
        entry(entries() / (editorID + ".desktop"), editorID, "Exec=" + editor.string() + " %U\n");
        entry(entries() / "org.gnome.Nautilus.desktop", "Files",
              "Exec=" + fileManager.string() + " --new-window %U\n");
        entry(flatpakEntries() / (gameID + ".desktop"), "Game",
              "Exec=/usr/bin/flatpak run " + gameID + "\n");
        fs::create_directories(base / "web");
        fs::create_directories(base / "helpers");
        fs::create_directories(base / "units");
        fs::create_directories(support);
        // settings() reads editorID and gameID, which as members are already initialized when
        // SetUp runs.
        writeFile(support / "settings.json", settings().toJSON());
        // Done after all files are written, since the test process created them as root.
        chownTree(account->home, account->uid, account->gid);
    }

    // The controller is ended first so it acts on nothing during cleanup. Next the started
    // processes are stopped, and only then are their scopes released.
    void TearDown() override {
        harness.reset();
        for (pid_t pid : started) stop(pid);
        scopes.clear();
        // account is empty when SetUp skipped, and entries() would dereference it.
        if (account) {
            clean();
            std::error_code ignored;
            // The desktop entries live outside `base`, so clean() does not reach them.
            for (const auto &file :
                 {entries() / (editorID + ".desktop"), entries() / "org.gnome.Nautilus.desktop",
                  flatpakEntries() / (gameID + ".desktop")})
                fs::remove(file, ignored);
        }
    }

    fs::path entries() const { return account->home / ".local/share/applications"; }
    fs::path flatpakEntries() const {
        return account->home / ".local/share/flatpak/exports/share/applications";
    }

    void entry(const fs::path &file, const std::string &name, const std::string &lines) {
        writeDesktopEntry(file, name, lines);
        // All of .local is chowned, so directories writeDesktopEntry may have created as root
        // belong to the account too.
        chownTree(account->home / ".local", account->uid, account->gid);
    }

    void clean() {
        // Locked trees (no write bits) must be made writable before they can be removed.
        std::error_code ignored;
        for (const auto &top : {base, account->home / "Library"}) {
            // The iterator visits a directory before descending into it, so adding the owner bits
            // here makes its contents listable in turn. Symlinks are skipped because
            // fs::permissions follows them and would change their targets. Errors are ignored, so
            // a missing tree is no error.
            for (auto it = fs::recursive_directory_iterator(top, ignored);
                 it != fs::recursive_directory_iterator(); it.increment(ignored))
                if (!it->is_symlink(ignored))
                    fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add,
                                    ignored);
            fs::permissions(top, fs::perms::owner_all, fs::perm_options::add, ignored);
            fs::remove_all(top, ignored);
        }
    }

    // Group "B" blocks the bundle, the editor's and the Flatpak's entries, and lists Zorvane itself
    // and the desktop's file manager; group "G" can be granted. Both without an access wait.
    OrvixConfiguration settings() const {
        OrvixConfiguration configuration;
        configuration.timeZoneIdentifier = "UTC";
        // "org.zorvane.app" is the identifier makeProductBundle gives the product bundle, and
        // "org.gnome.Nautilus" matches both the `files` bundle and the file manager's desktop
        // entry. The first test expects both to survive although they are listed.
        configuration.groups.emplace_back(
            "B", "Blocked",
            std::vector<BlockedApp>{{"com.example.blocked", "Blocked"},
                                    {"org.zorvane.app", "Zorvane"},
                                    {"org.gnome.Nautilus", "Files"},
                                    {editorID, "Editor"},
                                    {gameID, "Game"}},
            Allowance(10, 0, Instant::now(), Calendar("UTC")), 0);
        configuration.groups.emplace_back(
            "G", "Granted", std::vector<BlockedApp>{{"com.example.granted", "Granted"}},
            Allowance(10, 0, Instant::now(), Calendar("UTC")), 0);
        return configuration;
    }

    void startHarness() {
        // Each option points the controller at the same folders SetUp created under `base`.
        harness.emplace(*account, std::vector<std::string>{"--bundle", bundle.string(), "--home",
                                                           account->home.string(), "--applications",
                                                           applications.string(), "--web",
                                                           (base / "web").string(), "--helpers",
                                                           (base / "helpers").string(), "--units",
                                                           (base / "units").string()});
    }

    pid_t start(const fs::path &executable) {
        // Each process is recorded so TearDown stops it even when an assertion ends the test
        // early.
        const pid_t pid = spawn({executable.string(), "infinity"}, account);
        started.push_back(pid);
        return pid;
    }

    // Started as the desktop or a sandbox starts an application, in a scope of the given name
    // (moved there right after it started).
    pid_t startInScope(const fs::path &executable, const std::string &scope) {
        const pid_t pid = start(executable);
        // The pid is already in `started` before the scope is made, so it is stopped even if the
        // scope cannot be created.
        scopes.push_back(std::make_unique<TestCgroup>(scope));
        scopes.back()->add(pid);
        return pid;
    }

    // Seconds until `pid` has ended, none when it still runs after `limit` seconds.
    static std::optional<double> exitsWithin(pid_t pid, double limit) {
        // Timing starts at this call, so the result is the time since the call, not since the
        // session started.
        const auto begin = Clock::now();
        if (!waitForExit(pid, limit)) return std::nullopt;
        return std::chrono::duration<double>(Clock::now() - begin).count();
    }

    std::optional<TestAccount> account;
    fs::path base;
    fs::path support;
    fs::path applications;
    fs::path bundle;
    fs::path blocked;
    fs::path granted;
    fs::path files;
    fs::path editor;
    fs::path fileManager;
    fs::path sandboxed;
    // Identifiers of this test process alone: tests of other builds may run the account's
    // processes meanwhile.
    const std::string editorID = "org.example.Editor" + std::to_string(::getpid());
    const std::string gameID = "org.example.Game" + std::to_string(::getpid());
    // Optional so that the harness starts only when a test calls startHarness(), and TearDown can
    // end it before anything else.
    std::optional<Harness> harness;
    std::vector<pid_t> started;
    std::vector<std::unique_ptr<TestCgroup>> scopes;
};

// The bundle listed in "B" and the program of a listed desktop entry must close within a tick. The
// granted application, the product's own executable and both file manager programs must survive
// although "B" lists the latter two.
TEST_F(ModelEndToEnd, ASessionClosesBlockedApplicationsWithinATickAndSparesTheRest) {
    startHarness();
    harness->send("start-session 3600");
    harness->send("grant G");
    auto state = harness->report();
    ASSERT_EQ(state["blockingEnabled"], true) << state.dump();
    ASSERT_EQ(state["activeGroupIDs"], nlohmann::json::array({"G"}));
    EXPECT_EQ(state["deletionProtected"], true);

    const pid_t game = start(blocked);
    const pid_t desktopEntry = start(editor);
    const pid_t allowed = start(granted);
    const pid_t own = start(bundle / "Contents/MacOS/Zorvane");
    const pid_t shell = start(files);
    const pid_t entryShell = start(fileManager);
    // The braced list deduces std::initializer_list<std::pair<const char *, pid_t>> from its first
    // element.
    for (const auto &[label, pid] : {std::pair("bundle", game), {"desktop entry", desktopEntry}}) {
        const auto closedAfter = exitsWithin(pid, 1.5);
        ASSERT_TRUE(closedAfter) << "the blocked " << label << " kept running";
        // One tick is half a second; the rest is the machine's scheduling.
        EXPECT_LT(*closedAfter, 1.0) << label;
        std::cerr << "blocked " << label << " closed after " << *closedAfter << " s\n";
    }

    // 1500 ms is three ticks of 0.5 s, so the spared processes have gone through several passes.
    std::this_thread::sleep_for(1500ms);
    EXPECT_TRUE(isRunning(allowed));
    EXPECT_TRUE(isRunning(own));
    EXPECT_TRUE(isRunning(shell));
    EXPECT_TRUE(isRunning(entryShell));
    state = harness->report();
    EXPECT_EQ(state["terminationError"], nullptr);
    EXPECT_EQ(state["status"], "Blocking active");
}

// Skips without a writable cgroup v2. Each scope name carries this process's pid so parallel runs
// do not clash. The editor closes although its scope is the file manager's, and the sandboxed copy
// closes by its scope name alone. The file manager survives both in the editor's scope and without
// any scope.
TEST_F(ModelEndToEnd, ClosesByScopeButProtectsOnlyByWhatTheProgramIs) {
    if (!TestCgroup::hierarchy()) GTEST_SKIP() << "needs a writable cgroup v2 hierarchy";
    const std::string n = std::to_string(::getpid());
    startHarness();
    // All of them run in their scopes before the session starts, so its first tick decides on
    // what they are.
    const pid_t fromFiles = startInScope(editor, "app-gnome-org.gnome.Nautilus-" + n + ".scope");
    const pid_t flatpak = startInScope(sandboxed, "app-flatpak-" + gameID + "-" + n + ".scope");
    const pid_t filesInEditor =
        startInScope(fileManager, "app-gnome-" + editorID + "-" + n + ".scope");
    const pid_t filesAlone = start(fileManager);
    // Before the session, blocking is off, so the processes started above are still running when
    // it begins.
    ASSERT_EQ(harness->report()["blockingEnabled"], false);

    harness->send("start-session 3600");
    for (const auto &[label, pid] :
         {std::pair("opened from the file manager", fromFiles), {"the Flatpak", flatpak}}) {
        const auto closedAfter = exitsWithin(pid, 1.5);
        ASSERT_TRUE(closedAfter) << label << " kept running";
        EXPECT_LT(*closedAfter, 1.0) << label;
    }
    std::this_thread::sleep_for(1500ms);
    EXPECT_TRUE(isRunning(filesInEditor));
    EXPECT_TRUE(isRunning(filesAlone));
    const auto state = harness->report();
    EXPECT_EQ(state["blockingEnabled"], true);
    EXPECT_EQ(state["terminationError"], nullptr);
}

// After five ticks, the boot enforcer runs and the granted application runs with it. Once the
// controller is frozen, it no longer renews the lease. The enforcer must then close the granted
// application within 4 s, and the expected bound is 1.5 + 0.25 + 0.5 = 2.25 s.
TEST_F(ModelEndToEnd, TheLeaseKeepsTheBootEnforcerFromAGrantedGroupOnlyWhileTheControllerTicks) {
    startHarness();
    harness->send("start-session 3600");
    harness->send("grant G");
    ASSERT_EQ(harness->report()["activeGroupIDs"], nlohmann::json::array({"G"}));
    const pid_t allowed = start(granted);
    const pid_t enforcer = spawn({ORVIX_BOOT_EXECUTABLE}, account);
    started.push_back(enforcer);

    std::this_thread::sleep_for(2500ms);
    ASSERT_TRUE(isRunning(enforcer));
    EXPECT_TRUE(isRunning(allowed));

    // The controller hangs: its lease is believed for 1.5 s at most, then the next pass closes.
    ASSERT_EQ(::kill(harness->pid(), SIGSTOP), 0);
    // If this assertion fails, the Harness destructor's SIGCONT still resumes the frozen
    // controller.
    const auto closedAfter = exitsWithin(allowed, 4.0);
    ASSERT_TRUE(closedAfter) << "the enforcer never closed the granted application";
    EXPECT_LE(*closedAfter, 1.5 + 0.25 + 0.5);
    std::cerr << "granted application closed " << *closedAfter
              << " s after the controller stopped\n";
    ::kill(harness->pid(), SIGCONT);
}

// Settings in an older layout are written, and the support folder is then made read-only for the
// account. The controller must keep the file untouched, report the read error with its cause,
// refuse to save, and close nothing even though the file enables blocking.
TEST_F(ModelEndToEnd, AnOldFileWhoseBackupCannotBeWrittenIsNotLoaded) {
    const std::string old = R"({"apps":[{"bundleID":"com.example.blocked","name":"Blocked"}],)"
                            R"("allowance":{"dailyMinutes":20,"usedSeconds":0,"day":"2023-01-01"},)"
                            R"("blockingEnabled":true,"timeZoneIdentifier":"UTC"})";
    writeFile(support / "settings.json", old);
    chownTree(account->home, account->uid, account->gid);
    // 0500 only restricts the account the controller runs as; the test itself is root and wrote
    // the file before this.
    fs::permissions(support, fs::perms(0500));
    startHarness();
    const pid_t game = start(blocked);
    const auto state = harness->report();
    // Converting a null value to std::string throws, so a missing error fails the test here.
    const std::string error = state["storageError"];
    EXPECT_TRUE(error.starts_with("Could not read saved settings. The file is preserved at " +
                                  (support / "settings.json").string() +
                                  ". Restore it or move it aside, then reopen. "))
        << error;
    EXPECT_NE(error.find("Permission denied"), std::string::npos) << error;
    EXPECT_EQ(state["canSave"], false);
    std::this_thread::sleep_for(1200ms);
    EXPECT_TRUE(isRunning(game));  // nothing is closed for the whole run
    EXPECT_EQ(readFile(support / "settings.json"), old);
    // Exactly one entry means no backup or temporary file was left beside the settings.
    EXPECT_EQ(std::distance(fs::directory_iterator(support), fs::directory_iterator()), 1);
}

// After three ticks with charged time, saving works. Locking the folder must pause every grant
// while the application keeps running, and unlocking and granting again must save and bring "G"
// back.
TEST_F(ModelEndToEnd, ADirectoryThatCannotBeWrittenPausesEveryGrantUntilASaveWorks) {
    startHarness();
    harness->send("start-session 3600");
    harness->send("grant G");
    ASSERT_EQ(harness->report()["activeGroupIDs"], nlohmann::json::array({"G"}));
    // Without a display the granted application counts as in front and its time is charged.
    const pid_t allowed = start(granted);
    std::this_thread::sleep_for(1500ms);
    ASSERT_EQ(harness->report()["storageError"], nullptr);

    fs::permissions(support, fs::perms(0500));
    nlohmann::json state = harness->report();
    // Polls up to 30 × 100 ms = 3 s and stops as soon as an error appears.
    for (int attempt = 0; attempt < 30 && state["storageError"].is_null(); attempt++) {
        std::this_thread::sleep_for(100ms);
        state = harness->report();
    }
    ASSERT_TRUE(state["storageError"].is_string()) << state.dump();
    const std::string error = state["storageError"];
    EXPECT_TRUE(error.starts_with("Could not save settings or usage. App enforcement is paused: "))
        << error;
    EXPECT_NE(error.find("Permission denied"), std::string::npos) << error;
    EXPECT_EQ(state["activeGroupIDs"], nlohmann::json::array());
    EXPECT_EQ(state["status"], "Settings need attention");
    EXPECT_TRUE(isRunning(allowed));

    fs::permissions(support, fs::perms(0700));
    // Granting again makes the controller save, which now succeeds.
    harness->send("grant G");
    state = harness->report();
    EXPECT_EQ(state["storageError"], nullptr) << state.dump();
    EXPECT_EQ(state["activeGroupIDs"], nlohmann::json::array({"G"}));
}

// The controller with the real workspace on the real process table, and fakes elsewhere.
ModelServices realWorkspace(FakeClocks *&clock) {
    // Only the workspace is real; every other service is a fake or a plain SessionEvents. `clock`
    // receives the raw FakeClocks pointer before ownership moves into the services, and it stays
    // valid while the model holding them lives.
    ModelServices services;
    auto clocks = std::make_unique<FakeClocks>();
    clock = clocks.get();
    services.clocks = std::move(clocks);
    services.workspace = std::make_unique<LinuxWorkspace>(LinuxWorkspace::Session{":none", false});
    services.loginItems = std::make_unique<FakeLoginItems>();
    services.sessionEvents = std::make_unique<SessionEvents>();
    services.chooser = std::make_unique<FakeChooser>();
    services.installer = std::make_unique<FakeInstaller>();
    services.browserScripts = std::make_unique<FakeBrowserScripts>();
    return services;
}

// A process the owned kill refuses: the controller runs as root here, and the owned kill never
// signals from root. It is the one refusal that real processes of one user can show.
TEST(ModelWithRealProcesses, AnApplicationThatCannotBeClosedSetsTheMessageUnlessItIsATerminal) {
    // Skips unless run as root, since the refusal only shows for root.
    if (::getuid() != 0) GTEST_SKIP() << "the refusal shows only for root";
    TemporaryDirectory directory;
    // Canonical, so the bundle paths carry no symlinks.
    const fs::path root = fs::canonical(directory.path());
    // An identifier of this test alone: other tests of root may run bundles meanwhile.
    const std::string id = "com.example.resisting" + std::to_string(::getpid());
    const auto resisting = makeBundle(root / "apps", "Resisting", id);
    const auto terminal = makeBundle(root / "apps", "Terminal", "org.gnome.Terminal");
    // std::nullopt spawns without an account, so both run as root, the same user as the
    // controller.
    const pid_t first = spawn({resisting.string(), "30"}, std::nullopt);
    const pid_t second = spawn({terminal.string(), "30"}, std::nullopt);
    // Both processes are given time to start before any controller looks at the process table.
    std::this_thread::sleep_for(200ms);

    OrvixConfiguration configuration;
    configuration.timeZoneIdentifier = "UTC";
    configuration.blockingEnabled = true;  // an imported session, without a deadline
    // One group per application, each with a zero daily allowance.
    for (const std::string &blocked : {id, std::string("org.gnome.Terminal")}) {
        configuration.groups.emplace_back(blocked, blocked,
                                          std::vector<BlockedApp>{{blocked, blocked}},
                                          Allowance(0, 0, Instant::now(), Calendar("UTC")), 0);
    }
    ModelLocations locations;
    locations.applicationsDirectory = root / "Applications";
    locations.bundle = makeProductBundle(locations.applicationsDirectory);
    locations.home = root / "home";
    locations.supportDirectory = root / "support";
    locations.webServiceDirectory = root / "web";
    locations.helperToolsDirectory = root / "helpers";
    locations.unitDirectory = root / "units";
    writeFile(locations.supportDirectory / "settings.json", configuration.toJSON());

    FakeClocks *clock = nullptr;
    {
        // The first controller lives in its own block, so it is destroyed before the second one
        // reads the same files.
        OrvixModel model(realWorkspace(clock), locations);
        // One tick: the controller tries to close both, the refusal sets the message, and both
        // keep running.
        clock->advance(0.5);
        EXPECT_EQ(model.terminationError(),
                  "macOS would not close Resisting. Processes owned by another user or protected "
                  "by macOS may resist termination.");
        EXPECT_TRUE(isRunning(first));
        EXPECT_TRUE(isRunning(second));
    }
    // A terminal that resists is passed over without a message.
    stop(first);
    // realWorkspace() points `clock` at this controller's new FakeClocks; advance(2) is four
    // ticks.
    OrvixModel model(realWorkspace(clock), locations);
    clock->advance(2);
    EXPECT_TRUE(isRunning(second));
    EXPECT_EQ(model.terminationError(), std::nullopt);
    stop(second);
}

}  // namespace
}  // namespace orvix::testing
