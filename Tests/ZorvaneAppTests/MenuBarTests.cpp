// The menu-bar item and its panel against the real controller, with fakes at its seams.
#include <gtest/gtest.h>

#include <QApplication>
#include <QLabel>
#include <QPushButton>
#include <QTimer>

#include "MenuBarController.hpp"
#include "MenuBarPanel.hpp"
#include "ModelFixture.hpp"

namespace orvix {
namespace {

// Exercises MenuBarPanel and MenuBarController against the real model. The fixture writes settings
// with three groups, starts the model and counts requests to show the window; tests then read the
// panel's labels, by object name or as unnamed lines, and find buttons by their text. Panels and
// the controller are built after the model starts and share the fixture's clocks, so advancing
// those clocks moves the countdown. The quit test runs QApplication::exec with an event filter
// that swallows the Quit event, since the request only travels through a running loop.
class MenuBar : public testing::ModelTest {
protected:
    // "Games" (10 minutes, one app), "Empty" (10 minutes, no app) and "Never" (0 minutes, one
    // app).
    OrvixModel &startWithGroups() {
        auto configuration = settingsWith({{"com.example.game", "Game"}});
        configuration.groups.emplace_back(
            "E", "Empty", std::vector<BlockedApp>{},
            Allowance(10, 0, clocks->wallClock, configuration.calendar()), 0);
        configuration.groups.emplace_back(
            "N", "Never", std::vector<BlockedApp>{{"com.example.never", "Never"}},
            Allowance(0, 0, clocks->wallClock, configuration.calendar()), 0);
        writeSettings(configuration);
        auto &model = start();
        // Counts every time the model asks for the main window, as request buttons do.
        model.setShowWindow([this] { windowShown++; });
        return model;
    }

    std::unique_ptr<MenuBarPanel> makePanel() {
        // The callback counts how often the panel's Show button asked for the window.
        return std::make_unique<MenuBarPanel>(
            *model, [this] { panelShowed++; }, *clocks);
    }

    static QString text(QWidget &panel, const char *name) {
        auto *label = panel.findChild<QLabel *>(name);
        // A hidden label reads as empty, so a blank field cannot pass for a shown one.
        return label != nullptr && label->isVisibleTo(&panel) ? label->text() : QString();
    }
    static QStringList lines(QWidget &panel) {
        QStringList texts;
        // Unnamed labels are the group lines; the named ones are the status fields read by text().
        for (auto *label : panel.findChildren<QLabel *>())
            if (label->objectName().isEmpty()) texts << label->text();
        return texts;
    }
    static QPushButton *button(QWidget &panel, const QString &text) {
        for (auto *button : panel.findChildren<QPushButton *>())
            if (button->text() == text) return button;
        return nullptr;
    }

