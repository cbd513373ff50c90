// The real Zorvane executable, started as the test account on a virtual X display: its
// start-up, its one instance per user and its quit rules, seen from outside as a user would.
#include <gtest/gtest.h>
#include <signal.h>
#include <xcb/xcb.h>
#include <xcb/xtest.h>

#include <cstring>

#include <QImage>

#include <cstdlib>

#include "AppGroups.hpp"
#include "RunningZorvane.hpp"
#include "TrayHost.hpp"

namespace orvix {
namespace {

using testing::RunningZorvane;
using testing::TestAccount;
using testing::VirtualDisplay;
using Window = X11Windows::Window;

// Runs the built Zorvane executable as a separate account on an Xvfb display and watches it from
// outside. RunningZorvane starts processes, reports their exit status and lists the X windows they
// own, and these predicates sort those windows by title, dialog flag and override-redirect into
// main window, alert and panel. The fixture skips when the test account cannot be set up, then
// builds the display before the RunningZorvane that uses it and tears them down in reverse. Input
// is real: click and CoveringWindow open their own xcb connections to the display, so Zorvane sees
// another client's windows and pointer events.
const auto isMainWindow = [](const Window &window) {
    return window.title == "Zorvane" && !window.dialog && !window.overrideRedirect;
};
// An alert has the same title as the main window, but it is a dialog.
const auto isAlert = [](const Window &window) {
    return window.title == "Zorvane" && window.dialog;
};

// The panel that opens from the tray, placed by Zorvane itself below the item.
const auto isPanel = [](const Window &window) { return window.overrideRedirect; };

// A click of `button` in the middle of `window`, with the pointer moved there first: real input
// through the X server's test extension, which goes where a person's click would (into a
// popup's grab too).
void click(const std::string &display, std::uint32_t window, int button) {
    // A fresh connection for each click, closed at the end; the pointer is aimed at the point 8,8
    // inside the window, turned into root coordinates.
    xcb_connection_t *connection = xcb_connect(display.c_str(), nullptr);
    const xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(connection)).data->root;
    xcb_translate_coordinates_reply_t *origin = xcb_translate_coordinates_reply(
        connection, xcb_translate_coordinates(connection, window, root, 8, 8), nullptr);
    // If the translation fails, the pointer goes to the root's origin.
    const auto x = static_cast<int16_t>(origin != nullptr ? origin->dst_x : 0);
    const auto y = static_cast<int16_t>(origin != nullptr ? origin->dst_y : 0);
    std::free(origin);
    const auto detail = static_cast<uint8_t>(button);
    // Motion comes first, in root coordinates, because press and release carry no position and
    // land wherever the pointer is.
    xcb_test_fake_input(connection, XCB_MOTION_NOTIFY, 0, XCB_CURRENT_TIME, root, x, y, 0);
    xcb_test_fake_input(connection, XCB_BUTTON_PRESS, detail, XCB_CURRENT_TIME, XCB_NONE, 0, 0, 0);
    xcb_test_fake_input(connection, XCB_BUTTON_RELEASE, detail, XCB_CURRENT_TIME, XCB_NONE, 0, 0,
                        0);
    // A round trip to the server makes sure the fake events were sent and processed before the
    // connection closes.
    std::free(xcb_get_input_focus_reply(connection, xcb_get_input_focus(connection), nullptr));
    xcb_disconnect(connection);
}

class Executable : public ::testing::Test {
protected:
    void SetUp() override {
        account = TestAccount::ensure("zorvane-app");
        // Without root no test account exists, and the test is skipped rather than failed.
        if (!account) GTEST_SKIP() << "needs root to run Zorvane as the test account";
        display.emplace();
        // An empty display name means Xvfb did not start.
        ASSERT_FALSE(display->name().empty()) << "Xvfb did not start";
        zorvane.emplace(*account, *display);
    }
    void TearDown() override {
        // RunningZorvane goes first, since it was built on the display.
        zorvane.reset();
        display.reset();
    }

    // Settings whose fixed session ends in an hour.
    void writeSession() {
        // The real clock is used because the executable reads wall time itself.
        OrvixConfiguration configuration(Instant::now());
        // The first group gets an app so the session has something to block.
        configuration.groups.front().apps.push_back({"com.example.game", "Game"});
        configuration.blockingEnabled = true;
        configuration.sessionEndsAt = Instant::now().advanced(3600);
        zorvane->writeSettings(configuration.toJSON());
    }

    bool topmostIs(pid_t pid) {
        const auto screen = zorvane->screen();
        // The last window in screen() is taken as the topmost; it must belong to pid and be the
        // main window.
        return !screen.empty() && screen.back().pid == pid && isMainWindow(screen.back());
    }

