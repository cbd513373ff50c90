// The browser tab guard and the controller's schedule of tab checks, with a fake script runner.
#include <gtest/gtest.h>

#include <QUrl>

#include "BrowserWebsiteGuard.hpp"
#include "ModelFixture.hpp"

namespace orvix::testing {
namespace {

using Kind = BrowserScriptResult::Kind;

// Expected text for a browser that refused to be controlled. It is compared as a whole string, so
// it must match the guard's wording exactly, arrows included.
const std::string permissionText =
    "Allow Zorvane to control Chrome in System Settings → Privacy & Security → Automation.";

// Gives each test a model with website protection on and a pointer to the guard that model owns.
// Tests can then wait for a started check to come back before the next tick.
class BrowserTabTest : public ModelTest {
protected:
    // A confirmed session with website protection for two sites.
    OrvixModel &startConfirmed() {
        auto configuration = settingsWith({{"com.example.game", "Game"}});
        configuration.websites.enabled = true;
        configuration.addBlockedWebsite("example.com");
        configuration.addBlockedWebsite("news.example");
        configuration.blockingEnabled = true;
        // The session ends one hour after the fake wall clock's present time. A test that advances
        // the clocks by 3600 seconds ends it this way.
        configuration.sessionEndsAt = clocks->wallClock.advanced(3600);
        writeSettings(configuration);
        installWebService();
        // The status names the active phase and a plan built from these same settings. The first
        // test shows that checks start only while both hold.
        writeWebStatus(webStatus(WebServiceStatus::Phase::active,
                                 WebSessionPlan(configuration, clocks->wallClock)));
        auto &model = start();
        // The guard is a child object of the model, so this pointer is only good while that model
        // exists.
        guard = model.findChild<BrowserWebsiteGuard *>();
        return model;
    }

    void run(std::set<std::string> identifiers, std::int32_t pid) {
        // Adds a fake running application. Its identifiers decide which supported browser it
        // counts as: "chromium", "org.chromium.Chromium" and "google-chrome" all count as Chrome
        // below.
        workspace->running.push_back(FakeWorkspace::application(pid, std::move(identifiers)));
    }

    // One tick, then the check it started (if any) comes back.
    void tickAndSettle() {
        // The status the service keeps writing every second.
        writeWebStatus(webStatus(WebServiceStatus::Phase::active,
                                 WebSessionPlan(model->configuration(), clocks->wallClock)));
        // After the tick, waits until the guard is idle. A check that never finishes therefore
        // fails the test here, not later.
        tick();
        EXPECT_TRUE(processEventsUntil([&] { return !guard->running(); }));
    }

    std::vector<SupportedBrowser> checkedBrowsers() const {
        std::vector<SupportedBrowser> browsers;
        // Keeps the order in which the fake runner received requests, so tests can compare the
        // order of visits.
        for (const auto &request : scripts->requests()) browsers.push_back(request.browser);
        return browsers;
    }

