// The controller driven tick by tick, with a temporary installation, a fake network
// configuration store, a clock the test moves and the stand-in proxy, in a network namespace
// of the test's own so [::1]:53 of the machine is never touched.
#include <gtest/gtest.h>

#include <net/if.h>
#include <netinet/in.h>
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "BootFiles.hpp"
#include "DNSCryptConfiguration.hpp"
#include "FakeNetworkPreferences.hpp"
#include "HangingFileSystem.hpp"
#include "NetworkDNS.hpp"
#include "TestSupport.hpp"
#include "WebController.hpp"

using namespace orvix;
using namespace orvix::testing;
using Phase = WebServiceStatus::Phase;

namespace {

// Clock that returns whatever instant the test stores in value, so a session's end is reached by
// assignment instead of waiting. The controller receives the same object through
// environment.clock.
struct MovableClock : Clock {
    Instant value = Instant::now();
    Instant now() const override { return value; }
};

class WebControllerTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (::geteuid() != 0) GTEST_SKIP() << "the service and its namespace need root";
        // The new namespace starts with its loopback interface down, so it must be brought up
        // before the proxy can bind ::1.
        ASSERT_EQ(::unshare(CLONE_NEWNET), 0) << std::strerror(errno);
        ASSERT_TRUE(orvix::testing::bringUpLoopback());

        files = WebRootFiles(root.path());
        std::filesystem::create_directories(files.directory());
        std::filesystem::create_directories(files.binary().parent_path());
        // Every parent directory is set to 0755 because installation validation refuses
        // directories that group or others could change (see WebRootFilesTests).
        for (const auto &path :
             {root.path() / "Library", root.path() / "Library/Application Support",
              files.directory(), files.binary().parent_path()})
            ::chmod(path.c_str(), 0755);
        writeFile(files.binary(), "#!/bin/sh\n");
        std::filesystem::copy_file(ORVIX_STANDIN_PROXY, files.proxy());
        ::chmod(files.binary().c_str(), 0755);
        ::chmod(files.proxy().c_str(), 0755);
        // The installation names uid 4242 as its owner. The settings file is chowned to the same
        // uid, and the active status reports it.
        writeFile(files.url("owner.json"), "{\"uid\":4242}");
        ::chmod(files.url("owner.json").c_str(), 0644);

