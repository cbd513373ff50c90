// Zorvane as a person gets it: the Debian package the build made, installed with dpkg; the
// services set up for an ordinary account the way pkexec starts the setup program, and run
// exactly as their units say; the real controller running a session as that account; and
// everything taken out again by the removal program and dpkg. Each test moves into private
// mount and network namespaces whose root is a copy-on-write overlay of the machine's, so the
// package database, /Applications, /Library, /etc and the account's home are the test's own
// and nothing on the machine changes. Only loopback addresses of the private namespace are
// ever contacted: the filtering provider is a DNSCrypt resolver of the test on 127.0.0.1.
//
// No systemd runs here: a stand-in systemctl (Fixtures/systemctl) runs each unit's ExecStart as
// its User and stops it with its KillSignal, for setup and removal alike.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "AppGroups.hpp"
#include "BootFiles.hpp"
#include "DNSCryptConfiguration.hpp"
#include "Harness.hpp"
#include "TestResolver.hpp"
#include "TestSupport.hpp"
#include "VirtualDisplay.hpp"
#include "WebServiceStatus.hpp"
#include "WebSessionPlan.hpp"
#include "X11Windows.hpp"

namespace orvix::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Phase = WebServiceStatus::Phase;
using Steady = std::chrono::steady_clock;

// Inside the private root.
const fs::path staging = "/opt/zorvane-e2e";
const fs::path machinery = "/run/zorvane-e2e";
const fs::path systemdState = machinery / "systemd";
const fs::path provider = machinery / "provider";
const fs::path bundle = "/Applications/Zorvane.app";
const fs::path setupProgram = bundle / "Contents/Resources/ZorvaneSetup.pkg";
const fs::path removalProgram = bundle / "Contents/Resources/ZorvaneRemove.pkg";
const fs::path tools = "/Library/PrivilegedHelperTools";
const fs::path webDirectory = "/Library/Application Support/ZorvaneWeb";
const fs::path units = "/etc/systemd/system";
const fs::path resolvConf = "/etc/resolv.conf";
// An application of the desktop's menu, known by its entry. Its names are this test process's
// alone: the boot enforcer and the controller of a test running beside it, as the same account,
// never take this test's game for theirs.
const std::string gameID = "zorvane-e2e-game-" + std::to_string(::getpid());
const fs::path game = "/opt/" + gameID + "/game";
const fs::path gameEntry = "/usr/share/applications/" + gameID + ".desktop";
const std::string webUnit = "org.zorvane.web.service";

// The test network's resolver configuration, as it is before Zorvane points DNS at ::1: the
// network's automatic one, without resolvers of the user's.
const std::string networkResolvConf =
    "# written by the test network\nsearch example.lan\noptions edns0 trust-ad\n";

const std::vector<std::string> standardPath = {
    "PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin"};

struct Result {
    int status = -1;  // 128 + the signal when it was killed
    std::string output;
};

// Starts `arguments` with nothing but `environment`, from "/", in a session and process group
// of its own, its output going to `log`.
pid_t launch(const std::vector<std::string> &arguments, const std::vector<std::string> &environment,
             const fs::path &log) {
    std::vector<std::string> argumentsCopy = arguments, environmentCopy = environment;
    std::vector<char *> argv, envp;
    for (auto &argument : argumentsCopy) argv.push_back(argument.data());
    for (auto &variable : environmentCopy) envp.push_back(variable.data());
    argv.push_back(nullptr);
    envp.push_back(nullptr);
    const pid_t pid = ::fork();
    if (pid == 0) {
        const int output = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        if (output < 0 || ::dup2(output, STDOUT_FILENO) < 0 || ::dup2(output, STDERR_FILENO) < 0)
            ::_exit(126);
        const int nothing = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
        ::dup2(nothing, STDIN_FILENO);
        ::setsid();
        if (::chdir("/") != 0) ::_exit(126);
        ::execve(argv[0], argv.data(), envp.data());
        ::_exit(127);
    }
    return pid;
}

Result finish(pid_t pid, const fs::path &log) {
    int status = 0;
    ::waitpid(pid, &status, 0);
    return {WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status),
            fs::exists(log) ? readFile(log) : ""};
}

Result run(const std::vector<std::string> &arguments,
           const std::vector<std::string> &environment = standardPath) {
    const fs::path log = machinery / "command.log";
    return finish(launch(arguments, environment, log), log);
}

// The environment pkexec gives the program it runs as root for the user `uid`.
std::vector<std::string> asPkexecStartsIt(uid_t uid) {
    return {"PATH=/usr/sbin:/usr/bin:/sbin:/bin",
            "HOME=/root",
            "USER=root",
            "LOGNAME=root",
            "SHELL=/bin/bash",
            "PKEXEC_UID=" + std::to_string(uid)};
}

