// The real OrvixBoot executable against real processes of an ordinary account.
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <iostream>
#include <memory>
#include <thread>

#include "BootEnforcement.hpp"
#include "BootEnforcer.hpp"
#include "BootFiles.hpp"
#include "HangingFileSystem.hpp"
#include "TestSupport.hpp"

using namespace orvix;
using namespace orvix::testing;
using namespace std::chrono_literals;

namespace {

class BootEnforcerEndToEnd : public ::testing::Test {
protected:
    void SetUp() override {
        account = TestAccount::ensure();
        // Without the account, every later step would dereference an empty optional. Skipping here
        // also makes IsSkipped() true for the derived fixture's SetUp.
        if (!account) GTEST_SKIP() << "needs root to create the test account";
        apps = account->home / "e2e-apps";
        support = account->home / "Library" / "Application Support" / "Zorvane";
        // Clears what an earlier run left under Library, the apps folder and .local before
        // recreating them, so no settings, lease or desktop entry carries over from one test to
        // the next.
        std::filesystem::remove_all(account->home / "Library");
        removeTree(apps);
        std::filesystem::remove_all(account->home / ".local");
        std::filesystem::create_directories(support);
        blocked = makeBundle(apps, "Blocked", "com.example.blocked");
        allowed = makeBundle(apps, "Allowed", "com.example.allowed");
        // The test runs as root, so everything created above belongs to root. Handing the home to
        // the account lets processes spawned as the account read and run its bundles.
        chownTree(account->home, account->uid, account->gid);
    }

    void TearDown() override {
        // Only after a failure, and only once startEnforcer has run (enforcer stays 0 otherwise),
        // are the enforcer's captured output and last written status printed for diagnosis.
        if (HasFailure() && enforcer > 0) {
            std::cerr << "OrvixBoot " << (isRunning(enforcer) ? "was still running" : "had ended")
                      << "; its output:\n"
                      << readFile(log.path() / "boot.log") << "\n";
            if (auto written = status()) std::cerr << "last status: " << written->toJSON() << "\n";
        }
        // Every spawned process is stopped before the TestCgroup objects are released, so no test
        // process is still running when its cgroup object goes away.
        for (pid_t pid : started) stop(pid);
        cgroups.clear();
        // The account is empty when SetUp skipped, so cleanup of its home is guarded.
        if (account) {
            std::filesystem::remove_all(account->home / "Library");
            removeTree(apps);
            std::filesystem::remove_all(account->home / ".local");
        }
    }

    // Replaces a file in one step with one owned by the account, as the application would.
    void writeAsUser(const std::string &name, const std::string &bytes) {
        // The temporary file sits in the target folder, so the rename below stays on one file
        // system and replaces the target whole: the enforcer never reads a half-written file.
        const auto temporary = support / ("." + name + ".test");
        writeFile(temporary, bytes);
        // An ASSERT in a void helper returns only from this helper on failure; the calling test
        // carries on.
        ASSERT_EQ(::chown(temporary.c_str(), account->uid, account->gid), 0);
        ASSERT_EQ(::chmod(temporary.c_str(), 0600), 0);
        std::filesystem::rename(temporary, support / name);
    }

    // Builds settings with blocking on, the UTC time zone and a session ending at sessionEnd.
    // Every app passed in goes into the single group "G", which leases name by that id.
    OrvixConfiguration session(std::vector<BlockedApp> apps = {
                                   {"com.example.blocked", "Blocked"}}) const {
        OrvixConfiguration configuration;
        configuration.timeZoneIdentifier = "UTC";
        configuration.blockingEnabled = true;
        configuration.sessionEndsAt = sessionEnd;
        configuration.groups.emplace_back("G", "Distractions", std::move(apps),
                                          Allowance(10, 0, "d"), 2);
        return configuration;
    }

    // A copy of sleep at `path` inside the account's home, for the account to run.
    std::filesystem::path program(const std::filesystem::path &path) {
        copyProgram("/bin/sleep", path);
        // The copy is made as root, so the home is handed back to the account after every copy.
        chownTree(account->home, account->uid, account->gid);
        return path;
    }

    // A desktop entry in one of the account's folders, owned by the account.
    void entry(const std::filesystem::path &folder, const std::string &id,
               const std::string &exec) {
        // An empty exec writes an entry with no Exec line at all, for an entry that names no
        // program.
        writeDesktopEntry(folder / (id + ".desktop"), id,
                          exec.empty() ? "" : "Exec=" + exec + "\n");
        chownTree(account->home, account->uid, account->gid);
    }

