// The real OrvixWeb executable, as root, with the test account as the installed user and the
// stand-in proxy at the proxy location. Each test process moves into a private mount and
// network namespace whose root is a copy-on-write overlay of the machine's, so the service's
// "/Library/…", "/etc/resolv.conf", "/run" lock and the account's home are the test's own and
// nothing on the machine changes; only [::1] of the private namespace is ever contacted.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <iostream>
#include <thread>

#include "BootFiles.hpp"
#include "DNSCryptConfiguration.hpp"
#include "DNSDictionary.hpp"
#include "HangingFileSystem.hpp"
#include "NetworkDNS.hpp"
#include "TestSupport.hpp"
#include "WebController.hpp"
#include "WebDNSJournal.hpp"
#include "WebRootFiles.hpp"
#include "WebServiceStatus.hpp"

using namespace orvix;
using namespace orvix::testing;
using Phase = WebServiceStatus::Phase;
using Steady = std::chrono::steady_clock;

namespace {

const std::filesystem::path staging = "/opt/zorvane-e2e";
const std::filesystem::path service = "/Library/PrivilegedHelperTools/org.zorvane.web";
const std::filesystem::path proxyPath = "/Library/PrivilegedHelperTools/org.zorvane.dnscrypt";
// status.json, journal.json, owner.json and blocked-names.txt are read from here. The removal test
// expects the whole directory to be gone afterwards.
const std::filesystem::path webDirectory = "/Library/Application Support/ZorvaneWeb";
const std::filesystem::path resolvConf = "/etc/resolv.conf";
// The service's pid record. recordHolder() takes a shared lock that fails while another process
// holds the file locked, and only then reads the pid from it.
const std::filesystem::path serviceRecord = "/run/org.zorvane.web.pid";
// Carries no nameserver line. A running session is expected to be exactly this text plus
// "nameserver ::1\n", and a restoration exactly this text again. The search line is what
// expectActiveSession finds back as the saved SearchDomains.
const std::string automaticResolvConf =
    "# written by the test network\nsearch example.lan\noptions edns0 trust-ad\n";

// Moves this process into its private world, once.
bool isolate() {
    // Each pair is a build output and the name it gets under staging. Later code refers to staging
    // / "OrvixWeb", "proxy", "nmcli" and "ZorvaneRemove.pkg".
    return enterPrivateRoot(staging, {{ORVIX_WEB_EXECUTABLE, "OrvixWeb"},
                                      {ORVIX_STANDIN_PROXY, "proxy"},
                                      {ORVIX_FAKE_NMCLI, "nmcli"},
                                      {ZORVANE_REMOVAL_PROGRAM, "ZorvaneRemove.pkg"}});
}

// Writes the bytes and then hands the file to root:root with the given mode. A failing chown is a
// non-fatal test failure; the chmod result is not checked.
void placeRootFile(const std::filesystem::path &path, const std::string &bytes, mode_t mode) {
    writeFile(path, bytes);
    EXPECT_EQ(::chown(path.c_str(), 0, 0), 0);
    ::chmod(path.c_str(), mode);
}

// Filled by runToEnd. The -1 default stands only until the waited-for status is decoded.
struct Run {
    int exitCode = -1;
    std::string output;
};

// The process that holds the service's record now; 0 when none does.
pid_t recordHolder() {
    // No record file means no service, so the answer is 0.
    const int fd = ::open(serviceRecord.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return 0;
    pid_t holder = 0;
    // A shared non-blocking lock succeeds only when no one holds an exclusive one. If it succeeds,
    // closing fd drops it again and 0 is returned. A failure means a holder exists, and its pid is
    // parsed from the file's text.
    if (::flock(fd, LOCK_SH | LOCK_NB) != 0) holder = std::stoi(readFile(serviceRecord));
    ::close(fd);
    return holder;
}

// Runs a program to its end and returns its exit status and what it printed.
Run runToEnd(const std::vector<std::string> &arguments) {
    // Named after this test process's pid, so test processes running side by side never read each
    // other's output. Stale output is removed first.
    const auto log = std::filesystem::path("/tmp") / ("zorvane-run-" + std::to_string(::getpid()));
    std::filesystem::remove(log);
    const pid_t pid = spawn(arguments, std::nullopt, log);
    int status = 0;
    ::waitpid(pid, &status, 0);
    Run run;
    // Uses the shell convention: a normal exit gives its code, and a signal gives 128 plus its
    // number. For example, SIGKILL (9) reports 137.
    run.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    // A program that never created the log counts as having printed nothing.
    run.output = std::filesystem::exists(log) ? readFile(log) : "";
    std::filesystem::remove(log);
    return run;
}

// Every test starts from a fresh /Library tree, an owner file naming the test account, the
// automatic resolv.conf and no settings in the account's home. Tests then write settings, start
// the service and poll status.json.
class WebServiceEndToEnd : public ::testing::Test {
protected:
    void SetUp() override {
        account = TestAccount::ensure();
        // Without root, TestAccount::ensure yields nothing and the whole test is skipped before
        // anything is touched.
        if (!account) GTEST_SKIP() << "needs root for the service, its namespaces and the account";
        // Must come before any file change, so that every write below lands in the private overlay
        // and not on the machine.
        ASSERT_TRUE(isolate());

        // Clears what an earlier test in this process left. copy_file below throws when its target
        // already exists, so this removal is also what lets the copies succeed.
        std::filesystem::remove_all("/Library");
        for (const auto &directory :
             {std::filesystem::path("/Library"),
              std::filesystem::path("/Library/Application Support"), webDirectory,
              std::filesystem::path("/Library/PrivilegedHelperTools")}) {
            std::filesystem::create_directories(directory);
            ::chmod(directory.c_str(), 0755);
        }
        std::filesystem::copy_file(staging / "OrvixWeb", service);
        std::filesystem::copy_file(staging / "proxy", proxyPath);
        ::chmod(service.c_str(), 0755);
        ::chmod(proxyPath.c_str(), 0755);
        // The installed user is the account's uid as JSON, for example {"uid":1001}.
        // CommandLineModesAndTheirExitCodes deletes this file and expects every start to fail.
        placeRootFile(webDirectory / "owner.json", "{\"uid\":" + std::to_string(account->uid) + "}",
                      0644);
        // Removing first replaces whatever an earlier case left, a symbolic link included, with a
        // plain root-owned file.
        std::filesystem::remove(resolvConf);
        placeRootFile(resolvConf, automaticResolvConf, 0644);
        // Drops settings an earlier test wrote into the account's home, so the service finds none
        // until a test writes them.
        std::filesystem::remove_all(account->home / "Library");
        // proxyStarts() counts lines in this log, so it must start absent for each test's count to
        // begin at 0.
        std::filesystem::remove("/tmp/zorvane-proxy-starts");
        ::setenv("ZORVANE_STANDIN_LOG", "/tmp/zorvane-proxy-starts", 1);
        // Slow enough that the first tick finds the proxy not yet answering.
        ::setenv("ZORVANE_STANDIN_DELAY_MS", "600", 1);
        // Default session of one hour. Tests that need the session to end set sessionEnd shorter
        // before calling writeSettings.
        sessionEnd = Instant::now().advanced(3600);
    }

    void TearDown() override {
        // The dump only happens on failure: resolver file, status, journal and service output,
        // each only if present.
        if (HasFailure()) {
            std::cerr << "resolv.conf:\n"
                      << (std::filesystem::exists(resolvConf) ? readFile(resolvConf) : "(none)")
                      << "\n";
            if (std::filesystem::exists(webDirectory / "status.json"))
                std::cerr << "status: " << readFile(webDirectory / "status.json") << "\n";
            if (std::filesystem::exists(webDirectory / "journal.json"))
                std::cerr << "journal: " << readFile(webDirectory / "journal.json") << "\n";
            if (std::filesystem::exists("/tmp/zorvane-service.log"))
                std::cerr << "service output: " << readFile("/tmp/zorvane-service.log") << "\n";
        }
        // Tests that reap the service themselves clear started, so only services still unreaped
        // are stopped here.
        for (pid_t pid : started) stop(pid);
        // A service that another program started again.
        if (const pid_t holder = recordHolder(); holder > 0) {
            ::kill(holder, SIGKILL);
            waitForExit(holder, 5);
        }
        // Proxies are found through /proc, not through started, so any left behind by a killed
        // service are ended too.
        for (pid_t pid : proxies()) {
            ::kill(pid, SIGKILL);
            waitForExit(pid, 5);
        }
        std::filesystem::remove(nmcli);
        ::unsetenv("ZORVANE_NMCLI_STATE");
        ::unsetenv("PKEXEC_UID");
    }

    // NetworkManager, as the recorded stand-in for nmcli answers for it, with these
    // connections ("uuid|type|device" and the name of each).
    void useNetworkManager(const std::vector<std::pair<std::string, std::string>> &connections) {
        std::filesystem::remove_all(networkManager);
        std::filesystem::create_directories(networkManager);
        std::string listing;
        for (const auto &[line, name] : connections) {
            listing += line + "\n";
            writeFile(networkManager / (line.substr(0, line.find('|')) + ".connection.id"), name);
        }
        writeFile(networkManager / "connections", listing);
        writeFile(networkManager / "running", "running\n");
        std::filesystem::copy_file(staging / "nmcli", nmcli,
                                   std::filesystem::copy_options::overwrite_existing);
        ::chmod(nmcli.c_str(), 0755);
        ::setenv("ZORVANE_NMCLI_STATE", networkManager.c_str(), 1);
    }

    // A connection's DNS settings as NetworkManager holds them (unset ones as nmcli shows them).
    std::string connectionDNS(const std::string &uuid) const {
        // Builds the four keys in a fixed order, using the stored file or the unset value when
        // there is none. A connection with nothing stored gives
        // "ipv4.dns=\nipv4.ignore-auto-dns=no\nipv6.dns=\nipv6.ignore-auto-dns=no\n", so
        // before-and-after states compare as plain text.
        std::string text;
        for (const auto &[key, unset] :
             std::vector<std::pair<std::string, std::string>>{{"ipv4.dns", ""},
                                                              {"ipv4.ignore-auto-dns", "no"},
                                                              {"ipv6.dns", ""},
                                                              {"ipv6.ignore-auto-dns", "no"}}) {
            const auto file = networkManager / (uuid + "." + key);
            text += key + "=" + (std::filesystem::exists(file) ? readFile(file) : unset) + "\n";
        }
        return text;
    }

    // Writes all four files. An empty string becomes an empty file, which connectionDNS shows the
    // same way as an unset DNS list.
    void setConnectionDNS(const std::string &uuid, const std::string &ipv4,
                          const std::string &ignoreIPv4, const std::string &ipv6,
                          const std::string &ignoreIPv6) {
        writeFile(networkManager / (uuid + ".ipv4.dns"), ipv4);
        writeFile(networkManager / (uuid + ".ipv4.ignore-auto-dns"), ignoreIPv4);
        writeFile(networkManager / (uuid + ".ipv6.dns"), ipv6);
        writeFile(networkManager / (uuid + ".ipv6.ignore-auto-dns"), ignoreIPv6);
    }

    // Ends `pid` with SIGTERM and returns its exit status.
    int terminate(pid_t pid) {
        ::kill(pid, SIGTERM);
        int exitStatus = 0;
        ::waitpid(pid, &exitStatus, 0);
        started.clear();
        return WIFEXITED(exitStatus) ? WEXITSTATUS(exitStatus) : 128 + WTERMSIG(exitStatus);
    }

    const std::filesystem::path networkManager = "/tmp/zorvane-networkmanager";
    const std::filesystem::path nmcli = "/usr/bin/nmcli";

    // Two blocked sites with blocking on until sessionEnd, in UTC. keepFamily turns on
    // keepFamilyBetweenSessions, which the between-sessions test uses to keep DNS on the proxy
    // after the session.
    OrvixConfiguration settings(bool keepFamily = false) const {
        OrvixConfiguration configuration;
        configuration.timeZoneIdentifier = "UTC";
        configuration.blockingEnabled = true;
        configuration.sessionEndsAt = sessionEnd;
        configuration.websites = WebsiteProtection(true, {"example.com", "videos.example"});
        configuration.websites.keepFamilyBetweenSessions = keepFamily;
        return configuration;
    }

    std::filesystem::path settingsFile() const {
        return account->home / "Library/Application Support/Zorvane/settings.json";
    }

    // As the application writes it: owned by the account, replaced in one step.
    void writeSettings(const OrvixConfiguration &configuration) {
        const auto directory = settingsFile().parent_path();
        std::filesystem::create_directories(directory);
        chownTree(account->home / "Library", account->uid, account->gid);
        const auto temporary = directory / ".settings.json.test";
        writeFile(temporary, configuration.toJSON());
        EXPECT_EQ(::chown(temporary.c_str(), account->uid, account->gid), 0);
        ::chmod(temporary.c_str(), 0600);
        std::filesystem::rename(temporary, settingsFile());
    }

    pid_t startService() {
        // Each start gets an empty log, so its output can be compared exactly. The pid goes into
        // started for TearDown.
        std::filesystem::remove("/tmp/zorvane-service.log");
        const pid_t pid = spawn({service.string()}, std::nullopt, "/tmp/zorvane-service.log");
        started.push_back(pid);
        return pid;
    }

    // Any exception from reading or parsing, such as no file yet, yields nullopt, so pollers
    // simply try again.
    std::optional<WebServiceStatus> status() const {
        try {
            return WebServiceStatus::fromJSON(readFile(webDirectory / "status.json"));
        } catch (const std::exception &) {
            return std::nullopt;
        }
    }

    WebDNSJournal journal() const {
        return WebDNSJournal::fromJSON(readFile(webDirectory / "journal.json"));
    }

    // Polls the status file until `condition` holds; every distinct status seen on the way is
    // passed to `each`.
    std::optional<WebServiceStatus> waitFor(
        const std::function<bool(const WebServiceStatus &)> &condition, double seconds,
        const std::function<void(const WebServiceStatus &)> &each = {}) {
        // Every 20 ms, reads the status. each sees a status only when it differs from the previous
        // readable one. condition is checked on every readable status. Returns nullopt when the
        // deadline passes first, including when the file is never readable.
        const auto deadline = Steady::now() + std::chrono::duration<double>(seconds);
        std::optional<WebServiceStatus> last;
        while (Steady::now() < deadline) {
            if (auto current = status()) {
                if (each && (!last || !(*last == *current))) each(*current);
                last = current;
                if (condition(*current)) return current;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return std::nullopt;
    }

    // Same as waitFor with a phase check, allowing 8 seconds unless told otherwise.
    std::optional<WebServiceStatus> waitForPhase(Phase phase, double seconds = 8) {
        return waitFor([phase](const WebServiceStatus &s) { return s.phase == phase; }, seconds);
    }

    // The stand-in proxies that run now.
    static std::vector<pid_t> proxies() {
        // Only all-digit /proc entries are processes. A read_symlink error, for example from a
        // process that ended during the scan, skips the entry.
        std::vector<pid_t> result;
        for (const auto &entry : std::filesystem::directory_iterator("/proc")) {
            const auto name = entry.path().filename().string();
            if (name.find_first_not_of("0123456789") != std::string::npos) continue;
            std::error_code error;
            const auto executable = std::filesystem::read_symlink(entry.path() / "exe", error);
            if (!error && executable == proxyPath && isRunning(std::stoi(name)))
                result.push_back(std::stoi(name));
        }
        return result;
    }

    int proxyStarts() const {
        if (!std::filesystem::exists("/tmp/zorvane-proxy-starts")) return 0;
        const auto text = readFile("/tmp/zorvane-proxy-starts");
        return static_cast<int>(std::count(text.begin(), text.end(), '\n'));
    }

    // The service runs the session of `settings()` and DNS points at its proxy.
    void expectActiveSession() {
        // The plan expected from the same settings. A starting status carrying this plan must be
        // seen before active.
        const WebSessionPlan plan(settings(), Instant::now());
        bool sawStarting = false;
        const auto active =
            waitFor([](const WebServiceStatus &s) { return s.phase == Phase::active; }, 10,
                    [&](const WebServiceStatus &s) {
                        if (s.phase == Phase::starting && s.plan == plan) sawStarting = true;
                    });
        ASSERT_TRUE(active) << "the service never became active";
        EXPECT_TRUE(sawStarting);
        EXPECT_TRUE(active->confirmsActivePlan(plan));
        EXPECT_TRUE(active->restorationPending);
        EXPECT_EQ(active->uid, account->uid);
        EXPECT_TRUE(active->isFresh(account->uid, BootFiles::bootID(), systemUptime()));
        // The automatic text with ::1 appended shows the service added its resolver and kept the
        // rest.
        EXPECT_EQ(readFile(resolvConf), automaticResolvConf + "nameserver ::1\n");
        const auto saved = journal();
        // A single backup, keyed by the resolver file's path. Its saved original has no server
        // addresses and keeps the automatic file's search domain.
        ASSERT_EQ(saved.backups.size(), 1u);
        EXPECT_EQ(saved.backups[0].serviceID, "/etc/resolv.conf");
        ASSERT_TRUE(saved.backups[0].original);
        const auto original = DNSDictionary::fromBinary(*saved.backups[0].original);
        ASSERT_TRUE(original);
        EXPECT_FALSE(original->hasServerAddresses());
        EXPECT_EQ(original->strings("SearchDomains"), std::vector<std::string>{"example.lan"});
        EXPECT_EQ(saved.plan, plan);
        struct stat info {};
        ASSERT_EQ(::stat((webDirectory / "journal.json").c_str(), &info), 0);
        // The journal must be readable by root only.
        EXPECT_EQ(info.st_mode & 07777, 0600u);
        EXPECT_EQ(proxies().size(), 1u);
    }

    void expectRestored() {
        // Restoration means the exact automatic text, an empty journal written as {"backups":[]},
        // an idle status with nothing pending and no plan, and every proxy gone within 5 seconds.
        EXPECT_EQ(readFile(resolvConf), automaticResolvConf);
        EXPECT_EQ(readFile(webDirectory / "journal.json"), "{\"backups\":[]}");
        const auto idle = status();
        ASSERT_TRUE(idle);
        EXPECT_EQ(idle->phase, Phase::idle);
        EXPECT_FALSE(idle->restorationPending);
        EXPECT_FALSE(idle->plan);
        EXPECT_TRUE(waitForExitOfProxies());
    }

    bool waitForExitOfProxies() const {
        // Polls /proc every 20 ms for up to 5 seconds and answers false if a proxy still runs
        // then.
        const auto deadline = Steady::now() + std::chrono::seconds(5);
        while (Steady::now() < deadline) {
            if (proxies().empty()) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return false;
    }

    // Empty when the test runs without root; SetUp then skips.
    std::optional<TestAccount> account;
    // Read by settings() and so by every writeSettings call after it is changed.
    Instant sessionEnd;
    // Services started and not yet reaped by the test itself; TearDown stops them.
    std::vector<pid_t> started;
};

TEST_F(WebServiceEndToEnd, SessionBecomesActiveAndItsEndRestoresDNS) {
    // The session ends 5 seconds from now, so the same service run goes from active to idle within
    // the 10-second wait below.
    sessionEnd = Instant::now().advanced(5);
    writeSettings(settings());
    startService();
    expectActiveSession();
    ASSERT_TRUE(waitForPhase(Phase::idle, 10));
    expectRestored();
    // One proxy start in all: ending the session does not start another.
    EXPECT_EQ(proxyStarts(), 1);
}

TEST_F(WebServiceEndToEnd, BetweenSessionsTheProxyIsRestartedAndDNSStaysOnIt) {
    sessionEnd = Instant::now().advanced(5);
    // With keepFamilyBetweenSessions, the end of the session should turn into a continuous plan
    // without filter or domains, not into a restoration.
    writeSettings(settings(true));
    const pid_t pid = startService();
    expectActiveSession();
    bool leftLocalResolver = false;
    // each runs on every distinct status on the way. Any idle or restoring phase, or a resolver
    // file without the ::1 line at those moments, counts as leaving the local resolver.
    const auto between = waitFor(
        [](const WebServiceStatus &s) {
            return s.phase == Phase::active && s.plan && s.plan->isContinuous();
        },
        10,
        [&](const WebServiceStatus &s) {
            if (s.phase == Phase::idle || s.phase == Phase::restoring) leftLocalResolver = true;
            if (readFile(resolvConf).find("nameserver ::1\n") == std::string::npos)
                leftLocalResolver = true;
        });
    ASSERT_TRUE(between);
    EXPECT_FALSE(leftLocalResolver);
    EXPECT_TRUE(between->plan->domains.empty());
    EXPECT_FALSE(between->plan->filter);
    // The blocked-name list becomes a single empty line once the between-sessions plan has no
    // domains.
    EXPECT_EQ(readFile(webDirectory / "blocked-names.txt"), "\n");
    // The proxy is started a second time for the between-sessions plan, and still only one runs.
    EXPECT_EQ(proxyStarts(), 2);
    EXPECT_EQ(proxies().size(), 1u);
    EXPECT_EQ(journal().backups.size(), 1u);
    // Ending the service now still gives the machine its own DNS back.
    ::kill(pid, SIGTERM);
    int exitStatus = 0;
    ASSERT_EQ(::waitpid(pid, &exitStatus, 0), pid);
    // The pid was reaped here, so TearDown must not stop it again.
    started.clear();
    EXPECT_TRUE(WIFEXITED(exitStatus) && WEXITSTATUS(exitStatus) == 0);
    expectRestored();
}

TEST_F(WebServiceEndToEnd, TerminationDuringASessionRestoresDNSAndExitsCleanly) {
    writeSettings(settings());
    const pid_t pid = startService();
    expectActiveSession();
    // Only SIGTERM is sent; SIGINT has its own test below.
    for (int signal : {SIGTERM}) ::kill(pid, signal);
    int exitStatus = 0;
    ASSERT_EQ(::waitpid(pid, &exitStatus, 0), pid);
    started.clear();
    EXPECT_TRUE(WIFEXITED(exitStatus));
    EXPECT_EQ(WEXITSTATUS(exitStatus), 0);
    expectRestored();
    // A clean termination prints nothing.
    EXPECT_EQ(readFile("/tmp/zorvane-service.log"), "");
}

TEST_F(WebServiceEndToEnd, InterruptDuringASessionRestoresDNSToo) {
    writeSettings(settings());
    const pid_t pid = startService();
    expectActiveSession();
    ::kill(pid, SIGINT);
    int exitStatus = 0;
    ASSERT_EQ(::waitpid(pid, &exitStatus, 0), pid);
    started.clear();
    EXPECT_TRUE(WIFEXITED(exitStatus) && WEXITSTATUS(exitStatus) == 0);
    expectRestored();
}

TEST_F(WebServiceEndToEnd, AfterAKillTheRestoreOptionPutsDNSBack) {
    writeSettings(settings());
    const pid_t pid = startService();
    expectActiveSession();
    // stop ends the service outright, so the resolver file and journal are left as they stood
    // during the session.
    stop(pid);
    started.clear();
    // The proxy ends with the service, and the machine is left on ::1 with the journal.
    EXPECT_TRUE(waitForExitOfProxies());
    EXPECT_EQ(readFile(resolvConf), automaticResolvConf + "nameserver ::1\n");
    EXPECT_EQ(journal().backups.size(), 1u);
    // The restore option works without the proxy executable.
    std::filesystem::remove(proxyPath);
    const auto run = runToEnd({service.string(), "--restore"});
    EXPECT_EQ(run.exitCode, 0);
    EXPECT_EQ(run.output, "");
    expectRestored();
}

TEST_F(WebServiceEndToEnd, OnlyOneServiceOrRestorationRunsAtATime) {
    writeSettings(settings());
    const pid_t pid = startService();
    expectActiveSession();
    // While the service runs it holds its record, a root-owned file of mode 0600.
    EXPECT_EQ(recordHolder(), pid);
    struct stat info {};
    ASSERT_EQ(::stat(serviceRecord.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, 0600u);
    EXPECT_EQ(info.st_uid, 0u);

    // What a user told to run the restore option after a crash would do while it runs.
    const auto restore = runToEnd({service.string(), "--restore"});
    // Both --restore and a second start exit with 3 while the record is held, and both leave the
    // resolver file and journal as they are.
    EXPECT_EQ(restore.exitCode, 3);
    EXPECT_EQ(restore.output,
              "Zorvane website service is running; stop it to put the saved DNS back.\n");
    const auto second = runToEnd({service.string()});
    EXPECT_EQ(second.exitCode, 3);
    EXPECT_EQ(second.output, "Zorvane website service is already running.\n");
    EXPECT_EQ(readFile(resolvConf), automaticResolvConf + "nameserver ::1\n");
    EXPECT_EQ(journal().backups.size(), 1u);

    // Some ticks later the service is killed outright: the journal still puts DNS back.
    const double refusedAt = systemUptime();
    // Waits until the service has written a status more than 2 seconds after the refusals, so it
    // was still ticking, and still active, after them.
    ASSERT_TRUE(waitFor([&](const WebServiceStatus &s) { return s.uptime > refusedAt + 2; }, 4));
    EXPECT_EQ(status()->phase, Phase::active);
    stop(pid);
    started.clear();
    ASSERT_TRUE(waitForExitOfProxies());
    // The record's lock ended with the killed process, so no holder remains.
    EXPECT_EQ(recordHolder(), 0);
    EXPECT_EQ(readFile(resolvConf), automaticResolvConf + "nameserver ::1\n");
    const auto after = runToEnd({service.string(), "--restore"});
    EXPECT_EQ(after.exitCode, 0) << after.output;
    expectRestored();
}

TEST_F(WebServiceEndToEnd, AJournalReplacedBehindTheServicesBackIsWrittenAgain) {
    writeSettings(settings());
    const pid_t pid = startService();
    expectActiveSession();
    const std::string saved = readFile(webDirectory / "journal.json");
    // First round: the journal is replaced by a root-owned empty one through rename, as a writer
    // doing one-step replacement would. Second round: it is removed. Each time it must come back
    // byte for byte.
    for (const bool removed : {false, true}) {
        SCOPED_TRACE(removed ? "removed" : "emptied");
        if (removed) {
            std::filesystem::remove(webDirectory / "journal.json");
        } else {
            placeRootFile(webDirectory / ".journal.json.test", "{\"backups\":[]}", 0600);
            std::filesystem::rename(webDirectory / ".journal.json.test",
                                    webDirectory / "journal.json");
        }
        const double replacedAt = systemUptime();
        // A status more than 1.05 seconds after the change comes from a tick that began after it.
        ASSERT_TRUE(
            waitFor([&](const WebServiceStatus &s) { return s.uptime > replacedAt + 1.05; }, 4));
        ASSERT_TRUE(std::filesystem::exists(webDirectory / "journal.json"));
        EXPECT_EQ(readFile(webDirectory / "journal.json"), saved);
    }
    stop(pid);
    started.clear();
    ASSERT_TRUE(waitForExitOfProxies());
    const auto run = runToEnd({service.string(), "--restore"});
    EXPECT_EQ(run.exitCode, 0) << run.output;
    expectRestored();
}

TEST_F(WebServiceEndToEnd, AJournalFoundAtStartIsRestoredOnTheFirstTick) {
    writeSettings(settings());
    const pid_t pid = startService();
    expectActiveSession();
    stop(pid);
    started.clear();
    // The next start finds the journal but settings with blocking off and no session end, so its
    // first tick must restore and go idle.
    auto ended = settings();
    ended.blockingEnabled = false;
    ended.sessionEndsAt.reset();
    writeSettings(ended);
    startService();
    ASSERT_TRUE(waitForPhase(Phase::idle, 5));
    expectRestored();
}

TEST_F(WebServiceEndToEnd, AnotherResolverOnTheAddressIsLeftAloneAndRetried) {
    // A UDP socket bound to [::1]:53 stands for another resolver holding the address the proxy
    // would use.
    const int other = ::socket(AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in6 address{};
    address.sin6_family = AF_INET6;
    address.sin6_port = htons(53);
    address.sin6_addr = in6addr_loopback;
    ASSERT_EQ(::bind(other, reinterpret_cast<sockaddr *>(&address), sizeof address), 0);
    writeSettings(settings());
    startService();
    const auto first = waitForPhase(Phase::error);
    ASSERT_TRUE(first);
    EXPECT_EQ(first->message, WebController::resolverOwnedMessage);
    // A status written at least 0.9 seconds after the first error shows the service tried again
    // and kept refusing.
    const auto later =
        waitFor([&](const WebServiceStatus &s) { return s.uptime >= first->uptime + 0.9; }, 4);
    ASSERT_TRUE(later);
    EXPECT_EQ(later->phase, Phase::error);
    EXPECT_EQ(later->message, WebController::resolverOwnedMessage);
    // While refused, it changed nothing: no resolver change, no journal and no proxy start.
    EXPECT_EQ(readFile(resolvConf), automaticResolvConf);
    EXPECT_FALSE(std::filesystem::exists(webDirectory / "journal.json"));
    EXPECT_EQ(proxyStarts(), 0);
    ::close(other);
    // Once the address is free the next tick goes ahead.
    expectActiveSession();
}

TEST_F(WebServiceEndToEnd, AnUnrecognizedManualResolverStopsTheChange) {
    // A nameserver line the service does not recognize as its own or as automatic makes it refuse
    // to touch the file.
    const std::string manual = "nameserver 192.0.2.53\nsearch office.example\n";
    placeRootFile(resolvConf, manual, 0644);
    writeSettings(settings());
    startService();
    const auto refused =
        waitFor([](const WebServiceStatus &s) { return s.phase == Phase::error; }, 8);
    ASSERT_TRUE(refused);
    // The message names the file and appends the shared suffix. Nothing is pending, since nothing
    // was changed.
    EXPECT_EQ(refused->message, std::string("resolv.conf") + NetworkDNS::unrecognizedSuffix);
    EXPECT_FALSE(refused->restorationPending);
    EXPECT_EQ(readFile(resolvConf), manual);
}

TEST_F(WebServiceEndToEnd, DeletedSettingsKeepTheSessionUntilItsEnd) {
    // Six seconds leaves room to delete the settings and watch a tick before the session ends.
    sessionEnd = Instant::now().advanced(6);
    writeSettings(settings());
    startService();
    expectActiveSession();
    const auto plan = journal().plan;
    std::filesystem::remove(settingsFile());
    const auto stillActive =
        waitFor([](const WebServiceStatus &s) { return s.uptime > systemUptime() - 0.1; }, 3);
    ASSERT_TRUE(stillActive);
    const double deletedAt = systemUptime();
    const auto later =
        waitFor([&](const WebServiceStatus &s) { return s.uptime > deletedAt + 1; }, 3);
    ASSERT_TRUE(later);
    // The phase and plan are checked only when more than half a second of the session remains,
    // since an ended session may already be restoring.
    if (Instant::now() < sessionEnd.advanced(-0.5)) {
        EXPECT_EQ(later->phase, Phase::active);
        EXPECT_EQ(later->plan, plan);
        EXPECT_EQ(readFile(resolvConf), automaticResolvConf + "nameserver ::1\n");
    }
    ASSERT_TRUE(waitForPhase(Phase::idle, 10));
    expectRestored();
}

TEST_F(WebServiceEndToEnd, KeepsTickingAndAnswersTerminationWhileTheUsersFolderHangs) {
    if (!HangingFileSystem::available()) GTEST_SKIP() << "needs /dev/fuse";
    // The service must live where the mount to come is seen.
    HangingFileSystem::isolate();
    writeSettings(settings());
    // In the sanitizer build, LeakSanitizer stops every thread when the process ends, and the
    // one waiting in the read cannot be stopped until the mount goes.
    const char *sanitizerOptions = std::getenv("ASAN_OPTIONS");
    // Adds detect_leaks=0 to the service's environment only, then puts the test's own value back.
    // For example, "halt_on_error=1" becomes "halt_on_error=1:detect_leaks=0", and no value
    // becomes "detect_leaks=0".
    const std::string saved = sanitizerOptions ? sanitizerOptions : "";
    ::setenv("ASAN_OPTIONS", (saved.empty() ? "" : saved + ":").append("detect_leaks=0").c_str(),
             1);
    const pid_t pid = startService();
    if (sanitizerOptions)
        ::setenv("ASAN_OPTIONS", saved.c_str(), 1);
    else
        ::unsetenv("ASAN_OPTIONS");
    expectActiveSession();
    const auto plan = journal().plan;
    // The user's Zorvane folder now lies on a file system whose reads never return.
    HangingFileSystem hanging(settingsFile().parent_path(), {"settings.json"}, account->uid,
                              account->gid);
    // More than two seconds of statuses after the mount show the loop keeps running with the
    // session unchanged.
    const double hungAt = systemUptime();
    const auto ticked =
        waitFor([&](const WebServiceStatus &s) { return s.uptime > hungAt + 2; }, 4);
    ASSERT_TRUE(ticked) << "the service stopped ticking";
    EXPECT_EQ(ticked->phase, Phase::active);
    EXPECT_EQ(ticked->plan, plan);
    EXPECT_EQ(readFile(resolvConf), automaticResolvConf + "nameserver ::1\n");
    // Exactly one read is stuck, so later ticks must not start new reads into the hanging folder.
    EXPECT_EQ(hanging.hungReads(), 1);

    const auto before = Steady::now();
    ::kill(pid, SIGTERM);
    // After SIGTERM, idle must appear within a second, and the process must stop counting as
    // running within a second.
    const auto idle = waitFor([](const WebServiceStatus &s) { return s.phase == Phase::idle; }, 1);
    // The thread stuck in the read holds the process (a zombie by now) until the mount ends;
    // the service itself has put DNS back and ended.
    while (isRunning(pid) && Steady::now() - before < std::chrono::seconds(2))
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_LT(Steady::now() - before, std::chrono::seconds(1));
    ASSERT_TRUE(idle);
    // The mount ends before waitpid, since the stuck thread keeps the process from being reaped
    // until then.
    hanging.stop();
    int exitStatus = 0;
    ASSERT_EQ(::waitpid(pid, &exitStatus, 0), pid);
    started.clear();
    EXPECT_TRUE(WIFEXITED(exitStatus) && WEXITSTATUS(exitStatus) == 0);
    expectRestored();
}

TEST_F(WebServiceEndToEnd, RefusedSettingsFilesLeaveDNSAlone) {
    struct Case {
        const char *name;
        std::function<void()> place;
    };
    // Every case except the over-size one places this same valid JSON, so only the file's
    // ownership, mode, kind or size differs from an accepted file.
    const std::string valid = settings().toJSON();
    // lchown changes the owner of a symbolic link itself rather than its target, so the link case
    // can be owned by the account too.
    const auto asAccount = [this](const std::filesystem::path &path, uid_t owner, mode_t mode) {
        EXPECT_EQ(::lchown(path.c_str(), owner, account->gid), 0);
        ::chmod(path.c_str(), mode);
    };
    // Creates the account-owned directories, then removes the file, so each case places its own.
    writeSettings(settings());
    std::filesystem::remove(settingsFile());
    const std::vector<Case> cases = {
        {"owned by another user",
         [&] {
             writeFile(settingsFile(), valid);
             // Owned by uid + 1 with the account's group and mode 0600.
             asAccount(settingsFile(), account->uid + 1, 0600);
         }},
        {"group-writable",
         [&] {
             writeFile(settingsFile(), valid);
             asAccount(settingsFile(), account->uid, 0660);
         }},
        {"a symbolic link",
         [&] {
             const auto real = settingsFile().parent_path() / "real.json";
             writeFile(real, valid);
             asAccount(real, account->uid, 0600);
             std::filesystem::create_symlink(real, settingsFile());
             asAccount(settingsFile(), account->uid, 0600);
         }},
        {"a directory",
         [&] {
             std::filesystem::create_directory(settingsFile());
             asAccount(settingsFile(), account->uid, 0700);
         }},
        {"over 1 MiB",
         [&] {
             std::string large = valid;
             // Padded with spaces to one byte over the limit, so the content stays otherwise the
             // valid settings text.
             large.resize(WebRootFiles::maximumFileSize + 1, ' ');
             writeFile(settingsFile(), large);
             asAccount(settingsFile(), account->uid, 0600);
         }},
    };
    // One service sees every case in turn.
    startService();
    for (const auto &[name, place] : cases) {
        SCOPED_TRACE(name);
        // remove_all also clears the directory left by the previous case.
        std::filesystem::remove_all(settingsFile());
        place();
        // A whole tick after the file was placed, so the status is about this file.
        const double placedAt = systemUptime() + 1.05;
        const auto refused =
            waitFor([&](const WebServiceStatus &s) { return s.uptime > placedAt; }, 4);
        ASSERT_TRUE(refused);
        EXPECT_EQ(refused->phase, Phase::error);
        EXPECT_EQ(refused->message, WebController::settingsUnavailableMessage);
        EXPECT_EQ(readFile(resolvConf), automaticResolvConf);
    }
    // No refused file ever led to a proxy start.
    EXPECT_EQ(proxyStarts(), 0);
    // The same place with a proper file is read: the refusals came from the files themselves.
    std::filesystem::remove_all(settingsFile());
    writeSettings(settings());
    expectActiveSession();
}

TEST_F(WebServiceEndToEnd, ACrashAtAnyPointLeavesARecoverableMachine) {
    writeSettings(settings());
    // Kill times spread over the first two seconds, across the proxy's 600 ms start delay set in
    // SetUp, so the service is stopped before, during and after its change of DNS.
    for (double delay : {0.05, 0.35, 0.5, 0.65, 0.8, 1.1, 1.4, 2.0}) {
        SCOPED_TRACE(delay);
        const pid_t pid = startService();
        std::this_thread::sleep_for(std::chrono::duration<double>(delay));
        stop(pid);
        started.clear();
        ASSERT_TRUE(waitForExitOfProxies());
        const auto text = readFile(resolvConf);
        // After any kill, the resolver file is either untouched or on ::1. On ::1, a journal with
        // one backup must exist for --restore to use.
        const bool onLocalResolver = text == automaticResolvConf + "nameserver ::1\n";
        EXPECT_TRUE(onLocalResolver || text == automaticResolvConf) << text;
        if (onLocalResolver) {
            ASSERT_TRUE(std::filesystem::exists(webDirectory / "journal.json"));
            EXPECT_EQ(journal().backups.size(), 1u);
        }
        // --restore succeeds in both cases and leaves the automatic file and an empty journal,
        // which is also the state the next round starts from.
        const auto run = runToEnd({service.string(), "--restore"});
        EXPECT_EQ(run.exitCode, 0) << run.output;
        EXPECT_EQ(readFile(resolvConf), automaticResolvConf);
        EXPECT_EQ(readFile(webDirectory / "journal.json"), "{\"backups\":[]}");
    }
}

// What is at /etc/resolv.conf: nothing, a link and its target text, or a file, its mode and
// its bytes.
std::string resolverFileState() {
    // lstat reports a link as a link instead of following it.
    struct stat info {};
    if (::lstat(resolvConf.c_str(), &info) != 0) return "none";
    if (S_ISLNK(info.st_mode))
        return "link to " + std::filesystem::read_symlink(resolvConf).string();
    // The mode is printed in decimal. For example, 0640 gives "file 416 …" and 0644 gives "file
    // 420 …".
    return "file " + std::to_string(info.st_mode & 07777) + " " + readFile(resolvConf);
}

TEST_F(WebServiceEndToEnd, TheResolverFileComesBackExactlyAsItWas) {
    struct Case {
        const char *name;
        std::function<void()> place;
        // Each case chooses an ending: killed ones are put back by --restore, the others by
        // SIGTERM through terminate.
        bool killed;  // else terminated
    };
    const std::vector<Case> cases = {
        {"a link into a resolver manager that is not running",
         [] {
             // The link's target directory is removed, so the link dangles and must come back as
             // the same link text.
             std::filesystem::remove_all("/run/systemd/resolve");
             std::filesystem::create_symlink("../run/systemd/resolve/stub-resolv.conf", resolvConf);
         },
         false},
        {"no file at all", [] {}, true},
        {"tabs, comments, carriage returns and options between family resolvers",
         [] {
             // Mode 0640 and every byte, carriage returns and the missing final line feed
             // included, must survive the round trip.
             placeRootFile(resolvConf,
                           "nameserver\t185.228.168.168 # family\r\noptions\tndots:2\r\n"
                           "nameserver 185.228.169.168\t; second\r\nsearch a.example  b.example",
                           0640);
         },
         true},
    };
    writeSettings(settings());
    for (const auto &[name, place, killed] : cases) {
        SCOPED_TRACE(name);
        // Each case starts from no file and places its own.
        std::filesystem::remove(resolvConf);
        place();
        // Taken before the service starts: link target, mode and bytes, or "none".
        const std::string before = resolverFileState();
        const pid_t pid = startService();
        ASSERT_TRUE(waitForPhase(Phase::active, 10));
        EXPECT_NE(readFile(resolvConf).find("nameserver ::1\n"), std::string::npos);
        ASSERT_EQ(journal().backups.size(), 1u);
        if (killed) {
            stop(pid);
            started.clear();
            ASSERT_TRUE(waitForExitOfProxies());
            const auto run = runToEnd({service.string(), "--restore"});
            EXPECT_EQ(run.exitCode, 0) << run.output;
        } else {
            EXPECT_EQ(terminate(pid), 0);
        }
        // Matches the state from before the service, whether restored by --restore or on SIGTERM.
        EXPECT_EQ(resolverFileState(), before);
        EXPECT_EQ(readFile(webDirectory / "journal.json"), "{\"backups\":[]}");
    }
}

TEST_F(WebServiceEndToEnd, AFailedNetworkManagerAnswerKeepsTheJournalUntilDNSIsBack) {
    // The connection that carries a device and so gets the service's DNS.
    const std::string uuid = "6f1c2a7e-3b0d-4c55-9a1e-2d7b8c9e0f11";
    // nmcli prints the line feed in the other connection's name as it is, in every listing
    // that asks for names.
    useNetworkManager({{uuid + "|802-11-wireless|wlan0", "Office Wi-Fi"},
                       {"6f1c2a7e-3b0d-4c55-9a1e-2d7b8c9e0f12|vpn|",
                        "Old VPN\n6f1c2a7e-3b0d-4c55-9a1e-2d7b8c9e0f13:vpn:tun0"}});
    const std::string automatic = connectionDNS(uuid);
    writeSettings(settings());
    const pid_t pid = startService();
    ASSERT_TRUE(waitForPhase(Phase::active, 10));
    // While active, the connection uses ::1 for IPv6 and ignores automatic DNS in both families.
    EXPECT_EQ(connectionDNS(uuid),
              "ipv4.dns=\nipv4.ignore-auto-dns=yes\nipv6.dns=::1\nipv6.ignore-auto-dns=yes\n");
    ASSERT_EQ(journal().backups.size(), 1u);
    EXPECT_EQ(journal().backups[0].serviceID, uuid);
    const std::string saved = readFile(webDirectory / "journal.json");

    // The session ends while the listing that says whether the connection still exists fails:
    // the service reports it, keeps the journal and DNS, and tries again every second.
    writeFile(networkManager / "fail", "-t -f UUID,TYPE,DEVICE connection show\n");
    auto ended = settings();
    ended.blockingEnabled = false;
    ended.sessionEndsAt.reset();
    writeSettings(ended);
    // With the connection listing failing, the ended session cannot be restored. The status shows
    // the error with restoration still pending.
    const auto failing = waitFor(
        [](const WebServiceStatus &s) {
            return s.phase == Phase::error && s.message == NetworkDNS::servicesUnreadableMessage;
        },
        5);
    ASSERT_TRUE(failing);
    EXPECT_TRUE(failing->restorationPending);
    const double failedAt = failing->uptime;
    // Still failing, ticks later.
    ASSERT_TRUE(waitFor(
        [&](const WebServiceStatus &s) {
            return s.uptime > failedAt + 1.5 && s.phase == Phase::error &&
                   s.message == NetworkDNS::servicesUnreadableMessage;
        },
        4));
    EXPECT_EQ(readFile(webDirectory / "journal.json"), saved);
    EXPECT_NE(connectionDNS(uuid).find("ipv6.dns=::1\n"), std::string::npos);
    std::filesystem::remove(networkManager / "fail");
    // Once the listing works again, a tick restores the automatic settings and empties the
    // journal.
    ASSERT_TRUE(waitForPhase(Phase::idle, 5));
    EXPECT_EQ(connectionDNS(uuid), automatic);
    EXPECT_EQ(readFile(webDirectory / "journal.json"), "{\"backups\":[]}");

    // A new session, and a read of the connection's DNS that fails while the service stops.
    writeSettings(settings());
    ASSERT_TRUE(waitForPhase(Phase::active, 10));
    const std::string resaved = readFile(webDirectory / "journal.json");
    // Now the read of the connection's own DNS fails, and the service must stop during that
    // failure.
    writeFile(networkManager / "fail",
              "-t -f ipv4.dns,ipv4.ignore-auto-dns,ipv6.dns,ipv6.ignore-auto-dns connection show "
              "uuid " +
                  uuid + "\n");
    // Exit code 1 and a one-line message show the journal was kept for recovery.
    EXPECT_EQ(terminate(pid), 1);
    EXPECT_EQ(readFile("/tmp/zorvane-service.log"),
              "Zorvane DNS restoration needs recovery; the saved journal was retained.\n");
    EXPECT_EQ(readFile(webDirectory / "journal.json"), resaved);
    EXPECT_NE(connectionDNS(uuid).find("ipv6.dns=::1\n"), std::string::npos);
    std::filesystem::remove(networkManager / "fail");
    // With reads working again, --restore completes the restoration the stopped service could not.
    const auto run = runToEnd({service.string(), "--restore"});
    EXPECT_EQ(run.exitCode, 0) << run.output;
    EXPECT_EQ(connectionDNS(uuid), automatic);
    EXPECT_EQ(readFile(webDirectory / "journal.json"), "{\"backups\":[]}");
}

TEST_F(WebServiceEndToEnd, NetworkManagerConnectionsGetTheirOwnAutomaticDNSFlagsBack) {
    const std::string automatic = "0a1b2c3d-0000-4000-8000-000000000001";
    const std::string family = "0a1b2c3d-0000-4000-8000-000000000002";
    useNetworkManager({{automatic + "|802-3-ethernet|eth0", "Wired connection 1"},
                       {family + "|802-11-wireless|wlan0", "Home"}});
    // Family resolvers by hand for IPv4 only; IPv6 takes the network's.
    setConnectionDNS(family, "185.228.168.168,185.228.169.168", "yes", "", "no");
    const std::string automaticBefore = connectionDNS(automatic);
    const std::string familyBefore = connectionDNS(family);
    writeSettings(settings());
    const pid_t pid = startService();
    ASSERT_TRUE(waitForPhase(Phase::active, 10));
    for (const auto &uuid : {automatic, family})
        EXPECT_EQ(connectionDNS(uuid),
                  "ipv4.dns=\nipv4.ignore-auto-dns=yes\nipv6.dns=::1\nipv6.ignore-auto-dns=yes\n");
    // One backup for each of the two connections.
    EXPECT_EQ(journal().backups.size(), 2u);
    EXPECT_EQ(terminate(pid), 0);
    // Each connection gets its own values back, so the saved flags are kept per connection.
    EXPECT_EQ(connectionDNS(automatic), automaticBefore);
    EXPECT_EQ(connectionDNS(family), familyBefore);
    EXPECT_EQ(readFile(webDirectory / "journal.json"), "{\"backups\":[]}");
}

TEST_F(WebServiceEndToEnd, RemovalPutsDNSBackFirstAndKeepsTheServiceWhenItCannot) {
    // As pkexec starts it, with no systemd in sight.
    std::filesystem::remove_all("/run/systemd/system");
    ::setenv("PKEXEC_UID", std::to_string(account->uid).c_str(), 1);
    // The removal script is run with bash, with PKEXEC_UID naming the account as pkexec would set
    // it.
    const std::vector<std::string> removal = {"/bin/bash",
                                              (staging / "ZorvaneRemove.pkg").string()};
    writeSettings(settings());
    const pid_t pid = startService();
    expectActiveSession();
    const std::string saved = readFile(webDirectory / "journal.json");

    // Another editor of the network settings holds their lock: the service's restoration on
    // SIGTERM fails and keeps the journal.
    const int lock =
        ::open("/run/org.zorvane.web.network.lock", O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_EQ(::flock(lock, LOCK_EX | LOCK_NB), 0);
    // The removal exits 1 and prints the message. The service ends with 1, keeping the resolver
    // file and journal, and both executables stay.
    const auto refused = runToEnd(removal);
    EXPECT_EQ(refused.exitCode, 1);
    EXPECT_EQ(refused.output,
              "ZorvaneRemove: The website service could not put the DNS settings back; nothing "
              "was removed and the service keeps running. Close any other program that is "
              "changing the network settings, then run the removal again.\n");
    int exitStatus = 0;
    ASSERT_EQ(::waitpid(pid, &exitStatus, 0), pid);
    started.clear();
    EXPECT_TRUE(WIFEXITED(exitStatus) && WEXITSTATUS(exitStatus) == 1);
    EXPECT_EQ(readFile(resolvConf), automaticResolvConf + "nameserver ::1\n");
    EXPECT_EQ(readFile(webDirectory / "journal.json"), saved);
    EXPECT_TRUE(std::filesystem::exists(service));
    EXPECT_TRUE(std::filesystem::exists(proxyPath));
    // The service runs again, and its proxy answers on ::1.
    const auto deadline = Steady::now() + std::chrono::seconds(5);
    // A service comes back within 5 seconds under a new pid. This test did not start it, so
    // TearDown ends it through recordHolder.
    while (recordHolder() == 0 && Steady::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    const pid_t again = recordHolder();
    EXPECT_NE(again, 0);
    EXPECT_NE(again, pid);
    const double refusedAt = systemUptime();
    // The restarted service reports the busy message while the lock is held, with one proxy
    // running.
    const auto serving = waitFor(
        [&](const WebServiceStatus &s) { return s.uptime > refusedAt && s.phase == Phase::error; },
        10);
    ASSERT_TRUE(serving);
    EXPECT_EQ(serving->message, NetworkDNS::busyMessage);
    EXPECT_EQ(proxies().size(), 1u);

    ::close(lock);
    // With the lock released, the service becomes active again. The second removal must then
    // restore DNS, end the service and its proxy, and delete its files.
    ASSERT_TRUE(waitForPhase(Phase::active, 5));
    const auto removed = runToEnd(removal);
    EXPECT_EQ(removed.exitCode, 0) << removed.output;
    EXPECT_EQ(readFile(resolvConf), automaticResolvConf);
    EXPECT_FALSE(isRunning(again));
    EXPECT_EQ(recordHolder(), 0);
    EXPECT_FALSE(std::filesystem::exists(webDirectory));
    EXPECT_FALSE(std::filesystem::exists(service));
    EXPECT_TRUE(waitForExitOfProxies());
}

TEST_F(WebServiceEndToEnd, CommandLineModesAndTheirExitCodes) {
    // With no filter word the family configuration is printed, and "adult" selects the adult one;
    // each is followed by a line feed.
    const auto family = runToEnd({service.string(), "--print-proxy-config", "/srv/dir"});
    EXPECT_EQ(family.exitCode, 0);
    EXPECT_EQ(family.output,
              DNSCryptConfiguration::text("/srv/dir", WebsiteContentFilter::family) + "\n");
    const auto adult = runToEnd({service.string(), "--print-proxy-config", "/srv/dir", "adult"});
    EXPECT_EQ(adult.exitCode, 0);
    EXPECT_EQ(adult.output,
              DNSCryptConfiguration::text("/srv/dir", WebsiteContentFilter::adult) + "\n");

    struct Case {
        std::vector<std::string> arguments;
        int exitCode;
        std::string output;
    };
    const std::string startFailed =
        "Zorvane website service could not start. Check its installation and saved DNS recovery "
        "files.\n";
    const std::vector<Case> cases = {
        {{"--print-proxy-config", "/srv/dir", "Adult"}, 2, "Invalid content filter.\n"},
        {{"--print-proxy-config", "/srv/dir", "family", "extra"}, 2, "Invalid content filter.\n"},
        {{"--print-proxy-config", "/srv/it's"}, 1, startFailed},
        // Restore with an empty journal succeeds and reports idle; "--restore" counts anywhere.
        {{"one", "--restore", "two"}, 0, ""},
    };
    for (const auto &[arguments, exitCode, output] : cases) {
        // The last argument identifies the case in failure output.
        SCOPED_TRACE(arguments.back());
        std::vector<std::string> command{service.string()};
        command.insert(command.end(), arguments.begin(), arguments.end());
        const auto run = runToEnd(command);
        EXPECT_EQ(run.exitCode, exitCode);
        EXPECT_EQ(run.output, output);
    }
    // The --restore run left an idle status.
    ASSERT_TRUE(status());
    EXPECT_EQ(status()->phase, Phase::idle);

    // Without the owner file, both a plain start and --restore fail with exit code 1, and the
    // resolver file is untouched.
    std::filesystem::remove(webDirectory / "owner.json");
    for (const auto &arguments :
         {std::vector<std::string>{service.string()}, {service.string(), "--restore"}}) {
        const auto run = runToEnd(arguments);
        EXPECT_EQ(run.exitCode, 1);
        EXPECT_EQ(run.output, startFailed);
    }
    EXPECT_EQ(readFile(resolvConf), automaticResolvConf);
}

}  // namespace