    std::optional<TestAccount> account;
    std::optional<VirtualDisplay> display;
    std::optional<RunningZorvane> zorvane;
};

// A plain window of another program, put over everything.
class CoveringWindow {
public:
    // A 1280x1024 window at 0,0, titled so it is never taken for Zorvane's; mapping it and syncing
    // puts it over the others before the constructor returns.
    explicit CoveringWindow(const std::string &display) {
        connection_ = xcb_connect(display.c_str(), nullptr);
        const xcb_screen_t *screen = xcb_setup_roots_iterator(xcb_get_setup(connection_)).data;
        window_ = xcb_generate_id(connection_);
        xcb_create_window(connection_, XCB_COPY_FROM_PARENT, window_, screen->root, 0, 0, 1280,
                          1024, 0, XCB_WINDOW_CLASS_INPUT_OUTPUT, screen->root_visual, 0, nullptr);
        const char title[] = "Another program";
        xcb_change_property(connection_, XCB_PROP_MODE_REPLACE, window_, XCB_ATOM_WM_NAME,
                            XCB_ATOM_STRING, 8, std::strlen(title), title);
        xcb_map_window(connection_, window_);
        sync();
    }
    // Closing the connection lets the X server destroy the window with it.
    ~CoveringWindow() { xcb_disconnect(connection_); }

private:
    void sync() {
        std::free(
            xcb_get_input_focus_reply(connection_, xcb_get_input_focus(connection_), nullptr));
    }

