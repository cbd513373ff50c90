/*
 * Launches the built app bundle as a separate test account on a virtual display and watches it
 * from outside. The constructor wipes the account's per-user folders, copies the bundle's
 * Info.plist and executable into a temporary folder, and makes the copy the account's own. start
 * forks a child that takes on the account's group and user ids, gets a minimal environment and
 * logs to zorvane.log. exitStatus, waitUntilTicking and windowsOf observe from the test process by
 * polling against deadlines. Each started pid stays in started_ until exitStatus reaps it, so the
 * destructor calls stop on every pid still listed before clearing the home again.
 */
#include "RunningZorvane.hpp"

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <stdexcept>

#include "BootEnforcement.hpp"
#include "BootFiles.hpp"
#include "Locations.hpp"

namespace orvix::testing {

namespace fs = std::filesystem;

namespace {

// Removes these folders so each run starts without settings or caches from the last one; errors go
// into `ignored`, so a folder that is not there is no failure.
void clearHome(const TestAccount &account) {
    std::error_code ignored;
    for (const char *folder : {"Library", ".config", ".cache", ".local"})
        fs::remove_all(account.home / folder, ignored);
}

}  // namespace

RunningZorvane::RunningZorvane(const TestAccount &account, const VirtualDisplay &display)
    : account_(account), display_(display.name()), windows_(display.name().c_str()) {
    // The home is wiped before anything is copied or started, so nothing from an earlier run is
    // seen by this one.
    clearHome(account_);
    const fs::path built = ORVIX_BUNDLE;
    bundle_ = folder_.path() / "Zorvane.app";
    fs::create_directories(bundle_ / "Contents/MacOS");
    fs::copy_file(built / "Contents/Info.plist", bundle_ / "Contents/Info.plist");
    fs::copy_file(built / Locations::bundleExecutable, bundle_ / Locations::bundleExecutable);
    // Opening the temporary folder to 0755 lets another account pass through it to the bundle;
    // chownTree then hands the copied bundle to that account.
    fs::permissions(folder_.path(), fs::perms(0755));
    chownTree(bundle_, account_.uid, account_.gid);
}

RunningZorvane::~RunningZorvane() {
    // Pids that exitStatus already reaped were erased from started_, so only processes that may
    // still run are stopped, and only then is the home cleared.
    for (pid_t pid : started_) stop(pid);
    clearHome(account_);
}

fs::path RunningZorvane::supportDirectory() const {
    return account_.home / Locations::userSupportDirectory;
}

void RunningZorvane::writeSettings(const std::string &json) {
    BootFiles::writeBytes(supportDirectory() / Locations::settingsFile, json);
    // writeBytes runs as the test process, so the Library tree is handed back to the account
    // afterwards, letting the app rewrite its own settings.
    chownTree(account_.home / "Library", account_.uid, account_.gid);
}

pid_t RunningZorvane::start(const std::vector<std::string> &arguments) {
    const std::string program = (bundle_ / Locations::bundleExecutable).string();
    // The child sees only these variables and the sanitizer ones below, nothing else of the test's
    // environment.
    std::vector<std::string> environment = {"PATH=/usr/bin:/bin", "HOME=" + account_.home.string(),
                                            "DISPLAY=" + display_, "QT_QPA_PLATFORM=xcb",
                                            "LANG=C.UTF-8"};
    for (const char *passed : {"ASAN_OPTIONS", "UBSAN_OPTIONS"})
        if (const char *value = std::getenv(passed))
            environment.push_back(std::string(passed) + "=" + value);
    // In the sanitizer build, leaks of the libraries below Zorvane are not Zorvane's.
    const fs::path suppressions = folder_.path() / "leak-suppressions.txt";
    // Copied on the first start only; later starts in the same folder reuse it.
    if (!fs::exists(suppressions)) fs::copy_file(ORVIX_LEAK_SUPPRESSIONS, suppressions);
    const char *leakOptions = std::getenv("LSAN_OPTIONS");
    // Existing options are kept and the suppressions appended: unset gives
    // "LSAN_OPTIONS=suppressions=<folder>/leak-suppressions.txt", while "verbosity=1" gives
    // "LSAN_OPTIONS=verbosity=1:suppressions=<folder>/leak-suppressions.txt".
    environment.push_back("LSAN_OPTIONS=" + std::string(leakOptions ? leakOptions : "") +
                          (leakOptions ? ":" : "") + "suppressions=" + suppressions.string());
    const std::string log = (folder_.path() / "zorvane.log").string();

    // argv and envp point into program, arguments and environment, which must stay alive until
    // execve; they are built before fork so the child only has to make system calls.
    std::vector<char *> argv{const_cast<char *>(program.c_str())};
    for (const auto &argument : arguments) argv.push_back(const_cast<char *>(argument.c_str()));
    argv.push_back(nullptr);
    std::vector<char *> envp;
    envp.reserve(environment.size() + 1);
    for (auto &variable : environment) envp.push_back(variable.data());
    envp.push_back(nullptr);

    const pid_t pid = ::fork();
    if (pid < 0) throw std::runtime_error("fork failed");
    if (pid == 0) {
        // Opened in the child, so only the app's output reaches the log; O_APPEND lets several
        // starts share one file. If opening fails, output stays on the test's own streams.
        const int output = ::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0666);
        if (output >= 0) {
            ::dup2(output, STDOUT_FILENO);
            ::dup2(output, STDERR_FILENO);
        }
        ::setsid();
        // Groups go first, then the group id, then the user id, since after setresuid the process
        // could no longer change the others. Exit 126 marks a failed switch and 127 a failed
        // execve, both seen through exitStatus.
        if (::setgroups(0, nullptr) != 0 ||
            ::setresgid(account_.gid, account_.gid, account_.gid) != 0 ||
            ::setresuid(account_.uid, account_.uid, account_.uid) != 0)
            ::_exit(126);
        ::execve(argv[0], argv.data(), envp.data());
        ::_exit(127);
    }
    started_.push_back(pid);
    return pid;
}