        // A single enabled service "wifi" with no DNS of its own (nullopt), so a restoration must
        // leave its dns absent again.
        network.services.push_back({{"wifi", "Wi-Fi", true}, true, std::nullopt});
        clock->value = Instant::now();
        // The session runs for one hour from the test clock's current value.
        sessionEnd = clock->value.advanced(3600);
        writeSettings(session());
    }

    void TearDown() override {
        // The controller is destroyed before the silent-proxy variable is cleared, so no
        // controller of this test outlives its environment.
        controller.reset();
        ::unsetenv("ZORVANE_STANDIN_SILENT");
    }

    // keepFamily makes the website filter continue after the session ends (see
    // BetweenSessionsTheFilterStaysOnWithARestartedProxy).
    OrvixConfiguration session(bool keepFamily = false) const {
        OrvixConfiguration configuration;
        configuration.timeZoneIdentifier = "UTC";
        configuration.blockingEnabled = true;
        configuration.sessionEndsAt = sessionEnd;
        configuration.websites = WebsiteProtection(true, {"example.com", "news.example"});
        configuration.websites.keepFamilyBetweenSessions = keepFamily;
        return configuration;
    }

    std::filesystem::path settings() const { return settingsDirectory.path() / "settings.json"; }

    void writeSettings(const OrvixConfiguration &configuration) {
        writeFile(settings(), configuration.toJSON());
        // The settings must belong to the owner named in owner.json and be writable only by it, or
        // they are refused as unexpected.
        EXPECT_EQ(::chown(settings().c_str(), 4242, 4242), 0);
        ::chmod(settings().c_str(), 0600);
    }

    WebController::Environment environment() {
        WebController::Environment environment;
        environment.files = files;
        environment.preferences = [this] {
            return std::make_unique<FakeNetworkPreferences>(network);
        };
        // The uid argument is ignored; settings always come from the test's own directory.
        environment.settingsURL = [this](std::uint32_t) { return settings(); };
        environment.familyProxyConfigurations = {};
        // The first command appends one "flush" line per run, which flushes() counts. The second
        // names a missing program, so every flush also meets a failing command, and the counts
        // below still rise by one per flush.
        environment.cacheFlushCommands = {
            {"/bin/sh", "-c",
             "echo flush >> '" + (settingsDirectory.path() / "flushes").string() + "'"},
            {"/nonexistent/flush"}};
        environment.clock = clock;
        return environment;
    }

    // Replaces any earlier controller. restoreOnly is passed straight to the constructor.
    WebController &make(bool restoreOnly = false) {
        controller = std::make_unique<WebController>(restoreOnly, environment());
        return *controller;
    }

    WebServiceStatus status() const {
        return WebServiceStatus::fromJSON(readFile(files.statusURL()));
    }

    int flushes() const {
        const auto path = settingsDirectory.path() / "flushes";
        if (!std::filesystem::exists(path)) return 0;
        const auto text = readFile(path);
        // Each flush adds exactly one line, so the newline count equals the number of flushes.
        return static_cast<int>(std::count(text.begin(), text.end(), '\n'));
    }

    // Ticks until the status reaches `phase` (the proxy needs a moment to take its address);
    // returns every phase seen.
    std::vector<WebServiceStatus> tickUntil(Phase phase, int attempts = 40) {
        // Stops at the first status with the wanted phase. At 40 attempts with 50 ms sleeps, about
        // two seconds pass. If the phase is never reached the loop simply ends, so callers must
        // check seen.back() themselves.
        std::vector<WebServiceStatus> seen;
        for (int attempt = 0; attempt < attempts; ++attempt) {
            controller->tick();
            seen.push_back(status());
            if (seen.back().phase == phase) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return seen;
    }

    WebDNSJournal journalOnDisk() const {
        return WebDNSJournal::fromJSON(readFile(files.url("journal.json")));
    }

    TemporaryDirectory root{"zorvane-webctl"};
    TemporaryDirectory settingsDirectory{"zorvane-webctl-home"};
    WebRootFiles files{"/nonexistent"};
    FakeNetwork network;
    // Held by shared_ptr because environment() gives the controller the same clock the tests later
    // move.
    std::shared_ptr<MovableClock> clock = std::make_shared<MovableClock>();
    Instant sessionEnd;
    std::unique_ptr<WebController> controller;
};

