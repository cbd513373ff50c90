// The enforcement tick: charging the front application, the lease, closing applications.
#include <gtest/gtest.h>

#include "ModelFixture.hpp"

namespace orvix::testing {
namespace {

// Follows "macOS would not close NAME." in the expected message; the leading space joins the two
// sentences.
const std::string terminationText =
    " Processes owned by another user or protected by macOS may resist termination.";

// Every test starts its controller from settings written through this fixture and drives it with
// `tick`, so fake time moves only when a test ticks or steps the clock.
class TickTest : public ModelTest {
protected:
    // A running session that blocks group "G" (com.example.game, game-desktop) and lists
    // a few identifiers that must never be closed.
    OrvixModel &startSession(std::int64_t dailyMinutes = 10) {
        // The protected identifiers sit in the blocked group on purpose, so the cases show that
        // protection wins over being listed.
        auto configuration = settingsWith({{"com.example.game", "Game"},
                                           {"game-desktop", "Game (desktop entry)"},
                                           {"COM.APPLE.FINDER", "Finder"},
                                           {"org.zorvane.app", "Zorvane"},
                                           {"org.gnome.Terminal", "Terminal"}},
                                          dailyMinutes);
        configuration.blockingEnabled = true;
        // One hour ahead, so a few ticks never end the session unless a test sets or steps the
        // wall clock past it.
        configuration.sessionEndsAt = clocks->wallClock.advanced(3600);
        writeSettings(configuration);
        auto &model = start();
        // An empty callback lets requests to show the window pass without doing anything.
        model.setShowWindow([] {});
        return model;
    }