    // A cgroup named like an application scope, with `pid` moved into it.
    void moveIntoScope(pid_t pid, const std::string &name) {
        // The fixture keeps each cgroup alive until TearDown clears the list, so the process stays
        // in the scope for the whole test.
        cgroups.push_back(std::make_unique<TestCgroup>(name));
        cgroups.back()->add(pid);
    }

    std::filesystem::path entries() const { return account->home / ".local/share/applications"; }

    void writeLease(std::set<std::string> groups) {
        // The lease is bound to the current boot ID and the current uptime, and runs to the same
        // sessionEnd as the settings. Writing it again renews its uptime stamp, which is what
        // keeps it fresh.
        writeAsUser("boot-access.json", BootAccessLease{BootFiles::bootID(), systemUptime(),
                                                        sessionEnd, std::move(groups), false}
                                            .toJSON());
    }

    pid_t start(const std::filesystem::path &executable, bool asAccount = true) {
        // With asAccount false, the program runs as the test's own root user. Copies of sleep made
        // by program() never exit on their own with "infinity", so any exit the tests observe
        // comes from being closed.
        pid_t pid = spawn({executable.string(), "infinity"}, asAccount ? account : std::nullopt);
        started.push_back(pid);
        return pid;
    }

    pid_t startEnforcer() {
        // The enforcer runs as the account, and its output goes to boot.log in the fixture's
        // temporary directory, which TearDown prints on failure.
        pid_t pid = spawn({ORVIX_BOOT_EXECUTABLE}, account, log.path() / "boot.log");
        started.push_back(pid);
        enforcer = pid;
        // It is running once it has written its first status.
        for (int attempt = 0;
             attempt < 200 && !std::filesystem::exists(support / "boot-status.json"); attempt++)
            std::this_thread::sleep_for(10ms);
        // After 200 waits of 10 ms, two seconds in all, it returns even if no status appeared; the
        // test then fails on its own expectations.
        return pid;
    }

    std::optional<BootServiceStatus> status() {
        try {
            // A missing file, a parse error or any other exception becomes nullopt, so callers can
            // poll until a usable status appears.
            return BootFiles::read<BootServiceStatus>(support / "boot-status.json");
        } catch (const std::exception &) {
            return std::nullopt;
        }
    }

    std::optional<TestAccount> account;
    TemporaryDirectory log;
    std::filesystem::path apps;
    std::filesystem::path support;
    std::filesystem::path blocked;
    std::filesystem::path allowed;
    std::vector<pid_t> started;
    std::vector<std::unique_ptr<TestCgroup>> cgroups;
    pid_t enforcer = 0;
    // Fixed when the fixture is constructed, one hour ahead, and shared by the settings and the
    // lease.
    Instant sessionEnd = Instant::now().advanced(3600);
};

}  // namespace

TEST_F(BootEnforcerEndToEnd, ClosesTheBlockedApplicationAndNothingElse) {
    writeAsUser("settings.json", session().toJSON());
    // All three start before the enforcer, which therefore has to close processes that were
    // already running.
    const pid_t first = start(blocked);
    const pid_t other = start(allowed);
    const pid_t foreign = start(blocked, /*asAccount=*/false);  // the same bundle, run by root
    startEnforcer();
    EXPECT_TRUE(waitForExit(first, 1.0));

    // A blocked application started later goes within a second.
    const pid_t again = start(blocked);
    EXPECT_TRUE(waitForExit(again, 1.0));
    // Waiting 1.2 s gives the enforcer more than a second in which to close the others wrongly
    // before they are checked.
    std::this_thread::sleep_for(1200ms);
    EXPECT_TRUE(isRunning(other));
    EXPECT_TRUE(isRunning(foreign));

    auto written = status();
    ASSERT_TRUE(written);
    EXPECT_EQ(written->serviceVersion, std::optional<std::string>("0.8.0"));
    // No message means the enforcer reported no trouble.
    EXPECT_EQ(written->message, std::nullopt);
    EXPECT_EQ(written->bootID, BootFiles::bootID());
    EXPECT_TRUE(written->isFresh(BootFiles::bootID(), systemUptime()));
}