    xcb_connection_t *connection_;
    xcb_window_t window_;
};

TEST_F(Executable, SupervisedStartsHidden) {
    // --supervised is the restart helper's way of starting.
    const pid_t zorvane = this->zorvane->start({"--supervised"});
    // Empty after 20 seconds if Zorvane never ticks; otherwise it holds the lease's window flag.
    const auto windowOpen = this->zorvane->waitUntilTicking(20);
    ASSERT_TRUE(windowOpen) << "Zorvane did not come up";
    EXPECT_FALSE(*windowOpen) << "the lease says the window is closed";
    EXPECT_TRUE(this->zorvane->windowsOf(zorvane).empty()) << "nothing on screen";
    EXPECT_TRUE(testing::isRunning(zorvane));
}

TEST_F(Executable, ASecondStartBringsTheWindowForwardAndEnds) {
    const pid_t first = zorvane->start({"--supervised"});
    ASSERT_TRUE(zorvane->waitUntilTicking(20));
    ASSERT_TRUE(zorvane->windowsOf(first).empty());

    // Started again by hand: the running Zorvane shows its window.
    const pid_t second = zorvane->start();
    // The second process hands its request to the first and exits with 0.
    EXPECT_EQ(zorvane->exitStatus(second, 20), 0);
    ASSERT_TRUE(zorvane->waitForWindow(first, isMainWindow, 10));

    // Behind another program's window, it comes to the front again.
    CoveringWindow cover(display->name());
    // Precondition: the cover must really be on top, or the check below proves nothing.
    ASSERT_FALSE(topmostIs(first));
    const pid_t third = zorvane->start();
    EXPECT_EQ(zorvane->exitStatus(third, 20), 0);
    // Raising the window may lag the third process's exit, so it is polled for up to ten seconds.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!topmostIs(first) && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_TRUE(topmostIs(first));
    EXPECT_EQ(zorvane->windowsOf(first).size(), 1u) << "still one window";

    // The restart helper's start while Zorvane runs shows nothing and ends.
    const pid_t supervised = zorvane->start({"--supervised"});
    EXPECT_EQ(zorvane->exitStatus(supervised, 20), 0);
    EXPECT_TRUE(testing::isRunning(first));
}

TEST_F(Executable, AKilledZorvaneDoesNotLockTheUserOut) {
    const pid_t crashed = zorvane->start();
    ASSERT_TRUE(zorvane->waitForWindow(crashed, isMainWindow, 20));
    // The process is ended by testing::stop, as a kill; the next start must not be refused because
    // of it.
    testing::stop(crashed);

    const pid_t again = zorvane->start();
    EXPECT_TRUE(zorvane->waitForWindow(again, isMainWindow, 20));
    EXPECT_TRUE(testing::isRunning(again));
}

TEST_F(Executable, QuitWithoutASessionEnds) {
    const pid_t zorvane = this->zorvane->start();
    ASSERT_TRUE(this->zorvane->waitForWindow(zorvane, isMainWindow, 20));
    ::kill(zorvane, SIGTERM);
    EXPECT_EQ(this->zorvane->exitStatus(zorvane, 20), 0);
}

TEST_F(Executable, QuitDuringAFixedSessionBringsTheAlertAndZorvaneKeepsRunning) {
    writeSession();
    const pid_t zorvane = this->zorvane->start();
    ASSERT_TRUE(this->zorvane->waitForWindow(zorvane, isMainWindow, 20));

    ::kill(zorvane, SIGTERM);
    EXPECT_TRUE(this->zorvane->waitForWindow(zorvane, isAlert, 10)) << "the alert is up";
    // A second request while the alert is open brings no second alert.
    ::kill(zorvane, SIGTERM);
    // -1 after a two-second wait means the process has not exited.
    EXPECT_EQ(this->zorvane->exitStatus(zorvane, 2), -1) << "still running";
    int alerts = 0;
    // Counted over every window of the process, so a second alert would show up as 2.
    for (const auto &window : this->zorvane->windowsOf(zorvane)) alerts += isAlert(window);
    EXPECT_EQ(alerts, 1);
}

// Polls `done` for a few seconds.
template <typename Condition>
bool waitUntil(Condition done) {
    // Ten-second deadline, checked between 20 ms sleeps; false only once the deadline has passed
    // with done still false.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

// With ZORVANE_SCREENSHOTS naming a folder, the panel is saved there as seen on screen.
void saveScreenshot(RunningZorvane &zorvane, const Window &window, const std::string &name) {
    const char *folder = std::getenv("ZORVANE_SCREENSHOTS");
    if (folder == nullptr) return;
    // One 32-bit value per pixel; the size check guards the QImage below, which reads width times
    // height pixels from this buffer.
    auto pixels = zorvane.picture(window);
    ASSERT_EQ(pixels.size(), static_cast<std::size_t>(window.width * window.height));
    // The QImage reads straight from pixels, so it is saved while pixels is still alive.
    const QImage picture(reinterpret_cast<const uchar *>(pixels.data()), window.width,
                         window.height, QImage::Format_ARGB32);
    EXPECT_TRUE(picture.save(QString::fromStdString(std::string(folder) + "/" + name), "PNG"));
}

TEST_F(Executable, TheTrayItemOpensThePanelAndShowsTheWindow) {
    for (const std::string appearance : {"light", "dark"}) {
        SCOPED_TRACE(appearance);
        // A fresh RunningZorvane each round; the one before was reset at the end of the loop body.
        zorvane.emplace(*account, *display);
        orvix::TrayHost tray(display->name());
        OrvixConfiguration configuration(Instant::now());
        // Games has no daily minutes and Social has 30 with 754 seconds used, and the session ends
        // in 2 h 14 min, so the panel shows varied lines.
        configuration.groups[0].name = "Games";
        configuration.groups[0].allowance.dailyMinutes = 0;
        configuration.groups[0].apps.push_back({"com.example.game", "Game"});
        configuration.groups[1].name = "Social";
        configuration.groups[1].allowance.dailyMinutes = 30;
        configuration.groups[1].allowance.usedSeconds = 754;
        configuration.groups[1].apps.push_back({"org.example.Chat", "Chat"});
        configuration.blockingEnabled = true;
        configuration.sessionEndsAt = Instant::now().advanced(2 * 3600 + 14 * 60);
        zorvane->writeSettings(configuration.toJSON());

        const pid_t pid = zorvane->start({"--supervised", "--appearance", appearance});
        ASSERT_TRUE(zorvane->waitUntilTicking(20));
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        // The item can dock a little after Zorvane ticks, so the tray is polled for up to ten
        // seconds.
        while (tray.icons().empty() && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        ASSERT_EQ(tray.icons().size(), 1u) << "the item docks in the tray";

        const auto icon = tray.icons().front();
        // Clicked once it is drawn, as a person would.
        const X11Windows::Window iconWindow{icon, "", pid, false, false, 0, 0, 22, 22};
        ASSERT_TRUE(waitUntil([&] { return zorvane->showsContent(iconWindow); }));
        const auto panelShown = [&] { return !zorvane->windowsOf(pid).empty(); };
        // Button 3 is the right button.
        click(display->name(), icon, 3);
        const auto panel = zorvane->waitForWindow(pid, isPanel, 10);
        ASSERT_TRUE(panel) << "a right-click opens the panel";
        EXPECT_GE(panel->width, 230);
        // Only the panel is open; the main window stays hidden for the supervised start.
        EXPECT_EQ(zorvane->windowsOf(pid).size(), 1u) << "and shows nothing else";
        // Let it settle as a user would see it.
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        saveScreenshot(*zorvane, *panel, "menu-bar-panel-" + appearance + ".png");

        click(display->name(), icon, 3);
        EXPECT_TRUE(waitUntil([&] { return !panelShown(); })) << "a second right-click closes it";
        std::this_thread::sleep_for(std::chrono::milliseconds(400));
        click(display->name(), icon, 3);
        EXPECT_TRUE(zorvane->waitForWindow(pid, isPanel, 10)) << "a third opens it again";

        // Button 1 is the left button.
        click(display->name(), icon, 1);
        EXPECT_TRUE(zorvane->waitForWindow(pid, isMainWindow, 10))
            << "a plain click shows the window";
        // With a zero timeout, waitForWindow checks once, so waitUntil polls until the panel is
        // gone.
        EXPECT_TRUE(waitUntil([&] { return !zorvane->waitForWindow(pid, isPanel, 0); }))
            << "and closes the panel";
        zorvane.reset();
    }
}

}  // namespace
}  // namespace orvix