void placeRootFile(const fs::path &path, const std::string &bytes, mode_t mode) {
    fs::remove(path);
    writeFile(path, bytes);
    ASSERT_EQ(::chown(path.c_str(), 0, 0), 0);
    ASSERT_EQ(::chmod(path.c_str(), mode), 0);
}

// Polls `condition` every 50 ms until it holds or `seconds` pass.
bool eventually(const std::function<bool()> &condition, double seconds) {
    const auto deadline = Steady::now() + std::chrono::duration<double>(seconds);
    while (Steady::now() < deadline) {
        if (condition()) return true;
        std::this_thread::sleep_for(50ms);
    }
    return condition();
}

struct Owned {
    uid_t uid = 0;
    gid_t gid = 0;
    mode_t mode = 0;  // type and permission bits
    bool operator==(const Owned &) const = default;
};

std::ostream &operator<<(std::ostream &out, const Owned &item) {
    return out << item.uid << ':' << item.gid << ' ' << std::oct << item.mode << std::dec;
}

// Owner and mode of everything in a tree, the tree itself as "".
std::map<std::string, Owned> ownersAndModes(const fs::path &root) {
    std::map<std::string, Owned> result;
    const auto add = [&](const fs::path &path, const std::string &relative) {
        struct stat info {};
        if (::lstat(path.c_str(), &info) == 0)
            result[relative] = {info.st_uid, info.st_gid, info.st_mode};
    };
    add(root, "");
    std::error_code error;
    for (auto it = fs::recursive_directory_iterator(root, error);
         it != fs::recursive_directory_iterator(); it.increment(error))
        add(it->path(), it->path().lexically_relative(root).string());
    return result;
}

// The real user of a process.
std::optional<uid_t> userOf(pid_t pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);)
        if (line.starts_with("Uid:"))
            return static_cast<uid_t>(std::stoul(line.substr(line.find_first_not_of(" \t", 4))));
    return std::nullopt;
}

// Whether the process runs `executable` as `uid`. The file is compared, not its name: a
// service in a mount namespace of its own names its executable by the machine's whole tree.
bool runsAs(pid_t pid, const fs::path &executable, uid_t uid) {
    std::error_code error;
    return fs::equivalent("/proc/" + std::to_string(pid) + "/exe", executable, error) &&
           userOf(pid) == uid;
}

// Every other process of this test's network namespace: whatever the test, the services and
// the programs they started left running.
std::vector<pid_t> processesOfThisNamespace() {
    std::vector<pid_t> result;
    std::error_code error;
    const auto own = fs::read_symlink("/proc/self/ns/net", error);
    for (const auto &entry : fs::directory_iterator("/proc", error)) {
        const std::string name = entry.path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        const pid_t pid = std::stoi(name);
        if (pid == ::getpid() || !isRunning(pid)) continue;
        std::error_code unreadable;
        if (fs::read_symlink(entry.path() / "ns/net", unreadable) == own && !unreadable)
            result.push_back(pid);
    }
    return result;
}

// The first IPv4 address the system resolver finds for `name`, or the error it gave.
std::string lookUp(const std::string &name) {
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_DGRAM;
    addrinfo *found = nullptr;
    const int result = ::getaddrinfo(name.c_str(), nullptr, &hints, &found);
    if (result != 0) return std::string("error: ") + ::gai_strerror(result);
    char text[INET_ADDRSTRLEN] = {};
    ::inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in *>(found->ai_addr)->sin_addr, text,
                sizeof text);
    ::freeaddrinfo(found);
    return text;
}