TEST_F(BootEnforcerEndToEnd, AFreshLeaseSparesAGroupWithBudgetLeft) {
    writeAsUser("settings.json", session().toJSON());
    // The lease exists before the enforcer starts, so its first pass already spares the app.
    writeLease({"G"});
    const pid_t app = start(blocked);
    startEnforcer();
    // Eight renewals 250 ms apart keep the lease fresh for two seconds. After the loop nothing
    // renews it.
    for (int tick = 0; tick < 8; tick++) {  // the application's tick, for two seconds
        writeLease({"G"});
        std::this_thread::sleep_for(250ms);
    }
    EXPECT_TRUE(isRunning(app));
    // Once the application stops renewing the lease, the grant lapses.
    EXPECT_TRUE(waitForExit(app, 3.0));
}

TEST_F(BootEnforcerEndToEnd, KeepsBlockingWhenTheSettingsBreak) {
    writeAsUser("settings.json", session().toJSON());
    startEnforcer();
    // The pause lets the enforcer read the valid settings before they are broken, so the blocked
    // group is already known to it.
    std::this_thread::sleep_for(300ms);
    writeAsUser("settings.json", "{\"groups\": [ this is not json");
    const pid_t app = start(blocked);
    EXPECT_TRUE(waitForExit(app, 1.0));
    std::optional<BootServiceStatus> written;
    // Polls up to 30 times at 100 ms, three seconds in all, for a status that carries a message.
    for (int attempt = 0; attempt < 30; attempt++) {
        written = status();
        if (written && written->message) break;
        std::this_thread::sleep_for(100ms);
    }
    ASSERT_TRUE(written);
    EXPECT_EQ(written->message, std::optional<std::string>(BootEnforcer::settingsUnavailable));
}

TEST_F(BootEnforcerEndToEnd, RefusesToRunAsRootOrASystemAccount) {
    // Waits for the enforcer to end and returns its exit code, or -1 when it did not exit
    // normally, together with everything it wrote. The log is named by uid, so the root run writes
    // refusal-0.log.
    auto runAndRead = [&](const std::optional<TestAccount> &as) {
        const auto file = log.path() / ("refusal-" + std::to_string(as ? as->uid : 0) + ".log");
        pid_t pid = spawn({ORVIX_BOOT_EXECUTABLE}, as, file);
        int status = 0;
        ::waitpid(pid, &status, 0);
        return std::make_pair(WIFEXITED(status) ? WEXITSTATUS(status) : -1, readFile(file));
    };
    const std::string refusal = BootEnforcer::rootRefused;
    // Root, given as nullopt, and uid 500 must both exit with code 1 and print exactly the refusal
    // text.
    EXPECT_EQ(runAndRead(std::nullopt), std::make_pair(1, refusal));
    EXPECT_EQ(runAndRead(TestAccount{"system", 500, 500, "/nonexistent"}),
              std::make_pair(1, refusal));

    if (::getpwuid(501) == nullptr) {  // 501 may run, but has no home to find here
        auto [code, output] = runAndRead(TestAccount{"nobody-501", 501, 501, "/nonexistent"});
        EXPECT_NE(code, 0);
        EXPECT_NE(output, refusal);
        // This run must still fail, but for a different reason, and its output must mention the
        // home directory.
        EXPECT_NE(output.find("home directory"), std::string::npos) << output;
    }
}

TEST_F(BootEnforcerEndToEnd, ClosesAnApplicationBlockedByItsDesktopEntry) {
    const auto editor = program(apps / "editor" / "editor");
    const auto other = program(apps / "other" / "other");
    // The Exec line carries an argument placeholder after the path, so matching has to use the
    // program path alone.
    entry(entries(), "org.example.Editor", editor.string() + " %U");
    writeAsUser("settings.json", session({{"org.example.Editor", "Editor"}}).toJSON());
    startEnforcer();
    const pid_t blockedApp = start(editor);
    // The other program has no desktop entry, so nothing lists it as blocked.
    const pid_t unlisted = start(other);
    EXPECT_TRUE(waitForExit(blockedApp, 1.0));
    std::this_thread::sleep_for(1200ms);
    EXPECT_TRUE(isRunning(unlisted));
    auto written = status();
    ASSERT_TRUE(written);
    EXPECT_EQ(written->message, std::nullopt);
}

