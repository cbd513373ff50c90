// How the application reads the way it was started, and the desktop's termination signals.
#include <gtest/gtest.h>
#include <signal.h>

#include <QCoreApplication>

#include "LaunchOptions.hpp"
#include "QuitSignals.hpp"

namespace orvix {
namespace {

// Checks LaunchOptions::parse against argument lists and an autostart ID, and checks QuitSignals
// with SIGTERM, SIGINT and SIGHUP raised inside the test process. The signals reach quitRequested
// only as events are processed, and destroying a QuitSignals puts the default SIGTERM handler
// back.
TEST(LaunchOptions, TellTheRestartHelperAndTheLoginItemApart) {
    struct Case {
        std::vector<std::string> arguments;
        const char *autostartID;
        bool supervised;
        bool loginItem;
    };
    // Only exact flags count, so --supervised=1, -supervised and supervised set nothing; a
    // non-empty autostart ID marks a login item, and an empty one does not.
    const Case cases[] = {
        {{}, nullptr, false, false},
        {{"--supervised"}, nullptr, true, false},
        {{"--login-item"}, nullptr, false, true},
        {{}, "gnome-autostart-123", false, true},
        {{}, "", false, false},
        {{"--supervised", "--login-item"}, nullptr, true, true},
        {{"--supervised=1", "-supervised", "supervised"}, nullptr, false, false},
    };
    for (const auto &c : cases) {
        const auto options = LaunchOptions::parse(c.arguments, c.autostartID);
        EXPECT_EQ(options.supervised, c.supervised) << ::testing::PrintToString(c.arguments);
        EXPECT_EQ(options.loginItem, c.loginItem) << ::testing::PrintToString(c.arguments);
    }
}

TEST(LaunchOptions, ReadTheAppearanceAskedFor) {
    using Arguments = std::vector<std::string>;
    EXPECT_EQ(LaunchOptions::parse(Arguments{}, nullptr).appearance, std::nullopt);
    EXPECT_EQ(LaunchOptions::parse(Arguments{"--appearance", "dark"}, nullptr).appearance, "dark");
    EXPECT_EQ(LaunchOptions::parse(Arguments{"--appearance=light"}, nullptr).appearance, "light");
    // A trailing --appearance with no value gives no appearance.
    EXPECT_EQ(LaunchOptions::parse(Arguments{"--appearance"}, nullptr).appearance, std::nullopt);
}

TEST(QuitSignals, TurnTheDesktopsSignalsIntoQuitRequests) {
    QuitSignals quitSignals;
    std::vector<int> received;
    QObject::connect(&quitSignals, &QuitSignals::quitRequested,
                     [&](int signalNumber) { received.push_back(signalNumber); });
    // raise delivers each signal at once, but the handler only passes it on as a queued signal, so
    // up to 50 rounds of 20 ms wait for all three, in order.
    for (int signalNumber : {SIGTERM, SIGINT, SIGHUP}) ::raise(signalNumber);
    for (int round = 0; round < 50 && received.size() < 3; ++round)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    EXPECT_EQ(received, (std::vector<int>{SIGTERM, SIGINT, SIGHUP}));
}

TEST(QuitSignals, GiveTheSignalsBackWhenGone) {
    { QuitSignals quitSignals; }
    struct sigaction action {};
    // After the scope above ended, SIGTERM's handler must be the default again.
    ASSERT_EQ(::sigaction(SIGTERM, nullptr, &action), 0);
    EXPECT_EQ(action.sa_handler, SIG_DFL);
}

}  // namespace
}  // namespace orvix
