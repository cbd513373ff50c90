#pragma once

#include <sys/types.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace orvix::testing {

// A fresh directory under the system's temporary directory, removed with everything in it.
class TemporaryDirectory {
public:
    explicit TemporaryDirectory(const std::string &prefix = "zorvane-test");
    ~TemporaryDirectory();
    TemporaryDirectory(const TemporaryDirectory &) = delete;
    TemporaryDirectory &operator=(const TemporaryDirectory &) = delete;

    const std::filesystem::path &path() const { return path_; }

private:
    std::filesystem::path path_;
};

// Paths longer than the kernel's limit (PATH_MAX) are written, run and removed too, walked one
// folder at a time.
void writeFile(const std::filesystem::path &path, const std::string &bytes);
// Removes `path` with everything in it; a missing one is no error.
void removeTree(const std::filesystem::path &path);
std::string readFile(const std::filesystem::path &path);

// An ordinary account (uid above 500) that tests running as root create and use to start
// processes and services the way the installed user would.
struct TestAccount {
    std::string name;
    uid_t uid = 0;
    gid_t gid = 0;
    std::filesystem::path home;

    // The account, created when missing; none when the tests do not run as root.
    static std::optional<TestAccount> ensure(const std::string &name = "zorvane-test");
};

// Runs `body` in a forked child that has become `account` (groups dropped) and returns what
// it returned (0 … 255); 250 and above mean the child could not switch or crashed.
int runAs(const TestAccount &account, const std::function<int()> &body);

// Recursively hands `path` to the account.
void chownTree(const std::filesystem::path &path, uid_t uid, gid_t gid);

// Starts `arguments` (the first is the program) in a new process; with an account, as that
// account (groups dropped). Standard output and error go to /dev/null unless `logFile` is set.
pid_t spawn(const std::vector<std::string> &arguments, const std::optional<TestAccount> &account,
            const std::optional<std::filesystem::path> &logFile = std::nullopt);

// Brings up the loopback interface of the current network namespace (a new namespace starts
// with it down); false when that fails.
bool bringUpLoopback();

// Moves this process, once, into private mount and network namespaces whose root is a
// copy-on-write overlay of the machine's root file system, with the machine's /proc, /dev and
// /sys: whatever is written there goes to memory of the namespace, so nothing on the machine
// changes. `files` (source, name) are copied into `staging` of the new root first, while the
// build tree is still in sight. The loopback interface is brought up and PATH keeps to the
// root's own tools. False, with a line on standard error, when a step failed (also on every
// later call).
bool enterPrivateRoot(const std::filesystem::path &staging,
                      const std::vector<std::pair<std::filesystem::path, std::string>> &files);
// Inside that root: the overlay's upper layer, read-only, which holds exactly what was created
// or changed since (a removed file of the machine's shows as a character device 0/0).
inline const std::filesystem::path privateRootChanges = "/run/zorvane-changes";

// True when `pid` has not ended (a zombie counts as ended).
bool isRunning(pid_t pid);
// Polls until `pid` has ended or the timeout passes; reaps it when it is our child.
bool waitForExit(pid_t pid, double timeoutSeconds);
// Kills and reaps a child, if it still runs.
void stop(pid_t pid);

// Writes an application bundle "<directory>/<name>.app" with an Info.plist carrying
// `bundleID` (XML, or binary when `binaryPlist`) and a copy of /bin/sleep as its executable.
// Returns the executable's path.
std::filesystem::path makeBundle(const std::filesystem::path &directory, const std::string &name,
                                 const std::string &bundleID, bool binaryPlist = false);

// A property list of `levels` arrays, each the only element of the one around it: a binary one
// built byte by byte (libplist itself could not write one this deep), and an XML one.
std::string nestedBinaryPlist(std::size_t levels);
std::string nestedXMLPlist(std::size_t levels);

// Writes a desktop entry of type Application with `name` and further `lines` ("Exec=...\n").
void writeDesktopEntry(const std::filesystem::path &file, const std::string &name,
                       const std::string &lines);

// Writes a runnable file (mode 0755): a shell script, or bytes that are none. Returns its path.
std::filesystem::path makeProgram(const std::filesystem::path &path, bool script = false);
// Copies a program (a real one, to run) to `to` with mode 0755. Returns `to`.
std::filesystem::path copyProgram(const std::filesystem::path &from,
                                  const std::filesystem::path &to);

// A cgroup of the unified hierarchy, made by a test running as root under "zorvane-tests" and
// removed again: a process moved into it carries the cgroup's name as its application scope.
class TestCgroup {
public:
    // Where the unified hierarchy is mounted, when this process can make cgroups in it.
    static std::optional<std::filesystem::path> hierarchy();

    // Throws std::runtime_error when it cannot be made.
    explicit TestCgroup(const std::string &name);
    ~TestCgroup();
    TestCgroup(const TestCgroup &) = delete;
    TestCgroup &operator=(const TestCgroup &) = delete;

    // Moves a process into it; throws std::runtime_error when that fails.
    void add(pid_t pid) const;
    const std::filesystem::path &path() const { return path_; }

private:
    std::filesystem::path path_;
};

}  // namespace orvix::testing
