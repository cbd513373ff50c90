/*
 * Tests AppGroupView over the shared ViewTest fixture: each test writes settings, shows the view
 * for a group and, after settle(), checks the text, buttons and saved settings. Outside a session
 * the view edits the group; during one it shows the group's status and an access button. The
 * helpers drive the model through the same steps as the user.
 */
#include <QLineEdit>
#include <QPushButton>

#include "AppGroupView.hpp"
#include "OrvixStepper.hpp"
#include "ViewFixture.hpp"

namespace orvix::testing {
namespace {

class AppGroupViewTest : public ViewTest {
protected:
    // Replaces any earlier view and settles so layout and queued updates are done before a test
    // looks.
    AppGroupView &showGroup(const std::string &groupID = "G") {
        view = std::make_unique<AppGroupView>(*model, groupID);
        view->resize(560, 400);
        view->show();
        settle();
        return *view;
    }

    // Starts an hour's session on settings with the given groups.
    void startSession(OrvixConfiguration configuration) {
        writeSettings(configuration);
        // 3600 seconds is the hour; the assertion makes sure blocking actually began before the
        // view is checked.
        start().startSession(3600);
        ASSERT_TRUE(model->configuration().blockingEnabled);
    }

    // Takes the group's allowance through the prompt, as the user does.
    void grant(const std::string &groupID) {
        // The steps run in the prompt's order: choose the group, give a reason, let the clock
        // tick, then confirm; the group must then be among the active ones.
        model->toggleAllowance(groupID);
        model->beginWait("a reason that is long enough");
        tick();
        model->confirmAccess();
        ASSERT_TRUE(model->access().activeGroupIDs.contains(groupID));
        settle();
    }

    // The view goes before the fixture's model it refers to.
    void TearDown() override { view.reset(); }

