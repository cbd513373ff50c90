// The controller's tab checks through the real tab guard and DevTools runner against a
// Chromium-family browser whose endpoint misbehaves: the check ends with the text that says so
// within a few seconds, and the main thread goes on meanwhile.
#include <gtest/gtest.h>

#include <QTimer>

#include <chrono>

#include "FakeBrowserProcess.hpp"
#include "FakeDevToolsEndpoint.hpp"
#include "TabGuardSession.hpp"

namespace orvix::testing {
namespace {

using namespace std::chrono_literals;
using Manner = FakeDevToolsEndpoint::Manner;

const std::string checkFailed = "Could not check Chrome tabs. DNS filtering remains separate.";

TEST(TabGuardEndToEnd, AnEndpointThatAnswersNonsenseOrNothingEndsTheCheckWithinSeconds) {
    // The stand-in browser runs from a bundle that is Chromium, so the controller's listing of
    // the running applications finds Chrome running.
    TemporaryDirectory applications("zorvane-applications");
    const auto executable = makeBundle(applications.path(), "Chromium", "org.chromium.Chromium");
    std::filesystem::copy_file(ZORVANE_FAKE_BROWSER, executable,
                               std::filesystem::copy_options::overwrite_existing);
    const auto timeout = DevToolsScriptRunner::Options{}.timeout;

    const struct {
        const char *name;
        Manner manner;
        std::string versionAnswer;
        // The endpoint holds the check until the runner gives up on it.
        bool holds;
    } cases[] = {
        {"answers with something that is not HTTP", Manner::serve, "hello\r\n\r\n", false},
        {"answers with a page that is not JSON", Manner::serve,
         FakeDevToolsEndpoint::httpAnswer("200 OK", "<html></html>"), false},
        {"never answers", Manner::stayMute, "", true},
    };
    for (const auto &example : cases) {
        SCOPED_TRACE(example.name);
        FakeDevToolsEndpoint endpoint(example.manner, example.versionAnswer);
        FakeBrowserProcess browser({"--remote-debugging-port=" + std::to_string(endpoint.port())},
                                   std::nullopt, executable);
        TabGuardSession session(finding({browser.pid()}));

        const auto started = std::chrono::steady_clock::now();
        session.tick();
        const auto tickTook = std::chrono::steady_clock::now() - started;
        ASSERT_TRUE(session.guard().running()) << "the tick started no check";
        EXPECT_EQ(session.chromeProblem(), std::nullopt);

        int mainThreadTurns = 0;
        QTimer turns;
        QObject::connect(&turns, &QTimer::timeout, [&] { mainThreadTurns++; });
        turns.start(50);
        ASSERT_TRUE(session.settle(30s)) << "the check never came back";
        const auto checkTook = std::chrono::steady_clock::now() - started;
        turns.stop();

        EXPECT_EQ(session.chromeProblem(), checkFailed);
        EXPECT_GE(endpoint.connections(), 1);
        // Bounded by the runner's timeout; the margin is for a loaded machine.
        EXPECT_LT(checkTook, timeout + 4s);
        if (example.holds) {
            // The tick came back at once, and the main thread went on turning while the endpoint
            // held the check on the guard's worker.
            EXPECT_LT(tickTook, timeout);
            EXPECT_GE(checkTook, timeout);
            EXPECT_GE(mainThreadTurns, 10);
        }
    }
}

}  // namespace
}  // namespace orvix::testing
