// The real Zorvane executable, started as the test account on a virtual X display: its
// start-up, its one instance per user and its quit rules, seen from outside as a user would.
#include <gtest/gtest.h>
#include <signal.h>
#include <xcb/xcb.h>

#include <cstring>

#include "AppGroups.hpp"
#include "RunningZorvane.hpp"

namespace orvix {
namespace {

using testing::RunningZorvane;
using testing::TestAccount;
using testing::VirtualDisplay;
using Window = X11Windows::Window;

const auto isMainWindow = [](const Window &window) {
    return window.title == "Zorvane" && !window.dialog;
};
const auto isAlert = [](const Window &window) {
    return window.title == "Zorvane" && window.dialog;
};

class Executable : public ::testing::Test {
protected:
    void SetUp() override {
        account = TestAccount::ensure("zorvane-app");
        if (!account) GTEST_SKIP() << "needs root to run Zorvane as the test account";
        display.emplace();
        ASSERT_FALSE(display->name().empty()) << "Xvfb did not start";
        zorvane.emplace(*account, *display);
    }
    void TearDown() override {
        zorvane.reset();
        display.reset();
    }

    // Settings whose fixed session ends in an hour.
    void writeSession() {
        OrvixConfiguration configuration(Instant::now());
        configuration.groups.front().apps.push_back({"com.example.game", "Game"});
        configuration.blockingEnabled = true;
        configuration.sessionEndsAt = Instant::now().advanced(3600);
        zorvane->writeSettings(configuration.toJSON());
    }

    bool topmostIs(pid_t pid) {
        const auto screen = zorvane->screen();
        return !screen.empty() && screen.back().pid == pid && isMainWindow(screen.back());
    }

    std::optional<TestAccount> account;
    std::optional<VirtualDisplay> display;
    std::optional<RunningZorvane> zorvane;
};

// A plain window of another program, put over everything.
class CoveringWindow {
public:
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
    const pid_t zorvane = this->zorvane->start({"--supervised"});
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
    EXPECT_EQ(zorvane->exitStatus(second, 20), 0);
    ASSERT_TRUE(zorvane->waitForWindow(first, isMainWindow, 10));

    // Behind another program's window, it comes to the front again.
    CoveringWindow cover(display->name());
    ASSERT_FALSE(topmostIs(first));
    const pid_t third = zorvane->start();
    EXPECT_EQ(zorvane->exitStatus(third, 20), 0);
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
    EXPECT_EQ(this->zorvane->exitStatus(zorvane, 2), -1) << "still running";
    int alerts = 0;
    for (const auto &window : this->zorvane->windowsOf(zorvane)) alerts += isAlert(window);
    EXPECT_EQ(alerts, 1);
}

}  // namespace
}  // namespace orvix