TEST_F(BootEnforcerEndToEnd, ClosesTheProgramAWrapperInTheSearchPathStarted) {
    const auto bin = account->home / ".local/bin";
    // Google Chrome's shape: a link in the search path to a script in the application's folder.
    const auto chrome = program(apps / "chrome" / "chrome");
    writeFile(apps / "chrome" / "chrome-wrapper",
              "#!/bin/sh\nexec " + chrome.string() + " \"$@\"\n");
    std::filesystem::permissions(apps / "chrome" / "chrome-wrapper", std::filesystem::perms(0755));
    std::filesystem::create_directories(bin);
    std::filesystem::create_symlink(apps / "chrome" / "chrome-wrapper", bin / "chrome");
    // Debian Chromium's shape: a script (not a link) in the search path that starts
    // <prefix>/lib/<name>/<name>.
    const auto chromium = program(account->home / ".local/lib/chromium/chromium");
    writeFile(bin / "chromium", "#!/bin/sh\nexec " + chromium.string() + " \"$@\"\n");
    std::filesystem::permissions(bin / "chromium", std::filesystem::perms(0755));
    // Both entries name only a bare command. To close the process, the enforcer has to look the
    // command up in the search path and follow the link or script to the program it finally runs.
    entry(entries(), "chrome", "chrome %U");
    entry(entries(), "chromium", "chromium %U");
    writeAsUser("settings.json",
                session({{"chrome", "Chrome"}, {"chromium", "Chromium"}}).toJSON());
    startEnforcer();
    // Each wrapper execs the real program, so the PID started here ends up running that program.
    const pid_t first = start(bin / "chrome");
    const pid_t second = start(bin / "chromium");
    EXPECT_TRUE(waitForExit(first, 1.0));
    EXPECT_TRUE(waitForExit(second, 1.0));
}

TEST_F(BootEnforcerEndToEnd, ClosesProcessesInABlockedApplicationsScope) {
    // Each case places a process in a cgroup named like an application scope. For most cases the
    // executable is the unlisted sandbox copy, so only the scope name can mark it blocked.
    if (!TestCgroup::hierarchy()) GTEST_SKIP() << "needs a writable cgroup v2 hierarchy";
    // The test's PID goes into every scope name, so scopes from concurrent runs do not clash.
    const std::string n = std::to_string(::getpid());
    const auto sandboxed = program(apps / "sandbox" / "game");
    const auto editor = program(apps / "editor" / "editor");
    entry(account->home / ".local/share/flatpak/exports/share/applications", "org.example.Game",
          "/usr/bin/flatpak run org.example.Game");
    entry(entries(), "chess_chess", "/snap/bin/chess");
    entry(entries(), "org.example.Editor", editor.string());
    // An entry with no Exec line, used by the case that must survive inside its scope.
    entry(entries(), "org.example.Other", "");
    entry(entries(), "org.gnome.Nautilus", program(apps / "files" / "nautilus").string());
    writeAsUser("settings.json", session({{"org.example.Game", "Game"},
                                          {"chess_chess", "Chess"},
                                          {"org.example.Editor", "Editor"}})
                                     .toJSON());
    startEnforcer();
    struct Case {
        const char *label;
        std::filesystem::path program;
        std::string scope;
        bool closed;
    } cases[] = {
        {"a Flatpak", sandboxed, "app-flatpak-org.example.Game-" + n + ".scope", true},
        {"a Snap", sandboxed, "snap.chess.chess-2e1ea7d3-ba2a-4bb3-8c8e-" + n + ".scope", true},
        {"a blocked program opened from the file manager", editor,
         "app-gnome-org.gnome.Nautilus-" + n + ".scope", true},
        {"an application that is not blocked", sandboxed,
         "app-gnome-org.example.Other-" + n + ".scope", false},
        {"an application that is not installed", sandboxed,
         "app-flatpak-org.example.Unknown-" + n + ".scope", false},
    };
    std::vector<pid_t> pids;
    for (const auto &c : cases) {
        pids.push_back(start(c.program));
        moveIntoScope(pids.back(), c.scope);
    }
    // Closed cases are checked first. The 1.2 s pause that follows gives the enforcer time to
    // close any survivor wrongly before survivors are confirmed.
    for (std::size_t index = 0; index < pids.size(); index++) {
        if (cases[index].closed) {
            EXPECT_TRUE(waitForExit(pids[index], 1.0)) << cases[index].label;
        }
    }
    std::this_thread::sleep_for(1200ms);
    for (std::size_t index = 0; index < pids.size(); index++) {
        if (!cases[index].closed) {
            EXPECT_TRUE(isRunning(pids[index])) << cases[index].label;
        }
    }
}