    std::unique_ptr<AppGroupView> view;
};

TEST_F(AppGroupViewTest, OutsideASessionEditsTheGroup) {
    startWithApp();
    showGroup();
    EXPECT_EQ(view->nameField()->text(), "Games");
    ASSERT_NE(button(view.get(), "Remove Games"), nullptr);
    EXPECT_TRUE(shows(view.get(), "Daily limit: 10 min"));
    EXPECT_TRUE(shows(view.get(), "Access wait: 0 min"));
    EXPECT_TRUE(shows(view.get(), "10:00 remaining today"));
    EXPECT_FALSE(view->accessButton()->isVisibleTo(view.get()));

    // One step each: the daily limit goes from 10 to 11 minutes and the wait from 0 to 1, and both
    // are saved at once.
    view->minutesStepper()->stepUp();
    view->delayStepper()->stepUp();
    settle();
    EXPECT_EQ(savedSettings().groups[0].allowance.dailyMinutes, 11);
    EXPECT_EQ(savedSettings().groups[0].accessDelayMinutes, 1);
    EXPECT_TRUE(shows(view.get(), "Daily limit: 11 min"));
    EXPECT_TRUE(shows(view.get(), "Access wait: 1 min"));

    EXPECT_FALSE(shows(view.get(), "No apps selected"));
    button(view.get(), "Remove Game from Games")->click();
    settle();
    EXPECT_TRUE(savedSettings().groups[0].apps.empty());
    EXPECT_TRUE(shows(view.get(), "No apps selected"));
    EXPECT_NE(button(view.get(), "Add apps…"), nullptr);
}

struct BlockedCase {
    bool session;
    const char *caption;
};

TEST_F(AppGroupViewTest, AGroupWithoutDailyTimeOnlySaysItIsBlocked) {
    // Both cases use a daily limit of 0, once outside a session and once during one.
    for (const BlockedCase c : {BlockedCase{false, "0 min/day · blocked for the whole session"},
                                BlockedCase{true, "Blocked until the session ends"}}) {
        SCOPED_TRACE(c.caption);
        view.reset();
        if (c.session)
            startSession(settingsWith({{"org.example.game", "Game"}}, 0));
        else
            startWithApp(0);
        showGroup();
        EXPECT_TRUE(shows(view.get(), c.caption));
        EXPECT_FALSE(view->delayStepper()->isVisibleTo(view.get()));
        EXPECT_FALSE(view->accessButton()->isVisibleTo(view.get()));
        EXPECT_FALSE(shows(view.get(), "00:00 remaining today"));
    }
}

TEST_F(AppGroupViewTest, DuringASessionTheGroupBecomesItsStatus) {
    OrvixConfiguration configuration = settingsWith({{"org.example.game", "Game"}});
    configuration.groups[0].accessDelayMinutes = 0;
    // A second group "E" without apps, 5 min/day and a 3 min wait; its access button must stay
    // disabled.
    configuration.groups.emplace_back("E", "Empty", std::vector<BlockedApp>{},
                                      Allowance(5, 0, clocks->wallClock, configuration.calendar()),
                                      3);
    startSession(configuration);
    showGroup();
    EXPECT_FALSE(view->nameField()->isVisibleTo(view.get()));
    EXPECT_TRUE(shows(view.get(), "Games"));
    EXPECT_EQ(button(view.get(), "Remove Games"), nullptr);
    EXPECT_EQ(button(view.get(), "Remove Game from Games"), nullptr);
    EXPECT_FALSE(view->minutesStepper()->isVisibleTo(view.get()));
    EXPECT_TRUE(shows(view.get(), "10 min/day · 0 min wait"));
    EXPECT_EQ(view->accessButton()->text(), "Request access…");
    EXPECT_TRUE(view->accessButton()->isEnabled());
    EXPECT_NE(button(view.get(), "Add apps…"), nullptr);

    AppGroupView empty(*model, "E");
    EXPECT_EQ(empty.accessButton()->text(), "Request access…");
    EXPECT_FALSE(empty.accessButton()->isEnabled());
    EXPECT_TRUE(shows(&empty, "5 min/day · 3 min wait"));

    // Granted, then the game in front uses up the ten minutes.
    grant("G");
    EXPECT_EQ(view->accessButton()->text(), "Pause access");
    EXPECT_TRUE(view->accessButton()->isEnabled());
    workspace->running = {FakeWorkspace::application(41, {"org.example.game"}, "Game")};
    workspace->front = {true, workspace->running[0]};
    // Enough ticks with the game in front to use up the ten granted minutes, after which the view
    // shows 00:00 and access can no longer be used.
    tick(2 * 10 * 60 + 4);
    settle();
    EXPECT_TRUE(shows(view.get(), "00:00 remaining today"));
    EXPECT_FALSE(view->accessButton()->isEnabled());
}

TEST_F(AppGroupViewTest, StagedAppsShowAsPendingUntilWithdrawn) {
    startSession(settingsWith({{"org.example.game", "Game"}}));
    // With the editing window open, added apps are staged as pending rather than committed.
    model->setEditingWindowOpen(true);
    // Three parent_path steps climb from the path makeBundle returns to the folder the chooser
    // hands back.
    chooser->answer =
        std::vector<ChosenApplication>{{makeBundle(root / "Elsewhere", "Chat", "org.example.chat")
                                            .parent_path()
                                            .parent_path()
                                            .parent_path(),
                                        std::nullopt}};
    showGroup();
    EXPECT_FALSE(
        shows(view.get(), "Closing commits new apps and pauses this group. Save your work."));

    button(view.get(), "Add apps…")->click();
    settle();
    ASSERT_EQ(model->pendingApps("G").size(), 1U);
    EXPECT_TRUE(shows(view.get(), "Chat"));
    EXPECT_TRUE(shows(view.get(), "Pending"));
    EXPECT_TRUE(
        shows(view.get(), "Closing commits new apps and pauses this group. Save your work."));

    button(view.get(), "Remove pending Chat")->click();
    settle();
    EXPECT_TRUE(model->pendingApps("G").empty());
    EXPECT_FALSE(shows(view.get(), "Pending"));
    EXPECT_FALSE(
        shows(view.get(), "Closing commits new apps and pauses this group. Save your work."));
}

TEST_F(AppGroupViewTest, NameFieldTakesAnyTextAndShowsWhatWasKept) {
    startWithApp();
    showGroup();
    QLineEdit *name = view->nameField();
    type(name, "Focus");
    EXPECT_EQ(savedSettings().groups[0].name, "Focus");

    // A blank name is refused; once editing ends the field shows the kept name again.
    type(name, "   ");
    EXPECT_EQ(savedSettings().groups[0].name, "Focus");
    name->clearFocus();
    emit name->editingFinished();
    settle();
    EXPECT_EQ(name->text(), "Focus");

    // Pasted text of any kind is kept as the field holds it; a very long one is cut at 80.
    const QString pastes[] = {
        QStringLiteral("a\tb\u0001c\u007f\u200e d"),
        QString::fromUtf8("Ігри 游戏 ゲーム ألعاب 🎮👨‍👩‍👧"),
    };
    for (const QString &paste : pastes) {
        SCOPED_TRACE(paste.left(20).toStdString());
        type(name, paste);
        // Control characters, direction marks and joined emoji are saved exactly as the field
        // holds them.
        EXPECT_EQ(QString::fromStdString(savedSettings().groups[0].name), name->text());
    }
    // 100000 characters are cut to the first 80 when saved.
    type(name, QString(100000, QLatin1Char('x')));
    EXPECT_EQ(savedSettings().groups[0].name, std::string(80, 'x'));
}

}  // namespace
}  // namespace orvix::testing
