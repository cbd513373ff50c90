// The application entry and its delegate in process: start-up, reopen, window closing, the
// setup offer and the quit rules, against the real controller with fakes at its seams.
#include <gtest/gtest.h>

#include <QApplication>
#include <QMessageBox>
#include <QPushButton>
#include <QSettings>
#include <QTest>
#include <QTimer>

#include "MainWindow.hpp"
#include "MenuBarController.hpp"
#include "ModelFixture.hpp"
#include "ZorvaneApp.hpp"

namespace orvix {
namespace {

using namespace testing;

// Drives ZorvaneApp in process: the Entry fixture builds an app with its own fakes, keeping
// pointers to the clock and installer fakes so tests can advance time and see which packages were
// opened. It then starts the app and drains queued events, and tests inspect the one MainWindow,
// the model's editing-window flag and the written lease. Quit tests run QApplication::exec, with
// zero timers that read and click the modal alert. A longer timer exits with status 1, so a stuck
// loop fails instead of hanging. The destructor drops the app and clears the start-in-menu-bar
// key, so one test's setting does not leak into the next.
LaunchOptions launchedBy(bool supervised, bool loginItem) {
    LaunchOptions options;
    options.supervised = supervised;
    options.loginItem = loginItem;
    return options;
}

class Entry : public ModelTest {
protected:
    // The app goes first so its windows and delegate are gone before the next test; the key is
    // removed because QSettings persists between tests and several tests write it.
    ~Entry() override {
        app.reset();
        QSettings().remove(OrvixAppDelegate::startInMenuBarKey);
    }

    // The entry with fakes of its own (the fixture's belong to its own controller).
    ZorvaneApp &launch(const LaunchOptions &options = {}) {
        ModelServices services;
        auto ownedClocks = std::make_unique<FakeClocks>();
        // The raw pointer is taken before the move empties ownedClocks, and it stays usable only
        // while app holds the services moved into it; appInstaller is handled the same way.
        appClocks = ownedClocks.get();
        services.clocks = std::move(ownedClocks);
        services.workspace = std::make_unique<FakeWorkspace>();
        services.loginItems = std::make_unique<FakeLoginItems>();
        services.sessionEvents = std::make_unique<SessionEvents>();
        services.chooser = std::make_unique<FakeChooser>();
        auto ownedInstaller = std::make_unique<FakeInstaller>();
        appInstaller = ownedInstaller.get();
        services.installer = std::move(ownedInstaller);
        services.browserScripts = std::make_unique<FakeBrowserScripts>();
        app = std::make_unique<ZorvaneApp>(options, std::move(services), locations);
        // start() leaves work queued (AReopenBeforeTheStartupHideCancelsIt relies on the hide
        // being queued), so settle() runs it before a test looks at the window.
        app->start();
        settle();
        return *app;
    }

    // Lets queued work run, as the event loop would right after.
    static void settle() {
        // Several rounds let work that posts further work run through a few hops; a single
        // processEvents call would leave those second posts pending.
        for (int round = 0; round < 5; ++round) QCoreApplication::processEvents();
    }

    static MainWindow *window() {
        const auto windows = MainWindow::all();
        // Null when no window exists, which windowShown reads as hidden; with one window, as the
        // tests check, front() is that window.
        return windows.isEmpty() ? nullptr : windows.front();
    }
    static bool windowShown() { return window() != nullptr && window()->isVisible(); }

    // A session of an hour with one group holding one app.
    void writeSession() {
        auto configuration = settingsWith({{"com.example.game", "Game"}});
        configuration.blockingEnabled = true;
        // The end is an hour past the fixture's wall clock; blocking with an end time is the fixed
        // session, unlike the imported one at QuittingDuringAnImportedSessionNamesSettingsAccess,
        // which has no end.
        configuration.sessionEndsAt = clocks->wallClock.advanced(3600);
        writeSettings(configuration);
    }

    // Answers the next alert with the button titled `answer`, and notes what it said.
    void answerAlert(const QString &answer) {
        // The zero timer fires inside the modal alert's own event loop, after
        // applicationShouldTerminate has opened it; if no alert is up by then, nothing is recorded
        // or clicked.
        QTimer::singleShot(0, [this, answer] {
            auto *alert = app->delegate().alert();
            if (alert == nullptr) return;
            alertText = alert->text();
            alertInformation = alert->informativeText();
            // Button titles are kept in the alert's order, which the tests compare as a list.
            for (auto *button : alert->buttons()) alertButtons << button->text();
            defaultButton = alert->defaultButton() ? alert->defaultButton()->text() : QString();
            // Clicking the matching button ends the modal loop so applicationShouldTerminate can
            // return; an answer that matches no button leaves the alert open.
            for (auto *button : alert->buttons())
                if (button->text() == answer) button->click();
        });
    }