// Checks with WNOHANG every 10 ms; the do-while checks once even with a zero timeout. A reaped pid
// leaves started_, so the destructor won't stop it. Death by a signal gives -1, the same as
// running past the deadline.
int RunningZorvane::exitStatus(pid_t pid, double timeoutSeconds) {
    const auto deadline =
        std::chrono::steady_clock::now() + std::chrono::duration<double>(timeoutSeconds);
    do {
        int status = 0;
        if (::waitpid(pid, &status, WNOHANG) == pid) {
            std::erase(started_, pid);
            return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    } while (std::chrono::steady_clock::now() < deadline);
    return -1;
}

// The first lease read sets the baseline uptime; the call returns once a later read is at least
// 0.9 past it, e.g. a first read of 12.3 returns at 13.2 or later. A missing or half-written file
// only causes another try 20 ms later.
std::optional<bool> RunningZorvane::waitUntilTicking(double timeoutSeconds) {
    const fs::path file = supportDirectory() / Locations::bootLeaseFile;
    const auto deadline =
        std::chrono::steady_clock::now() + std::chrono::duration<double>(timeoutSeconds);
    std::optional<double> first;
    do {
        try {
            const auto lease = BootFiles::read<BootAccessLease>(file);
            if (!first) first = lease.uptime;
            if (lease.uptime >= *first + 0.9) return lease.editingWindowOpen;
        } catch (const std::exception &) {
            // Not written yet, or caught half-way: look again.
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    } while (std::chrono::steady_clock::now() < deadline);
    return std::nullopt;
}

// Returns visible windows in the order windows_ lists them, keeping only those whose pid matches.
std::vector<X11Windows::Window> RunningZorvane::windowsOf(pid_t pid) {
    std::vector<X11Windows::Window> windows;
    for (const auto &window : windows_.visible())
        if (window.pid == pid) windows.push_back(window);
    return windows;
}

}  // namespace orvix::testing
