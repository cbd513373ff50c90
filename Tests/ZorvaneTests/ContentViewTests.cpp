/*
 * Drives the main content view against a fake model: duration entry, starting a session, the
 * running-session display, access requests, imported sessions, group lists, the protection notice
 * and settings errors. Most tests write settings, start the model, show the view, and then act
 * through widgets or direct model calls. They call settle() before checking visible texts and
 * buttons. Several tests advance time with tick() and read the wait countdown; in the countdown
 * test each tick is half a second.
 */
#include <QGroupBox>
#include <QMessageBox>
#include <QPushButton>
#include <QRegularExpression>
#include <QSettings>
#include <QtTest/QTest>

#include "AppGroupView.hpp"
#include "DurationField.hpp"
#include "OrvixStepper.hpp"
#include "ReasonPrompt.hpp"
#include "ViewFixture.hpp"

namespace orvix::testing {
namespace {

class ContentViewTest : public ViewTest {
protected:
    // A fixed session of an hour with the app group, and the view on top.
    ContentView &showSession(std::int64_t accessDelayMinutes = 1) {
        OrvixConfiguration configuration = settingsWith({{"org.example.game", "Game"}});
        configuration.groups[0].accessDelayMinutes = accessDelayMinutes;
        writeSettings(configuration);
        start().startSession(3600);
        EXPECT_TRUE(model->configuration().blockingEnabled);
        return showContent();
    }

    // Settings with blocking on and no deadline, as an older settings file leaves them.
    OrvixModel &startImportedSession(bool withGroup = true) {
        OrvixConfiguration configuration =
            withGroup ? settingsWith({{"org.example.game", "Game"}}) : settingsWith({});
        if (!withGroup) configuration.groups.clear();
        configuration.blockingEnabled = true;
        writeSettings(configuration);
        return start();
    }

    QPushButton *waitButton(const QString &text) const {
        // Looks only inside the view's first group box, which is the wait panel in these tests.
        return button<QPushButton>(content->findChild<QGroupBox *>(), text);
    }

    // Asks for the group's access and types a reason into the prompt.
    void openPromptAndType(const QString &reason) {
        // Asks for access to group "G", the group these settings define.
        model->toggleAllowance("G");
        settle();
        ASSERT_TRUE(content->reasonPrompt()->isVisible());
        type(content->reasonPrompt()->reasonField(), reason);
    }

    QMessageBox *confirmation() const { return content->startConfirmation(); }