    int windowShown = 0;
    int panelShowed = 0;
};

TEST_F(MenuBar, PanelOutsideASession) {
    startWithGroups();
    auto panel = makePanel();
    EXPECT_EQ(text(*panel, "status"), "Ready");
    EXPECT_EQ(text(*panel, "countdown"), "");
    EXPECT_EQ(text(*panel, "accessRequest"), "");
    EXPECT_EQ(lines(*panel),
              (QStringList{"Games: 10:00 remaining today", "Empty: 10:00 remaining today",
                           "Never: blocked all day"}));
    for (const char *name :
         {"Request Games access…", "Request Empty access…", "Request Never access…"}) {
        auto *access = button(*panel, name);
        ASSERT_NE(access, nullptr) << name;
        // Outside a session every request button is disabled.
        EXPECT_FALSE(access->isEnabled()) << name << ": no session runs";
    }
    ASSERT_NE(button(*panel, "Show Zorvane"), nullptr);
    ASSERT_NE(button(*panel, "Quit Zorvane"), nullptr);
    panel->show();
    EXPECT_GE(panel->width(), 230);
}

TEST_F(MenuBar, PanelDuringASession) {
    auto &model = startWithGroups();
    // Two hours gives the 02:00:00 countdown below.
    model.startSession(2 * 3600);
    ASSERT_TRUE(model.configuration().blockingEnabled);
    auto panel = makePanel();
    EXPECT_EQ(text(*panel, "status"), "Blocking active");
    EXPECT_EQ(text(*panel, "countdown"),
              "Session remaining: <span style=\"font-family: monospace\">02:00:00</span>");

    struct Case {
        const char *button;
        bool enabled;
    };
    for (const auto &c :
         {Case{"Request Games access…", true}, Case{"Request Empty access…", false},  // no apps
          Case{"Request Never access…", false}}) {                                    // no budget
        auto *access = button(*panel, c.button);
        ASSERT_NE(access, nullptr) << c.button;
        EXPECT_EQ(access->isEnabled(), c.enabled) << c.button;
    }

    // The countdown follows the controller while the panel is shown.
    panel->show();
    // 61 seconds takes 02:00:00 down to 01:58:59.
    clocks->advance(61);
    EXPECT_EQ(text(*panel, "countdown"),
              "Session remaining: <span style=\"font-family: monospace\">01:58:59</span>");
}

TEST_F(MenuBar, UsedUpTimeDisablesTheRequest) {
    // One minute a day with 60 seconds used leaves 00:00, so the request is disabled.
    auto configuration = settingsWith({{"com.example.game", "Game"}}, 1);
    configuration.groups[0].allowance.usedSeconds = 60;
    writeSettings(configuration);
    auto &model = start();
    model.startSession(3600);
    auto panel = makePanel();
    EXPECT_EQ(lines(*panel), QStringList{"Games: 00:00 remaining today"});
    EXPECT_FALSE(button(*panel, "Request Games access…")->isEnabled());
}

TEST_F(MenuBar, RequestingAccessBringsTheWindowAndTheWaitShows) {
    auto &model = startWithGroups();
    model.startSession(3600);
    auto panel = makePanel();
    panel->show();

    button(*panel, "Request Games access…")->click();
    EXPECT_EQ(windowShown, 1) << "the reason is asked for in the window";
    EXPECT_TRUE(model.showingAccessPrompt());

    // The expected text uses waitRemaining, so it matches whatever delay the model applies.
    model.beginWait("I need to finish a level");
    ASSERT_TRUE(model.accessRequest());
    EXPECT_EQ(text(*panel, "accessRequest").toStdString(),
              "Access request: " + std::to_string(model.waitRemaining()) +
                  "s remaining — open Zorvane to confirm");
}

TEST_F(MenuBar, AnActiveGroupCanBePaused) {
    auto configuration = settingsWith({{"com.example.game", "Game"}});
    // With no access delay, two ticks are enough before confirmAccess grants access to G.
    configuration.groups[0].accessDelayMinutes = 0;
    writeSettings(configuration);
    auto &model = start();
    model.setShowWindow([] {});
    model.startSession(3600);
    model.toggleAllowance("G");
    model.beginWait("I need to finish a level");
    tick(2);
    model.confirmAccess();
    ASSERT_TRUE(model.access().activeGroupIDs.contains("G"));

    auto panel = makePanel();
    panel->show();
    auto *pause = button(*panel, "Pause Games");
    ASSERT_NE(pause, nullptr);
    pause->click();
    EXPECT_FALSE(model.access().activeGroupIDs.contains("G"));
    // Once paused, the Pause button gives way to the request button again.
    EXPECT_NE(button(*panel, "Request Games access…"), nullptr);
}

TEST_F(MenuBar, AnyNameReadsAsOneLineOfBoundedWidth) {
    // Control characters, 5000 W's and a trailing word: the line must stay on one line, end with
    // the time, keep the panel under 600 px and carry the full name in its tooltip.
    const std::string name = "Line\nbreak\ttab\x01" + std::string(5000, 'W') + " end";
    auto configuration = settingsWith({{"com.example.game", "Game"}});
    configuration.groups[0].name = name;
    writeSettings(configuration);
    start();
    auto panel = makePanel();
    panel->show();
    const QString line = lines(*panel).value(0);
    EXPECT_FALSE(line.contains('\n'));
    EXPECT_TRUE(line.endsWith(": 10:00 remaining today")) << line.toStdString();
    EXPECT_LT(panel->width(), 600);
    bool fullNameInTooltip = false;
    for (auto *label : panel->findChildren<QLabel *>())
        fullNameInTooltip = fullNameInTooltip || (label->text() == line &&
                                                  label->toolTip().contains(QString(5000, 'W')));
    EXPECT_TRUE(fullNameInTooltip);
}

TEST_F(MenuBar, ShowAndQuitLeaveThePanel) {
    startWithGroups();
    auto panel = makePanel();
    panel->show();
    button(*panel, "Show Zorvane")->click();
    // Show hides the panel and calls its callback once.
    EXPECT_FALSE(panel->isVisible());
    EXPECT_EQ(panelShowed, 1);

    // The quit request reaches the application, where the quit rules decide; it only travels
    // while the application's event loop runs.
    struct QuitWatcher : QObject {
        int quits = 0;
        bool eventFilter(QObject *watched, QEvent *event) override {
            if (watched != qApp || event->type() != QEvent::Quit) return false;
            quits++;
            event->ignore();
            QTimer::singleShot(0, qApp, [] { QCoreApplication::exit(0); });
            return true;
        }
    } watcher;
    qApp->installEventFilter(&watcher);
    panel->show();
    // Clicked from inside exec so the quit request can travel; the timer belongs to the panel and
    // goes away with it.
    QTimer::singleShot(0, panel.get(), [&] { button(*panel, "Quit Zorvane")->click(); });
    // Fallback exit with 1 if no quit arrives.
    QTimer::singleShot(5000, qApp, [] { QCoreApplication::exit(1); });
    QApplication::exec();
    qApp->removeEventFilter(&watcher);
    EXPECT_FALSE(panel->isVisible());
    EXPECT_EQ(watcher.quits, 1);
}

TEST_F(MenuBar, TheItemShowsWhetherASessionRuns) {
    auto &model = startWithGroups();
    MenuBarController controller(
        model, [this] { windowShown++; }, *clocks);
    // shield outside a session, shield.lefthalf.filled during one.
    EXPECT_STREQ(controller.symbol(), "shield");
    EXPECT_EQ(controller.item().toolTip(), "Zorvane");
    EXPECT_FALSE(controller.item().icon().isNull());

    model.startSession(60);
    EXPECT_STREQ(controller.symbol(), "shield.lefthalf.filled");
    EXPECT_FALSE(controller.popover().isVisible()) << "the panel stays closed";
    // 121 seconds runs well past the 60-second session, which switches blocking off and brings the
    // plain symbol back.
    tick(121);
    ASSERT_FALSE(model.configuration().blockingEnabled);
    EXPECT_STREQ(controller.symbol(), "shield");
}

TEST_F(MenuBar, ClicksOnTheItem) {
    auto &model = startWithGroups();
    MenuBarController controller(
        model, [this] { windowShown++; }, *clocks);
    auto &panel = controller.popover();

    // Right-click and Control-click open and close the panel.
    for (const auto &[reason, modifiers] :
         {std::pair{QSystemTrayIcon::Context, Qt::KeyboardModifiers()},
          std::pair{QSystemTrayIcon::Trigger, Qt::KeyboardModifiers(Qt::ControlModifier)}}) {
        // Each kind is clicked twice: the first opens the panel, the second closes it.
        controller.handleClick(reason, modifiers);
        EXPECT_TRUE(panel.isVisible());
        controller.handleClick(reason, modifiers);
        EXPECT_FALSE(panel.isVisible());
    }
    EXPECT_EQ(windowShown, 0);

    // Any other click closes the panel and shows the window.
    for (auto reason : {QSystemTrayIcon::Trigger, QSystemTrayIcon::DoubleClick,
                        QSystemTrayIcon::MiddleClick, QSystemTrayIcon::Unknown}) {
        // A Context click opens the panel first, so each reason is seen closing it.
        controller.handleClick(QSystemTrayIcon::Context, {});
        ASSERT_TRUE(panel.isVisible());
        const int before = windowShown;
        controller.handleClick(reason, {});
        EXPECT_FALSE(panel.isVisible());
        // Each of these clicks asks for the window exactly once.
        EXPECT_EQ(windowShown, before + 1);
    }
}

}  // namespace
}  // namespace orvix
