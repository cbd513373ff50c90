/*
 * Helpers for the test suite. When a path exceeds PATH_MAX, file writing falls back to walking one
 * folder at a time. The file covers a temporary directory that is removed even when locked,
 * accounts created with useradd and taken on in forked children, and process spawning, polling and
 * killing. It also builds a private mount and network namespace over an overlay root, fake app
 * bundles, deeply nested property lists, and a cgroup in the unified hierarchy. Helpers that need
 * root report its absence through an empty optional or false, and the private root and the
 * namespaces are entered once per process through static locals.
 */
#include "TestSupport.hpp"

#include <fcntl.h>
#include <grp.h>
#include <limits.h>
#include <net/if.h>
#include <plist/plist.h>
#include <pwd.h>
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace orvix::testing {

namespace {

// No single system call takes a path longer than the kernel's limit (PATH_MAX); such paths are
// walked one folder at a time.
bool isTooLong(const std::filesystem::path &path) {
    // Example: with PATH_MAX at 4096, a path of 4096 bytes or more counts as too long, since the
    // limit includes the terminating NUL.
    return path.native().size() >= PATH_MAX;
}

// The folder at `folder` (absolute), opened step by step and made on the way when `create`.
int openStepwise(const std::filesystem::path &folder, bool create) {
    // Each step opens the next name relative to the previous descriptor, so no single call sees
    // more than one name. Example: /a/b opens "/", then "a", then "b". O_PATH descriptors are
    // enough for openat and mkdirat.
    int fd = ::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC);
    for (const auto &part : folder.relative_path()) {
        // A failed step leaves fd at -1, which ends the walk; the throw below reports it, with the
        // path cut to 200 characters.
        if (fd < 0) break;
        // mkdirat's result is ignored: an existing folder is fine, and any other failure surfaces
        // in the openat that follows.
        if (create) ::mkdirat(fd, part.c_str(), 0755);
        const int next = ::openat(fd, part.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
        ::close(fd);
        fd = next;
    }
    if (fd < 0) throw std::runtime_error("cannot reach " + folder.string().substr(0, 200));
    return fd;
}

// Writes relative to a descriptor of the parent folder, which is created along the way; fchmod
// sets the mode exactly, because the umask may have reduced it at creation.
void writeStepwise(const std::filesystem::path &path, const std::string &bytes, mode_t mode) {
    const int folder = openStepwise(path.parent_path(), true);
    const int fd =
        ::openat(folder, path.filename().c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
    ::close(folder);
    if (fd < 0) throw std::runtime_error("cannot write " + path.filename().string());
    // A short write counts as failure.
    const bool written =
        ::write(fd, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size()) &&
        ::fchmod(fd, mode) == 0;
    ::close(fd);
    if (!written) throw std::runtime_error("cannot write " + path.filename().string());
}

}  // namespace

void removeTree(const std::filesystem::path &path) {
    std::error_code error;
    std::filesystem::remove_all(path, error);
    // remove_all fails on trees too deep for full paths; a tree that is gone despite an error
    // counts as removed.
    if (!error || !std::filesystem::exists(path)) return;
    // Too deep for paths: rm walks it folder by folder.
    const pid_t child = ::fork();
    // The child runs rm and exits with 127 if it cannot. The parent waits but ignores rm's result,
    // so a tree that rm cannot remove stays behind without an error.
    if (child == 0) {
        ::execl("/bin/rm", "rm", "-rf", "--", path.c_str(), nullptr);
        ::_exit(127);
    }
    if (child > 0) ::waitpid(child, nullptr, 0);
}

TemporaryDirectory::TemporaryDirectory(const std::string &prefix) {
    // mkdtemp replaces the six X's in place with a unique suffix, which is why the pattern is
    // changed through data().
    std::string pattern = (std::filesystem::temp_directory_path() / (prefix + "-XXXXXX")).string();
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = pattern;
}

TemporaryDirectory::~TemporaryDirectory() {
    std::error_code ignored;
    // Locked trees (no write bits) must be made writable before they can be removed.
    for (auto it = std::filesystem::recursive_directory_iterator(
             path_, std::filesystem::directory_options::skip_permission_denied, ignored);
         it != std::filesystem::recursive_directory_iterator(); it.increment(ignored)) {
        // Symlinks are skipped, so permissions never follow one out of the tree; owner_all is
        // added to each entry's existing bits. Every error is collected in `ignored`, and nothing
        // throws.
        if (!it->is_symlink(ignored))
            std::filesystem::permissions(it->path(), std::filesystem::perms::owner_all,
                                         std::filesystem::perm_options::add, ignored);
    }
    removeTree(path_);
}

void writeFile(const std::filesystem::path &path, const std::string &bytes) {
    // Long paths take the descriptor walk with mode 0644; others use the standard library after
    // the parent folders are made.
    if (isTooLong(path)) return writeStepwise(path, bytes, 0644);
    std::filesystem::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << bytes;
    // The stream's state after the write reports failures both to open and to write.
    if (!out) throw std::runtime_error("cannot write " + path.string());
}

std::string readFile(const std::filesystem::path &path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw std::runtime_error("cannot read " + path.string());
    std::stringstream buffer;
    buffer << in.rdbuf();
    return buffer.str();
}

// Only root can add accounts, so any other user gets nullopt. A nonzero status from useradd is
// forgiven when the account exists afterwards.
std::optional<TestAccount> TestAccount::ensure(const std::string &name) {
    if (::geteuid() != 0) return std::nullopt;
    if (::getpwnam(name.c_str()) == nullptr) {
        std::string command = "useradd --create-home --shell /usr/sbin/nologin " + name;
        if (std::system(command.c_str()) != 0 && ::getpwnam(name.c_str()) == nullptr)
            throw std::runtime_error("could not create the test account " + name);
    }
    const passwd *entry = ::getpwnam(name.c_str());
    // A uid of 500 or below is refused, so the account is never root or another low system id.
    if (entry == nullptr || entry->pw_uid <= 500)
        throw std::runtime_error("the test account " + name + " must have a uid above 500");
    TestAccount account{name, entry->pw_uid, entry->pw_gid, entry->pw_dir};
    // The home is made and handed to the account even when useradd did not create it.
    std::filesystem::create_directories(account.home);
    if (::chown(account.home.c_str(), account.uid, account.gid) != 0)
        throw std::runtime_error("cannot hand the home directory to " + name);
    return account;
}

namespace {

bool becomeAccount(const TestAccount &account) {
    // The order matters: groups and gid are dropped while the process is still root, because after
    // setresuid to a non-root uid they could no longer be changed. Setting real, effective and
    // saved ids leaves no way back to root.
    return ::setgroups(0, nullptr) == 0 &&
           ::setresgid(account.gid, account.gid, account.gid) == 0 &&
           ::setresuid(account.uid, account.uid, account.uid) == 0;
}

}  // namespace

// body runs as the account in a forked child, and its result is cut to 0–255 as the exit status.
// 250 means the account switch failed, and 251 means the child did not exit normally; a body
// returning either value looks the same.
int runAs(const TestAccount &account, const std::function<int()> &body) {
    pid_t child = ::fork();
    if (child < 0) throw std::runtime_error("fork failed");
    if (child == 0) {
        if (!becomeAccount(account)) ::_exit(250);
        ::_exit(body() & 0xFF);
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 251;
}

// lchown and symlink_status act on links themselves, so symlinks are chowned but never followed
// into another tree; directories recurse.
void chownTree(const std::filesystem::path &path, uid_t uid, gid_t gid) {
    if (::lchown(path.c_str(), uid, gid) != 0) throw std::runtime_error("lchown " + path.string());
    if (std::filesystem::is_directory(std::filesystem::symlink_status(path)))
        for (const auto &entry : std::filesystem::directory_iterator(path))
            chownTree(entry.path(), uid, gid);
}

pid_t spawn(const std::vector<std::string> &arguments, const std::optional<TestAccount> &account,
            const std::optional<std::filesystem::path> &logFile) {
    // argv points into the strings of arguments and ends with the null pointer that execv
    // requires.
    std::vector<char *> argv;
    for (const auto &argument : arguments) argv.push_back(const_cast<char *>(argument.c_str()));
    argv.push_back(nullptr);
    pid_t pid = ::fork();
    if (pid < 0) throw std::runtime_error("fork failed");
    if (pid == 0) {
        // Output is appended to the log file or discarded; if the file cannot be opened, the child
        // keeps the parent's streams.
        int output = logFile ? ::open(logFile->c_str(), O_WRONLY | O_CREAT | O_APPEND, 0666)
                             : ::open("/dev/null", O_WRONLY);
        if (output >= 0) {
            ::dup2(output, STDOUT_FILENO);
            ::dup2(output, STDERR_FILENO);
        }
        ::setsid();
        // The account switch comes after the log is opened, so the log is opened with the parent's
        // rights. Exit code 126 marks a failed switch, and 127 marks a failed exec or an
        // unreachable folder.
        if (account) {
            if (!becomeAccount(*account)) ::_exit(126);
            ::setenv("HOME", account->home.c_str(), 1);
        }
        // arguments must not be empty: front() is the program, which is run by path without a PATH
        // search.
        const std::filesystem::path program = arguments.front();
        if (isTooLong(program)) {
            // Run from its own folder, reached step by step.
            try {
                const int folder = openStepwise(program.parent_path(), false);
                if (::fchdir(folder) != 0) ::_exit(127);
            } catch (const std::exception &) {
                ::_exit(127);
            }
            // execv sees only a short relative path, while argv[0] still holds the full one.
            const std::string relative = "./" + program.filename().string();
            ::execv(relative.c_str(), argv.data());
            ::_exit(127);
        }
        ::execv(argv[0], argv.data());
        ::_exit(127);
    }
    return pid;
}

// The flags are read first, so setting IFF_UP keeps those already set; any failed ioctl gives
// false.
bool bringUpLoopback() {
    const int control = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (control < 0) return false;
    ifreq request{};
    std::strncpy(request.ifr_name, "lo", IFNAMSIZ - 1);
    bool up = ::ioctl(control, SIOCGIFFLAGS, &request) == 0;
    request.ifr_flags |= IFF_UP;
    up = up && ::ioctl(control, SIOCSIFFLAGS, &request) == 0;
    ::close(control);
    return up;
}

namespace {

// Prints the errno text for a failed call and turns the result into true or false.
bool succeeded(int result, const char *what) {
    if (result != 0) std::cerr << what << ": " << std::strerror(errno) << "\n";
    return result == 0;
}

// Builds a copy-on-write view of the machine in new mount and network namespaces. A tmpfs at /mnt
// holds an overlay whose lower layer is the real / and whose upper layer takes every write, and
// the process then chroots into the overlay. Nothing written afterwards reaches the real file
// system.
bool makePrivateRoot(const std::filesystem::path &staging,
                     const std::vector<std::pair<std::filesystem::path, std::string>> &files) {
    if (!succeeded(::unshare(CLONE_NEWNS | CLONE_NEWNET), "unshare") ||
        !succeeded(::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr), "private /"))
        return false;
    const std::filesystem::path base = "/mnt";
    if (!succeeded(::mount("zorvane-root", base.c_str(), "tmpfs", 0, "mode=0755"), "tmpfs"))
        return false;
    for (const char *name : {"upper", "work", "root"})
        std::filesystem::create_directory(base / name);
    const std::string options =
        "lowerdir=/,upperdir=" + (base / "upper").string() + ",workdir=" + (base / "work").string();
    const auto root = base / "root";
    if (!succeeded(::mount("overlay", root.c_str(), "overlay", 0, options.c_str()), "overlay"))
        return false;
    // Bind mounts of /proc, /dev and /sys give the chroot the live kernel views, because the
    // overlay of / does not carry over the mounts beneath it.
    for (const char *name : {"proc", "dev", "sys"}) {
        const auto target = root / name;
        if (!succeeded(::mount((std::string("/") + name).c_str(), target.c_str(), nullptr,
                               MS_BIND | MS_REC, nullptr),
                       name))
            return false;
    }
    // The upper layer is shown read-only inside the root at privateRootChanges, so tests can see
    // what was written without changing it. A bind mount ignores MS_RDONLY, so read-only needs the
    // second remount.
    const auto changes = root / privateRootChanges.relative_path();
    std::filesystem::create_directories(changes);
    if (!succeeded(::mount((base / "upper").c_str(), changes.c_str(), nullptr, MS_BIND, nullptr),
                   "changes") ||
        !succeeded(
            ::mount(nullptr, changes.c_str(), nullptr, MS_BIND | MS_REMOUNT | MS_RDONLY, nullptr),
            "read-only changes"))
        return false;
    // The files are copied into the staging folder inside the overlay, so only the private root
    // sees them.
    std::filesystem::create_directories(root / staging.relative_path());
    for (const auto &[source, name] : files)
        std::filesystem::copy_file(source, root / staging.relative_path() / name,
                                   std::filesystem::copy_options::overwrite_existing);
    if (!succeeded(::chroot(root.c_str()), "chroot") || !succeeded(::chdir("/"), "chdir"))
        return false;
    // Only the root's own tools; a NetworkManager of the machine is out of reach anyway.
    ::setenv("PATH", "/usr/sbin:/usr/bin:/sbin:/bin", 1);
    // A new network namespace starts with loopback down.
    if (!bringUpLoopback()) {
        std::cerr << "loopback: " << std::strerror(errno) << "\n";
        return false;
    }
    return true;
}

}  // namespace

bool enterPrivateRoot(const std::filesystem::path &staging,
                      const std::vector<std::pair<std::filesystem::path, std::string>> &files) {
    // The static runs makePrivateRoot once per process; later calls get the first result and
    // ignore their own arguments.
    static const bool entered = makePrivateRoot(staging, files);
    return entered;
}

// Reads the state letter after the last ')' in /proc/<pid>/stat. rfind is needed because the
// command name in parentheses may itself contain ')' or spaces; example: "12 (a) b) S ..." gives
// S. Zombie (Z) and dead (X) processes count as not running, as does a pid with no stat file.
bool isRunning(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!std::getline(stat, line)) return false;
    auto close = line.rfind(')');
    return close != std::string::npos && close + 2 < line.size() && line[close + 2] != 'Z' &&
           line[close + 2] != 'X';
}

bool waitForExit(pid_t pid, double timeoutSeconds) {
    auto deadline =
        std::chrono::steady_clock::now() + std::chrono::duration<double>(timeoutSeconds);
    while (std::chrono::steady_clock::now() < deadline) {
        if (!isRunning(pid)) {
            ::waitpid(pid, nullptr, WNOHANG);
            return true;
        }
        // Polls every 10 ms; false means the process still ran at the deadline.
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

// A pid of 0 or below is skipped, because kill would then signal a whole process group. SIGKILL is
// followed by a blocking waitpid that reaps the child.
void stop(pid_t pid) {
    if (pid <= 0) return;
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
}

// Lays out name.app/Contents with an Info.plist giving the bundle id, name and executable, in
// binary or XML form, and a copy of /bin/sleep as Contents/MacOS/name.
std::filesystem::path makeBundle(const std::filesystem::path &directory, const std::string &name,
                                 const std::string &bundleID, bool binaryPlist) {
    auto bundle = directory / (name + ".app");
    auto executable = bundle / "Contents" / "MacOS" / name;

    plist_t info = plist_new_dict();
    plist_dict_set_item(info, "CFBundleIdentifier", plist_new_string(bundleID.c_str()));
    plist_dict_set_item(info, "CFBundleName", plist_new_string(name.c_str()));
    plist_dict_set_item(info, "CFBundleExecutable", plist_new_string(name.c_str()));
    char *bytes = nullptr;
    uint32_t length = 0;
    if (binaryPlist)
        plist_to_bin(info, &bytes, &length);
    else
        plist_to_xml(info, &bytes, &length);
    // The conversion allocates `bytes`; the string copies them before both are freed.
    writeFile(bundle / "Contents" / "Info.plist", std::string(bytes, length));
    std::free(bytes);
    plist_free(info);

    return copyProgram("/bin/sleep", executable);
}

namespace {

// The bytes needed for a big-endian number up to `largest`.
std::size_t widthOf(std::uint64_t largest) {
    // Returns the smallest width from 1 to 8 whose bytes hold `largest`. Example: 255 needs 1, 256
    // needs 2, and 0 still gets 1.
    std::size_t width = 1;
    while (width < 8 && largest >> (8 * width) != 0) width++;
    return width;
}

void appendNumber(std::string &bytes, std::uint64_t value, std::size_t width) {
    // Writes the low `width` bytes of value, most significant first; 0x0102 at width 2 gives the
    // bytes 01 then 02.
    for (std::size_t index = width; index-- > 0;)
        bytes.push_back(static_cast<char>((value >> (8 * index)) & 0xFF));
}

}  // namespace

// Builds a binary property list of `levels` objects in which each object but the last holds one
// reference to the next, so a parser nests `levels` deep. References use widthOf(levels) bytes,
// and the offset table after the objects uses widthOf of its own start. The 32-byte trailer holds
// six zero bytes, both widths, the object count, top object 0 and the table's position. Example:
// levels 3 puts objects at 8, 10 and 12 and the table at 13, with width 1.
std::string nestedBinaryPlist(std::size_t levels) {
    const std::size_t referenceWidth = widthOf(levels);
    std::string bytes = "bplist00";
    std::vector<std::uint64_t> offsets;
    for (std::size_t object = 0; object < levels; object++) {
        offsets.push_back(bytes.size());
        const bool last = object + 1 == levels;
        bytes.push_back(static_cast<char>(last ? 0xA0 : 0xA1));
        if (!last) appendNumber(bytes, object + 1, referenceWidth);
    }
    const std::uint64_t table = bytes.size();
    const std::size_t offsetWidth = widthOf(table);
    for (auto offset : offsets) appendNumber(bytes, offset, offsetWidth);
    bytes.append(6, '\0');
    bytes.push_back(static_cast<char>(offsetWidth));
    bytes.push_back(static_cast<char>(referenceWidth));
    appendNumber(bytes, levels, 8);
    appendNumber(bytes, 0, 8);
    appendNumber(bytes, table, 8);
    return bytes;
}

// The XML counterpart: `levels` empty arrays nested inside the plist element, closed in matching
// order.
std::string nestedXMLPlist(std::size_t levels) {
    std::string text = R"(<?xml version="1.0" encoding="UTF-8"?><plist version="1.0">)";
    for (std::size_t level = 0; level < levels; level++) text += "<array>";
    for (std::size_t level = 0; level < levels; level++) text += "</array>";
    return text + "</plist>";
}

void writeDesktopEntry(const std::filesystem::path &file, const std::string &name,
                       const std::string &lines) {
    // The entry always starts with the group header, type and name; `lines` must bring its own
    // newlines.
    writeFile(file, "[Desktop Entry]\nType=Application\nName=" + name + "\n" + lines);
}

std::filesystem::path makeProgram(const std::filesystem::path &path, bool script) {
    // Writes either a script that exits successfully or a file that is not a runnable binary; both
    // are marked executable.
    writeFile(path, script ? "#!/bin/sh\nexec true\n"
                           : "\x7f"
                             "ELF, not really");
    std::filesystem::permissions(path, std::filesystem::perms(0755));
    return path;
}

std::filesystem::path copyProgram(const std::filesystem::path &from,
                                  const std::filesystem::path &to) {
    // Long targets go through the descriptor walk with mode 0755, after the whole source is read
    // into memory.
    if (isTooLong(to)) {
        writeStepwise(to, readFile(from), 0755);
        return to;
    }
    std::filesystem::create_directories(to.parent_path());
    std::filesystem::copy_file(from, to, std::filesystem::copy_options::overwrite_existing);
    std::filesystem::permissions(to, std::filesystem::perms(0755));
    return to;
}

namespace {

// Finds the first cgroup2 mount in this process's mountinfo. The type follows the " - " separator,
// and the mount point is the fifth field before it. Example: "36 25 0:30 / /sys/fs/cgroup rw -
// cgroup2 cgroup2 rw" gives /sys/fs/cgroup.
std::optional<std::filesystem::path> unifiedMount() {
    std::ifstream mounts("/proc/self/mountinfo");
    for (std::string line; std::getline(mounts, line);) {
        // "<id> <parent> <dev> <root> <mount point> <options> ... - <type> <source> <options>"
        const auto separator = line.find(" - ");
        if (separator == std::string::npos) continue;
        std::istringstream after(line.substr(separator + 3));
        std::string type;
        after >> type;
        if (type != "cgroup2") continue;
        std::istringstream before(line.substr(0, separator));
        std::string field, point;
        for (int index = 0; index < 5 && before >> field; index++) point = field;
        return std::filesystem::path(point);
    }
    return std::nullopt;
}

}  // namespace

// Requires root, a cgroup2 mount and a zorvane-tests folder under it whose cgroup.procs is
// writable; an existing folder raises no error. Returns the mount, not the folder.
std::optional<std::filesystem::path> TestCgroup::hierarchy() {
    if (::geteuid() != 0) return std::nullopt;
    auto mount = unifiedMount();
    if (!mount) return std::nullopt;
    std::error_code error;
    std::filesystem::create_directory(*mount / "zorvane-tests", error);
    if (error || ::access((*mount / "zorvane-tests" / "cgroup.procs").c_str(), W_OK) != 0)
        return std::nullopt;
    return mount;
}

TestCgroup::TestCgroup(const std::string &name) {
    auto mount = hierarchy();
    if (!mount) throw std::runtime_error("no writable cgroup hierarchy");
    // Each test cgroup is a child of the shared folder, and an existing one with the same name is
    // reused.
    path_ = *mount / "zorvane-tests" / name;
    std::error_code error;
    std::filesystem::create_directory(path_, error);
    if (error) throw std::runtime_error("cannot make the cgroup " + path_.string());
}

TestCgroup::~TestCgroup() {
    // Whatever still runs in it goes back to the top, so the cgroup can go.
    const auto top = path_.parent_path().parent_path() / "cgroup.procs";
    std::ifstream procs(path_ / "cgroup.procs");
    for (std::string pid; std::getline(procs, pid);) std::ofstream(top) << pid << "\n";
    ::rmdir(path_.c_str());
    ::rmdir(path_.parent_path().c_str());  // only once the last test's cgroup is gone
}

void TestCgroup::add(pid_t pid) const {
    std::ofstream procs(path_ / "cgroup.procs");
    procs << pid << "\n";
    // The flush makes the kernel act on the pid now, so a refused move shows in the stream state
    // before the check.
    procs.flush();
    if (!procs)
        throw std::runtime_error("cannot move " + std::to_string(pid) + " into " + path_.string());
}

}  // namespace orvix::testing
