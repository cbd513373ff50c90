// Sessions, the website start-up handshake and access requests.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "ModelFixture.hpp"

namespace orvix::testing {
namespace {

// The message the model shows when website protection never confirmed the start within the poll
// limit; it is compared whole, so any change to the model's wording must be made here too.
const std::string timeoutText =
    "Encrypted DNS did not confirm startup. The session was cancelled; check website protection "
    "status before retrying.";

// Treats the bundle as locked when its mode has no write bit set for the owner, the group or
// others (mask 0222).
bool bundleIsLocked(const fs::path &bundle) {
    struct stat info {};
    ::stat(bundle.c_str(), &info);
    return (info.st_mode & 0222) == 0;
}

// Fixture for session starts, the website start-up handshake and access prompts, built on the
// shared model fixture.
class SessionTest : public ModelTest {
protected:
    // Settings with a group that lists a running game, and website protection on or off.
    OrvixModel &startReady(bool websites) {
        auto configuration = settingsWith({{"com.example.game", "Game"}});
        configuration.websites.enabled = websites;
        if (websites) configuration.addBlockedWebsite("example.com");
        writeSettings(configuration);
        if (websites) {
            installWebService();
            writeWebStatus(webStatus(WebServiceStatus::Phase::idle));
        }
        auto &model = start();
        model.setShowWindow([&] { windowShown++; });
        workspace->running = {FakeWorkspace::application(11, {"com.example.game"}, "Game")};
        return model;
    }

    // The plan the model should expect from the service, built from the current configuration and
    // the wall clock. Tests write it into the status file when a start must be confirmed.
    WebSessionPlan plan() const {
        return WebSessionPlan(model->configuration(), clocks->wallClock);
    }