TEST_F(BootEnforcerEndToEnd, HonoursAnEntryAddedWhileItRuns) {
    const auto late = program(apps / "late" / "late");
    writeAsUser("settings.json", session({{"org.example.Late", "Late"}}).toJSON());
    startEnforcer();
    const pid_t pid = start(late);
    // The 600 ms pause confirms that the program runs while no entry names it.
    std::this_thread::sleep_for(600ms);
    ASSERT_TRUE(isRunning(pid));
    // Not even the folder existed when the enforcer started.
    entry(entries(), "org.example.Late", late.string());
    // Two seconds are allowed, so the enforcer has to notice the new folder and entry on its own
    // while running.
    EXPECT_TRUE(waitForExit(pid, 2.0));
}

TEST_F(BootEnforcerEndToEnd, NeverClosesTheDesktopsShell) {
    const auto shell = program(apps / "shell" / "gnome-shell");
    const auto editor = program(apps / "editor" / "editor");
    entry(entries(), "org.gnome.Shell", shell.string());
    // Another entry for the same program does not take the protection away.
    entry(entries(), "org.example.ShellAlias", shell.string());
    entry(entries(), "org.example.Editor", editor.string());
    writeAsUser("settings.json", session({{"org.gnome.Shell", "Shell"},
                                          {"org.example.ShellAlias", "Alias"},
                                          {"org.example.Editor", "Editor"}})
                                     .toJSON());
    startEnforcer();
    const pid_t shellPID = start(shell);
    const pid_t editorPID = start(editor);
    // The editor being closed shows the enforcer is active before the shell's survival is checked.
    EXPECT_TRUE(waitForExit(editorPID, 1.0));
    std::this_thread::sleep_for(1200ms);
    EXPECT_TRUE(isRunning(shellPID));
}

TEST_F(BootEnforcerEndToEnd, KeepsClosingWhileProcessesOfDeeplyNestedInfoPlistsRun) {
    // An Info.plist of a hundred thousand nested arrays once overflowed the enforcer's stack.
    const auto binary = makeBundle(apps, "DeepBinary", "com.example.deep-binary");
    // Overwrites the generated plists with 100000 levels of nesting, one binary and one XML. The
    // files are written as root, hence the chown below.
    writeFile(apps / "DeepBinary.app/Contents/Info.plist", nestedBinaryPlist(100000));
    const auto xml = makeBundle(apps, "DeepXML", "com.example.deep-xml");
    writeFile(apps / "DeepXML.app/Contents/Info.plist", nestedXMLPlist(100000));
    chownTree(apps, account->uid, account->gid);
    writeAsUser("settings.json", session({{"com.example.blocked", "Blocked"},
                                          {"com.example.deep-binary", "Deep"},
                                          {"com.example.deep-xml", "Deep"}})
                                     .toJSON());
    // Both deep bundles run before the enforcer starts, so its first scan already meets them.
    const pid_t deepBinary = start(binary);
    const pid_t deepXML = start(xml);
    startEnforcer();
    // Three rounds 500 ms apart check that closing keeps working on later passes, not only on the
    // first.
    for (int round = 0; round < 3; round++) {
        const pid_t app = start(blocked);
        EXPECT_TRUE(waitForExit(app, 1.0)) << round;
        std::this_thread::sleep_for(500ms);
    }
    EXPECT_TRUE(isRunning(enforcer));
    // Refused like any broken Info.plist: they carry no identifier to block.
    EXPECT_TRUE(isRunning(deepBinary));
    EXPECT_TRUE(isRunning(deepXML));
    auto written = status();
    ASSERT_TRUE(written);
    EXPECT_TRUE(written->isFresh(BootFiles::bootID(), systemUptime()));
}

TEST_F(BootEnforcerEndToEnd, ClosesCopiesRenamedWithOddBytesOrHiddenDeeperThanThePathLimit) {
    // The folder and bundle names hold bytes that are not valid UTF-8, while the bundle keeps the
    // blocked identifier.
    const auto odd = makeBundle(apps / "Caf\xe9", "Blocked \xff\xfe", "com.example.blocked");
    std::filesystem::path deep = apps;
    // Twenty levels of 250-character names make a path of more than 5000 bytes, past the usual
    // 4096-byte PATH_MAX.
    for (int level = 0; level < 20; level++) deep /= std::string(250, 'd');
    const auto hidden = makeBundle(deep, "Blocked", "com.example.blocked");
    // makeBundle leaves a deep tree to root; the account may read and run what is in it.
    chownTree(apps / ("Caf\xe9"), account->uid, account->gid);
    writeAsUser("settings.json", session().toJSON());
    startEnforcer();
    const pid_t first = start(odd);
    const pid_t second = start(hidden);
    EXPECT_TRUE(waitForExit(first, 1.0));
    EXPECT_TRUE(waitForExit(second, 1.0));
}