    std::unique_ptr<ZorvaneApp> app;
    FakeClocks *appClocks = nullptr;
    FakeInstaller *appInstaller = nullptr;
    // Filled only by answerAlert's timer; they stay empty when no alert appeared.
    QString alertText, alertInformation, defaultButton;
    QStringList alertButtons;
};

TEST_F(Entry, APlainStartShowsTheWindowAndTheMenuBarItem) {
    auto &app = launch();
    ASSERT_TRUE(windowShown());
    EXPECT_EQ(window()->windowTitle(), "Zorvane");
    EXPECT_EQ(window()->size(), QSize(680, 700));
    EXPECT_EQ(window()->minimumSize(), QSize(580, 520));
    EXPECT_EQ(MainWindow::all().size(), 1);
    EXPECT_TRUE(app.model().editingWindowOpen());
    EXPECT_NE(app.delegate().menuBarController(), nullptr);
    // The app must outlive its window, since it keeps running in the tray.
    EXPECT_FALSE(QGuiApplication::quitOnLastWindowClosed());
    // The lease written at start-up carries the editing-window flag outside the process too.
    const auto written = lease();
    ASSERT_TRUE(written);
    EXPECT_TRUE(written->editingWindowOpen);
}

TEST_F(Entry, WhenTheStartHidesTheWindow) {
    struct Case {
        LaunchOptions launch;
        bool startInMenuBar;
        bool hidden;
    };
    // The window is hidden for a supervised start, or for a login-item start with
    // start-in-menu-bar set; the setting on a plain start, or a login start without it, leaves it
    // shown.
    const Case cases[] = {
        {launchedBy(true, false), false, true},
        {launchedBy(false, true), true, true},
        {launchedBy(false, true), false, false},
        {launchedBy(false, false), true, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(::testing::Message()
                     << "supervised " << c.launch.supervised << ", login " << c.launch.loginItem
                     << ", menu bar " << c.startInMenuBar);
        // Written before launch because the delegate reads it at start-up.
        QSettings().setValue(OrvixAppDelegate::startInMenuBarKey, c.startInMenuBar);
        auto &app = launch(c.launch);
        EXPECT_EQ(windowShown(), !c.hidden);
        EXPECT_EQ(app.model().editingWindowOpen(), !c.hidden);
        // Hidden, not closed: the window is still there.
        EXPECT_EQ(MainWindow::all().size(), 1);
        // Reset before the next case so each launch has a fresh app and MainWindow::all() counts
        // only its window.
        this->app.reset();
    }
}

TEST_F(Entry, AHiddenStartOffersNoSetupAndTheMenuBarItemShowsTheWindow) {
    auto &app = launch(launchedBy(true, false));
    // Ten seconds is well past the three-second setup delay, so an empty list means a hidden start
    // scheduled no offer.
    appClocks->advance(10);
    EXPECT_TRUE(appInstaller->opened.empty());

    // A Trigger with no modifiers is a plain click, which shows the window (see ClicksOnTheItem).
    app.delegate().menuBarController()->handleClick(QSystemTrayIcon::Trigger, {});
    EXPECT_TRUE(windowShown());
    EXPECT_TRUE(app.model().editingWindowOpen());
}

TEST_F(Entry, TheSetupIsOfferedOnceForAnInstalledCopyInView) {
    auto &app = launch();
    // 2.9 then 0.2 brackets the three-second delay: nothing at 2.9 s, one opening at 3.1 s.
    appClocks->advance(2.9);
    EXPECT_TRUE(appInstaller->opened.empty()) << "not before three seconds";
    appClocks->advance(0.2);
    ASSERT_EQ(appInstaller->opened.size(), 1u);
    EXPECT_EQ(appInstaller->opened.front(),
              locations.bundle / "Contents/Resources/ZorvaneSetup.pkg");

    // Not again in this run, however often the window is shown.
    app.model().finishCombinedSetup();
    app.showMainWindow();
    window()->close();
    settle();
    app.showMainWindow();
    appClocks->advance(10);
    EXPECT_EQ(appInstaller->opened.size(), 1u);
}

TEST_F(Entry, TheSetupIsNotOfferedOutsideApplicationsOrDuringASession) {
    // Pointing the applications directory away from the bundle's parent makes this copy count as
    // outside Applications.
    locations.applicationsDirectory = root / "elsewhere";
    launch();
    appClocks->advance(10);
    EXPECT_TRUE(appInstaller->opened.empty()) << "a copy outside Applications";
    // Reset before relaunching so only one app and one window exist at a time.
    app.reset();

    // Restored to the bundle's parent, so the only reason left for no offer is the running
    // session.
    locations.applicationsDirectory = locations.bundle.parent_path();
    writeSession();
    launch();
    appClocks->advance(10);
    EXPECT_TRUE(appInstaller->opened.empty()) << "during a session";
}

TEST_F(Entry, ReopeningShowsAHiddenWindowAndLeavesAVisibleOneAlone) {
    auto &app = launch(launchedBy(true, false));
    ASSERT_FALSE(windowShown());
    // stayHidden is the supervised later start's request; it is answered done and shows nothing.
    EXPECT_EQ(app.laterStart(SingleInstance::Request::stayHidden), SingleInstance::Answer::done);
    EXPECT_FALSE(windowShown()) << "the restart helper's start shows nothing";

    EXPECT_EQ(app.laterStart(SingleInstance::Request::show), SingleInstance::Answer::done);
    EXPECT_TRUE(windowShown());
    // Once a later start has shown the window, a start-up hide may no longer apply.
    EXPECT_FALSE(app.delegate().startupMayHideWindow());
    MainWindow *shown = window();

    // A second show reuses the visible window instead of making another.
    EXPECT_EQ(app.laterStart(SingleInstance::Request::show), SingleInstance::Answer::done);
    EXPECT_EQ(window(), shown);
    EXPECT_EQ(MainWindow::all().size(), 1);
}

TEST_F(Entry, AReopenBeforeTheStartupHideCancelsIt) {
    QSettings().setValue(OrvixAppDelegate::startInMenuBarKey, true);
    // Built by hand instead of with launch(), so no settle() runs between start and the later
    // start.
    ModelServices services;
    services.clocks = std::make_unique<FakeClocks>();
    services.workspace = std::make_unique<FakeWorkspace>();
    services.loginItems = std::make_unique<FakeLoginItems>();
    services.sessionEvents = std::make_unique<SessionEvents>();
    services.chooser = std::make_unique<FakeChooser>();
    services.installer = std::make_unique<FakeInstaller>();
    services.browserScripts = std::make_unique<FakeBrowserScripts>();
    app = std::make_unique<ZorvaneApp>(launchedBy(false, true), std::move(services), locations);
    app->start();
    // The later start's request is taken before the queued hide runs.
    app->laterStart(SingleInstance::Request::show);
    settle();
    EXPECT_TRUE(windowShown());
    EXPECT_TRUE(app->model().editingWindowOpen());
}

TEST_F(Entry, ClosingTheWindowKeepsZorvaneRunningAndEndsTheEditingWindow) {
    auto &app = launch();
    MainWindow *closed = window();
    // QPointer becomes null when the window is deleted, so deletion can be watched without a
    // dangling pointer.
    QPointer<MainWindow> watch(closed);
    closed->close();
    settle();
    // Deferred deletes are not carried out by processEvents outside a running event loop, so they
    // are sent explicitly here.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_TRUE(watch.isNull()) << "the closed window is gone";
    EXPECT_FALSE(app.model().editingWindowOpen());
    const auto written = lease();
    ASSERT_TRUE(written);
    EXPECT_FALSE(written->editingWindowOpen);

    // With the old window deleted, showMainWindow builds a new one and reopens the editing window.
    app.showMainWindow();
    EXPECT_TRUE(windowShown()) << "a new window";
    EXPECT_TRUE(app.model().editingWindowOpen());
}

TEST_F(Entry, CtrlQInTheWindowAsksToQuit) {
    // Without a tray the window is the only way in, and Ctrl+Q the way out.
    launch();
    window()->activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(window()));
    int quits = 0;
    // Counts the Quit event and swallows it so the test process keeps running, then leaves exec
    // with status 0 on the next turn.
    struct QuitWatcher : QObject {
        int &quits;
        explicit QuitWatcher(int &count) : quits(count) {}
        bool eventFilter(QObject *watched, QEvent *event) override {
            if (watched != qApp || event->type() != QEvent::Quit) return false;
            quits++;
            event->ignore();
            QTimer::singleShot(0, qApp, [] { QCoreApplication::exit(0); });
            return true;
        }
    } watcher(quits);
    qApp->installEventFilter(&watcher);
    // The key click is queued so it happens inside exec, where the quit request can travel.
    QTimer::singleShot(0, [] { QTest::keyClick(window(), Qt::Key_Q, Qt::ControlModifier); });
    // Fallback: without a quit in five seconds the loop exits with 1 and quits stays 0.
    QTimer::singleShot(5000, [] { QCoreApplication::exit(1); });
    QApplication::exec();
    qApp->removeEventFilter(&watcher);
    EXPECT_EQ(quits, 1);
}

TEST_F(Entry, QuittingWithoutASessionIsAllowed) {
    auto &app = launch();
    EXPECT_TRUE(app.delegate().applicationShouldTerminate());
    // No session, so the quit is allowed without any alert.
    EXPECT_EQ(app.delegate().alert(), nullptr);
}

TEST_F(Entry, QuittingDuringAFixedSessionIsRefusedWithTheAlert) {
    writeSession();
    // A supervised start keeps the window hidden, so the later Show Zorvane answer has something
    // to reveal.
    auto &app = launch(launchedBy(true, false));
    ASSERT_TRUE(app.model().configuration().blockingEnabled);

    // Queued before the call because applicationShouldTerminate blocks in the modal alert until a
    // button is clicked.
    answerAlert("Keep running");
    EXPECT_FALSE(app.delegate().applicationShouldTerminate());
    EXPECT_EQ(alertText, "Protection is still on");
    EXPECT_EQ(alertInformation,
              "Zorvane stays running until the session ends. Open the window to see the "
              "deadline.");
    EXPECT_EQ(alertButtons, (QStringList{"Keep running", "Show Zorvane"}));
    EXPECT_EQ(defaultButton, "Keep running");
    // Keep running refuses the quit and leaves the window hidden.
    EXPECT_FALSE(windowShown());

    // Show Zorvane also refuses the quit, but brings the window up.
    answerAlert("Show Zorvane");
    EXPECT_FALSE(app.delegate().applicationShouldTerminate());
    EXPECT_TRUE(windowShown());
}

TEST_F(Entry, QuittingDuringAnImportedSessionNamesSettingsAccess) {
    auto configuration = settingsWith({{"com.example.game", "Game"}});
    // Blocking with no session end is the imported kind; its alert points to settings access
    // instead of the deadline.
    configuration.blockingEnabled = true;
    writeSettings(configuration);
    auto &app = launch();
    answerAlert("Keep running");
    EXPECT_FALSE(app.delegate().applicationShouldTerminate());
    EXPECT_EQ(alertInformation,
              "End the imported protection through settings access before quitting.");
}

TEST_F(Entry, EveryQuitRequestMeetsTheRule) {
    writeSession();
    auto &app = launch();
    int alerts = 0;
    // The first request brings the alert; a second one while it is open brings no other.
    QTimer::singleShot(0, [&] { QCoreApplication::quit(); });
    QTimer::singleShot(50, [&] {
        if (app.delegate().alert() != nullptr) alerts++;
        // A second quit while the alert is open must not open another one; exactly one visible
        // QMessageBox shows that.
        QCoreApplication::quit();
        int open = 0;
        for (QWidget *widget : QApplication::topLevelWidgets())
            if (qobject_cast<QMessageBox *>(widget) != nullptr && widget->isVisible()) open++;
        EXPECT_EQ(open, 1);
        for (auto *button : app.delegate().alert()->buttons())
            if (button->text() == "Keep running") button->click();
    });
    // Still running a while after the alert was answered: the event loop was not left.
    bool stillRunning = false;
    // This only fires if exec is still running 300 ms in, after the alert was answered; it then
    // exits with 0.
    QTimer::singleShot(300, [&] {
        stillRunning = true;
        QCoreApplication::exit(0);
    });
    // Fallback exit with 1 if the loop hangs.
    QTimer::singleShot(10000, [] { QCoreApplication::exit(1); });
    EXPECT_EQ(QApplication::exec(), 0);
    EXPECT_TRUE(stillRunning);
    EXPECT_EQ(alerts, 1);
}

}  // namespace
}  // namespace orvix