    QAbstractButton *confirmationButton(const QString &text) const {
        // Gives nullptr when no button in the confirmation has that text.
        for (QAbstractButton *candidate : confirmation()->buttons())
            if (candidate->text() == text) return candidate;
        return nullptr;
    }
};

// One row per input: the three typed texts, whether the duration is accepted, and what each
// stepper shows afterwards.
struct DurationCase {
    const char *days;
    const char *hours;
    const char *minutes;
    bool accepted;
    // What the three steppers show.
    std::int64_t daysStep, hoursStep, minutesStep;
};

// Worked limits: 60 minutes, 24 hours and 366 days are rejected, while the steppers clamp to 59,
// 23 and 365. 365 days exactly is accepted, but one more minute is not, and zero overall is
// rejected. Signs, spaces, an empty field, a non-ASCII digit and an overlong number are rejected,
// while leading zeros are fine.
TEST_F(ContentViewTest, DurationEntryAcceptsOnlyPlainNumbersWithinTheRanges) {
    startWithApp();
    showContent();
    const DurationCase cases[] = {
        {"0", "0", "5", true, 0, 0, 5},
        {"0", "0", "60", false, 0, 0, 59},
        {"0", "24", "0", false, 0, 23, 0},
        {"366", "0", "0", false, 365, 0, 0},
        {"-1", "0", "5", false, 0, 0, 5},
        {" 1", "0", "5", false, 0, 0, 5},
        {"+1", "0", "5", false, 0, 0, 5},
        {"0", "0", "0", false, 0, 0, 0},
        {"365", "0", "0", true, 365, 0, 0},
        {"365", "0", "1", false, 365, 0, 1},
        {"", "0", "5", false, 0, 0, 5},
        {"\u0661", "0", "5", false, 0, 0, 5},  // an Arabic-Indic one is not a digit here
        {"99999999999999999999", "0", "5", false, 0, 0, 5},
        {"007", "0", "0", true, 7, 0, 0},
    };
    // The cases run in order on one view, and each case types all three fields again, so no field
    // carries over from the row before.
    for (const DurationCase &c : cases) {
        SCOPED_TRACE(std::string(c.days) + "d " + c.hours + "h " + c.minutes + "m");
        type(content->daysField()->lineEdit(), QString::fromUtf8(c.days));
        type(content->hoursField()->lineEdit(), QString::fromUtf8(c.hours));
        type(content->minutesField()->lineEdit(), QString::fromUtf8(c.minutes));
        EXPECT_EQ(content->duration().has_value(), c.accepted);
        EXPECT_EQ(content->startButton()->isEnabled(), c.accepted);
        // The duration message is visible exactly when the input is rejected.
        EXPECT_EQ(shows(content.get(), QString::fromUtf8(ContentView::durationMessage)),
                  !c.accepted);
        EXPECT_EQ(content->daysField()->stepper()->value(), c.daysStep);
        EXPECT_EQ(content->hoursField()->stepper()->value(), c.hoursStep);
        EXPECT_EQ(content->minutesField()->stepper()->value(), c.minutesStep);
    }
}

// Stepping writes its number back into the text. "abc" steps up to 1, and "30" hours clamps to 23
// before stepping down to 22. 59 minutes cannot step up, so the total is 86400 + 79200 + 3540 =
// 169140 seconds.
TEST_F(ContentViewTest, SteppersWriteTheSteppedNumberBackIntoTheText) {
    startWithApp();
    showContent();
    type(content->daysField()->lineEdit(), "abc");
    content->daysField()->stepper()->stepUp();
    EXPECT_EQ(content->daysField()->text(), "1");

    type(content->hoursField()->lineEdit(), "30");
    content->hoursField()->stepper()->stepDown();
    EXPECT_EQ(content->hoursField()->text(), "22");

    type(content->minutesField()->lineEdit(), "59");
    EXPECT_FALSE(content->minutesField()->stepper()->canStepUp());
    content->minutesField()->stepper()->stepUp();
    EXPECT_EQ(content->minutesField()->text(), "59");
    EXPECT_EQ(content->duration(), 86400.0 + 22 * 3600 + 59 * 60);
}

TEST_F(ContentViewTest, StartButtonFollowsWhetherTheControllerCanStart) {
    // No app and no website protection: nothing to protect.
    writeSettings(settingsWith({}));
    start();
    showContent();
    EXPECT_FALSE(content->startButton()->isEnabled());
    EXPECT_TRUE(shows(content.get(), "Add an app or turn on website protection."));

    // Drops the old view before the model is started again with an app.
    content.reset();
    startWithApp();
    showContent();
    EXPECT_TRUE(content->startButton()->isEnabled());
    EXPECT_FALSE(shows(content.get(), "Add an app or turn on website protection."));

    // While the service installer is open no session may start.
    model->openCombinedSetup();
    ASSERT_TRUE(model->setupInProgress());
    settle();
    EXPECT_FALSE(content->startButton()->isEnabled());
}

// The confirmation repeats the fields as typed, so "007" stays "007" rather than 7. Cancel starts
// nothing, and Return presses the default "Start session".
TEST_F(ContentViewTest, StartConfirmationRepeatsTheFieldsAsTypedAndStartsOnlyWhenConfirmed) {
    startWithApp();
    showContent();
    type(content->daysField()->lineEdit(), "007");
    type(content->minutesField()->lineEdit(), "0");

    content->startButton()->click();
    ASSERT_NE(confirmation(), nullptr);
    EXPECT_EQ(confirmation()->text(), "Start this blocking session?");
    EXPECT_EQ(confirmation()->informativeText(), ContentView::confirmationMessage("007", "0", "0"));
    EXPECT_TRUE(confirmation()->informativeText().startsWith(
        "Duration: 007d 0h 0m. Save your work: selected apps will close."));
    confirmationButton("Cancel")->click();
    settle();
    EXPECT_EQ(confirmation(), nullptr);
    EXPECT_FALSE(model->configuration().blockingEnabled);

    content->startButton()->click();
    ASSERT_NE(confirmation(), nullptr);
    // Return answers the default button, "Start session".
    QTest::keyClick(confirmation(), Qt::Key_Return);
    settle();
    ASSERT_TRUE(model->configuration().blockingEnabled);
    // Seven days is 7 × 86400 = 604800 seconds after the fake wall clock.
    EXPECT_EQ(model->configuration().sessionEndsAt, clocks->wallClock.advanced(7 * 86400.0));
    EXPECT_FALSE(content->startButton()->isVisibleTo(content.get()));
}

TEST_F(ContentViewTest, RunningSessionShowsItsDeadlineAndActiveBadges) {
    showSession();
    // Expects an abbreviated month, day, year, an optional comma and "at", then a 12-hour time.
    // With Unicode properties on, \s also matches non-ASCII spaces before AM or PM.
    const QRegularExpression deadline(
        QStringLiteral("^Ends [A-Z][a-z]{2} \\d{1,2}, \\d{4},? (at )?\\d{1,2}:\\d{2}\\s[AP]M$"),
        QRegularExpression::UseUnicodePropertiesOption);
    bool found = false;
    for (const QString &text : visibleTexts(content.get()))
        found |= deadline.match(text).hasMatch();
    EXPECT_TRUE(found) << visibleTexts(content.get()).join(" | ").toStdString();
    EXPECT_TRUE(shows(content.get(), "Your session is in progress."));
    EXPECT_EQ(content->headerStatus(), "Session active");
    std::vector<OrvixStatusBadge *> badges;
    for (OrvixStatusBadge *badge : content->findChildren<OrvixStatusBadge *>())
        if (badge->isVisibleTo(content.get())) badges.push_back(badge);
    // Exactly two badges are visible: the session badge first, then the group's "Active" badge,
    // and both are highlighted.
    ASSERT_EQ(badges.size(), 2U);
    EXPECT_EQ(badges[0]->text(), "Session active");
    EXPECT_TRUE(badges[0]->highlighted());
    EXPECT_EQ(badges[1]->text(), "Active");
    EXPECT_TRUE(badges[1]->highlighted());
}

// A one-minute delay is 60 seconds. 114 ticks reach 57 s, leaving 3 s with "Allow access"
// disabled, and 6 more ticks reach 0, which enables it.
TEST_F(ContentViewTest, WaitPanelCountsDownAndConfirmsOnlyAtZero) {
    showSession(1);
    openPromptAndType("I need the game for a class");
    content->reasonPrompt()->startButton()->click();
    settle();
    ASSERT_TRUE(model->accessRequest().has_value());
    EXPECT_FALSE(content->reasonPrompt()->isVisible());

    tick(114);  // 57 of the 60 seconds
    settle();
    ASSERT_EQ(model->waitRemaining(), 3);
    EXPECT_EQ(content->findChild<QGroupBox *>()->title(), "Access request");
    EXPECT_TRUE(shows(content.get(), "Ready in 3s"));
    QPushButton *allow = waitButton("Allow access");
    ASSERT_NE(allow, nullptr);
    EXPECT_FALSE(allow->isEnabled());

    tick(6);
    settle();
    ASSERT_EQ(model->waitRemaining(), 0);
    EXPECT_TRUE(shows(content.get(), "Ready to confirm"));
    ASSERT_TRUE(allow->isEnabled());
    allow->click();
    settle();
    EXPECT_TRUE(model->access().activeGroupIDs.contains("G"));
    EXPECT_FALSE(content->findChild<QGroupBox *>()->isVisibleTo(content.get()));
}

// Ten ticks into the wait, Cancel clears the request and the countdown. A new request shows the
// prompt at once.
TEST_F(ContentViewTest, CancellingTheWaitClearsTheRequest) {
    showSession(1);
    openPromptAndType("I need the game for a class");
    content->reasonPrompt()->startButton()->click();
    tick(10);
    settle();
    ASSERT_NE(waitButton("Cancel"), nullptr);
    waitButton("Cancel")->click();
    settle();
    EXPECT_FALSE(model->accessRequest().has_value());
    EXPECT_EQ(model->waitRemaining(), 0);
    EXPECT_FALSE(content->findChild<QGroupBox *>()->isVisibleTo(content.get()));
    // A new request can be made at once.
    model->toggleAllowance("G");
    EXPECT_TRUE(model->showingAccessPrompt());
}

// Length is counted after trimming, by characters the reader sees. Nine digits and nine
// base-plus-accent letters (eighteen code points) both stay disabled, and ten digits enable the
// button.
TEST_F(ContentViewTest, ReasonPromptNeedsTenCharactersAfterTrimming) {
    showSession();
    openPromptAndType("   123456789   ");
    ReasonPrompt *prompt = content->reasonPrompt();
    EXPECT_EQ(visibleTexts(prompt).first(), "Access Games");
    EXPECT_TRUE(shows(prompt, "Wait 1 minutes to use this group's remaining daily time."));
    EXPECT_FALSE(prompt->startButton()->isEnabled());
    // Return answers the default button, which is disabled: nothing starts.
    QTest::keyClick(prompt->reasonField(), Qt::Key_Return);
    EXPECT_FALSE(model->accessRequest().has_value());

    // Nine letters, each a base letter and a combining accent: eighteen code points but nine
    // characters to the reader.
    type(prompt->reasonField(),
         QString::fromUtf8("  e\u0301e\u0301e\u0301e\u0301e\u0301e\u0301e\u0301e\u0301e\u0301  "));
    EXPECT_FALSE(prompt->startButton()->isEnabled());
    type(prompt->reasonField(), "   1234567890   ");
    EXPECT_TRUE(prompt->startButton()->isEnabled());
    QTest::keyClick(prompt->reasonField(), Qt::Key_Return);
    settle();
    EXPECT_TRUE(model->accessRequest().has_value());
    EXPECT_FALSE(prompt->isVisible());
}

// Cancelling tells the model the prompt is closed. The next prompt opens with an empty reason
// field.
TEST_F(ContentViewTest, CancellingThePromptTellsTheControllerAndForgetsTheReason) {
    showSession();
    openPromptAndType("a reason that is long enough");
    button<QPushButton>(content->reasonPrompt(), "Cancel")->click();
    settle();
    EXPECT_FALSE(model->showingAccessPrompt());
    EXPECT_FALSE(content->reasonPrompt()->isVisible());
    EXPECT_FALSE(model->accessRequest().has_value());

    model->toggleAllowance("G");
    settle();
    ASSERT_TRUE(content->reasonPrompt()->isVisible());
    EXPECT_TRUE(content->reasonPrompt()->reasonField()->text().isEmpty());
}

// An imported session ends through a reason prompt and a five-minute wait. After the reason is
// given, the wait panel's "End session" button starts out disabled.
TEST_F(ContentViewTest, ImportedSessionEndsThroughASettingsRequest) {
    startImportedSession();
    showContent();
    EXPECT_TRUE(shows(content.get(), "Imported session · no fixed deadline"));
    button(content.get(), "End imported session…")->click();
    settle();
    ReasonPrompt *prompt = content->reasonPrompt();
    ASSERT_TRUE(prompt->isVisible());
    EXPECT_TRUE(shows(prompt, "End imported session"));
    EXPECT_TRUE(shows(prompt, "Wait 5 minutes, then confirm to end protection."));
    type(prompt->reasonField(), "done with the old settings");
    prompt->startButton()->click();
    settle();
    EXPECT_EQ(content->findChild<QGroupBox *>()->title(), "End imported session");
    ASSERT_NE(waitButton("End session"), nullptr);
    EXPECT_FALSE(waitButton("End session")->isEnabled());
}

// During a session with no groups, adding a group is not offered and installing is disabled.
TEST_F(ContentViewTest, SessionWithoutGroupsLocksEditingAndInstalling) {
    // A bundle under Downloads makes the view offer "Copy to Applications".
    locations.bundle = makeProductBundle(root / "Downloads");
    startImportedSession(false);
    showContent();
    EXPECT_EQ(button(content.get(), "Add group"), nullptr);
    EXPECT_TRUE(shows(content.get(), "No app groups"));
    EXPECT_TRUE(shows(content.get(), "You can create a group after this session."));
    QAbstractButton *copy = button(content.get(), "Copy to Applications");
    ASSERT_NE(copy, nullptr);
    EXPECT_FALSE(copy->isEnabled());
}

// Outside a session, an empty list invites a first group and installing is enabled. "Add group"
// creates one group named "Group 1".
TEST_F(ContentViewTest, OutsideASessionTheEmptyListInvitesAFirstGroup) {
    locations.bundle = makeProductBundle(root / "Downloads");
    OrvixConfiguration configuration = settingsWith({});
    configuration.groups.clear();
    writeSettings(configuration);
    start();
    showContent();
    EXPECT_TRUE(shows(content.get(), "Create your first group"));
    EXPECT_TRUE(shows(content.get(), "Install Zorvane"));
    ASSERT_NE(button(content.get(), "Copy to Applications"), nullptr);
    EXPECT_TRUE(button(content.get(), "Copy to Applications")->isEnabled());

    button(content.get(), "Add group")->click();
    settle();
    ASSERT_EQ(content->groupViews().size(), 1U);
    EXPECT_FALSE(shows(content.get(), "Create your first group"));
    EXPECT_EQ(content->groupViews()[0]->nameField()->text(), "Group 1");
}

// The protection notice is hidden only while the settings tab is selected, and it comes back on
// the websites tab.
TEST_F(ContentViewTest, ProtectionNoticeIsHiddenOnTheSettingsTab) {
    startWithApp();
    showContent();
    ASSERT_FALSE(model->bootServiceCurrent());
    EXPECT_TRUE(shows(content.get(), "Protection setup needs attention."));
    button(content.get(), "Open Settings")->click();
    settle();
    EXPECT_EQ(content->selectedTab(), ContentView::Tab::settings);
    EXPECT_FALSE(shows(content.get(), "Protection setup needs attention."));
    content->selectTab(ContentView::Tab::websites);
    settle();
    EXPECT_TRUE(shows(content.get(), "Protection setup needs attention."));
}

// Settings that are not valid JSON make the view show the model's storage error verbatim, set the
// header to "Needs attention" and disable the start button.
TEST_F(ContentViewTest, UnreadableSettingsShowTheControllersMessageAndLockTheStart) {
    writeFile(settingsFile(), "{ not json");
    start();
    showContent();
    ASSERT_TRUE(model->storageError().has_value());
    bool shown = false;
    for (OrvixErrorLabel *label : content->findChildren<OrvixErrorLabel *>())
        shown |= label->isVisibleTo(content.get()) &&
                 label->text() == QString::fromStdString(*model->storageError());
    EXPECT_TRUE(shown);
    EXPECT_EQ(content->headerStatus(), "Needs attention");
    EXPECT_FALSE(content->startButton()->isEnabled());
}

// Outside sessions, the menu bar setting follows the login item: the stored false becomes true
// when the item is enabled, and false when it is not registered. During a session, enabling the
// item leaves the setting false.
TEST_F(ContentViewTest, StartInMenuBarFollowsTheRestartHelperOutsideSessions) {
    loginItems->current = LoginItemService::Status::enabled;
    startWithApp();
    ContentView::setStartInMenuBar(false);
    showContent();
    EXPECT_TRUE(ContentView::startInMenuBar());

    loginItems->current = LoginItemService::Status::notRegistered;
    model->refreshRestartStatus();
    EXPECT_FALSE(ContentView::startInMenuBar());

    model->startSession(3600);
    loginItems->current = LoginItemService::Status::enabled;
    model->refreshRestartStatus();
    ASSERT_TRUE(model->restartRegistered());
    EXPECT_FALSE(ContentView::startInMenuBar());
}

}  // namespace
}  // namespace orvix::testing
