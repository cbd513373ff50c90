/*
 * Tests the setup and removal programs by running them as root in a forked child that enters a
 * private mount namespace, bind-mounts the host's top-level directories into a temporary root and
 * chroots there, so /Library, /etc/systemd/system, the account's home and /Applications are
 * temporary directories. The fixture's run passes PKEXEC_UID and a fixed environment to bash and
 * returns its exit status and combined output. snapshot and installed capture owner, mode, content
 * and modification time, so tests can demand exact equality before and after a run. Tests set
 * systemd_, accounts_ and loginDefs_ before calling run, because enterSandbox reads them in the
 * child. Log files written by the service program and the systemctl program show which calls
 * happened and in what order.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "TestSupport.hpp"

namespace orvix::testing {
namespace {

namespace fs = std::filesystem;

// Directory given by the build that holds both .pkg programs copied into every bundle.
const fs::path packages = ZORVANE_PACKAGES_DIRECTORY;

// One file system object as lstat sees it; the defaulted == compares every field, modified
// included, so rewriting a file with identical bytes still counts as a change.
struct Entry {
    std::string type;  // "d", "f" or "l"
    uid_t uid = 0;
    gid_t gid = 0;
    mode_t mode = 0;
    std::string content;  // a file's bytes or a link's target
    // Nanoseconds since the epoch, seconds times 10^9 plus nanoseconds: 5 s and 7 ns give
    // 5000000007.
    long long modified = 0;
    bool operator==(const Entry &) const = default;
};
using Snapshot = std::map<std::string, Entry>;

// Lists path, type, uid:gid and octal mode per entry but leaves out content and modification time;
// used when a snapshot comparison fails, as for the size check after a removal.
std::ostream &operator<<(std::ostream &out, const Snapshot &snapshot) {
    for (const auto &[path, entry] : snapshot)
        out << path << ' ' << entry.type << ' ' << entry.uid << ':' << entry.gid << ' ' << std::oct
            << entry.mode << std::dec << '\n';
    // std::dec was restored after each mode, so uids of the next entry print in decimal.
    return out;
}

// Everything below `directory`, the directory itself included as "".
Snapshot snapshot(const fs::path &directory) {
    Snapshot result;
    // symlink_status makes even a dangling link count as present; only a missing path gives an
    // empty snapshot, which is how removed trees compare.
    if (!fs::exists(fs::symlink_status(directory))) return result;
    auto add = [&result, &directory](const fs::path &path) {
        struct stat status {};
        // A failed lstat is recorded as a test failure, but the entry is still added from the
        // zeroed stat.
        EXPECT_EQ(lstat(path.c_str(), &status), 0) << path;
        Entry entry;
        entry.uid = status.st_uid;
        entry.gid = status.st_gid;
        // 07777 keeps permission bits plus setuid, setgid and sticky and drops the type bits, so
        // 01777 survives as 01777.
        entry.mode = status.st_mode & 07777;
        entry.modified = status.st_mtim.tv_sec * 1000000000LL + status.st_mtim.tv_nsec;
        if (S_ISDIR(status.st_mode)) {
            entry.type = "d";
        } else if (S_ISLNK(status.st_mode)) {
            entry.type = "l";
            // The link text as stored, not resolved, for example "../org.zorvane.web.service".
            entry.content = fs::read_symlink(path).string();
        } else {
            entry.type = "f";
            entry.content = readFile(path);
        }
        // Lexically: a link must be listed under its own name, not its target's.
        const std::string relative = path.lexically_relative(directory).string();
        // The directory relative to itself is ".", stored as "", which installed() turns into
        // "/Library/" or "units/".
        result[relative == "." ? "" : relative] = entry;
    };
    add(directory);
    // With default options the iterator does not descend through directory links, so each link
    // appears once, as a link.
    for (const auto &item : fs::recursive_directory_iterator(directory)) add(item.path());
    return result;
}

// A root file system of bind mounts in a private mount namespace, in which the setup and
// removal programs see temporary directories as /Library, /etc/systemd/system and the test
// account's home, no systemd, and the application bundle where the Debian package puts it,
// root's /Applications/Zorvane.app. The machine's own directories are never written.
class Packages : public ::testing::Test {
protected:
    // Mounting, chroot and chown all need root, so anyone else skips instead of failing.
    void SetUp() override {
        if (geteuid() != 0) GTEST_SKIP() << "installing needs root";
        account_ = TestAccount::ensure();
        ASSERT_TRUE(account_);
        // The sandbox's "/": ordinary accounts may walk through it.
        fs::permissions(root_.path(), fs::perms(0755));
        // Made by root, so by default the bundle passes every ownership check setup makes.
        makeBundle(root_.path() / "Applications/Zorvane.app");
        writeFile(home_.path() / "Library/Application Support/Zorvane/settings.json",
                  "{\"groups\":[]}");
        // The home and its settings file belong to the account, as a real home would.
        chownTree(home_.path(), account_->uid, account_->gid);
    }

    // An application bundle at `bundle` (a path outside the sandbox) with the two programs and
    // the three helpers, made by root with mode 0755 folders.
    static void makeBundle(const fs::path &bundle) {
        // The layout matches what setup() and removal() name inside the sandbox.
        const fs::path contents = bundle / "Contents";
        fs::create_directories(contents / "Resources");
        fs::create_directories(contents / "Library" / "Helpers");
        for (const char *name : {"ZorvaneSetup.pkg", "ZorvaneRemove.pkg"})
            fs::copy_file(packages / name, contents / "Resources" / name);
        // The web helper is the test's own service program, so its log shows starts, SIGTERM stops
        // and restore runs.
        fs::copy_file(ZORVANE_WEB_STAND_IN, contents / "Library/Helpers/OrvixWeb");
        fs::copy_file(ORVIX_BOOT_EXECUTABLE, contents / "Library/Helpers/OrvixBoot");
        fs::copy_file(ORVIX_DNS_PROXY_EXECUTABLE,
                      contents / "Library/Helpers/org.zorvane.dnscrypt");
    }

    // Paths as seen from outside the sandbox; bundle() is what the sandbox shows as
    // /Applications/Zorvane.app.
    fs::path bundle() const { return root_.path() / "Applications/Zorvane.app"; }
    fs::path helpers() const { return bundle() / "Contents/Library/Helpers"; }
    fs::path library() const { return root_.path() / "Library"; }
    fs::path units() const { return units_.path(); }
    fs::path home() const { return home_.path(); }
    fs::path root_path() const { return root_.path(); }
    // Both log paths are passed unchanged into the sandbox's environment, so they must name the
    // same file inside it.
    fs::path standInLog() const { return work_.path() / "web.log"; }
    fs::path systemctlLog() const { return work_.path() / "systemctl.log"; }
    std::string uid() const { return std::to_string(account_->uid); }

    // status stays -1 only when run did not fill it; a run killed by a signal reports 255.
    struct Result {
        int status = -1;
        std::string output;
    };

    // Runs `command` with bash in the sandbox, as pkexec would for `pkexecUID`.
    Result run(const std::string &command, const std::optional<std::string> &pkexecUID,
               const std::vector<std::string> &extraEnvironment = {}) {
        // A stale output file from an earlier run is never read back.
        const fs::path output = work_.path() / "output.txt";
        fs::remove(output);
        const pid_t child = fork();
        if (child == 0) {
            // Opened before the chroot, by its outside path; O_CLOEXEC closes this descriptor at
            // exec, while the dup2 copies on stdout and stderr stay open.
            const int log = open(output.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
            // 200 means the sandbox could not be entered and 201 that bash could not start, kept
            // apart from the programs' own status.
            if (log < 0 || !enterSandbox()) _exit(200);
            dup2(log, STDOUT_FILENO);
            dup2(log, STDERR_FILENO);
            // The environment is replaced entirely, so the programs see only PATH, the two log
            // paths, PKEXEC_UID and the test's extras.
            std::vector<std::string> environment = {
                "PATH=/usr/sbin:/usr/bin:/sbin:/bin",
                "ZORVANE_STANDIN_LOG=" + standInLog().string(),
                "ZORVANE_SYSTEMCTL_LOG=" + systemctlLog().string()};
            // std::nullopt leaves PKEXEC_UID out entirely, which the refusal tests treat as a case
            // of its own, apart from an empty value.
            if (pkexecUID) environment.push_back("PKEXEC_UID=" + *pkexecUID);
            environment.insert(environment.end(), extraEnvironment.begin(), extraEnvironment.end());
            std::vector<char *> envp;
            // Pointers into `environment`, which stays alive until execle replaces the process.
            for (auto &item : environment) envp.push_back(item.data());
            envp.push_back(nullptr);
            execle("/bin/bash", "bash", "-c", command.c_str(), nullptr, envp.data());
            _exit(201);
        }
        int status = 0;
        // Blocks until bash and its foreground commands exit; background jobs are ended by the
        // script itself.
        waitpid(child, &status, 0);
        return {WIFEXITED(status) ? WEXITSTATUS(status) : 255, readFile(output)};
    }

    // The programs as the sandbox sees them, in /Applications/Zorvane.app.
    static std::string setup() {
        // Valid only inside the sandbox, after the chroot.
        return "/Applications/Zorvane.app/Contents/Resources/ZorvaneSetup.pkg";
    }
    static std::string removal() {
        return "/Applications/Zorvane.app/Contents/Resources/ZorvaneRemove.pkg";
    }

    // What the sandbox shows as /Library and /etc/systemd/system.
    Snapshot installed() const {
        Snapshot result;
        for (const auto &[path, entry] : snapshot(library())) result["/Library/" + path] = entry;
        for (const auto &[path, entry] : snapshot(units())) result["units/" + path] = entry;
        return result;
    }

    // The non-root account whose uid the tests pass as PKEXEC_UID and whose home is replaced by
    // home_.
    std::optional<TestAccount> account_;
    // Whether the sandbox shows a running systemd, answered by the systemctl stand-in.
    bool systemd_ = false;
    // Lines the sandbox's /etc/passwd has beside the machine's, and its own /etc/login.defs.
    std::vector<std::string> accounts_;
    // std::nullopt leaves the machine's /etc/login.defs visible.
    std::optional<std::string> loginDefs_;

private:
    // Runs only in the forked child, so the new namespace and its mounts end with that child;
    // making "/" recursively private first keeps the mounts below from reaching the host.
    bool enterSandbox() {
        if (unshare(CLONE_NEWNS) != 0 ||
            mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
            return false;
        const fs::path root = root_.path();
        // Mirrors each top-level entry of the host's "/" into the temporary root.
        for (const auto &item : fs::directory_iterator("/")) {
            const std::string name = item.path().filename().string();
            // The sandbox's own /Library and /Applications are plain directories of the
            // temporary root, never the machine's.
            if (name == "Library" || name == "Applications") continue;
            const fs::path target = root / name;
            std::error_code error;
            // Top-level links, such as /bin pointing into /usr, are recreated with the same text
            // so they resolve inside the new root; root_ outlives one run, so a link from an
            // earlier run is kept.
            if (item.is_symlink()) {
                if (!fs::exists(fs::symlink_status(target)))
                    fs::create_symlink(fs::read_symlink(item.path()), target);
                continue;
            }
            // The error_code form makes an unreadable entry count as not a directory instead of
            // throwing; plain files are not carried over.
            if (!item.is_directory(error)) continue;
            // Any error is ignored: the directory may be left from an earlier run.
            fs::create_directory(target, error);
            // No systemd in here unless the test wants the stand-in: /run is empty.
            if (name == "run") {
                // A new empty tmpfs on every run, so /run files such as the service's record last
                // only for one run call.
                if (mount("tmpfs", target.c_str(), "tmpfs", 0, "mode=0755") != 0) return false;
                // /run/systemd/system is the usual sign that systemd is running.
                if (systemd_) fs::create_directories(target / "systemd/system");
                continue;
            }
            // /tmp is bound without its submounts; every other directory brings its submounts,
            // such as those under /dev and /proc.
            const unsigned long flags = name == "tmp" ? MS_BIND : MS_BIND | MS_REC;
            if (mount(item.path().c_str(), target.c_str(), nullptr, flags, nullptr) != 0)
                return false;
        }
        // Must follow the loop: the overlay goes on root/usr/bin, which exists only once /usr is
        // bound.
        if (systemd_ && !showSystemctl(root)) return false;
        if (!accounts_.empty()) {
            // The host's accounts plus the test's lines, bound over the sandbox's /etc/passwd; the
            // host file is not written.
            std::string passwd = readFile("/etc/passwd");
            for (const auto &line : accounts_) passwd += line + "\n";
            writeFile(work_.path() / "passwd", passwd);
            if (mount((work_.path() / "passwd").c_str(), (root / "etc/passwd").c_str(), nullptr,
                      MS_BIND, nullptr) != 0)
                return false;
        }
        if (loginDefs_) {
            writeFile(work_.path() / "login.defs", *loginDefs_);
            if (mount((work_.path() / "login.defs").c_str(), (root / "etc/login.defs").c_str(),
                      nullptr, MS_BIND, nullptr) != 0)
                return false;
        }
        // Binds need the outside paths, so all mounts come before chroot; chdir("/") then moves
        // the working directory into the new root.
        return mount(units_.path().c_str(), (root / "etc/systemd/system").c_str(), nullptr, MS_BIND,
                     nullptr) == 0 &&
               mount(home_.path().c_str(), (root / account_->home.relative_path()).c_str(), nullptr,
                     MS_BIND, nullptr) == 0 &&
               chroot(root.c_str()) == 0 && chdir("/") == 0;
    }

    // Lays the systemctl stand-in over the sandbox's /usr/bin (whether or not the machine has a
    // systemctl of its own), with the layer kept in the sandbox's /run.
    bool showSystemctl(const fs::path &root) {
        // The layer lives on the sandbox's tmpfs /run, so it vanishes with the namespace and
        // overlay's upper and work directories share one file system.
        const fs::path layer = root / "run/.usr-bin";
        fs::create_directories(layer / "upper");
        fs::create_directories(layer / "work");
        fs::copy_file(ZORVANE_FAKE_SYSTEMCTL, layer / "upper/systemctl");
        // Executable by every account, as the real systemctl is.
        fs::permissions(layer / "upper/systemctl", fs::perms(0755));
        const std::string options = "lowerdir=/usr/bin,upperdir=" + (layer / "upper").string() +
                                    ",workdir=" + (layer / "work").string();
        // The lower layer is the host's /usr/bin as bound, so every other command stays visible
        // and only systemctl is shadowed.
        return mount("overlay", (root / "usr/bin").c_str(), "overlay", 0, options.c_str()) == 0;
    }

    // Per-test directories: the sandbox root, the unit directory, the account's home, and work_
    // for output, logs and the passwd and login.defs copies.
    TemporaryDirectory root_{"zorvane-root"};
    TemporaryDirectory units_{"zorvane-units"};
    TemporaryDirectory home_{"zorvane-home"};
    TemporaryDirectory work_{"zorvane-work"};

protected:
    // Outside path of the settings file written in SetUp; removal must leave it byte for byte.
    fs::path settings() const {
        return home_.path() / "Library/Application Support/Zorvane/settings.json";
    }
};

// Exact expected unit text; the uid appears in Description and in User=, so uid 1000 gives
// "User=1000".
std::string bootUnit(const std::string &uid) {
    return "[Unit]\nDescription=Zorvane boot enforcer for user " + uid +
           "\n\n[Service]\nExecStart=/Library/PrivilegedHelperTools/org.zorvane.boot\nUser=" + uid +
           "\nRestart=always\nRestartSec=1\n\n[Install]\nWantedBy=multi-user.target\n";
}

const std::string webUnit =
    "[Unit]\nDescription=Zorvane website protection\nAfter=network.target\n\n[Service]\n"
    "ExecStart=/Library/PrivilegedHelperTools/org.zorvane.web\nRestart=always\nRestartSec=1\n"
    "KillSignal=SIGTERM\nTimeoutStopSec=30\n\n[Install]\nWantedBy=multi-user.target\n";

// Setup must create exactly the expected entries, all owned by root:root; a second run must leave
// an identical snapshot, modification times included, so unchanged files must not be rewritten.
TEST_F(Packages, SetupLeavesExactlyTheInstalledStateAndASecondRunChangesNothing) {
    const auto result = run(setup(), uid());
    ASSERT_EQ(result.status, 0) << result.output;

    const std::string boot = "org.zorvane.boot." + uid() + ".service";
    // Maps each installed path to type, mode and content; links show mode 0777 because lstat
    // reports that for links on Linux.
    const std::map<std::string, std::tuple<std::string, mode_t, std::string>> expected = {
        {"/Library/", {"d", 0755, ""}},
        {"/Library/Application Support", {"d", 0755, ""}},
        {"/Library/Application Support/ZorvaneWeb", {"d", 0755, ""}},
        {"/Library/Application Support/ZorvaneWeb/owner.json",
         {"f", 0644, "{\"uid\":" + uid() + "}"}},
        {"/Library/PrivilegedHelperTools", {"d", 0755, ""}},
        {"/Library/PrivilegedHelperTools/org.zorvane.web",
         {"f", 0755, readFile(helpers() / "OrvixWeb")}},
        {"/Library/PrivilegedHelperTools/org.zorvane.dnscrypt",
         {"f", 0755, readFile(helpers() / "org.zorvane.dnscrypt")}},
        {"/Library/PrivilegedHelperTools/org.zorvane.boot",
         {"f", 0755, readFile(helpers() / "OrvixBoot")}},
        {"units/", {"d", 0700, ""}},
        {"units/" + boot, {"f", 0644, bootUnit(uid())}},
        {"units/org.zorvane.web.service", {"f", 0644, webUnit}},
        {"units/multi-user.target.wants", {"d", 0755, ""}},
        {"units/multi-user.target.wants/" + boot, {"l", 0777, "../" + boot}},
        {"units/multi-user.target.wants/org.zorvane.web.service",
         {"l", 0777, "../org.zorvane.web.service"}},
    };
    const Snapshot first = installed();
    std::map<std::string, std::tuple<std::string, mode_t, std::string>> actual;
    // Ownership is checked for every entry, expected or not.
    for (const auto &[path, entry] : first) {
        actual[path] = {entry.type, entry.mode, entry.content};
        EXPECT_EQ(entry.uid, 0u) << path;
        EXPECT_EQ(entry.gid, 0u) << path;
    }
    for (const auto &[path, want] : expected) {
        const auto found = actual.find(path);
        if (found == actual.end()) {
            ADD_FAILURE() << "missing " << path;
            continue;
        }
        EXPECT_EQ(std::get<0>(found->second), std::get<0>(want)) << path;
        EXPECT_EQ(std::get<1>(found->second), std::get<1>(want)) << path;
        // EXPECT_TRUE prints only the path on failure, not the helpers' bytes.
        EXPECT_TRUE(std::get<2>(found->second) == std::get<2>(want)) << path;
    }
    // Any path setup made beyond the expected ones fails as well.
    for (const auto &[path, entry] : actual)
        EXPECT_TRUE(expected.count(path)) << "unexpected " << path;

    const auto again = run(setup(), uid());
    ASSERT_EQ(again.status, 0) << again.output;
    EXPECT_EQ(installed(), first);
}

// The tree already exists, owned by the account with mode 0777, and holds an old writable web
// helper; after setup every /Library entry must be root's with no group or other write bit and the
// helper must equal the bundle's.
TEST_F(Packages, SetupTakesBackDirectoriesOthersCouldWriteAndReplacesOldExecutables) {
    for (const auto *directory :
         {"", "Application Support", "Application Support/ZorvaneWeb", "PrivilegedHelperTools"}) {
        fs::create_directories(library() / directory);
        ASSERT_EQ(chown((library() / directory).c_str(), account_->uid, account_->gid), 0);
        fs::permissions(library() / directory, fs::perms::all);
    }
    writeFile(library() / "PrivilegedHelperTools/org.zorvane.web", "old");
    ASSERT_EQ(chown((library() / "PrivilegedHelperTools/org.zorvane.web").c_str(), account_->uid,
                    account_->gid),
              0);
    fs::permissions(library() / "PrivilegedHelperTools/org.zorvane.web", fs::perms::all);

    const auto result = run(setup(), uid());
    ASSERT_EQ(result.status, 0) << result.output;
    for (const auto &[path, entry] : installed()) {
        // rfind with position 0 is a starts-with test; unit entries are skipped.
        if (path.rfind("/Library", 0) != 0) continue;
        EXPECT_EQ(entry.uid, 0u) << path;
        // 022 is the group and other write bits: 0755 passes and 0777 fails.
        EXPECT_EQ(entry.mode & 022, 0u) << path;
    }
    EXPECT_EQ(readFile(library() / "PrivilegedHelperTools/org.zorvane.web"),
              readFile(helpers() / "OrvixWeb"));
}

// Waits, in a command run in the sandbox, until the stand-in service has logged `count` starts.
std::string waitForStarts(int count) {
    // A log not written yet counts as no start.
    return "for _ in $(seq 200); do [ \"$(cat \"$ZORVANE_STANDIN_LOG\" 2>/dev/null | grep -c "
           "started)\" -ge " +
           std::to_string(count) + " ] && break; sleep 0.05; done\n";
}

// The helper is started in the background as root, and a second /run file is added; removal must
// stop the service, delete every /run/org.zorvane.web.* file, and leave only the empty unit
// directory and the user's settings.
TEST_F(Packages, RemovalStopsTheRunningServiceWithSIGTERMAndLeavesOnlyTheUsersSettings) {
    ASSERT_EQ(run(setup(), uid()).status, 0);
    const std::string settingsBefore = readFile(settings());
    // The service's run-time files go too (the stand-in holds only its record).
    const auto result = run("/Library/PrivilegedHelperTools/org.zorvane.web &\n" +
                                waitForStarts(1) + ": >/run/org.zorvane.web.network.lock\n" +
                                removal() + " && ! ls /run/org.zorvane.web.* 2>/dev/null",
                            uid());
    ASSERT_EQ(result.status, 0) << result.output;
    // Stopped, and the restore mode confirmed that nothing is left to put back.
    EXPECT_EQ(readFile(standInLog()), "started\nterminated\nrestore\n");
    // The unit directory's own current entry is reused, so only that it alone remains is checked.
    EXPECT_EQ(installed(), (Snapshot{{"units/", snapshot(units()).at("")}}));
    EXPECT_FALSE(fs::exists(library()));
    EXPECT_EQ(readFile(settings()), settingsBefore);
}

// With no service running, removal only runs the restore mode; a second removal finds no helper,
// so the log keeps one "restore" and the snapshot is unchanged.
TEST_F(Packages, RemovalRestoresDNSWhenTheServiceIsNotRunningAndASecondRunChangesNothing) {
    ASSERT_EQ(run(setup(), uid()).status, 0);
    const auto result = run(removal(), uid());
    ASSERT_EQ(result.status, 0) << result.output;
    EXPECT_EQ(readFile(standInLog()), "restore\n");
    const Snapshot after = installed();
    EXPECT_EQ(after.size(), 1u) << after;
    EXPECT_TRUE(fs::exists(settings()));

    const auto again = run(removal(), uid());
    ASSERT_EQ(again.status, 0) << again.output;
    EXPECT_EQ(installed(), after);
    EXPECT_EQ(readFile(standInLog()), "restore\n");
}

// The failing restore exits 1; removal must report it, exit 1, and change nothing, mtimes
// included.
TEST_F(Packages, RemovalKeepsEverythingWhenDNSCannotBePutBack) {
    ASSERT_EQ(run(setup(), uid()).status, 0);
    const Snapshot before = installed();
    const auto result = run(removal(), uid(), {"ZORVANE_STANDIN_FAIL=1"});
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.output,
              "ZorvaneRemove: The website service could not put the DNS settings back; nothing "
              "was removed. Close any other program that is changing the network settings, then "
              "run the removal again.\n");
    EXPECT_EQ(installed(), before);
}

// The service fails its restore on SIGTERM and in --restore mode, so removal must start it again;
// the script waits for that second start and exits with removal's status.
TEST_F(Packages, RemovalThatCannotPutDNSBackLeavesTheServiceInstalledAndRunning) {
    ASSERT_EQ(run(setup(), uid()).status, 0);
    const Snapshot before = installed();
    // The service fails its restoration on SIGTERM, and so does the restore mode.
    const auto result = run("/Library/PrivilegedHelperTools/org.zorvane.web &\n" +
                                waitForStarts(1) + removal() + "\nstatus=$?\n" + waitForStarts(2) +
                                // The service that runs again holds its record.
                                "flock -n /run/org.zorvane.web.pid true && echo 'no service'\n"
                                "kill $(cat /run/org.zorvane.web.pid)\n"
                                "flock -w 5 /run/org.zorvane.web.pid true\n"
                                "exit $status\n",
                            uid(), {"ZORVANE_STANDIN_FAIL=1"});
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.output,
              "ZorvaneRemove: The website service could not put the DNS settings back; nothing "
              "was removed and the service keeps running. Close any other program that is "
              "changing the network settings, then run the removal again.\n");
    // First start, failed stop, failed restore, the restart by removal, then the stop by the
    // test's kill.
    EXPECT_EQ(readFile(standInLog()), "started\nterminated\nrestore\nstarted\nterminated\n");
    EXPECT_EQ(installed(), before);
}

// With systemd shown, removal must stop the unit before restoring; on failure it starts the unit
// again and never disables anything, and on success it disables both units and reloads.
TEST_F(Packages, UnderSystemdTheUnitIsStoppedFirstAndDisabledOnlyOnceDNSIsBack) {
    systemd_ = true;
    ASSERT_EQ(run(setup(), uid()).status, 0);
    const Snapshot before = installed();
    const std::string boot = "org.zorvane.boot." + uid() + ".service";
    const std::string start = "systemctl start org.zorvane.web.service\n" + waitForStarts(1);

    // Setup's own systemctl calls are dropped, so only this run's calls are compared.
    fs::remove(systemctlLog());
    const auto refused = run(start + removal() + "\nstatus=$?\n" + waitForStarts(2) +
                                 "systemctl stop org.zorvane.web.service\nexit $status\n",
                             uid(), {"ZORVANE_STANDIN_FAIL=1"});
    EXPECT_EQ(refused.status, 1);
    EXPECT_NE(refused.output.find("could not put the DNS settings back"), std::string::npos)
        << refused.output;
    // Started again by removal, stopped by the test; never disabled.
    EXPECT_EQ(readFile(systemctlLog()),
              "start org.zorvane.web.service\nis-active --quiet org.zorvane.web.service\n"
              "stop org.zorvane.web.service\nstart org.zorvane.web.service\n"
              "stop org.zorvane.web.service\n");
    EXPECT_EQ(installed(), before);

    fs::remove(systemctlLog());
    fs::remove(standInLog());
    // A fresh log per part: the second part's logs show only the successful removal.
    const auto removed = run(start + removal(), uid());
    EXPECT_EQ(removed.status, 0) << removed.output;
    EXPECT_EQ(readFile(systemctlLog()),
              "start org.zorvane.web.service\nis-active --quiet org.zorvane.web.service\n"
              "stop org.zorvane.web.service\ndisable --now " +
                  boot + " org.zorvane.web.service\ndaemon-reload\n");
    EXPECT_EQ(readFile(standInLog()), "started\nterminated\nrestore\n");
    EXPECT_FALSE(fs::exists(library()));
}

// With the helper gone and a journal that names a backup, nothing can run the restore, so removal
// must refuse and change nothing.
TEST_F(Packages, RemovalKeepsAJournalThatNothingCanPutBack) {
    ASSERT_EQ(run(setup(), uid()).status, 0);
    fs::remove(library() / "PrivilegedHelperTools/org.zorvane.web");
    writeFile(library() / "Application Support/ZorvaneWeb/journal.json",
              "{\"backups\":[{\"serviceID\":\"/etc/resolv.conf\"}]}");
    const Snapshot before = installed();
    const auto result = run(removal(), uid());
    EXPECT_EQ(result.status, 1);
    EXPECT_NE(result.output.find("could not put the DNS settings back"), std::string::npos)
        << result.output;
    EXPECT_EQ(installed(), before);
}

// Each program, with each PKEXEC_UID value and with none at all, must exit 1, print a reason and
// change nothing; values cover root, system ids, a 65534 account, the 32-bit maximum, overflow,
// signs, spaces, exponents, letters and an empty value.
TEST_F(Packages, BothRefuseAnythingButAPersonsAccountAndStartsOutsidePkexec) {
    ASSERT_EQ(run(setup(), uid()).status, 0);
    const Snapshot before = installed();
    for (const auto &program : {setup(), removal()}) {
        for (const std::optional<std::string> &caller : std::vector<std::optional<std::string>>{
                 "500", "0", "1", "999", "65534", "4294967295",
                 // 2^64 + the test account's uid: bash arithmetic would wrap it around to that.
                 "18446744073709552617", "+" + uid(), uid() + " ", "1e3", "abc", "",
                 std::nullopt}) {
            // Labels failures with the program and caller, since both loops share one set of
            // expectations.
            SCOPED_TRACE(program + " " + caller.value_or("(no PKEXEC_UID)"));
            const auto result = run(program, caller);
            EXPECT_EQ(result.status, 1);
            EXPECT_FALSE(result.output.empty());
            EXPECT_EQ(installed(), before);
        }
    }
}

TEST_F(Packages, SetupIsOnlyForAPersonsAccountWithAHomeOfItsOwn) {
    // Creates a home under home_ owned by `owner` and returns its path as the sandbox sees it,
    // under the account's home, where home_ is mounted.
    const auto homeOf = [this](const std::string &name, uid_t owner) {
        fs::create_directories(home() / name);
        EXPECT_EQ(chown((home() / name).c_str(), owner, owner), 0);
        return (account_->home / name).string();
    };
    // A system account, one below the usual floor, one without a home, and one whose home belongs
    // to another account.
    accounts_ = {
        "zorvane-daemon:x:999:999::" + homeOf("daemon", 999) + ":/usr/sbin/nologin",
        "zorvane-early:x:501:501::" + homeOf("early", 501) + ":/bin/sh",
        "zorvane-homeless:x:1999:1999::/nonexistent:/usr/sbin/nologin",
        "zorvane-borrowed:x:1998:1998::" + homeOf("borrowed", account_->uid) + ":/bin/sh",
    };
    struct Case {
        std::string caller;
        std::string message;
    };
    const std::vector<Case> refused = {
        {"999",
         "Setup installs for a person's own account, with a user id of 1000 or above; 999 "
         "is not one.\n"},
        {"501",
         "Setup installs for a person's own account, with a user id of 1000 or above; 501 "
         "is not one.\n"},
        {"65534",
         "Setup installs for a person's own account, with a user id of 1000 or above; "
         "65534 is not one.\n"},
        {"1999", "The account 1999 has no home folder of its own.\n"},
        {"1998", "The account 1998 has no home folder of its own.\n"},
        {"18446744073709553117",
         "Setup must be started through pkexec by the user it installs for.\n"},
    };
    // Each refusal must exit 1, give its exact message, and create no /Library.
    for (const auto &[caller, message] : refused) {
        SCOPED_TRACE(caller);
        const auto result = run(setup(), caller);
        EXPECT_EQ(result.status, 1);
        EXPECT_EQ(result.output, "ZorvaneSetup: " + message);
        EXPECT_FALSE(fs::exists(library()));
    }
    // A system that starts people's accounts lower says so; 500 and below never count.
    loginDefs_ = "# people from 100 on\nUID_MIN\t\t\t 100\n";
    const auto low = run(setup(), "500");
    EXPECT_EQ(low.output,
              "ZorvaneSetup: Setup installs for a person's own account, with a user id of 501 or "
              "above; 500 is not one.\n");
    // UID_MIN 501 admits 501, whose home is owned by 501, so setup proceeds and owner.json records
    // 501.
    loginDefs_ = "UID_MIN 501\n";
    const auto early = run(setup(), "501");
    EXPECT_EQ(early.status, 0) << early.output;
    EXPECT_EQ(readFile(library() / "Application Support/ZorvaneWeb/owner.json"), "{\"uid\":501}");
}

TEST_F(Packages, SetupRefusesAnAccountThatDoesNotExist) {
    // Fits a 32-bit uid but has no passwd entry.
    const auto result = run(setup(), "4000000000");
    EXPECT_EQ(result.status, 1);
    EXPECT_FALSE(fs::exists(library()));
}

// Each case builds a bundle in one place, spoils one part, and runs setup from there; setup must
// refuse, name the spoiled path, write no /Library and no unit, and a final untouched bundle must
// be accepted.
TEST_F(Packages, SetupInstallsOnlyFromABundleThatOnlyRootCanChange) {
    struct Case {
        const char *name;
        // Where the bundle is, as the sandbox sees it, and what makes it untrusted.
        std::string bundle;
        std::function<void(const fs::path &outside)> spoil;
        // The place the refusal names, inside the bundle or the bundle itself.
        std::string named;
    };
    // lchown changes the named object itself, not a link's target.
    const auto own = [this](const fs::path &path) {
        ASSERT_EQ(lchown(path.c_str(), account_->uid, account_->gid), 0);
    };
    // As the sandbox sees it; outsideOf maps it into home_.
    const std::string inHome = (account_->home / "Zorvane.app").string();
    const std::vector<Case> cases = {
        {"unpacked in a home folder", inHome,
         [this](const fs::path &outside) { chownTree(outside, account_->uid, account_->gid); },
         inHome},
        {"a folder above it anyone can write", "/Applications/shared/Zorvane.app",
         [](const fs::path &outside) { fs::permissions(outside.parent_path(), fs::perms(01777)); },
         "/Applications/shared"},
        {"the bundle owned by the user", "/Applications/Zorvane.app",
         [&](const fs::path &outside) { own(outside); }, "/Applications/Zorvane.app"},
        {"Contents/Library owned by the user", "/Applications/Zorvane.app",
         [&](const fs::path &outside) { own(outside / "Contents/Library"); },
         "/Applications/Zorvane.app/Contents/Library"},
        {"a Helpers folder anyone can write", "/Applications/Zorvane.app",
         [](const fs::path &outside) {
             fs::permissions(outside / "Contents/Library/Helpers", fs::perms(0777));
         },
         "/Applications/Zorvane.app/Contents/Library/Helpers"},
        {"a helper owned by the user", "/Applications/Zorvane.app",
         [&](const fs::path &outside) { own(outside / "Contents/Library/Helpers/OrvixBoot"); },
         "/Applications/Zorvane.app/Contents/Library/Helpers/OrvixBoot"},
        {"a group-writable helper", "/Applications/Zorvane.app",
         [](const fs::path &outside) {
             fs::permissions(outside / "Contents/Library/Helpers/OrvixWeb", fs::perms(0775));
         },
         "/Applications/Zorvane.app/Contents/Library/Helpers/OrvixWeb"},
        {"a helper that is a link to root's own copy", "/Applications/Zorvane.app",
         [](const fs::path &outside) {
             // The helper moves to the bundle's top, still root's, and a relative link from
             // Helpers climbs three levels back to it; setup must still refuse the link.
             const auto helper = outside / "Contents/Library/Helpers/org.zorvane.dnscrypt";
             fs::rename(helper, outside / "dnscrypt");
             fs::create_symlink("../../../dnscrypt", helper);
         },
         "/Applications/Zorvane.app/Contents/Library/Helpers/org.zorvane.dnscrypt"},
    };
    // Maps an in-sandbox path outside: under the account's home it goes into home_, so
    // <home>/Zorvane.app becomes home()/Zorvane.app; /Applications/shared/Zorvane.app becomes
    // root_path()/Applications/shared/Zorvane.app.
    const auto outsideOf = [this](const std::string &inside) {
        return inside.rfind(account_->home.string(), 0) == 0
                   ? home() / fs::path(inside).lexically_relative(account_->home)
                   : root_path() / fs::path(inside).relative_path();
    };
    for (const auto &[name, place, spoil, named] : cases) {
        SCOPED_TRACE(name);
        // Clears both places so no earlier case's bundle remains.
        fs::remove_all(root_path() / "Applications");
        fs::remove_all(home() / "Zorvane.app");
        makeBundle(outsideOf(place));
        spoil(outsideOf(place));
        const auto result = run(place + "/Contents/Resources/ZorvaneSetup.pkg", uid());
        EXPECT_EQ(result.status, 1);
        EXPECT_EQ(result.output,
                  "ZorvaneSetup: " + named +
                      " can be changed by users other than root, so setup does not install from "
                      "it. Install the Zorvane package, which puts Zorvane in /Applications, and "
                      "run setup from there.\n");
        EXPECT_FALSE(fs::exists(library()));
        // Only the unit directory's own entry, so no unit was written.
        EXPECT_TRUE(snapshot(units()).size() == 1u);
    }
    // The same bundle, root's alone where the package puts it, is installed from.
    fs::remove_all(root_path() / "Applications");
    makeBundle(bundle());
    const auto accepted = run(setup(), uid());
    EXPECT_EQ(accepted.status, 0) << accepted.output;
}

// The account owns a process running the helper's executable, stopped under ptrace right after
// exec; removal must succeed without waiting for it or sending it a signal.
TEST_F(Packages, RemovalNeverWaitsForOrSignalsAnotherUsersProcess) {
    ASSERT_EQ(run(setup(), uid()).status, 0);
    // Starts the executable as the account's uid and gid and prints its process id.
    const std::string traced = std::string(ZORVANE_TRACED_START) + " " + uid() + " " +
                               std::to_string(account_->gid) +
                               " /Library/PrivilegedHelperTools/org.zorvane.web";
    // The account starts the service's executable and holds it stopped under ptrace.
    const auto result = run(
        "pid=$(" + traced +
            ") || exit 90\n"
            "for _ in $(seq 100); do grep -q '^State:.T' /proc/$pid/status && break; sleep 0.02; "
            "done\n"
            "echo \"exe $(readlink /proc/$pid/exe) uid $(awk '/^Uid:/ { print $2 }' "
            "/proc/$pid/status)\"\n" +
            removal() +
            " 2>&1; status=$?\n"
            "awk '/^(State|SigPnd|ShdPnd):/ { print $1, $2 }' /proc/$pid/status\n"
            "kill -KILL $pid\n"
            "exit $status\n",
        uid());
    // Stopped before running any of its code, the process never logged "started", so the log shows
    // only removal's own restore run.
    EXPECT_EQ(result.status, 0) << result.output;
    EXPECT_EQ(result.output, "exe /Library/PrivilegedHelperTools/org.zorvane.web uid " + uid() +
                                 "\nState: T\nSigPnd: 0000000000000000\nShdPnd: "
                                 "0000000000000000\n");
    EXPECT_EQ(readFile(standInLog()), "restore\n");
    EXPECT_FALSE(fs::exists(library()));
}

}  // namespace
}  // namespace orvix::testing