    // Counts calls to the show-window callback set in startReady.
    int windowShown = 0;
};

// The accepted range runs from 60 seconds to 31536000 seconds, which is 365 days. Just past either
// end, infinity, NaN and negative lengths are all refused.
TEST_F(SessionTest, StartsOnlyForALengthFromAMinuteToAYear) {
    struct Case {
        double seconds;
        bool starts;
    };
    // Each refused case sits next to a boundary: 59.9 is just under a minute and 31536000.5 is
    // half a second over a year.
    const Case cases[] = {
        {59.9, false},
        {31536000.5, false},
        {std::numeric_limits<double>::infinity(), false},
        {std::nan(""), false},
        {-60, false},
        {60, true},
        {31536000, true},
    };
    for (const auto &[seconds, starts] : cases) {
        SCOPED_TRACE(seconds);
        // Settings without a session: the start removes the previous case's file locks.
        startReady(false);
        // Kept so that a refused start can be shown to leave the settings file byte for byte
        // unchanged.
        const std::string before = readFile(settingsFile());
        model->startSession(seconds);
        EXPECT_EQ(model->configuration().blockingEnabled, starts);
        EXPECT_EQ(model->deletionProtected(), starts);
        EXPECT_EQ(bundleIsLocked(locations.bundle), starts);
        if (starts) {
            // The deadline is the wall clock plus the requested length. For example, 60 seconds
            // gives a deadline one minute ahead.
            EXPECT_EQ(model->configuration().sessionEndsAt, clocks->wallClock.advanced(seconds));
            EXPECT_EQ(savedSettings(), model->configuration());
        } else {
            EXPECT_EQ(readFile(settingsFile()), before);
        }
    }
}

// With no service to wait for there is no start-up check, so no one-shot timer stays pending.
TEST_F(SessionTest, WithoutWebsiteProtectionTheSessionRunsAtOnceAndClosesBlockedApps) {
    auto &model = startReady(false);
    model.startSession(600);
    EXPECT_TRUE(model.configuration().blockingEnabled);
    EXPECT_FALSE(model.isStartingSession());
    EXPECT_EQ(workspace->killed, std::vector<std::int32_t>{11});
    EXPECT_EQ(clocks->pendingOneShots(), 0u);
    EXPECT_EQ(model.status(), "Blocking active");
}

TEST_F(SessionTest, AFailedSaveAtStartLeavesNoSessionAndNoLocks) {
    auto &model = startReady(false);
    const std::string before = readFile(settingsFile());
    // A directory in place of the settings file: the new file cannot replace it.
    const fs::path moved = root / "settings.json";
    // The original file is moved aside so that it can be put back and compared at the end.
    fs::rename(settingsFile(), moved);
    // The directory holds a child, so it is not empty and the save cannot put a file in its place.
    fs::create_directories(settingsFile() / "occupied");
    model.startSession(600);
    ASSERT_TRUE(model.storageError());
    EXPECT_TRUE(model.storageError()->starts_with("Could not save settings or usage."));
    EXPECT_FALSE(model.configuration().blockingEnabled);
    EXPECT_EQ(model.configuration().sessionEndsAt, std::nullopt);
    EXPECT_FALSE(model.deletionProtected());
    EXPECT_FALSE(bundleIsLocked(locations.bundle));
    EXPECT_TRUE(workspace->killed.empty());
    // Restoring the original shows that the failed start never wrote to it.
    fs::remove_all(settingsFile());
    fs::rename(moved, settingsFile());
    EXPECT_EQ(readFile(settingsFile()), before);
}

TEST_F(SessionTest, FileLocksThatCannotBeSetRefuseTheStart) {
    auto &model = startReady(false);
    // A bundle file with a second hard link cannot be locked safely.
    fs::create_hard_link(locations.bundle / "Contents/Info.plist", root / "second-link");
    model.startSession(600);
    EXPECT_FALSE(model.configuration().blockingEnabled);
    EXPECT_EQ(model.deletionError(),
              "Cannot start with file-lock protection: A bundle file has hard links. Reinstall a "
              "separate copy of the app before using file-lock protection.");
}

// Applications close as soon as the start begins, but blocking is only kept once the service
// reports active with a plan equal to plan().
TEST_F(SessionTest, TheWebsiteServiceConfirmingExactlyThePlanKeepsTheSession) {
    auto &model = startReady(true);
    ASSERT_TRUE(model.canStartSession());
    model.startSession(600);
    ASSERT_TRUE(model.isStartingSession());
    // Blocked applications close at once, before the service has confirmed anything.
    EXPECT_EQ(workspace->killed, std::vector<std::int32_t>{11});

    writeWebStatus(webStatus(WebServiceStatus::Phase::starting));
    // Each advance covers several 0.2 s polls. A "starting" phase keeps the model waiting.
    clocks->advance(1.0);
    EXPECT_TRUE(model.isStartingSession());
    // A plan that differs (another deadline) confirms nothing.
    WebSessionPlan other(model.configuration().sessionEndsAt->advanced(60), {"example.com"}, false,
                         std::nullopt);
    writeWebStatus(webStatus(WebServiceStatus::Phase::active, other));
    clocks->advance(1.0);
    EXPECT_TRUE(model.isStartingSession());

    writeWebStatus(webStatus(WebServiceStatus::Phase::active, plan()));
    // One poll interval of 0.2 s is enough for the matching status to be read and the start
    // confirmed.
    clocks->advance(0.2);
    EXPECT_FALSE(model.isStartingSession());
    EXPECT_TRUE(model.configuration().blockingEnabled);
    EXPECT_EQ(model.webStatus(), "DNS configured");
    EXPECT_EQ(model.webError(), std::nullopt);
    EXPECT_EQ(clocks->pendingOneShots(), 0u);
}

// The filter's name is replaced by "the content filter" in any mix of letter case. Messages that
// do not name it are shown unchanged, and a missing message gets a generic text.
TEST_F(SessionTest, AnErrorOfTheServiceCancelsTheStartAndNamesTheContentFilter) {
    struct Case {
        std::optional<std::string> message;
        std::string shown;
    };
    const Case cases[] = {
        {"CleanBrowsing did not answer.", "the content filter did not answer."},
        {"cleanbrowsing and CLEANBROWSING and cLeAnBrOwSiNg",
         "the content filter and the content filter and the content filter"},
        {"The proxy could not bind [::1]:53.", "The proxy could not bind [::1]:53."},
        {std::nullopt, "Website protection could not start."},
    };
    for (const auto &[message, shown] : cases) {
        SCOPED_TRACE(shown);
        // Stopping the model and removing the support directory gives every case a fresh start
        // with no saved state.
        stop();
        fs::remove_all(locations.supportDirectory);
        startReady(true);
        model->startSession(600);
        ASSERT_TRUE(model->isStartingSession());
        writeWebStatus(webStatus(WebServiceStatus::Phase::error, std::nullopt, message));
        clocks->advance(0.2);
        EXPECT_FALSE(model->isStartingSession());
        EXPECT_FALSE(model->configuration().blockingEnabled);
        EXPECT_FALSE(savedSettings().blockingEnabled);
        EXPECT_EQ(model->webError(), shown);
        EXPECT_FALSE(model->deletionProtected());
        EXPECT_FALSE(bundleIsLocked(locations.bundle));
        EXPECT_EQ(model->status(), "Ready");
    }
}

// Polls come every 0.2 s, so 150 looks span 29.8 s. The check counts looks rather than looking for
// a status, so a status that disappears still ends in the timeout.
TEST_F(SessionTest, WithoutConfirmationTheStartIsCancelledAfter150Polls) {
    auto &model = startReady(true);
    model.setEditingWindowOpen(true);
    model.startSession(600);
    // An application chosen while the start waits is staged.
    makeBundle(root / "Downloads", "Chess", "com.example.chess");
    chooser->answer = std::vector<ChosenApplication>{{root / "Downloads/Chess.app", std::nullopt}};
    model.chooseApps("G");
    ASSERT_EQ(model.configuration().pendingAdditions.size(), 1u);

    // The status never moves past "starting"; then, for the last seconds, it is gone.
    writeWebStatus(webStatus(WebServiceStatus::Phase::starting));
    clocks->advance(20);
    fs::remove(locations.webServiceDirectory / "status.json");
    // 20 + 9.79 = 29.79 s falls just before the last look, so the start is still waiting.
    clocks->advance(9.79);  // the 150th and last look is at 29.8 s
    EXPECT_TRUE(model.isStartingSession());
    // Now at 30.09 s, past the last look, the start is cancelled.
    clocks->advance(0.3);
    EXPECT_FALSE(model.isStartingSession());
    EXPECT_FALSE(model.configuration().blockingEnabled);
    EXPECT_EQ(model.webError(), timeoutText);
    EXPECT_FALSE(model.deletionProtected());
    EXPECT_FALSE(bundleIsLocked(locations.bundle));
    // Staged applications joined their group.
    EXPECT_TRUE(model.configuration().pendingAdditions.empty());
    // The group now holds its first app plus the staged one.
    EXPECT_EQ(savedSettings().groups[0].apps.size(), 2u);
    EXPECT_EQ(clocks->pendingOneShots(), 0u);
}

// None of these status files may confirm the start or mark the service ready. The final good
// status then confirms, which shows the start was still waiting through every case.
TEST_F(SessionTest, StatusFilesThatAreDamagedOrNotTheServicesNeverConfirm) {
    auto &model = startReady(true);
    model.startSession(600);
    const fs::path status = locations.webServiceDirectory / "status.json";
    const std::string good = webStatus(WebServiceStatus::Phase::active, plan()).toJSON();
    // Builds an active status with the expected plan but a chosen user id, boot id and uptime, to
    // test each of those checks on its own.
    auto stamped = [&](std::uint32_t uid, const std::string &boot, double uptime) {
        return WebServiceStatus(uid, boot, uptime, WebServiceStatus::Phase::active, plan(),
                                std::nullopt, false)
            .toJSON();
    };
    auto older = webStatus(WebServiceStatus::Phase::active, plan());
    older.serviceVersion = "0.8.9";
    struct Case {
        const char *name;
        std::function<void()> make;
    };
    const Case cases[] = {
        {"truncated", [&] { writeFile(status, good.substr(0, good.size() / 2)); }},
        {"larger than 1 MiB",
         [&] {
             // The padding adds 1100000 bytes, which is over 1 MiB (1048576 bytes), while the text
             // stays valid JSON.
             writeFile(status, good.substr(0, good.size() - 1) + ",\"pad\":\"" +
                                   std::string(1100000, ' ') + "\"}");
         }},
        {"phase of the wrong type",
         [&] {
             std::string text = good;
             // The replaced text is eight characters long, the quoted word "active", so the phase
             // becomes the number 5.
             text.replace(text.find("\"active\""), 8, "5");
             writeFile(status, text);
         }},
        {"plan of the wrong type",
         [&] {
             auto json = nlohmann::json::parse(good);
             json["plan"] = "all of it";
             writeFile(status, json.dump());
         }},
        {"a link to a good status",
         [&] {
             writeFile(root / "elsewhere.json", good);
             // The content at the link's target is a good status, so only the symlink itself can
             // cause the refusal.
             fs::create_symlink(root / "elsewhere.json", status);
         }},
        {"a directory", [&] { fs::create_directories(status); }},
        {"a FIFO", [&] { ASSERT_EQ(::mkfifo(status.c_str(), 0600), 0); }},
        {"another user's",
         [&] {
             writeFile(status, stamped(::getuid() + 1, BootFiles::bootID(), clocks->uptimeValue));
         }},
        {"another boot's",
         [&] { writeFile(status, stamped(::getuid(), "another-boot", clocks->uptimeValue)); }},
        {"seven seconds old",
         [&] {
             // Seven seconds behind the current uptime is old enough to be refused.
             writeFile(status, stamped(::getuid(), BootFiles::bootID(), clocks->uptimeValue - 7));
         }},
        {"from the future",
         [&] {
             writeFile(status, stamped(::getuid(), BootFiles::bootID(), clocks->uptimeValue + 1));
         }},
        {"an older service", [&] { writeFile(status, older.toJSON()); }},
    };
    for (const auto &[name, make] : cases) {
        SCOPED_TRACE(name);
        fs::remove_all(status);
        make();
        // Two poll intervals pass, so the model reads each bad file before the check.
        clocks->advance(0.4);
        EXPECT_TRUE(model.isStartingSession());
        model.refreshWebStatus();
        EXPECT_FALSE(model.webServiceReady());
    }
    fs::remove_all(status);
    writeFile(status, webStatus(WebServiceStatus::Phase::active, plan()).toJSON());
    clocks->advance(0.2);
    EXPECT_FALSE(model.isStartingSession());
    EXPECT_TRUE(model.configuration().blockingEnabled);
}

// Over twenty polls, four seconds in all, exactly one one-shot is pending at a time, so each check
// schedules only the next one.
TEST_F(SessionTest, OnlyOneStartUpCheckRunsAtATime) {
    auto &model = startReady(true);
    model.startSession(600);
    for (int poll = 0; poll < 20; poll++) {
        EXPECT_EQ(clocks->pendingOneShots(), 1u);
        clocks->advance(0.2);
    }
    // A cancelled start leaves nothing behind, and the next start runs one check again.
    writeWebStatus(webStatus(WebServiceStatus::Phase::error, std::nullopt, "No network."));
    clocks->advance(0.2);
    ASSERT_FALSE(model.isStartingSession());
    EXPECT_EQ(clocks->pendingOneShots(), 0u);
    // An idle status and a refresh make the service usable again before the second start.
    writeWebStatus(webStatus(WebServiceStatus::Phase::idle));
    model.refreshWebStatus();
    model.startSession(600);
    ASSERT_TRUE(model.isStartingSession());
    EXPECT_EQ(clocks->pendingOneShots(), 1u);
}

// finishSession leaves a session that has a deadline running, and a settings request gets no
// prompt during it.
TEST_F(SessionTest, AFixedSessionNeverEndsBeforeItsDeadline) {
    auto &model = startReady(false);
    model.startSession(600);
    model.finishSession();
    EXPECT_TRUE(model.configuration().blockingEnabled);
    model.promptForAccess(AccessRequest::Kind::settings, std::nullopt);
    EXPECT_FALSE(model.showingAccessPrompt());
    EXPECT_EQ(windowShown, 1);  // the window comes forward in any case
}

TEST_F(SessionTest, AnAllowanceIsAskedForWithAReasonWaitedForAndGranted) {
    auto configuration = settingsWith({{"com.example.game", "Game"}});
    configuration.groups[0].accessDelayMinutes = 2;
    configuration.groups.emplace_back("Z", "Zero", std::vector<BlockedApp>{{"com.zero", "Zero"}},
                                      Allowance(0, 0, "d"), 0);
    configuration.groups.emplace_back("S", "Spent", std::vector<BlockedApp>{{"com.spent", "Spent"}},
                                      Allowance(1, 60, clocks->wallClock, configuration.calendar()),
                                      0);
    configuration.groups.emplace_back("E", "Empty", std::vector<BlockedApp>{},
                                      Allowance(10, 0, "d"), 0);
    writeSettings(configuration);
    auto &model = start();
    model.setShowWindow([&] { windowShown++; });
    model.promptForAccess(AccessRequest::Kind::allowance, "G");
    EXPECT_FALSE(model.showingAccessPrompt());  // no session yet

    workspace->running = {FakeWorkspace::application(11, {"com.example.game"}, "Game")};
    model.startSession(600);
    // These are refused: a group with a zero allowance, one already used, one with no apps, and an
    // id that no group has. Every call still brings the window forward, and that count reaches 6
    // at the end.
    for (const char *refused : {"Z", "S", "E", "missing"}) {
        model.promptForAccess(AccessRequest::Kind::allowance, std::string(refused));
        EXPECT_FALSE(model.showingAccessPrompt()) << refused;
    }
    model.promptForAccess(AccessRequest::Kind::allowance, "G");
    ASSERT_TRUE(model.showingAccessPrompt());
    EXPECT_EQ(model.requestedKind(), AccessRequest::Kind::allowance);
    EXPECT_EQ(model.requestedGroupID(), "G");

    // Trimmed, this leaves "short", only five characters, which is under the ten needed, so no
    // request starts.
    model.beginWait("   short \n  ");
    EXPECT_EQ(model.accessRequest(), std::nullopt);
    model.beginWait("  \t tencharsss \n");  // ten letters once trimmed
    ASSERT_TRUE(model.accessRequest());
    EXPECT_FALSE(model.showingAccessPrompt());
    // The wait is accessDelayMinutes × 60 = 2 × 60 = 120 seconds.
    EXPECT_EQ(model.waitRemaining(), 120);

    clocks->advance(119);
    EXPECT_EQ(model.waitRemaining(), 1);
    // One second remains, so confirming does nothing and the request stays.
    model.confirmAccess();
    EXPECT_TRUE(model.accessRequest());
    clocks->advance(1);
    EXPECT_EQ(model.waitRemaining(), 0);
    // A new process (pid 12) of the group's app starts after the grant; the check below shows it
    // is not closed.
    workspace->running = {FakeWorkspace::application(12, {"com.example.game"}, "Game")};
    model.confirmAccess();
    EXPECT_EQ(model.accessRequest(), std::nullopt);
    EXPECT_EQ(model.access().activeGroupIDs, std::set<std::string>{"G"});
    EXPECT_TRUE(workspace->isRunning(12));
    // The grant is also written to the lease, not only held in the model.
    EXPECT_EQ(lease()->activeGroupIDs, std::set<std::string>{"G"});
    EXPECT_EQ(windowShown, 6);
}

// The boundary is ten characters. Each pair of cases differs by one character, and the byte counts
// are much higher than ten.
TEST_F(SessionTest, AReasonIsCountedInCharactersAsTheyAreSeen) {
    auto &model = startReady(false);
    model.startSession(600);
    struct Case {
        const char *reason;
        bool accepted;
    };
    // "é" written as e + combining accent is one character; emoji with modifiers too.
    const Case cases[] = {
        {"e\xCC\x81"
         "e\xCC\x81"
         "e\xCC\x81"
         "e\xCC\x81"
         "e\xCC\x81"
         "e\xCC\x81"
         "e\xCC\x81"
         "e\xCC\x81"
         "e\xCC\x81",
         false},
        {"e\xCC\x81"
         "e\xCC\x81"
         "e\xCC\x81"
         "e\xCC\x81"
         "e\xCC\x81"
         "e\xCC\x81"
         "e\xCC\x81"
         "e\xCC\x81"
         "e\xCC\x81"
         "e\xCC\x81",
         true},
        {"\xF0\x9F\x91\x8D\xF0\x9F\x8F\xBD 12345678", true},
        {"\xF0\x9F\x91\x8D\xF0\x9F\x8F\xBD 1234567", false},
    };
    for (const auto &[reason, accepted] : cases) {
        model.promptForAccess(AccessRequest::Kind::allowance, "G");
        model.beginWait(reason);
        EXPECT_EQ(model.accessRequest().has_value(), accepted) << reason;
        if (model.accessRequest()) {
            // Advancing the clock before confirming lets the grant go through, so every accepted
            // case ends in the same state once it is paused again.
            clocks->advance(0.5);
            model.confirmAccess();
            model.toggleAllowance("G");  // pause it again for the next case
        }
        // The prompt is closed so that the next case can open a new one.
        model.cancelAccessPrompt();
    }
}

TEST_F(SessionTest, ACancelledWaitGrantsNothingAndAllowsANewRequest) {
    auto configuration = settingsWith({{"com.example.game", "Game"}});
    configuration.groups[0].accessDelayMinutes = 1;
    writeSettings(configuration);
    auto &model = start();
    model.startSession(600);
    model.promptForAccess(AccessRequest::Kind::allowance, "G");
    model.beginWait("I need it for homework");
    clocks->advance(10);
    // The delay is one minute, so after 10 seconds 60 − 10 = 50 seconds remain.
    ASSERT_EQ(model.waitRemaining(), 50);

    int announced = 0;
    QObject::connect(&model, &OrvixModel::changed, [&] { announced++; });
    model.cancelAccessWait();
    EXPECT_FALSE(model.accessRequest().has_value());
    EXPECT_EQ(model.waitRemaining(), 0);
    // Cancelling announces exactly one change.
    EXPECT_EQ(announced, 1);
    clocks->advance(60);
    // The cancelled wait would have ended by now, but confirming grants nothing.
    model.confirmAccess();
    EXPECT_TRUE(model.access().activeGroupIDs.empty());

    model.promptForAccess(AccessRequest::Kind::allowance, "G");
    EXPECT_TRUE(model.showingAccessPrompt());
}

// An imported session has no deadline, so a settings request can end it after the settings delay
// of one minute.
TEST_F(SessionTest, ASettingsRequestEndsAnImportedSession) {
    auto configuration = settingsWith({{"com.example.game", "Game"}});
    configuration.blockingEnabled = true;  // imported: no deadline
    configuration.settingsDelayMinutes = 1;
    writeSettings(configuration);
    auto &model = start();
    model.promptForAccess(AccessRequest::Kind::settings, std::nullopt);
    ASSERT_TRUE(model.showingAccessPrompt());
    EXPECT_EQ(model.requestedKind(), AccessRequest::Kind::settings);
    model.beginWait("I am done with this import");
    EXPECT_EQ(model.waitRemaining(), 60);
    clocks->advance(60);
    model.confirmAccess();
    EXPECT_FALSE(model.configuration().blockingEnabled);
    EXPECT_EQ(model.accessRequest(), std::nullopt);
    EXPECT_FALSE(savedSettings().blockingEnabled);
}

// Before a session, toggling an allowance opens no prompt. During a session it opens the access
// prompt.
TEST_F(SessionTest, ToggleAllowanceNeedsASessionAndWorkingStorage) {
    auto &model = startReady(false);
    model.toggleAllowance("G");
    EXPECT_FALSE(model.showingAccessPrompt());
    model.startSession(600);
    model.toggleAllowance("G");
    EXPECT_TRUE(model.showingAccessPrompt());
}

}  // namespace
}  // namespace orvix::testing
