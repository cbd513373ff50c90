// Loading and saving the settings, the derived texts, and what the controller does at start.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "ModelFixture.hpp"

namespace orvix::testing {
namespace {

// Start of the message shown when the settings file cannot be read. The placeholder is replaced by
// the file's path, and the trailing space separates it from the reason that follows.
const std::string readFailure =
    "Could not read saved settings. The file is preserved at {path}. Restore it or move it aside, "
    "then reopen. ";

// Fills in the path. "{path}" is six characters long, so for /tmp/s.json the text becomes
// "…preserved at /tmp/s.json. Restore it…".
std::string expectedReadFailure(const fs::path &path) {
    std::string text = readFailure;
    return text.replace(text.find("{path}"), 6, path.string());
}

// Returns only the permission bits, because the 07777 mask drops the file-type bits. A file
// created with 0600 therefore compares equal to 0600u. If stat fails, the zeroed struct yields 0.
mode_t modeOf(const fs::path &path) {
    struct stat info {};
    ::stat(path.c_str(), &info);
    return info.st_mode & 07777;
}

// Collects the pre-migration copies in the support directory by their name prefix. The directory
// must exist, because directory_iterator throws otherwise.
std::vector<fs::path> backups(const fs::path &directory) {
    std::vector<fs::path> found;
    for (const auto &entry : fs::directory_iterator(directory))
        if (entry.path().filename().string().starts_with("settings-pre-groups-"))
            found.push_back(entry.path());
    return found;
}

TEST_F(ModelTest, WithoutASettingsFileStartsFromTheDefaultsAndWritesThem) {
    auto &model = start();
    EXPECT_EQ(model.storageError(), std::nullopt);
    EXPECT_TRUE(model.canSave());
    ASSERT_EQ(model.configuration().groups.size(), 2u);
    EXPECT_EQ(model.configuration().groups[0].name, "Always blocked");
    EXPECT_EQ(model.status(), "Ready");
    // Ending the (absent) session at start is the first save.
    EXPECT_EQ(savedSettings(), model.configuration());
    // The settings file must be readable only by its owner, and the support directory only usable
    // by its owner.
    EXPECT_EQ(modeOf(settingsFile()), 0600u);
    EXPECT_EQ(modeOf(locations.supportDirectory), 0700u);
}

// Each case damages the settings file in a different way. The controller must then keep the file
// as it was, enforce nothing and make no backup.
TEST_F(ModelTest, AFileThatCannotBeReadIsLeftAsItIsAndNothingIsWrittenOrClosed) {
    struct Case {
        const char *name;
        std::function<void(const fs::path &)> make;
        std::string reason;
    };
    // 1,100,000 characters is more than 1 MiB (1,048,576 bytes), so the file is rejected for its
    // size even though it is valid JSON.
    const std::string huge = "{\"groups\":[],\"x\":\"" + std::string(1100000, 'x') + "\"}";
    const Case cases[] = {
        {"not JSON", [](const fs::path &p) { writeFile(p, "{\"groups\": [ broken"); },
         "The data is not valid JSON"},
        {"two groups with one id",
         [&](const fs::path &p) {
             // Appending a copy of the first group gives two groups with the same identifier.
             auto configuration = settingsWith({});
             configuration.groups.push_back(configuration.groups[0]);
             writeFile(p, configuration.toJSON());
         },
         "Duplicate or missing group identifier"},
        {"a mistyped key",
         [](const fs::path &p) {
             // blockingEnabled holds a string where a boolean is expected.
             writeFile(p, R"({"groups":[],"blockingEnabled":"yes","timeZoneIdentifier":"UTC"})");
         },
         ""},
        {"larger than 1 MiB", [&](const fs::path &p) { writeFile(p, huge); }, ""},
        {"a directory", [](const fs::path &p) { fs::create_directories(p); }, ""},
        {"a FIFO",
         [](const fs::path &p) {
             fs::create_directories(p.parent_path());
             ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0);
         },
         ""},
        {"a link to nowhere",
         [](const fs::path &p) {
             fs::create_directories(p.parent_path());
             fs::create_symlink(p.parent_path() / "missing.json", p);
         },
         ""},
    };
    // Each case starts with no running controller and no support directory, so nothing left by the
    // previous case can satisfy it.
    for (const auto &[name, make, reason] : cases) {
        SCOPED_TRACE(name);
        stop();
        fs::remove_all(locations.supportDirectory);
        make(settingsFile());
        // symlink_status does not follow links, so the link, the directory and the FIFO count as
        // not regular and are never read. Reading a FIFO that has no writer would block.
        const bool isRegular = fs::is_regular_file(fs::symlink_status(settingsFile()));
        const std::string before = isRegular ? readFile(settingsFile()) : "";

        start();
        // A running application matching the app list, so a controller that enforced anything
        // would close it.
        workspace->running = {FakeWorkspace::application(40, {"com.example.game"}, "Game")};
        ASSERT_TRUE(model->storageError());
        EXPECT_TRUE(model->storageError()->starts_with(expectedReadFailure(settingsFile())))
            << *model->storageError();
        // The message must carry more than the prefix, that is, some reason. Where a case names
        // the reason, it must also end the message.
        EXPECT_GT(model->storageError()->size(), expectedReadFailure(settingsFile()).size());
        if (!reason.empty()) {
            EXPECT_TRUE(model->storageError()->ends_with(reason));
        }
        EXPECT_FALSE(model->canSave());
        EXPECT_EQ(model->status(), "Settings need attention");

        // Each of these steps would normally save the settings, write the lease or close
        // applications. After ten ticks none of that may have happened.
        model->setEditingWindowOpen(true);
        model->writeBootLease();
        model->addGroup();
        tick(10);
        if (isRegular) {
            EXPECT_EQ(readFile(settingsFile()), before);
        }
        EXPECT_FALSE(fs::exists(leaseFile()));
        EXPECT_TRUE(workspace->killed.empty());
        EXPECT_TRUE(backups(locations.supportDirectory).empty());
    }
}

// A file in the old single-list format ("apps" and no "groups") is copied aside, then imported
// into one group.
TEST_F(ModelTest, TheOldSingleListFileIsBackedUpOnceAndThenRewritten) {
    const std::string old = R"({"apps":[{"bundleID":"com.example.game","name":"Game"}],)"
                            R"("allowance":{"dailyMinutes":20,"usedSeconds":0,"day":"2023-01-01"},)"
                            R"("blockingEnabled":false,"timeZoneIdentifier":"UTC"})";
    writeFile(settingsFile(), old);
    auto &model = start();
    EXPECT_EQ(model.storageError(), std::nullopt);
    ASSERT_EQ(model.configuration().groups.size(), 1u);
    EXPECT_EQ(model.configuration().groups[0].id, "imported");
    EXPECT_EQ(model.configuration().groups[0].name, "Imported apps");

    const auto copies = backups(locations.supportDirectory);
    ASSERT_EQ(copies.size(), 1u);
    const std::string name = copies[0].filename().string();
    // "settings-pre-groups-" + an upper-case UUID + ".json"
    EXPECT_EQ(name.size(), 20u + 36u + 5u) << name;
    // The UUID part must equal its own upper-case form.
    EXPECT_EQ(name.substr(20, 36),
              QString::fromStdString(name.substr(20, 36)).toUpper().toStdString());
    EXPECT_TRUE(name.ends_with(".json"));
    EXPECT_EQ(readFile(copies[0]), old);

    // The start saved the current format, so the next start makes no further copy.
    EXPECT_NE(readFile(settingsFile()).find("\"groups\""), std::string::npos);
    // The rewritten file contains "groups", so it no longer counts as the old format and the
    // backup count stays at one.
    restart();
    EXPECT_EQ(backups(locations.supportDirectory).size(), 1u);
}

// The presence of the "groups" key decides the format, not whether the list has entries, so no
// import or backup happens.
TEST_F(ModelTest, AFileWithAnEmptyGroupListIsNotTheOldFormat) {
    writeFile(settingsFile(),
              R"({"groups":[],"blockingEnabled":false,"timeZoneIdentifier":"UTC"})");
    auto &model = start();
    EXPECT_EQ(model.storageError(), std::nullopt);
    EXPECT_TRUE(model.configuration().groups.empty());
    EXPECT_TRUE(backups(locations.supportDirectory).empty());
}

// endsIn is the number of seconds from now for sessionEndsAt. A negative value is a deadline
// already passed, and no value leaves the session without a deadline.
TEST_F(ModelTest, ASessionFoundAtStartIsResumedOrEnded) {
    struct Case {
        const char *name;
        std::optional<double> endsIn;
        bool keeps;
    };
    const Case cases[] = {
        {"deadline ahead", 3600, true},
        {"deadline passed while the application was not running", -60, false},
        {"an imported session without a deadline", std::nullopt, true},
    };
    for (const auto &[name, endsIn, keeps] : cases) {
        SCOPED_TRACE(name);
        stop();
        auto configuration = settingsWith({{"com.example.game", "Game"}});
        configuration.blockingEnabled = true;
        if (endsIn) configuration.sessionEndsAt = clocks->wallClock.advanced(*endsIn);
        // A staged addition for group "G" that every start must merge into its group.
        configuration.pendingAdditions.push_back({"G", {"com.example.staged", "Staged"}});
        writeSettings(configuration);

        auto &model = restart();
        EXPECT_EQ(model.configuration().blockingEnabled, keeps);
        EXPECT_EQ(model.deletionProtected(), keeps);
        EXPECT_EQ(model.deletionError(), std::nullopt);
        // Staged applications join their groups at every start.
        EXPECT_TRUE(model.configuration().pendingAdditions.empty());
        // The one configured app plus the staged one.
        EXPECT_EQ(model.configuration().groups[0].apps.size(), 2u);
        EXPECT_EQ(savedSettings(), model.configuration());
        // The file locks are on exactly while the session is.
        EXPECT_EQ(fs::exists(locations.supportDirectory / "deletion-guard.json"), keeps);
        // 0222 selects the write bits. During a session the bundle has none; otherwise only the
        // owner write bit (0200) is set.
        EXPECT_EQ(modeOf(locations.bundle) & 0222, keeps ? 0u : 0200u);
    }
}

// A grant made during a session is withdrawn as soon as a save fails, and enforcement stays paused
// until a save works again.
TEST_F(ModelTest, AFailingSaveEndsEveryGrantUntilASaveWorksAgain) {
    auto configuration = settingsWith({{"com.example.game", "Game"}});
    configuration.blockingEnabled = true;
    configuration.sessionEndsAt = clocks->wallClock.advanced(3600);
    writeSettings(configuration);
    auto &model = start();
    model.setShowWindow([] {});
    // The request, the wait reason and the confirmation together grant allowance access to group
    // G.
    model.promptForAccess(AccessRequest::Kind::allowance, "G");
    model.beginWait("I need it for homework");
    model.confirmAccess();
    ASSERT_TRUE(model.access().activeGroupIDs.contains("G"));

    // The support directory is replaced by a file: nothing can be written below it, by anyone.
    const fs::path aside = root / "aside";
    // Moving the directory aside and putting a plain file at its path makes every write beneath it
    // fail.
    fs::rename(locations.supportDirectory, aside);
    writeFile(locations.supportDirectory, "not a directory");
    workspace->front = {true, FakeWorkspace::application(7, {"com.example.game"}, "Game")};
    workspace->running = {*workspace->front.application};
    // Two ticks with the game in front charge G's allowance, and that change needs a save.
    tick(2);  // the granted group is charged, and that change must be saved
    ASSERT_TRUE(model.storageError());
    EXPECT_TRUE(model.storageError()->starts_with(
        "Could not save settings or usage. App enforcement is paused: "));
    EXPECT_TRUE(model.storageError()->ends_with(". Check disk space/permissions and reopen."));
    EXPECT_TRUE(model.access().activeGroupIDs.empty());
    EXPECT_EQ(model.status(), "Settings need attention");
    // Nothing is closed and no lease is written while the usage cannot be recorded.
    tick(4);
    // Even with the game running, nothing is closed while saves fail.
    EXPECT_TRUE(workspace->killed.empty());

    fs::remove(locations.supportDirectory);
    fs::rename(aside, locations.supportDirectory);
    model.promptForAccess(AccessRequest::Kind::allowance, "G");
    model.beginWait("I need it for homework");
    // This save succeeds now that the directory is back. That clears the error and lets the new
    // grant stand.
    model.confirmAccess();  // saves after the grant
    EXPECT_EQ(model.storageError(), std::nullopt);
    EXPECT_TRUE(model.access().activeGroupIDs.contains("G"));
}

// "Starting website protection…" outranks "Ready" while the session start waits for the website
// service. Once the service reports active with the session's plan, one tick completes the start.
TEST_F(ModelTest, StatusNamesTheMostUrgentState) {
    auto &model = start();
    EXPECT_EQ(model.status(), "Ready");
    installWebService();
    writeWebStatus(webStatus(WebServiceStatus::Phase::idle));
    model.setWebsiteProtection(true);
    model.refreshWebStatus();
    model.startSession(600);
    EXPECT_EQ(model.status(), "Starting website protection…");
    // A plan built from the current configuration, which is what the pending start waits to see
    // reported.
    WebSessionPlan plan(model.configuration(), clocks->wallClock);
    writeWebStatus(webStatus(WebServiceStatus::Phase::active, plan));
    tick();
    ASSERT_FALSE(model.isStartingSession());
    EXPECT_EQ(model.status(), "Blocking active");
}

// Remaining time is dailyMinutes × 60 − usedSeconds, rounded up to whole seconds. 15 minutes with
// 59.5 s used leaves 840.5 s, which rounds to 841 and shows as 14:01. 10 minutes with 599.2 s used
// leaves 0.8 s, which shows as 00:01. 2000 minutes is capped at 1440:00. Negative minutes, overuse
// and NaN all show 00:00.
TEST_F(ModelTest, RemainingTextIsMinutesAndSecondsRoundedUp) {
    auto &model = start();
    struct Case {
        std::int64_t minutes;
        double used;
        const char *text;
    };
    const Case cases[] = {
        {15, 59.5, "14:01"}, {15, 0, "15:00"},     {0, 0, "00:00"},
        {5, 400, "00:00"},   {1440, 0, "1440:00"}, {2000, 0, "1440:00"},
        {-3, 0, "00:00"},    {10, 599.2, "00:01"}, {10, std::nan(""), "00:00"},
    };
    for (const auto &[minutes, used, text] : cases) {
        AppGroup group;
        group.allowance.dailyMinutes = minutes;
        group.allowance.usedSeconds = used;
        EXPECT_EQ(model.remainingText(group), text) << minutes << " " << used;
    }
}

// addGroup raises changed once, and each of the four ticks raises it once more, giving 5. The four
// ticks move now() by exactly two seconds, so each tick is half a second.
TEST_F(ModelTest, AnnouncesEveryChangeOnceAndTicksTwiceASecond) {
    auto &model = start();
    int announcements = 0;
    QObject::connect(&model, &OrvixModel::changed, [&] { announcements++; });
    model.addGroup();
    EXPECT_EQ(announcements, 1);
    const Instant before = model.now();
    tick(4);
    EXPECT_EQ(announcements, 5);
    EXPECT_DOUBLE_EQ(model.now().secondsSinceReference, before.secondsSinceReference + 2);
}

}  // namespace
}  // namespace orvix::testing