// Files of the account on a file system whose reads never return.
class BootEnforcerHangingEndToEnd : public BootEnforcerEndToEnd {
protected:
    // The base SetUp may skip without throwing, hence the IsSkipped check before going further.
    void SetUp() override {
        BootEnforcerEndToEnd::SetUp();
        if (IsSkipped()) return;
        if (!HangingFileSystem::available()) GTEST_SKIP() << "needs /dev/fuse";
        // The enforcer must see the mount: it starts after this.
        HangingFileSystem::isolate();
        // Mounts a file system under the account's home that exposes one file, "file", owned by
        // the account.
        hanging = std::make_unique<HangingFileSystem>(account->home / "hanging",
                                                      std::vector<std::string>{"file"},
                                                      account->uid, account->gid);
    }

    void TearDown() override {
        // First, or the processes stuck in its reads could not be reaped.
        if (hanging) hanging->stop();
        BootEnforcerEndToEnd::TearDown();
        // The mount point is removed only after stop() and the base cleanup have run.
        if (hanging) std::filesystem::remove(hanging->path());
    }

    void hang(const std::filesystem::path &path) {
        // Replaces `path` with a link into the hanging mount, so any read through it blocks.
        std::filesystem::remove(path);
        std::filesystem::create_symlink(hanging->file("file"), path);
        // lchown changes the link itself; following the link to its target would block on the
        // hanging mount.
        EXPECT_EQ(::lchown(path.c_str(), account->uid, account->gid), 0);
    }

    // Polls the status until its message is `message`.
    std::optional<BootServiceStatus> statusSaying(const std::string &message) {
        for (int attempt = 0; attempt < 30; attempt++) {
            auto written = status();
            if (written && written->message == message) return written;
            std::this_thread::sleep_for(100ms);
        }
        // After 30 tries, three seconds in all, it returns whatever status is there, so the
        // caller's check reports the actual message.
        return status();
    }

    std::unique_ptr<HangingFileSystem> hanging;
};

TEST_F(BootEnforcerHangingEndToEnd, KeepsClosingWhileTheSettingsNeverAnswer) {
    writeAsUser("settings.json", session().toJSON());
    startEnforcer();
    // One blocked app is closed before the settings hang, to confirm normal operation first.
    EXPECT_TRUE(waitForExit(start(blocked), 1.0));
    hang(support / "settings.json");
    for (int round = 0; round < 3; round++) {
        const pid_t app = start(blocked);
        EXPECT_TRUE(waitForExit(app, 1.0)) << round;
        std::this_thread::sleep_for(300ms);
    }
    const auto written = statusSaying(BootEnforcer::settingsStalled);
    ASSERT_TRUE(written);
    EXPECT_EQ(written->message, std::optional<std::string>(BootEnforcer::settingsStalled));
    EXPECT_TRUE(written->isFresh(BootFiles::bootID(), systemUptime()));
    EXPECT_TRUE(isRunning(enforcer));
    // The enforcer must have issued exactly one read of the stalled settings over all three
    // rounds, not a new one each pass.
    EXPECT_EQ(hanging->hungReads(), 1);
}

TEST_F(BootEnforcerHangingEndToEnd, KeepsClosingWhileARunningApplicationsInfoPlistNeverAnswers) {
    const auto stuck = makeBundle(apps, "Stuck", "com.example.stuck");
    // The plist of this bundle becomes the hanging link before the bundle's app starts, so the
    // enforcer finds the process already running and blocks trying to read its plist.
    hang(apps / "Stuck.app/Contents/Info.plist");
    chownTree(apps, account->uid, account->gid);
    writeAsUser("settings.json", session().toJSON());
    const pid_t stuckApp = start(stuck);
    startEnforcer();
    for (int round = 0; round < 3; round++) {
        const pid_t app = start(blocked);
        EXPECT_TRUE(waitForExit(app, 1.0)) << round;
        std::this_thread::sleep_for(300ms);
    }
    // The expected message is the fileStalled text followed by the bundle's path.
    const std::string message = BootEnforcer::fileStalled + (apps / "Stuck.app").string();
    const auto written = statusSaying(message);
    ASSERT_TRUE(written);
    EXPECT_EQ(written->message, std::optional<std::string>(message));
    // Its identifier can never be read, so the stuck app is left running.
    EXPECT_TRUE(isRunning(stuckApp));
    EXPECT_TRUE(isRunning(enforcer));
}