// The response code the resolver on [::1]:53 gives to an address query for `name`; -1 without
// an answer within two seconds.
int responseCodeOnLocalResolver(const std::string &name) {
    std::vector<unsigned char> query = {0x5a, 0x17, 0x01, 0x00, 0, 1, 0, 0, 0, 0, 0, 0};
    std::istringstream labels(name);
    for (std::string label; std::getline(labels, label, '.');) {
        query.push_back(static_cast<unsigned char>(label.size()));
        query.insert(query.end(), label.begin(), label.end());
    }
    query.insert(query.end(), {0, 0, 1, 0, 1});
    const int socket = ::socket(AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in6 local{};
    local.sin6_family = AF_INET6;
    local.sin6_port = htons(53);
    local.sin6_addr = in6addr_loopback;
    std::vector<unsigned char> answer(512);
    ssize_t received = -1;
    pollfd ready{socket, POLLIN, 0};
    if (::sendto(socket, query.data(), query.size(), 0, reinterpret_cast<sockaddr *>(&local),
                 sizeof local) == static_cast<ssize_t>(query.size()) &&
        ::poll(&ready, 1, 2000) == 1)
        received = ::recv(socket, answer.data(), answer.size(), 0);
    ::close(socket);
    return received >= 12 && answer[0] == 0x5a && answer[1] == 0x17 ? answer[3] & 0x0f : -1;
}

class WholeSystem : public ::testing::Test {
protected:
    void SetUp() override {
        if (::geteuid() != 0) GTEST_SKIP() << "installing a package and its services needs root";
        // An account of these tests alone: the boot enforcers of other tests, which run as
        // their accounts on the same machine, never see its processes.
        account = TestAccount::ensure("zorvane-system");
        ASSERT_TRUE(account);
        ASSERT_TRUE(enterPrivateRoot(staging, {{ZORVANE_DEB, "zorvane.deb"},
                                               {ORVIX_MODEL_HARNESS, "ZorvaneModelHarness"},
                                               {ZORVANE_SYSTEMCTL, "systemctl"}}));
        isolated = true;
        fs::remove_all(machinery);
        fs::create_directories(systemdState);
        fs::create_directories(provider);
        ASSERT_FALSE(fs::exists(bundle)) << "the machine has Zorvane installed already";
        ASSERT_EQ(run({"/usr/bin/dpkg-query", "-W", "zorvane"}).status, 1);
        resolver.emplace(TestResolver::Options{});
        placeRootFile(resolvConf, networkResolvConf, 0644);
        // The systemd stand-in, and the directory by which the setup and removal programs see
        // that systemd runs.
        fs::copy_file(staging / "systemctl", "/usr/bin/systemctl",
                      fs::copy_options::overwrite_existing);
        fs::permissions("/usr/bin/systemctl", fs::perms(0755));
        fs::create_directories("/run/systemd/system");
        standInForTheProvider();

        copyProgram("/bin/sleep", game);
        writeDesktopEntry(gameEntry, "Zorvane Test Game", "Exec=" + game.string() + " %U\n");
        // A home as a new user's: only what the tests put there.
        for (const char *name : {"Library", ".config", ".local"})
            fs::remove_all(account->home / name);
    }

    void TearDown() override {
        if (!isolated) return;
        // What the services printed goes to their units' logs, which nobody else reads: in the
        // sanitizer build, whatever the sanitizers found in them would be lost there.
        std::error_code unreadable;
        for (const auto &entry : fs::directory_iterator(systemdState, unreadable)) {
            if (entry.path().extension() != ".log") continue;
            const auto printed = readFile(entry.path());
            for (const std::string finding : {"Sanitizer", "runtime error:"})
                EXPECT_EQ(printed.find(finding), std::string::npos) << entry.path() << ":\n"
                                                                    << printed;
        }
        if (HasFailure()) {
            for (const auto &log :
                 {systemdState / "log", systemdState / (webUnit + ".log"),
                  machinery / "command.log", webDirectory / "status.json", resolvConf})
                if (fs::exists(log)) std::cerr << log << ":\n" << readFile(log) << "\n";
        }
        harness.reset();
        for (pid_t pid : processesOfThisNamespace()) ::kill(pid, SIGKILL);
        for (pid_t pid : processesOfThisNamespace()) waitForExit(pid, 5);
    }

    // The provider's stamp carries its own signing key, which no test can sign with. The
    // website service writes the proxy's configuration and starts the proxy at the proxy's
    // place; in the website service's own mount namespace (Fixtures/systemctl) that place
    // shows a small program that starts the installed proxy with the same configuration but
    // the test resolver's stamp. Every other byte of the configuration is the service's.
    void standInForTheProvider() {
        const auto program = provider / "org.zorvane.dnscrypt";
        placeRootFile(program,
                      "#!/bin/bash\nset -euo pipefail\n[[ $# -eq 2 && $1 == -config ]]\n"
                      "sed -e 's|" +
                          std::string(DNSCryptConfiguration::familyStamp) + "|" +
                          resolver->stamp() + "|' -e 's|" + DNSCryptConfiguration::adultStamp +
                          "|" + resolver->stamp() + "|' \"$2\" >" +
                          (provider / "dnscrypt.toml").string() + "\nexec " +
                          (provider / "installed").string() + " -config " +
                          (provider / "dnscrypt.toml").string() + "\n",
                      0755);
        placeRootFile(provider / "installed", "", 0755);
        writeFile(systemdState / (webUnit + ".mounts"),
                  (tools / "org.zorvane.dnscrypt").string() + " " +
                      (provider / "installed").string() + "\n" + program.string() + " " +
                      (tools / "org.zorvane.dnscrypt").string() + "\n");
    }

    std::string bootUnit() const {
        return "org.zorvane.boot." + std::to_string(account->uid) + ".service";
    }

    // The process of a unit the stand-in started, when it runs.
    std::optional<pid_t> unitProcess(const std::string &unit) const {
        const auto file = systemdState / (unit + ".pid");
        if (!fs::exists(file)) return std::nullopt;
        const pid_t pid = std::stoi(readFile(file));
        if (!isRunning(pid)) return std::nullopt;
        return pid;
    }

    // Both services run, each as its unit says (once the stand-in's own steps are done).
    void expectServicesRunAsTheirUnitsSay() {
        const auto runs = [this](const std::string &unit, const fs::path &executable, uid_t uid) {
            const auto pid = unitProcess(unit);
            return pid && runsAs(*pid, executable, uid);
        };
        EXPECT_TRUE(eventually(
            [&] { return runs(bootUnit(), tools / "org.zorvane.boot", account->uid); }, 5))
            << "the boot enforcer does not run as its unit says";
        EXPECT_TRUE(eventually([&] { return runs(webUnit, tools / "org.zorvane.web", 0); }, 5))
            << "the website service does not run as its unit says";
    }

    fs::path support() const { return account->home / "Library/Application Support/Zorvane"; }

    // The settings a user makes: a group holding the game, and website protection on with one
    // blocked domain, in the account's own settings file.
    void makeSettings() {
        OrvixConfiguration configuration;
        configuration.timeZoneIdentifier = "UTC";
        configuration.groups.emplace_back("games", "Games",
                                          std::vector<BlockedApp>{{gameID, "Zorvane Test Game"}},
                                          Allowance(30, 0, Instant::now(), Calendar("UTC")), 0);
        configuration.websites = WebsiteProtection(true, {"blocked.test"});
        fs::create_directories(support());
        writeFile(support() / "settings.json", configuration.toJSON());
        chownTree(account->home / "Library", account->uid, account->gid);
        fs::permissions(support(), fs::perms(0700));
        fs::permissions(support() / "settings.json", fs::perms(0600));
    }

    void startController() {
        harness.emplace(staging / "ZorvaneModelHarness", *account,
                        std::vector<std::string>{
                            "--bundle", bundle.string(), "--home", account->home.string(),
                            "--applications", "/Applications", "--web", webDirectory.string(),
                            "--helpers", tools.string(), "--units", units.string()});
    }

    // Reports of the controller until one satisfies `condition`; that one, or the last.
    nlohmann::json reportWhen(const std::function<bool(const nlohmann::json &)> &condition,
                              double seconds) {
        nlohmann::json state;
        eventually(
            [&] {
                state = harness->report();
                return condition(state);
            },
            seconds);
        return state;
    }

    std::optional<WebServiceStatus> webStatus() const {
        try {
            return WebServiceStatus::fromJSON(readFile(webDirectory / "status.json"));
        } catch (const std::exception &) {
            return std::nullopt;
        }
    }

    // The settings as the controller last saved them.
    OrvixConfiguration savedSettings() const {
        return OrvixConfiguration::fromJSON(readFile(support() / "settings.json"));
    }

    // The user's settings, the game running, the controller started and a two-minute session
    // confirmed by the website service.
    void startSession() {
        makeSettings();
        gameProcess = spawn({game.string(), "600"}, account);
        startController();
        const auto ready =
            reportWhen([](const auto &s) { return s["webServiceReady"] == true; }, 10);
        ASSERT_EQ(ready["webServiceReady"], true) << ready.dump();
        EXPECT_EQ(ready["webStatus"], "Installed");
        EXPECT_EQ(ready["bootStatus"], "Installed");
        harness->send("start-session 120");
        const auto started =
            reportWhen([](const auto &s) { return s["isStartingSession"] == false; }, 15);
        ASSERT_EQ(started["blockingEnabled"], true) << started.dump();
        ASSERT_EQ(started["webError"], nullptr) << started.dump();
        EXPECT_EQ(started["deletionError"], nullptr);
        EXPECT_EQ(started["deletionProtected"], true);
        EXPECT_EQ(started["status"], "Blocking active");
    }

    // What a running session shows on this machine, in a status the website service wrote
    // after `since` (uptime).
    void expectSessionEnforced(double since = 0) {
        const auto settings = savedSettings();
        ASSERT_TRUE(settings.blockingEnabled);
        const WebSessionPlan plan(settings, Instant::now());
        EXPECT_EQ(plan.domains, std::vector<std::string>{"blocked.test"});
        std::optional<WebServiceStatus> status;
        ASSERT_TRUE(eventually(
            [&] {
                status = webStatus();
                return status && status->uptime > since && status->confirmsActivePlan(plan);
            },
            10))
            << "the website service does not confirm the session's plan";
        EXPECT_TRUE(status->isFresh(account->uid, BootFiles::bootID(), systemUptime()));
        EXPECT_EQ(readFile(resolvConf), networkResolvConf + "nameserver ::1\n");
        // The blocked domain and everything below it: the system resolver finds nothing, the
        // proxy on ::1 refuses them, and they never reach the provider.
        for (const std::string name : {"blocked.test", "sub.blocked.test"}) {
            EXPECT_EQ(lookUp(name).rfind("error: ", 0), 0u) << name;
            EXPECT_EQ(responseCodeOnLocalResolver(name), 5) << name;  // REFUSED
            EXPECT_EQ(resolver->count(name), 0) << name;
        }
        // Another name resolves through the proxy and the stand-in provider.
        const int asked = resolver->count("notblocked.test");
        EXPECT_EQ(lookUp("notblocked.test"), "192.0.2.3");
        EXPECT_GT(resolver->count("notblocked.test"), asked);
    }

    // The installed bundle, as dpkg left it, cannot be changed by the account.
    void expectBundleOutOfTheAccountsReach() {
        EXPECT_EQ(ownersAndModes(bundle), installedBundle);
        EXPECT_FALSE(fs::exists(support() / "deletion-guard.json"));
        const int changed = runAs(*account, [] {
            int worked = 0;
            const auto probe = bundle / "Contents/MacOS/probe";
            const int created = ::open(probe.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0644);
            if (created >= 0) {
                ::close(created);
                worked |= 1;
            }
            const int opened = ::open((bundle / "Contents/Info.plist").c_str(), O_WRONLY);
            if (opened >= 0) {
                ::close(opened);
                worked |= 2;
            }
            if (::unlink((bundle / "Contents/MacOS/Zorvane").c_str()) == 0) worked |= 4;
            if (::rename((bundle / "Contents").c_str(), (bundle / "Moved").c_str()) == 0)
                worked |= 8;
            return worked;
        });
        EXPECT_EQ(changed, 0) << "the account changed the bundle (bit set per way that worked)";
    }

    // The game cannot run: started again, it is closed within a second.
    void expectGameClosed() {
        ASSERT_TRUE(waitForExit(gameProcess, 2)) << "the blocked application kept running";
        const pid_t again = spawn({game.string(), "600"}, account);
        EXPECT_TRUE(waitForExit(again, 2)) << "the blocked application could start again";
        stop(again);
    }

    // This package as an older version would be: its version 0.7.9, and a boot enforcer that
    // differs from this one. Left uncompressed: compressing the sanitizer build's executables
    // again would take most of a minute.
    fs::path makeOlderPackage() {
        const fs::path tree = machinery / "older";
        const fs::path package = machinery / "zorvane_0.7.9.deb";
        const auto made =
            run({"/bin/bash", "-euc",
                 "dpkg-deb -R \"$0\" \"$1\"\ncd \"$1\"\n"
                 "sed -i 's/^Version: .*/Version: 0.7.9/' DEBIAN/control\n"
                 "printf 'an older build' "
                 ">>Applications/Zorvane.app/Contents/Library/Helpers/OrvixBoot\n"
                 "find . -path ./DEBIAN -prune -o -type f -printf '%P\\0' | sort -z | "
                 "xargs -0 md5sum >DEBIAN/md5sums\n"
                 "dpkg-deb -Znone --root-owner-group -b . \"$2\" >/dev/null",
                 (staging / "zorvane.deb").string(), tree.string(), package.string()});
        EXPECT_EQ(made.status, 0) << made.output;
        return package;
    }

    void installPackage(const fs::path &package) {
        const auto installed = run({"/usr/bin/dpkg", "-i", package.string()}, standardPath);
        ASSERT_EQ(installed.status, 0) << installed.output;
        installedBundle = ownersAndModes(bundle);
    }

    void runSetup() {
        const auto setup = run({setupProgram.string()}, asPkexecStartsIt(account->uid));
        ASSERT_EQ(setup.status, 0) << setup.output;
        expectServicesRunAsTheirUnitsSay();
    }

    // Whatever of Zorvane is on the machine outside the user's settings and this test's own
    // things: every name with "zorvane" in it among what was created or changed in the private
    // root, and the two top-level folders.
    std::vector<std::string> zorvaneLeftovers() const {
        const std::vector<fs::path> allowed = {
            account->home / "Library/Application Support/Zorvane",
            staging,
            machinery,
            privateRootChanges,
            game.parent_path(),
            gameEntry};
        std::vector<std::string> found;
        for (auto it = fs::recursive_directory_iterator(privateRootChanges);
             it != fs::recursive_directory_iterator(); ++it) {
            const fs::path path = "/" / it->path().lexically_relative(privateRootChanges);
            std::string lower = path.string();
            std::transform(lower.begin(), lower.end(), lower.begin(), ::tolower);
            if (lower.find("zorvane") == std::string::npos) continue;
            // A file of the machine's that was removed in here.
            if (it->is_character_file()) continue;
            // Inside one of those, or a folder on the way to one.
            const auto within = [](const fs::path &inner, const fs::path &outer) {
                const auto relative = inner.lexically_relative(outer);
                return !relative.empty() && *relative.begin() != "..";
            };
            const bool mine = std::any_of(allowed.begin(), allowed.end(), [&](const fs::path &a) {
                return within(path, a) || within(a, path);
            });
            if (!mine) found.push_back(path.string());
        }
        for (const char *folder : {"/Applications", "/Library"})
            if (fs::exists(fs::symlink_status(folder))) found.emplace_back(folder);
        return found;
    }

    // No Zorvane service, and no proxy, runs any more.
    void expectServicesGone() {
        for (pid_t pid : processesOfThisNamespace()) {
            std::error_code error;
            const auto executable =
                fs::read_symlink("/proc/" + std::to_string(pid) + "/exe", error).string();
            for (const auto &place : {tools.string() + "/", (provider / "installed").string()})
                EXPECT_EQ(executable.find(place), std::string::npos) << executable;
        }
    }

    std::optional<TestAccount> account;
    bool isolated = false;
    // The filtering provider, once the test is in its own network.
    std::optional<TestResolver> resolver;
    std::optional<Harness> harness;
    pid_t gameProcess = -1;
    std::map<std::string, Owned> installedBundle;
};

TEST_F(WholeSystem, FromThePackageThroughASessionToPurge) {
    // 1. The package installs, and every file has its owner and mode.
    installPackage(staging / "zorvane.deb");
    const auto listing = run({"/usr/bin/dpkg-query", "-L", "zorvane"});
    ASSERT_EQ(listing.status, 0) << listing.output;
    std::istringstream paths(listing.output);
    int files = 0;
    for (std::string path; std::getline(paths, path);) {
        if (path == "/.") continue;
        struct stat info {};
        ASSERT_EQ(::lstat(path.c_str(), &info), 0) << path;
        EXPECT_EQ(info.st_uid, 0u) << path;
        EXPECT_EQ(info.st_gid, 0u) << path;
        const bool executable = path.starts_with(bundle.string() + "/Contents/MacOS/") ||
                                path.starts_with(bundle.string() + "/Contents/Library/Helpers/") ||
                                path.ends_with(".pkg");
        if (S_ISDIR(info.st_mode)) {
            EXPECT_EQ(info.st_mode & 07777, 0755u) << path;
        } else {
            ASSERT_TRUE(S_ISREG(info.st_mode)) << path;
            EXPECT_EQ(info.st_mode & 07777, executable ? 0755u : 0644u) << path;
            files++;
        }
    }
    for (const fs::path &path :
         {bundle / "Contents/MacOS/Zorvane", bundle / "Contents/MacOS/OrvixGuardian",
          bundle / "Contents/Library/Helpers/OrvixWeb",
          bundle / "Contents/Library/Helpers/OrvixBoot",
          bundle / "Contents/Library/Helpers/org.zorvane.dnscrypt", setupProgram, removalProgram,
          bundle / "Contents/Resources/Blocked.html", bundle / "Contents/Info.plist",
          fs::path("/usr/share/applications/org.zorvane.app.desktop"),
          fs::path("/usr/share/icons/hicolor/scalable/apps/org.zorvane.app.svg"),
          fs::path("/usr/share/icons/hicolor/256x256/apps/org.zorvane.app.png"),
          fs::path("/usr/share/polkit-1/actions/org.zorvane.app.policy"),
          fs::path("/usr/share/metainfo/org.zorvane.app.metainfo.xml")})
        EXPECT_TRUE(fs::is_regular_file(path)) << path;
    EXPECT_GT(files, 20);
    // The menu entry starts the bundle's executable; pkexec asks with Zorvane's sentences for
    // exactly the two installer programs.
    const std::string entry = readFile("/usr/share/applications/org.zorvane.app.desktop");
    EXPECT_NE(entry.find("\nExec=" + (bundle / "Contents/MacOS/Zorvane").string() + "\n"),
              std::string::npos);
    const std::string policy = readFile("/usr/share/polkit-1/actions/org.zorvane.app.policy");
    for (const auto &program : {setupProgram, removalProgram})
        EXPECT_NE(policy.find("<annotate key=\"org.freedesktop.policykit.exec.path\">" +
                              program.string() + "</annotate>"),
                  std::string::npos)
            << program;
    // The desktop's menu and the software centre take the installed entry and metadata as they
    // are: no error, and not even a hint.
    const auto entryChecked =
        run({"/usr/bin/desktop-file-validate", "/usr/share/applications/org.zorvane.app.desktop"});
    EXPECT_EQ(entryChecked.status, 0) << entryChecked.output;
    EXPECT_EQ(entryChecked.output, "");
    const auto metadataChecked = run({"/usr/bin/appstreamcli", "validate", "--no-net", "--pedantic",
                                      "/usr/share/metainfo/org.zorvane.app.metainfo.xml"});
    EXPECT_EQ(metadataChecked.status, 0) << metadataChecked.output;
    EXPECT_NE(metadataChecked.output.find("Validation was successful."), std::string::npos)
        << metadataChecked.output;
    // Nothing runs yet: the services are the user's to set up.
    EXPECT_FALSE(fs::exists(tools));
    EXPECT_FALSE(fs::exists(systemdState / "log"));

    // 2. Setup for the account, as pkexec starts it; the units run as they say.
    runSetup();

    // 3. A two-minute session of the controller, as the account.
    startSession();
    expectGameClosed();
    expectSessionEnforced();
    expectBundleOutOfTheAccountsReach();

    // 4. At the deadline the session ends, DNS is back byte for byte, and no lock is left.
    harness->send("advance 120");
    const auto ended = reportWhen([](const auto &s) { return s["blockingEnabled"] == false; }, 5);
    ASSERT_EQ(ended["blockingEnabled"], false) << ended.dump();
    EXPECT_EQ(ended["deletionProtected"], false);
    EXPECT_EQ(ended["deletionError"], nullptr);
    ASSERT_TRUE(eventually([&] { return webStatus() && webStatus()->phase == Phase::idle; }, 10));
    EXPECT_EQ(readFile(resolvConf), networkResolvConf);
    EXPECT_EQ(readFile(webDirectory / "journal.json"), "{\"backups\":[]}");
    EXPECT_EQ(ownersAndModes(bundle), installedBundle);
    EXPECT_FALSE(fs::exists(support() / "deletion-guard.json"));
    const pid_t free = spawn({game.string(), "600"}, account);
    std::this_thread::sleep_for(1s);
    EXPECT_TRUE(isRunning(free)) << "the game is still closed after the session";
    stop(free);

    // 5. The removal program, then dpkg --purge: nothing of Zorvane is left but the settings.
    harness.reset();
    const auto settings = readFile(support() / "settings.json");
    const auto removed = run({removalProgram.string()}, asPkexecStartsIt(account->uid));
    ASSERT_EQ(removed.status, 0) << removed.output;
    expectServicesGone();
    const auto purged = run({"/usr/bin/dpkg", "--purge", "zorvane"});
    ASSERT_EQ(purged.status, 0) << purged.output;
    EXPECT_EQ(zorvaneLeftovers(), std::vector<std::string>{});
    EXPECT_EQ(readFile(support() / "settings.json"), settings);
    EXPECT_EQ(readFile(resolvConf), networkResolvConf);
}

TEST_F(WholeSystem, TheMenuEntryOpensZorvanesWindowForTheAccount) {
    installPackage(staging / "zorvane.deb");
    // What the desktop's menu starts, as the desktop starts it: the entry's program, as the
    // account, with the account's own home and nothing else of this process's environment.
    const std::string entry = readFile("/usr/share/applications/org.zorvane.app.desktop");
    const auto exec = entry.find("\nExec=");
    ASSERT_NE(exec, std::string::npos) << entry;
    const std::string program = entry.substr(exec + 6, entry.find('\n', exec + 1) - exec - 6);
    ASSERT_EQ(program, (bundle / "Contents/MacOS/Zorvane").string());

    VirtualDisplay display;
    ASSERT_FALSE(display.name().empty()) << "Xvfb did not start";
    // The account's runtime folder, as logind makes it for a session.
    const fs::path runtime = "/run/user/" + std::to_string(account->uid);
    fs::create_directories(runtime);
    ASSERT_EQ(::chown(runtime.c_str(), account->uid, account->gid), 0);
    fs::permissions(runtime, fs::perms::owner_all);
    const fs::path log = machinery / "zorvane.log";
    const pid_t zorvane =
        spawn({"/usr/bin/env", "-i", "PATH=/usr/bin:/bin", "HOME=" + account->home.string(),
               "LANG=C.UTF-8", "XDG_RUNTIME_DIR=" + runtime.string(), "DISPLAY=" + display.name(),
               "QT_QPA_PLATFORM=xcb", program},
              account, log);

    X11Windows windows(display.name().c_str());
    std::optional<X11Windows::Window> shown;
    eventually(
        [&] {
            for (const auto &window : windows.visible())
                if (window.pid == zorvane && window.title == "Zorvane" &&
                    windows.showsContent(window))
                    shown = window;
            return shown.has_value();
        },
        30);
    EXPECT_TRUE(shown) << "no window of the installed Zorvane appeared:\n"
                       << (fs::exists(log) ? readFile(log) : "");
    EXPECT_TRUE(isRunning(zorvane));
    // Its settings are the account's own, in the account's home.
    EXPECT_TRUE(eventually([&] { return fs::is_regular_file(support() / "settings.json"); }, 10));
    stop(zorvane);
    fs::remove_all(runtime);
    const auto purged = run({"/usr/bin/dpkg", "--purge", "zorvane"});
    EXPECT_EQ(purged.status, 0) << purged.output;
}

TEST_F(WholeSystem, AnUpgradeKeepsTheSessionAndAnInterruptedRemovalFinishesWhenRunAgain) {
    installPackage(makeOlderPackage());
    runSetup();
    startSession();
    expectGameClosed();
    expectSessionEnforced();
    const auto bootBefore = unitProcess(bootUnit());
    const auto webBefore = unitProcess(webUnit);
    const auto sessionBefore = savedSettings();

    // Installing this version over it, during the session: the services are brought up to this
    // version and restarted, and the session goes on as it was.
    const auto upgraded = run({"/usr/bin/dpkg", "-i", (staging / "zorvane.deb").string()});
    ASSERT_EQ(upgraded.status, 0) << upgraded.output;
    EXPECT_EQ(upgraded.output.find("could not be updated"), std::string::npos) << upgraded.output;
    const double upgradedAt = systemUptime();
    installedBundle = ownersAndModes(bundle);
    EXPECT_EQ(run({"/usr/bin/dpkg-query", "-W", "-f", "${Version} ${Status}", "zorvane"}).output,
              "0.8.0 install ok installed");
    EXPECT_EQ(readFile(tools / "org.zorvane.boot"),
              readFile(bundle / "Contents/Library/Helpers/OrvixBoot"));
    expectServicesRunAsTheirUnitsSay();
    EXPECT_NE(unitProcess(bootUnit()), bootBefore);
    EXPECT_NE(unitProcess(webUnit), webBefore);
    expectSessionEnforced(upgradedAt);
    const auto during = harness->report();
    EXPECT_EQ(during["blockingEnabled"], true) << during.dump();
    EXPECT_EQ(during["webError"], nullptr);
    EXPECT_EQ(during["deletionError"], nullptr);
    EXPECT_EQ(during["status"], "Blocking active");
    const auto sessionAfter = savedSettings();
    EXPECT_EQ(sessionAfter.sessionEndsAt, sessionBefore.sessionEndsAt);
    EXPECT_EQ(sessionAfter.groups.size(), 1u);
    EXPECT_EQ(sessionAfter.websites, sessionBefore.websites);
    gameProcess = spawn({game.string(), "600"}, account);
    expectGameClosed();
    expectBundleOutOfTheAccountsReach();

    // Removing the package during the session, killed half-way: the website service has put
    // DNS back, the units are not disabled yet.
    const std::string disable = "disable --now " + bootUnit() + " " + webUnit;
    writeFile(systemdState / "hang", disable);
    const fs::path log = machinery / "interrupted.log";
    const pid_t removal = launch({"/usr/bin/dpkg", "--remove", "zorvane"}, standardPath, log);
    EXPECT_TRUE(eventually(
        [&] { return readFile(systemdState / "log").find(disable) != std::string::npos; }, 30))
        << readFile(log);
    ASSERT_EQ(::kill(-removal, SIGKILL), 0);
    EXPECT_EQ(finish(removal, log).status, 128 + SIGKILL);
    fs::remove(systemdState / "hang");
    EXPECT_EQ(readFile(resolvConf), networkResolvConf);
    EXPECT_TRUE(fs::exists(tools / "org.zorvane.boot"));
    EXPECT_TRUE(fs::exists(bundle));

    // Run again, it finishes the job: the daemons are gone, DNS stays as it was, and the user's
    // settings stay, the session in them too.
    const auto removed = run({"/usr/bin/dpkg", "--remove", "zorvane"});
    ASSERT_EQ(removed.status, 0) << removed.output;
    expectServicesGone();
    EXPECT_FALSE(unitProcess(bootUnit()));
    EXPECT_FALSE(fs::exists(bundle));
    EXPECT_EQ(readFile(resolvConf), networkResolvConf);
    EXPECT_EQ(savedSettings().sessionEndsAt, sessionBefore.sessionEndsAt);
    const auto purged = run({"/usr/bin/dpkg", "--purge", "zorvane"});
    ASSERT_EQ(purged.status, 0) << purged.output;
    EXPECT_EQ(zorvaneLeftovers(), std::vector<std::string>{});
}

}  // namespace
}  // namespace orvix::testing