    // The three steps a user takes for an allowance: request it, give a reason, confirm. Later
    // checks expect "G" in the lease without a tick in between, so the grant takes effect here.
    void grant(OrvixModel &model, const std::string &groupID) {
        model.promptForAccess(AccessRequest::Kind::allowance, groupID);
        model.beginWait("Ten characters at least");
        model.confirmAccess();
    }
};

// All cases run together under one tick. The pid counter starts at 100 and gives each case its own
// pid, so a kill is traced back to exactly one case.
TEST_F(TickTest, ClosesEveryApplicationThatCarriesABlockedIdentifierAndIsNotProtected) {
    auto &model = startSession();
    struct Case {
        const char *label;
        RunningApplication application;
        bool closed;
    };
    using Fake = FakeWorkspace;
    std::int32_t pid = 100;
    const Case cases[] = {
        {"a blocked bundle", Fake::application(pid++, {"com.example.game"}), true},
        {"a blocked desktop entry", Fake::application(pid++, {"game-desktop"}), true},
        {"one blocked identifier of two",
         Fake::application(pid++, {"org.example.unlisted", "game-desktop"}), true},
        {"nothing blocked", Fake::application(pid++, {"org.example.unlisted"}), false},
        // Protected in any letter case, also when the group lists it.
        {"a protected identifier", Fake::application(pid++, {"com.apple.finder"}), false},
        {"a protected identifier in capitals", Fake::application(pid++, {"COM.APPLE.FINDER"}),
         false},
        // A blocked helper inside a protected application or inside Zorvane itself stays.
        {"inside the file manager",
         Fake::application(pid++, {"com.example.game", "org.gnome.Nautilus"}), false},
        {"inside Zorvane", Fake::application(pid++, {"game-desktop", "org.zorvane.app"}), false},
        // A scope protects nothing: what was opened from the file manager or from Zorvane
        // closes, as the boot enforcer closes it.
        {"opened from the file manager",
         Fake::startedIn(Fake::application(pid++, {"game-desktop"}), "org.gnome.Nautilus"), true},
        {"opened from Zorvane",
         Fake::startedIn(Fake::application(pid++, {"com.example.game"}), "org.zorvane.app"), true},
        {"the file manager in a blocked application's scope",
         Fake::startedIn(Fake::application(pid++, {"org.gnome.Nautilus"}), "game-desktop"), false},
        {"an unlisted program in a blocked application's scope",
         Fake::startedIn(Fake::application(pid++, {"org.example.unlisted"}), "game-desktop"), true},
        {"no identifier", Fake::application(pid++, {}), false},
    };
    // Listing every case at once means a single tick has to judge each application on its own
    // identifiers.
    for (const auto &entry : cases) workspace->running.push_back(entry.application);
    tick();
    for (const auto &entry : cases) {
        // An application counts as closed when its pid appears among the fake workspace's kill
        // requests.
        const bool killed = std::find(workspace->killed.begin(), workspace->killed.end(),
                                      entry.application.pid) != workspace->killed.end();
        EXPECT_EQ(killed, entry.closed) << entry.label;
    }
    // No case resists its kill, so closing several applications still leaves the termination
    // message empty.
    EXPECT_EQ(model.terminationError(), std::nullopt);
}

TEST_F(TickTest, NeverClosesItsOwnBundleEvenUnderAnotherIdentifier) {
    // A bundle of our own under a test identifier: the tick learns it from the Info.plist.
    fs::remove_all(locations.bundle);
    makeBundle(locations.applicationsDirectory, "Zorvane", "com.example.game");
    auto &model = startSession();
    workspace->running = {FakeWorkspace::application(5, {"com.example.game"})};
    // Three ticks, so a kill on any one of them would show.
    tick(3);
    EXPECT_TRUE(workspace->killed.empty());
    (void)model;
}

TEST_F(TickTest, AGrantedGroupIsSparedAndPausingItClosesItsFrontApplicationAtOnce) {
    auto &model = startSession();
    grant(model, "G");
    const auto game = FakeWorkspace::application(7, {"com.example.game"}, "Game");
    workspace->running = {game};
    workspace->front = {true, game};
    tick(4);
    EXPECT_TRUE(workspace->killed.empty());
    EXPECT_EQ(lease()->activeGroupIDs, std::set<std::string>{"G"});
    // A tick charges the interval since the previous one to what was in front then: the first
    // tick found the game in front, the next three charged it.
    EXPECT_NEAR(model.configuration().groups[0].allowance.usedSeconds, 1.5, 1e-9);
    // The used seconds are saved to disk as they are charged, so the file matches memory without
    // an explicit save.
    EXPECT_EQ(savedSettings().groups[0].allowance.usedSeconds,
              model.configuration().groups[0].allowance.usedSeconds);

    // Pausing kills pid 7 and empties the lease immediately, without waiting for the next tick.
    model.toggleAllowance("G");
    EXPECT_EQ(workspace->killed, std::vector<std::int32_t>{7});
    EXPECT_TRUE(lease()->activeGroupIDs.empty());
}

TEST_F(TickTest, ChargesTheFrontApplicationThroughTheIdentifierItsGroupLists) {
    auto &model = startSession();
    grant(model, "G");
    // Known to the group by its desktop entry only.
    workspace->front = {true, FakeWorkspace::application(8, {"aaa.other", "game-desktop"})};
    workspace->running = {*workspace->front.application};
    tick(3);
    // Three ticks charge two half-second intervals: 2 × 0.5 = 1.0.
    EXPECT_NEAR(model.configuration().groups[0].allowance.usedSeconds, 1.0, 1e-9);
}

TEST_F(TickTest, WhenTheSessionCannotSayWhatIsInFrontAGrantedApplicationIsCharged) {
    auto &model = startSession();
    grant(model, "G");
    workspace->front = FrontApplication::unknown();
    workspace->running = {FakeWorkspace::application(3, {"org.example.editor"}),
                          FakeWorkspace::application(4, {"game-desktop"})};
    tick(3);
    // With the front unknown, the running "game-desktop" stands in for the front application:
    // again two charged intervals of 0.5, giving 1.0.
    EXPECT_NEAR(model.configuration().groups[0].allowance.usedSeconds, 1.0, 1e-9);

    // Nothing of a granted group runs any more: after the interval that was already sampled,
    // nothing is charged.
    workspace->running.pop_back();
    // This tick still charges the interval sampled while the game was running; `used` is read only
    // after it.
    tick();
    const double used = model.configuration().groups[0].allowance.usedSeconds;
    tick(2);
    EXPECT_EQ(model.configuration().groups[0].allowance.usedSeconds, used);
}

// Each case restarts the session on the same fixture, so the text left by one case is cleared
// before the next is checked. A name picks the message's wording; an empty name falls back to the
// identifier; a terminal produces no message at all.
TEST_F(TickTest, AnApplicationThatResistsSetsTheMessageUnlessItIsATerminal) {
    struct Case {
        std::set<std::string> identifiers;
        std::string name;
        std::optional<std::string> message;
    };
    const Case cases[] = {
        {{"com.example.game"}, "Game", "macOS would not close Game." + terminationText},
        {{"game-desktop"}, "", "macOS would not close game-desktop." + terminationText},
        {{"org.gnome.Terminal"}, "Terminal", std::nullopt},
        {{"game-desktop", "org.kde.konsole"}, "Konsole", std::nullopt},
    };
    // Unpacked by position in the order the `Case` fields are declared.
    for (const auto &[identifiers, name, message] : cases) {
        SCOPED_TRACE(name);
        auto &model = startSession();
        workspace->running = {FakeWorkspace::application(9, identifiers, name)};
        // pid 9 ignores its kill, which is what produces the message.
        workspace->resisting = {9};
        tick();
        EXPECT_EQ(model.terminationError(), message);
        // The request is repeated at every tick; a later start of a session clears the text.
    }
}

TEST_F(TickTest, AnApplicationThatEndedBeforeItsKillIsNoFailure) {
    auto &model = startSession();
    workspace->running = {FakeWorkspace::application(9, {"com.example.game"}, "Game")};
    // The fake reports pid 9 as already gone when the kill reaches it.
    workspace->endedMeanwhile = {9};
    tick();
    EXPECT_EQ(model.terminationError(), std::nullopt);
}

TEST_F(TickTest, TheLeaseCarriesGrantsOnlyWhileAwakeAndAlwaysTheWindowState) {
    auto &model = startSession();
    grant(model, "G");
    model.setEditingWindowOpen(true);
    tick();
    // Each `lease()` call reads the file again, so later checks see what the last event or tick
    // wrote.
    auto written = lease();
    ASSERT_TRUE(written);
    EXPECT_EQ(written->bootID, BootFiles::bootID());
    EXPECT_DOUBLE_EQ(written->uptime, clocks->uptimeValue);
    EXPECT_EQ(written->sessionEndsAt, model.configuration().sessionEndsAt);
    EXPECT_EQ(written->activeGroupIDs, std::set<std::string>{"G"});
    EXPECT_TRUE(written->editingWindowOpen);

    // Emitted directly on the fake session events, so the model handles it synchronously.
    emit sessionEvents->willSleep();
    EXPECT_TRUE(lease()->activeGroupIDs.empty());  // written at once, not at the next tick
    EXPECT_TRUE(lease()->editingWindowOpen);
    tick();
    EXPECT_TRUE(lease()->activeGroupIDs.empty());

    // The time asleep is never charged.
    const double used = model.configuration().groups[0].allowance.usedSeconds;
    workspace->front = {true, FakeWorkspace::application(7, {"com.example.game"})};
    // Ten minutes pass while asleep; the wake and the next tick must charge none of them.
    clocks->step(600);
    emit sessionEvents->didWake();
    tick();
    EXPECT_EQ(lease()->activeGroupIDs, std::set<std::string>{"G"});
    EXPECT_EQ(model.configuration().groups[0].allowance.usedSeconds, used);

    // A session that stops being active drops the grants just as sleep does, and the next tick
    // after it becomes active again restores them.
    emit sessionEvents->sessionDidResignActive();
    EXPECT_TRUE(lease()->activeGroupIDs.empty());
    emit sessionEvents->sessionDidBecomeActive();
    tick();
    EXPECT_EQ(lease()->activeGroupIDs, std::set<std::string>{"G"});
}

TEST_F(TickTest, ADeadlineReachedEndsTheSessionAtThatTick) {
    auto &model = startSession();
    const Instant end = *model.configuration().sessionEndsAt;
    // Half a second before the end, so a single 0.5-second tick lands exactly on the deadline.
    clocks->wallClock = end.advanced(-0.5);
    tick();
    // Checks that the tick reached the deadline exactly, so the assertions after it test ending at
    // the deadline and not past it.
    ASSERT_EQ(model.now(), end);
    EXPECT_FALSE(model.configuration().blockingEnabled);
    EXPECT_FALSE(savedSettings().blockingEnabled);
    EXPECT_FALSE(model.deletionProtected());
    EXPECT_EQ(lease()->sessionEndsAt, std::nullopt);
}

TEST_F(TickTest, APassedDeadlineWithAFileLockProblemKeepsBlockingUntilTheUserRetries) {
    auto &model = startSession();
    // The recovery record now names another bundle: the locks cannot be removed.
    const fs::path record = locations.supportDirectory / "deletion-guard.json";
    const std::string kept = readFile(record);
    // The record now names a bundle path outside the test root.
    writeFile(record, R"({"bundlePath":"/elsewhere/Zorvane.app","relativePaths":[""]})");
    // A full hour moves the clock past the deadline in one step.
    clocks->step(3600);
    tick();
    ASSERT_TRUE(model.deletionError());
    EXPECT_TRUE(
        model.deletionError()->starts_with("Session cannot finish removing its file locks: "));
    EXPECT_TRUE(
        model.deletionError()->ends_with(". Use Retry ending session or administrator recovery."));
    EXPECT_TRUE(model.configuration().blockingEnabled);

    // The tick does not retry by itself, and it goes on closing blocked applications.
    writeFile(record, kept);
    workspace->running = {FakeWorkspace::application(5, {"com.example.game"})};
    tick(3);
    EXPECT_TRUE(model.configuration().blockingEnabled);
    // Across three ticks the fake records the kill of pid 5 only once.
    EXPECT_EQ(workspace->killed, std::vector<std::int32_t>{5});

    // Succeeds now that the record names the right bundle again.
    model.finishSession();  // "Retry ending session"
    EXPECT_FALSE(model.configuration().blockingEnabled);
    EXPECT_EQ(model.deletionError(), std::nullopt);
}

TEST_F(TickTest, AClockThatRunsBackwardsChargesNothing) {
    auto &model = startSession();
    grant(model, "G");
    workspace->front = {true, FakeWorkspace::application(7, {"com.example.game"})};
    tick();
    const double used = model.configuration().groups[0].allowance.usedSeconds;
    // Ten seconds backwards: the next interval is negative and must not reduce or add to the
    // usage.
    clocks->step(-10);
    tick();
    EXPECT_EQ(model.configuration().groups[0].allowance.usedSeconds, used);
}

TEST_F(TickTest, TheWaitCountsDownAtEveryTickAlsoAfterTheSessionEnded) {
    auto configuration = settingsWith({{"com.example.game", "Game"}});
    // One minute of delay gives the 60-second wait checked below.
    configuration.groups[0].accessDelayMinutes = 1;
    configuration.blockingEnabled = true;
    // Thirty seconds after start, reached at tick 60.
    configuration.sessionEndsAt = clocks->wallClock.advanced(30);
    writeSettings(configuration);
    auto &model = start();
    model.promptForAccess(AccessRequest::Kind::allowance, "G");
    model.beginWait("Ten characters at least");
    EXPECT_EQ(model.waitRemaining(), 60);
    // Twenty ticks at 0.5 s are 10 s, so 60 − 10 = 50 remain.
    tick(20);
    EXPECT_EQ(model.waitRemaining(), 50);
    // Forty more ticks take the total to 60 × 0.5 = 30 s, exactly the session end, while the wait
    // still had 30 s left.
    tick(40);  // the session ended at 30 s and took the request with it
    EXPECT_FALSE(model.configuration().blockingEnabled);
    EXPECT_EQ(model.accessRequest(), std::nullopt);
}

// The counts go by fourth ticks: after three ticks no new read; the fourth makes one; the next
// eight ticks make two more, for +3 in all.
TEST_F(TickTest, RefreshesTheHelpersEveryFourthTick) {
    start();
    const int afterStart = loginItems->statusReads;
    tick(3);
    EXPECT_EQ(loginItems->statusReads, afterStart);
    tick();
    EXPECT_EQ(loginItems->statusReads, afterStart + 1);
    tick(8);
    EXPECT_EQ(loginItems->statusReads, afterStart + 3);
}

TEST_F(TickTest, OutsideASessionNothingIsListedOrClosed) {
    // `start` without `startSession` leaves blocking off, so the tick never lists applications but
    // still writes the lease.
    start();
    workspace->running = {FakeWorkspace::application(5, {"com.example.game"})};
    tick(4);
    EXPECT_EQ(workspace->listings, 0);
    EXPECT_TRUE(workspace->killed.empty());
    EXPECT_TRUE(lease());
}

}  // namespace
}  // namespace orvix::testing