TEST_F(WebControllerTest, SessionGoesFromStartingToActiveWithExactlyItsPlan) {
    make();
    const WebSessionPlan plan(session(), clock->value);
    // What the status said while DNS was first being changed.
    std::optional<WebServiceStatus> beforeChange;
    // The first lock of the network store comes before any DNS change, so the status read there is
    // the one published beforehand.
    network.onLock = [&] {
        if (!beforeChange) beforeChange = status();
    };
    const auto seen = tickUntil(Phase::active);
    ASSERT_EQ(seen.back().phase, Phase::active);
    ASSERT_TRUE(beforeChange);
    EXPECT_EQ(beforeChange->phase, Phase::starting);
    EXPECT_EQ(beforeChange->plan, plan);
    EXPECT_FALSE(beforeChange->message);
    EXPECT_TRUE(seen.back().confirmsActivePlan(plan));
    // Still pending while active, because the journal holds the backup that must be put back
    // later.
    EXPECT_TRUE(seen.back().restorationPending);
    EXPECT_EQ(seen.back().uid, 4242u);
    // The wifi service now points only at ::1, where the proxy listens.
    EXPECT_EQ(network.servers("wifi"), std::vector<std::string>{"::1"});
    EXPECT_EQ(journalOnDisk(), controller->journal());
    EXPECT_EQ(journalOnDisk().plan, plan);
    EXPECT_EQ(readFile(files.url("blocked-names.txt")), "example.com\nnews.example\n");
    EXPECT_EQ(
        readFile(files.url("dnscrypt.toml")),
        DNSCryptConfiguration::text(files.directory().string(), WebsiteContentFilter::family));
    EXPECT_EQ(flushes(), 1);

    // Later ticks keep it active without rewriting the journal or flushing again.
    struct stat before {};
    ::stat(files.url("journal.json").c_str(), &before);
    const pid_t proxy = controller->proxyProcess();
    for (int tick = 0; tick < 3; ++tick) controller->tick();
    struct stat after {};
    ::stat(files.url("journal.json").c_str(), &after);
    // WebRootFiles writes by replacing the file, so any rewrite of the journal would change its
    // inode. An unchanged inode means no rewrite happened.
    EXPECT_EQ(after.st_ino, before.st_ino);
    EXPECT_EQ(controller->proxyProcess(), proxy);
    EXPECT_EQ(status().phase, Phase::active);
    EXPECT_EQ(flushes(), 1);
    // One commit in total: DNS was changed once, when the session started.
    EXPECT_EQ(network.commits, 1);
}

TEST_F(WebControllerTest, SessionEndRestoresAndStopsTheProxy) {
    make();
    ASSERT_EQ(tickUntil(Phase::active).back().phase, Phase::active);
    const pid_t proxy = controller->proxyProcess();
    const auto enforced = controller->journal().plan;
    ASSERT_TRUE(enforced);
    // The instant equal to sessionEnd already counts as past the session.
    clock->value = sessionEnd;
    std::optional<WebServiceStatus> during;
    // Overwritten at every lock, so the captured status is the last one published before the store
    // was changed.
    network.onLock = [&] { during = status(); };
    controller->tick();
    ASSERT_TRUE(during);
    EXPECT_EQ(during->phase, Phase::restoring);
    EXPECT_EQ(during->plan, enforced);
    EXPECT_TRUE(during->restorationPending);
    EXPECT_EQ(status().phase, Phase::idle);
    EXPECT_FALSE(status().restorationPending);
    EXPECT_FALSE(status().plan);
    EXPECT_FALSE(network.find("wifi")->dns.has_value());
    // After restoration the journal is rewritten with an empty backup list rather than deleted.
    EXPECT_EQ(readFile(files.url("journal.json")), "{\"backups\":[]}");
    EXPECT_EQ(controller->proxyProcess(), 0);
    EXPECT_FALSE(isRunning(proxy));
    // A second flush follows the restoration.
    EXPECT_EQ(flushes(), 2);
    controller->tick();
    EXPECT_EQ(status().phase, Phase::idle);
}

TEST_F(WebControllerTest, BetweenSessionsTheFilterStaysOnWithARestartedProxy) {
    writeSettings(session(true));
    make();
    ASSERT_EQ(tickUntil(Phase::active).back().phase, Phase::active);
    const pid_t first = controller->proxyProcess();
    // One second after the end. With keepFamily set, the next plan is continuous and has no
    // domains.
    clock->value = sessionEnd.advanced(1);
    const auto seen = tickUntil(Phase::active);
    ASSERT_EQ(seen.back().phase, Phase::active);
    // The controller never passes through restoring, so DNS is not handed back in between.
    for (const auto &written : seen) EXPECT_NE(written.phase, Phase::restoring);
    ASSERT_TRUE(seen.back().plan);
    EXPECT_TRUE(seen.back().plan->isContinuous());
    EXPECT_TRUE(seen.back().plan->domains.empty());
    // The proxy is restarted for the new plan, and the first one is stopped.
    EXPECT_NE(controller->proxyProcess(), first);
    EXPECT_FALSE(isRunning(first));
    // An empty domain list is written as a single newline.
    EXPECT_EQ(readFile(files.url("blocked-names.txt")), "\n");
    EXPECT_EQ(network.servers("wifi"), std::vector<std::string>{"::1"});
    // Still one commit: the switch to the continuous plan left DNS as it was.
    EXPECT_EQ(network.commits, 1);
}