    BrowserWebsiteGuard *guard = nullptr;
};

// A failed check with code -1743 first leaves Chrome's permission text. The loop then shows that
// in the starting and error phases no further check runs, and the text already shown is kept.
TEST_F(BrowserTabTest, NothingIsCheckedUntilTheServiceEnforcesExactlyThisPlan) {
    auto &model = startConfirmed();
    run({"chromium"}, 20);
    scripts->answer(BrowserScriptResult::failed(-1743));
    tickAndSettle();
    ASSERT_EQ(model.browserAutomationErrors().at(SupportedBrowser::chrome), permissionText);

    for (auto phase : {WebServiceStatus::Phase::starting, WebServiceStatus::Phase::error}) {
        writeWebStatus(webStatus(phase));
        // Twenty seconds is well past the ten-second retry for a browser with a problem. So a
        // second request here could only come from a check started outside the active phase.
        clocks->advance(20);
        EXPECT_EQ(scripts->requests().size(), 1u);
        // Existing texts stay as they were.
        EXPECT_EQ(model.browserAutomationErrors().size(), 1u);
    }
}

// The check schedule: ticks are half a second apart, each tick starts at most one check, and the
// tick skips browsers that are not running. One application that lists "google-chrome" beside
// another identifier still counts as Chrome.
TEST_F(BrowserTabTest, GoesRoundTheBrowsersOneCheckPerTickEachAtMostEveryTwoSeconds) {
    startConfirmed();
    run({"com.apple.Safari"}, 21);
    run({"google-chrome", "com.example.wrapper"}, 22);
    tickAndSettle();  // the cursor starts at Brave, which is not running
    tickAndSettle();
    EXPECT_EQ(checkedBrowsers(),
              (std::vector<SupportedBrowser>{SupportedBrowser::safari, SupportedBrowser::chrome}));
    // Safari was checked 0.5 s ago: it is due again 2 s after that check.
    tickAndSettle();
    // Worked schedule: Safari at 0 s, Chrome at 0.5 s, nothing at 1.0 s or 1.5 s, then Safari
    // again at 2.0 s on the next tick.
    tickAndSettle();
    EXPECT_EQ(checkedBrowsers().size(), 2u);
    tickAndSettle();
    EXPECT_EQ(checkedBrowsers().size(), 3u);
    EXPECT_EQ(checkedBrowsers().back(), SupportedBrowser::safari);

    // The first request, Safari's, carries the blocked domains in settings order and the session
    // end as its deadline. Its notice page is the bundle's Blocked.html as a fully encoded file
    // URL.
    const auto request = scripts->requests().front();
    EXPECT_EQ(request.domains, (std::vector<std::string>{"example.com", "news.example"}));
    EXPECT_EQ(request.deadline, *model->configuration().sessionEndsAt);
    EXPECT_EQ(
        request.blockedPage,
        QUrl::fromLocalFile(
            QString::fromStdString((locations.bundle / "Contents/Resources/Blocked.html").string()))
            .toString(QUrl::FullyEncoded)
            .toStdString());
    EXPECT_FALSE(request.script.empty());
}

// Retry timeline: first check at 0 s fails, next at 2 s. Once the problem is known the interval is
// ten seconds, so after 19 more ticks (11.5 s) there is no third check, and the tick at 12 s makes
// it.
TEST_F(BrowserTabTest, ABrowserWithAProblemIsRetriedEveryTenSecondsUntilItWorks) {
    auto &model = startConfirmed();
    run({"chromium"}, 20);
    scripts->answer(BrowserScriptResult::failed(-1743));
    tickAndSettle();
    EXPECT_EQ(model.browserAutomationErrors().at(SupportedBrowser::chrome), permissionText);
    tickAndSettle();  // 0.5 s: not yet due (the first check was due at 2 s)
    for (int count = 0; count < 3; count++) tickAndSettle();
    // Ticks at 1.0 s and 1.5 s start nothing, and the tick at 2.0 s starts the second check.
    ASSERT_EQ(scripts->requests().size(), 2u);  // at 2 s; now the problem is known
    for (int count = 0; count < 19; count++) tickAndSettle();
    EXPECT_EQ(scripts->requests().size(), 2u);  // 9.5 s after the second check
    scripts->answer(BrowserScriptResult::answered("ok"));
    tickAndSettle();
    EXPECT_EQ(scripts->requests().size(), 3u);
    EXPECT_TRUE(model.browserAutomationErrors().empty());
}

// Table of script outcomes and the Chrome text each should leave, where nullopt means no entry.
// Among answers only "partial" leaves a text. Codes -1743 and -1744 give the permission text, any
// other code or none gives the general text, and an unprepared script has its own text.
TEST_F(BrowserTabTest, EachOutcomeHasItsText) {
    struct Case {
        BrowserScriptResult result;
        std::optional<std::string> text;
    };
    const Case cases[] = {
        {BrowserScriptResult::answered("ok"), std::nullopt},
        {BrowserScriptResult::answered("not-running"), std::nullopt},
        {BrowserScriptResult::answered("something else"), std::nullopt},
        {{Kind::answered, std::nullopt, std::nullopt}, std::nullopt},
        {BrowserScriptResult::answered("partial"),
         "Some Chrome tabs could not be checked. DNS filtering remains separate."},
        {BrowserScriptResult::failed(-1743), permissionText},
        {BrowserScriptResult::failed(-1744), permissionText},
        {BrowserScriptResult::failed(-1728),
         "Could not check Chrome tabs. DNS filtering remains separate."},
        {BrowserScriptResult::failed(std::nullopt),
         "Could not check Chrome tabs. DNS filtering remains separate."},
        {BrowserScriptResult::notPrepared(), "Could not prepare Chrome tab protection."},
    };
    for (const auto &[result, text] : cases) {
        auto &model = startConfirmed();
        run({"org.chromium.Chromium"}, 20);
        scripts->answer(result);
        tickAndSettle();
        ASSERT_EQ(scripts->requests().size(), 1u);
        const auto &errors = model.browserAutomationErrors();
        const auto found = errors.find(SupportedBrowser::chrome);
        // When a case fails, the streamed text names that case's answer text, so the failing row
        // can be found.
        EXPECT_EQ(found == errors.end() ? std::nullopt : std::optional(found->second), text)
            << (result.text ? *result.text : "no text");
    }
}

// Builds a guard directly around a runner that throws. The check is still accepted, the completion
// still receives the general Edge text, and afterwards the guard is idle again.
TEST_F(BrowserTabTest, ARunnerThatBreaksDownIsAFailedCheck) {
    struct Throwing final : BrowserScriptRunner {
        BrowserScriptResult run(const BrowserScriptRequest &) override {
            throw std::runtime_error("socket closed");
        }
    };
    BrowserWebsiteGuard guard(std::make_unique<Throwing>(),
                              locations.bundle / "Contents/Resources/Blocked.html");
    // The outer optional stays empty until the completion runs. The inner one is the text it was
    // given, so "called with no problem" can be told apart from "never called".
    std::optional<std::optional<std::string>> outcome;
    ASSERT_TRUE(guard.check(SupportedBrowser::edge, {"example.com"}, clocks->wallClock.advanced(60),
                            [&](std::optional<std::string> text) { outcome = text; }));
    ASSERT_TRUE(processEventsUntil([&] { return outcome.has_value(); }));
    EXPECT_EQ(*outcome, "Could not check Edge tabs. DNS filtering remains separate.");
    EXPECT_FALSE(guard.running());
}

// hold() keeps the fake runner from answering, and waitForRuns(1) shows the check really is under
// way. Each of the ten ticks kills a newly started game app, which proves ticks keep working while
// the check is still running.
TEST_F(BrowserTabTest, OneCheckAtATimeAndTheMainThreadNeverWaitsForIt) {
    auto &model = startConfirmed();
    run({"brave-browser"}, 20);
    run({"chromium"}, 21);
    scripts->hold();
    tick();
    ASSERT_TRUE(scripts->waitForRuns(1));
    // The ticks go on while the browser takes its time; no second check starts.
    for (int count = 0; count < 10; count++) {
        workspace->running.push_back(FakeWorkspace::application(100 + count, {"com.example.game"}));
        tick();
    }
    EXPECT_EQ(workspace->killed.size(), 10u);
    EXPECT_EQ(scripts->requests().size(), 1u);
    EXPECT_TRUE(guard->running());
    // A direct request is refused and its completion never called.
    bool called = false;
    // While one check is running, check() returns false and drops the completion, so at most one
    // check runs at a time.
    EXPECT_FALSE(guard->check(SupportedBrowser::edge, {"example.com"},
                              clocks->wallClock.advanced(60), [&](auto) { called = true; }));
    scripts->release();
    EXPECT_TRUE(processEventsUntil([&] { return !guard->running(); }));
    EXPECT_FALSE(called);
    // The cursor had moved past Brave when its check started, so Chrome is next.
    tickAndSettle();
    EXPECT_EQ(checkedBrowsers(),
              (std::vector<SupportedBrowser>{SupportedBrowser::brave, SupportedBrowser::chrome}));
    (void)model;
}

// A result that arrives after the session has ended must not bring a text back. Advancing ten
// seconds starts the retry of the failed Chrome check. While that check is held, the session ends
// and every text is cleared, and the late "partial" answer must not restore one.
TEST_F(BrowserTabTest, AResultThatArrivesAfterTheSessionBelongsToNobody) {
    auto &model = startConfirmed();
    run({"chromium"}, 20);
    scripts->answer(BrowserScriptResult::failed(-1743));
    tickAndSettle();
    ASSERT_FALSE(model.browserAutomationErrors().empty());
    scripts->hold();
    clocks->advance(10);
    ASSERT_TRUE(scripts->waitForRuns(2));
    scripts->answer(BrowserScriptResult::answered("partial"));
    clocks->advance(3600);  // the session ends while the check runs
    EXPECT_FALSE(model.configuration().blockingEnabled);
    EXPECT_TRUE(model.browserAutomationErrors().empty());
    scripts->release();
    EXPECT_TRUE(processEventsUntil([&] { return !guard->running(); }));
    EXPECT_TRUE(model.browserAutomationErrors().empty());
}

TEST_F(BrowserTabTest, ABrowserThatQuitsLosesItsText) {
    auto &model = startConfirmed();
    run({"chromium"}, 20);
    run({"com.microsoft.Edge"}, 21);
    scripts->answer(BrowserScriptResult::failed(-1743));
    for (int count = 0; count < 3; count++) tickAndSettle();
    ASSERT_EQ(model.browserAutomationErrors().size(), 2u);
    // Removes the first application added, the Chromium one. Edge, added second, keeps running.
    workspace->running.erase(workspace->running.begin());
    tickAndSettle();
    EXPECT_FALSE(model.browserAutomationErrors().contains(SupportedBrowser::chrome));
    EXPECT_TRUE(model.browserAutomationErrors().contains(SupportedBrowser::edge));
}

// With the notice page removed, the guard reports the missing page as Chrome's text and sends no
// request to the runner.
TEST_F(BrowserTabTest, AMissingNoticePageIsReportedWithoutRunningAnything) {
    fs::remove(locations.bundle / "Contents/Resources/Blocked.html");
    auto &model = startConfirmed();
    run({"chromium"}, 20);
    tickAndSettle();
    tickAndSettle();
    EXPECT_TRUE(scripts->requests().empty());
    EXPECT_EQ(model.browserAutomationErrors().at(SupportedBrowser::chrome),
              "The Zorvane blocked page is missing. DNS filtering remains separate.");
}

}  // namespace
}  // namespace orvix::testing