TEST_F(WebControllerTest, DeletedSettingsKeepTheJournalsPlanUntilItsEnd) {
    make();
    ASSERT_EQ(tickUntil(Phase::active).back().phase, Phase::active);
    const auto plan = controller->journal().plan;
    std::filesystem::remove(settings());
    // Ten seconds before the end, missing settings do not end the session early; the journal's
    // plan is kept.
    clock->value = sessionEnd.advanced(-10);
    controller->tick();
    EXPECT_EQ(status().phase, Phase::active);
    EXPECT_EQ(status().plan, plan);
    EXPECT_EQ(network.servers("wifi"), std::vector<std::string>{"::1"});
    clock->value = sessionEnd;
    controller->tick();
    EXPECT_EQ(status().phase, Phase::idle);
    EXPECT_FALSE(network.find("wifi")->dns.has_value());
    // With nothing left to restore, unreadable settings are an error of their own.
    controller->tick();
    EXPECT_EQ(status().phase, Phase::error);
    EXPECT_EQ(status().message, WebController::settingsUnavailableMessage);
}

TEST_F(WebControllerTest, KeepsTheJournalsPlanWhileTheSettingsNeverAnswer) {
    if (!HangingFileSystem::available()) GTEST_SKIP() << "needs /dev/fuse";
    // Before the controller's reading thread starts, so that it sees the mount to come.
    HangingFileSystem::isolate();
    make();
    ASSERT_EQ(tickUntil(Phase::active).back().phase, Phase::active);
    const auto plan = controller->journal().plan;
    // The user's folder now lies on a file system whose reads never return.
    HangingFileSystem hanging(settingsDirectory.path(), {"settings.json"}, 4242, 4242);
    for (int tick = 0; tick < 4; tick++) {
        controller->tick();
        EXPECT_EQ(status().phase, Phase::active) << tick;
        EXPECT_EQ(status().plan, plan) << tick;
    }
    EXPECT_EQ(network.servers("wifi"), std::vector<std::string>{"::1"});
    // Read once, and not again while it hangs.
    EXPECT_EQ(hanging.hungReads(), 1);

    // Once the folder answers again, a changed session is followed.
    hanging.stop();
    auto changed = session();
    changed.websites = WebsiteProtection(true, {"example.com", "news.example", "more.example"});
    writeSettings(changed);
    bool followed = false;
    // Up to 60 ticks about 50 ms apart, giving the reading thread time to see the new file.
    for (int attempt = 0; attempt < 60 && !followed; attempt++) {
        controller->tick();
        // The plan must differ from the old one because of the added domain.
        followed = status().phase == Phase::active && status().plan && status().plan != plan;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    EXPECT_TRUE(followed);
}

TEST_F(WebControllerTest, AnotherResolverOnTheAddressIsNeverReplaced) {
    // A UDP socket bound to [::1]:53 inside this namespace acts as some other resolver already
    // using the proxy's address.
    const int other = ::socket(AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in6 address{};
    address.sin6_family = AF_INET6;
    address.sin6_port = htons(53);
    address.sin6_addr = in6addr_loopback;
    ASSERT_EQ(::bind(other, reinterpret_cast<sockaddr *>(&address), sizeof address), 0);
    make();
    for (int tick = 0; tick < 2; ++tick) {
        controller->tick();
        EXPECT_EQ(status().phase, Phase::error);
        EXPECT_EQ(status().message, WebController::resolverOwnedMessage);
        // While the address is taken, no proxy is started and DNS is not touched.
        EXPECT_EQ(controller->proxyProcess(), 0);
    }
    EXPECT_FALSE(network.find("wifi")->dns.has_value());
    EXPECT_EQ(network.commits, 0);
    ::close(other);
    // Once the socket is closed, ticking alone brings the service to active.
    EXPECT_EQ(tickUntil(Phase::active).back().phase, Phase::active);
}

TEST_F(WebControllerTest, ProxyKilledFromOutsideIsRestartedAndProbed) {
    make();
    ASSERT_EQ(tickUntil(Phase::active).back().phase, Phase::active);
    const pid_t first = controller->proxyProcess();
    ::kill(first, SIGKILL);
    // Waiting for the exit makes sure the next tick finds the proxy already gone.
    ASSERT_TRUE(waitForExit(first, 5));
    // The new proxy is only believed once it answered: the status says "starting" until then.
    std::optional<WebServiceStatus> beforeActive;
    network.onLock = [&] {
        if (!beforeActive) beforeActive = status();
    };
    EXPECT_EQ(tickUntil(Phase::active).back().phase, Phase::active);
    ASSERT_TRUE(beforeActive);
    EXPECT_EQ(beforeActive->phase, Phase::starting);
    EXPECT_NE(controller->proxyProcess(), first);
    EXPECT_TRUE(isRunning(controller->proxyProcess()));
}

TEST_F(WebControllerTest, AWorkingProxyIsProbedAtMostEveryFiveSeconds) {
    make();
    ASSERT_EQ(tickUntil(Phase::active).back().phase, Phase::active);
    // Probe timing is measured from roughly the moment the service became active.
    const double activeAt = systemUptime();
    // A stopped proxy still runs but answers nothing; only a probe can tell.
    ASSERT_EQ(::kill(controller->proxyProcess(), SIGSTOP), 0);
    // Right after the stop no probe is due yet, so the status stays active.
    controller->tick();
    EXPECT_EQ(status().phase, Phase::active);
    // Sleeps until 50 ms past one probe interval since activation. For example, with a 5 s
    // interval and 0.2 s already gone, it sleeps 4.85 s, so the next tick is due to probe.
    std::this_thread::sleep_for(std::chrono::duration<double>(WebController::probeInterval -
                                                              (systemUptime() - activeAt) + 0.05));
    controller->tick();
    // The stopped proxy fails the probe, so the status falls back to starting.
    EXPECT_EQ(status().phase, Phase::starting);
    EXPECT_EQ(status().message, WebController::waitingMessage);
    // DNS stays on the proxy while it does not answer.
    EXPECT_EQ(network.servers("wifi"), std::vector<std::string>{"::1"});
    ::kill(controller->proxyProcess(), SIGCONT);
    // After SIGCONT the same proxy answers again and the service returns to active.
    EXPECT_EQ(tickUntil(Phase::active).back().phase, Phase::active);
}

TEST_F(WebControllerTest, SilentProxyLeavesDNSAloneAndSaysItWaits) {
    ::setenv("ZORVANE_STANDIN_SILENT", "1", 1);
    make();
    for (int tick = 0; tick < 2; ++tick) {
        controller->tick();
        EXPECT_EQ(status().phase, Phase::starting);
        EXPECT_EQ(status().message, WebController::waitingMessage);
    }
    // Nothing is committed and no journal is written until the proxy has answered.
    EXPECT_EQ(network.commits, 0);
    EXPECT_FALSE(std::filesystem::exists(files.url("journal.json")));
}

TEST_F(WebControllerTest, UnrecognizedResolverIsReportedAndLeftAlone) {
    DNSDictionary manual;
    // A manual server on a second service that the controller does not recognize.
    manual.setServerAddresses({"192.0.2.53"});
    network.services.push_back({{"lan", "Ethernet", true}, true, manual});
    make();
    const auto seen = tickUntil(Phase::error);
    EXPECT_EQ(seen.back().phase, Phase::error);
    // The message is the service's display name followed by a fixed suffix.
    EXPECT_EQ(seen.back().message, std::string("Ethernet") + NetworkDNS::unrecognizedSuffix);
    EXPECT_EQ(network.commits, 0);
    // The unrecognized manual server is left exactly as it was.
    EXPECT_EQ(network.servers("lan"), std::vector<std::string>{"192.0.2.53"});
}

TEST_F(WebControllerTest, JournalFoundAtStartIsRestoredWhenNoPlanIsDesired) {
    WebDNSJournal left;
    // The journal left by an earlier run says wifi had no DNS before.
    left.capture("wifi", std::nullopt);
    left.plan = WebSessionPlan(session(), clock->value);
    // Written non-public and durable, as the controller's journal is.
    files.writeData(left.toJSON(), "journal.json", false, true);
    DNSDictionary ours;
    // wifi still points at ::1, as if the earlier run had applied its plan.
    ours.setServerAddresses({"::1"});
    network.services[0].dns = ours;
    // A default configuration asks for no session, so no plan is wanted and the journal must be
    // undone.
    writeSettings(OrvixConfiguration());
    make();
    // The constructor already loads the journal from disk before any tick.
    EXPECT_EQ(controller->journal(), left);
    controller->tick();
    EXPECT_EQ(status().phase, Phase::idle);
    EXPECT_FALSE(network.find("wifi")->dns.has_value());
    // After restoring, the journal on disk is back to an empty one.
    EXPECT_EQ(journalOnDisk(), WebDNSJournal());
}

TEST_F(WebControllerTest, FailedRestorationKeepsTheJournalAndTheProxy) {
    make();
    ASSERT_EQ(tickUntil(Phase::active).back().phase, Phase::active);
    const auto journal = journalOnDisk();
    // The store now refuses commits, so restore throws.
    network.refuseCommit = true;
    EXPECT_THROW(controller->restore(), std::exception);
    EXPECT_EQ(status().phase, Phase::error);
    EXPECT_EQ(status().message, WebController::restorationMessage);
    EXPECT_TRUE(status().restorationPending);
    // The journal is kept so the restoration can be tried again.
    EXPECT_EQ(journalOnDisk(), journal);
    EXPECT_TRUE(isRunning(controller->proxyProcess()));
    // The tick reports the store's own reason and tries again a second later.
    clock->value = sessionEnd;
    // At the session's end the tick attempts the restoration, which fails again and reports the
    // store's message.
    controller->tick();
    EXPECT_EQ(status().message, NetworkDNS::notAppliedMessage);
    network.refuseCommit = false;
    // With commits allowed again, the next tick completes the restoration.
    controller->tick();
    EXPECT_EQ(status().phase, Phase::idle);
}

TEST_F(WebControllerTest, CreationRefusesABrokenInstallation) {
    {
        std::filesystem::rename(files.url("owner.json"), files.url("owner.json.moved"));
        // Without owner.json the installation is refused with WebRootError.
        EXPECT_THROW(make(), WebRootError);
        std::filesystem::rename(files.url("owner.json.moved"), files.url("owner.json"));
    }
    // "backups" must decode as a list, so the number 3 makes construction fail with DecodingError.
    writeFile(files.url("journal.json"), "{\"backups\": 3}");
    ::chmod(files.url("journal.json").c_str(), 0600);
    EXPECT_THROW(make(), DecodingError);
    std::filesystem::remove(files.url("journal.json"));
    std::filesystem::remove(files.proxy());
    // A missing proxy surfaces as a system error. Restore-only mode does not need the proxy, so it
    // still constructs.
    EXPECT_THROW(make(), std::system_error);
    EXPECT_NO_THROW(make(true));
    // Restore mode with an empty journal succeeds and reports idle.
    EXPECT_NO_THROW(controller->restore());
    EXPECT_EQ(status().phase, Phase::idle);
}

}  // namespace
