// The tab guard's runner, and the controller's tab checks through it, against Debian's real
// Chromium, headless, with a profile and an endpoint of its own. Blocked names reach a page served
// on loopback through the browser's host rules; every other name resolves to nothing. One browser
// serves every test of the suite.
#include <gtest/gtest.h>

#include <dirent.h>

#include <QUrl>

#include <chrono>
#include <fstream>
#include <memory>
#include <sstream>
#include <thread>

#include "DevToolsConnection.hpp"
#include "DevToolsScriptRunner.hpp"
#include "HeadlessChromium.hpp"
#include "LoopbackPageServer.hpp"
#include "RunnerTestSupport.hpp"
#include "TabGuardSession.hpp"
#include "TestSupport.hpp"
#include "WorkerThread.hpp"

using namespace orvix;
using namespace orvix::testing;
using nlohmann::json;

namespace {

// Upper limit for every wait on the browser in this suite: single DevTools calls, tab loads and
// controller settling.
constexpr auto patience = std::chrono::seconds(30);
// Titles of the served page and the notice page. waitForTab matches them to know which page a tab
// has finished loading.
const std::string servedTitle = "Served page";
const std::string noticeTitle = "Blocked by Zorvane";
const std::string permissionText =
    "Allow Zorvane to control Chrome in System Settings → Privacy & Security → Automation.";

// Every process of the browser: it and its helpers share the process group it started.
std::vector<std::int32_t> processGroup(pid_t group) {
    std::vector<std::int32_t> members;
    // Scans the /proc entries. If /proc cannot be opened, the result is an empty list.
    DIR *proc = ::opendir("/proc");
    if (!proc) return members;
    while (const dirent *entry = ::readdir(proc)) {
        const std::string name = entry->d_name;
        // Only names made entirely of digits are process entries; ".", ".." and "self" are skipped
        // here.
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        std::ifstream stat("/proc/" + name + "/stat");
        std::string line;
        std::getline(stat, line);
        // Field 5 (the process group) follows the command name, which ends at the last ")".
        const auto nameEnd = line.rfind(')');
        if (nameEnd == std::string::npos) continue;
        // The offset of two skips the ")" and the space after it, so the stream starts at the
        // state field. For a line "123 (name) S 1 77 ..." this reads state S, parent 1 and group
        // 77.
        std::istringstream fields(line.substr(nameEnd + 2));
        std::string state;
        long parent = 0, processGroup = 0;
        fields >> state >> parent >> processGroup;
        // The name holds only digits at this point, so stoi reads it as the process id.
        if (processGroup == group) members.push_back(std::stoi(name));
    }
    ::closedir(proc);
    return members;
}

// One page server, one headless browser and one DevTools connection serve the whole suite. Each
// test gets its own config folder and worker thread, and closes only the tabs it opened.
class ChromiumTabs : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        pages = std::make_unique<LoopbackPageServer>(servedTitle);
        std::string rules;
        for (const char *name :
             {"blocked.example", "www.blocked.example", "notblocked.example", "other.test"})
            rules +=
                std::string("MAP ") + name + " 127.0.0.1:" + std::to_string(pages->port()) + ", ";
        rules += "MAP * ~NOTFOUND";
        hostRules = rules;
        // The true flag asks for a browser with a DevTools endpoint. The tests of a browser
        // without an endpoint pass false instead.
        chromium = std::make_unique<HeadlessChromium>(true, hostRules, "about:blank");
        endpoint = chromium->waitForEndpoint();
        // Without an endpoint the connection stays null, and SetUp then fails every test with the
        // browser's log.
        if (endpoint)
            connection = std::make_unique<DevToolsConnection>(endpoint->first, endpoint->second,
                                                              QDeadlineTimer(patience));
    }

    static void TearDownTestSuite() {
        // Releases in reverse order of use: the connection first, then the browser it talks to,
        // then the page server.
        connection.reset();
        chromium.reset();
        pages.reset();
    }

    void SetUp() override {
        ASSERT_TRUE(connection) << "Chromium opened no endpoint:\n" << chromium->log();
    }

    void TearDown() override {
        // Closes only the tabs this test opened, so tabs do not build up in the shared browser
        // across tests.
        for (const auto &tab : opened_)
            connection->call("Target.closeTarget", {{"targetId", tab}}, QDeadlineTimer(patience));
    }

    static json call(const std::string &method, const json &params,
                     const std::string &session = {}) {
        // Each call gets a fresh deadline. An empty session sends the command to the browser
        // target rather than to a tab.
        return connection->call(method, params, QDeadlineTimer(patience), session);
    }

    // A new tab on `url`, once the page has loaded (its title is the one given).
    std::string openTab(const std::string &url, const std::string &title = servedTitle) {
        const auto created = call("Target.createTarget", {{"url", url}});
        std::string tab = created.at("targetId");
        // The tab is recorded before the wait, so TearDown closes it even when loading fails.
        opened_.push_back(tab);
        EXPECT_TRUE(waitForTab(tab, url, title)) << "the tab did not load " << url;
        return tab;
    }

    static json targetInfo(const std::string &tab) {
        return call("Target.getTargetInfo", {{"targetId", tab}}).at("targetInfo");
    }

    // Polls every 50 ms until both the URL and the title match, and gives false after the patience
    // runs out. The title check makes sure the page itself has loaded, not just the navigation.
    static bool waitForTab(const std::string &tab, const std::string &url,
                           const std::string &title) {
        const auto giveUp = std::chrono::steady_clock::now() + patience;
        while (std::chrono::steady_clock::now() < giveUp) {
            const auto info = targetInfo(tab);
            if (info.value("url", "") == url && info.value("title", "") == title) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return false;
    }

    // Runs `body` with a DevTools session attached to the tab.
    template <typename Body>
    static auto inTab(const std::string &tab, Body body) {
        // A flattened session lets tab commands travel over the same connection, addressed by the
        // session id.
        const std::string session =
            call("Target.attachToTarget", {{"targetId", tab}, {"flatten", true}}).at("sessionId");
        auto result = body(session);
        call("Target.detachFromTarget", {{"sessionId", session}});
        return result;
    }

    static json evaluate(const std::string &session, const std::string &expression) {
        // returnByValue brings the value back as JSON. When the result has no value, the caller
        // gets a null JSON.
        return call("Runtime.evaluate", {{"expression", expression}, {"returnByValue", true}},
                    session)
            .at("result")
            .value("value", json());
    }

    // The finder hands back the process group of the given browser for any supported browser the
    // runner asks about. The runner works on the fixture's worker thread, and describe turns its
    // result into the short strings compared with ok, partial and notAllowed.
    std::string runGuard(const BrowserScriptRequest &request, pid_t browser) {
        // Helpers without a profile of their own make the runner look into the default
        // folders; those of the account running the tests stay out of it. A loaded machine
        // gets more time than the guard's few seconds: here the answers matter, not the time.
        DevToolsScriptRunner runner(
            [browser](SupportedBrowser) { return std::optional(processGroup(browser)); },
            {std::chrono::seconds(20), configHome_.path()});
        return describe(worker_.run([&] { return runner.run(request); }));
    }
    std::string runGuard(const BrowserScriptRequest &request) {
        return runGuard(request, chromium->pid());
    }

    // The controller in a confirmed session whose tab guard may reach the browser `group` only.
    static std::unique_ptr<TabGuardSession> sessionReaching(pid_t group) {
        // The controller may only reach the processes of the given group, whichever browser it is
        // checking, with a twenty-second limit per check.
        return std::make_unique<TabGuardSession>(
            [group](SupportedBrowser) { return std::optional(processGroup(group)); },
            std::chrono::seconds(20));
    }

    static inline std::unique_ptr<LoopbackPageServer> pages;
    static inline std::unique_ptr<HeadlessChromium> chromium;
    static inline std::unique_ptr<DevToolsConnection> connection;
    static inline std::string hostRules;
    // The endpoint's port and browser path. The browserPath test compares the path with what the
    // port reports.
    static inline std::optional<std::pair<std::uint16_t, std::string>> endpoint;

    TemporaryDirectory configHome_{"zorvane-config"};
    WorkerThread worker_;

private:
    std::vector<std::string> opened_;
};

// Domain matching: a blocked name and its subdomain both go to the notice page. A name that merely
// ends with the same letters, and an unrelated name, keep their pages.
TEST_F(ChromiumTabs, ATabOnABlockedSiteShowsTheNoticePageOthersStay) {
    const std::string blocked = "http://blocked.example/reading?page=2";
    const std::string below = "http://www.blocked.example/";
    const std::string lookalike = "http://notblocked.example/";
    const std::string other = "http://other.test/";
    const auto blockedTab = openTab(blocked);
    const auto belowTab = openTab(below);
    const auto lookalikeTab = openTab(lookalike);
    const auto otherTab = openTab(other);

    // The notice URL depends on both the site and the deadline, so the same deadline is used to
    // build the expected address.
    const Instant deadline = Instant::now().advanced(3600);
    EXPECT_EQ(runGuard(tabRequest({"blocked.example"}, deadline)), ok);

    EXPECT_TRUE(waitForTab(blockedTab, noticeFor("blocked.example", deadline), noticeTitle))
        << targetInfo(blockedTab).dump();
    EXPECT_TRUE(waitForTab(belowTab, noticeFor("www.blocked.example", deadline), noticeTitle))
        << targetInfo(belowTab).dump();
    EXPECT_EQ(targetInfo(lookalikeTab).value("url", ""), lookalike);
    EXPECT_EQ(targetInfo(otherTab).value("url", ""), other);

    // The page names the site it stands in for and when the session ends.
    const auto shown = inTab(blockedTab, [](const std::string &session) {
        return std::pair(evaluate(session, "document.getElementById('site').textContent"),
                         evaluate(session, "document.getElementById('until').textContent"));
    });
    EXPECT_EQ(shown.first, "blocked.example");
    // The "until" field must not be empty; its exact wording depends on the clock and locale.
    EXPECT_NE(shown.second.get<std::string>(), "");
}

// Uses the real running-application finder instead of the process-group finder, so the runner must
// find the browser by itself.
TEST_F(ChromiumTabs, TheRealListingFindsDebiansChromiumAsChrome) {
    // Started through /usr/bin/chromium, the browser runs as /usr/lib/chromium/chromium: the
    // running-application listing knows it by its desktop entry, and the runner finds it there.
    const std::string blocked = "http://blocked.example/listed";
    const auto tab = openTab(blocked);
    const Instant deadline = Instant::now().advanced(3600);
    DevToolsScriptRunner runner(DevToolsScriptRunner::runningApplicationFinder(),
                                {std::chrono::seconds(20), configHome_.path()});
    const auto answer = describe(
        worker_.run([&] { return runner.run(tabRequest({"blocked.example"}, deadline)); }));
    // Another test's stand-in browser may be listed beside it and answer badly.
    EXPECT_TRUE(answer == ok || answer == partial) << answer;
    EXPECT_TRUE(waitForTab(tab, noticeFor("blocked.example", deadline), noticeTitle))
        << targetInfo(tab).dump();
}

// A tick must start a check in the controller, and after settling Chrome has no problem text and
// only the blocked tab has moved to the notice page.
TEST_F(ChromiumTabs, TheControllersNextCheckPointsATabOnABlockedSiteAtTheNoticePage) {
    const std::string blocked = "http://blocked.example/controller";
    const std::string other = "http://other.test/controller";
    const auto blockedTab = openTab(blocked);
    const auto otherTab = openTab(other);
    auto session = sessionReaching(chromium->pid());
    // Before the tick the blocked tab is still on its own page, so any later move comes from the
    // controller's check.
    EXPECT_EQ(targetInfo(blockedTab).value("url", ""), blocked);

    session->tick();
    ASSERT_TRUE(session->guard().running()) << "the tick started no check";
    ASSERT_TRUE(session->settle(patience));
    EXPECT_EQ(session->chromeProblem(), std::nullopt);
    EXPECT_TRUE(waitForTab(blockedTab, session->noticeFor("blocked.example"), noticeTitle))
        << targetInfo(blockedTab).dump();
    EXPECT_EQ(targetInfo(otherTab).value("url", ""), other);
}

// A browser started without a DevTools endpoint makes the controller show the permission text for
// Chrome.
TEST_F(ChromiumTabs, TheControllerAsksForPermissionWhenTheBrowserOpenedNoEndpoint) {
    HeadlessChromium closed(false, hostRules, "http://blocked.example/");
    ASSERT_TRUE(closed.waitUntilStarted()) << closed.log();
    auto session = sessionReaching(closed.pid());
    session->tick();
    ASSERT_TRUE(session->guard().running()) << "the tick started no check";
    ASSERT_TRUE(session->settle(patience));
    EXPECT_EQ(session->chromeProblem(), permissionText);
}

// With a deadline already past, the runner still answers ok but leaves the tab alone. The same tab
// with a future deadline is redirected.
TEST_F(ChromiumTabs, NothingChangesOnceTheSessionIsOver) {
    const std::string blocked = "http://blocked.example/";
    const auto tab = openTab(blocked);

    EXPECT_EQ(runGuard(tabRequest({"blocked.example"}, Instant::now().advanced(-1))), ok);
    EXPECT_EQ(targetInfo(tab).value("url", ""), blocked);

    // The same tab during a session: only the deadline kept it.
    const Instant deadline = Instant::now().advanced(600);
    EXPECT_EQ(runGuard(tabRequest({"blocked.example"}, deadline)), ok);
    EXPECT_TRUE(waitForTab(tab, noticeFor("blocked.example", deadline), noticeTitle));
}

// The browser path from the HTTP endpoint's "/json/version" answer must equal the one the suite
// read at start.
TEST_F(ChromiumTabs, TheHTTPEndpointNamesTheBrowserSocketOfTheProfileFile) {
    // How a browser with its port on the command line is reached: its "/json/version" answer.
    EXPECT_EQ(DevToolsConnection::browserPath(endpoint->first, QDeadlineTimer(patience)),
              endpoint->second);
}

// Against a browser with no endpoint the runner answers notAllowed.
TEST_F(ChromiumTabs, ABrowserWithoutAnEndpointCannotBeControlled) {
    HeadlessChromium closed(false, hostRules, "http://blocked.example/");
    ASSERT_TRUE(closed.waitUntilStarted()) << closed.log();
    EXPECT_EQ(
        runGuard(tabRequest({"blocked.example"}, Instant::now().advanced(3600)), closed.pid()),
        notAllowed);
}

// Markup passed as the site parameter must be shown as text. With no img or b element inside main
// and the title unchanged, the onerror handler never ran.
TEST_F(ChromiumTabs, TheNoticePageShowsWhatItIsGivenAsText) {
    const std::string markup = "<img src=x onerror=\"document.title='changed'\"><b>bold</b>";
    QUrl address(QString::fromStdString(blockedPage));
    address.setQuery("site=" + QUrl::toPercentEncoding(QString::fromStdString(markup)) +
                     "&until=1700000000");
    const auto tab = openTab(address.toString(QUrl::FullyEncoded).toStdString(), noticeTitle);

    const auto shown = inTab(tab, [](const std::string &session) {
        return json{
            {"site", evaluate(session, "document.getElementById('site').textContent")},
            {"until", evaluate(session, "document.getElementById('until').textContent")},
            {"elements", evaluate(session, "document.querySelectorAll('main img, main b').length")},
            {"title", evaluate(session, "document.title")}};
    });
    EXPECT_EQ(shown["site"], markup);
    // The until parameter is shown as formatted text rather than the raw number; the check only
    // looks for the year.
    EXPECT_NE(shown["until"].get<std::string>().find("2023"), std::string::npos) << shown.dump();
    EXPECT_EQ(shown["elements"], 0);
    EXPECT_EQ(shown["title"], noticeTitle);

    // Without a query it still says what happened.
    const auto bare = openTab(blockedPage, noticeTitle);
    const auto text = inTab(bare, [](const std::string &session) {
        return evaluate(session, "document.querySelector('main').innerText");
    });
    EXPECT_NE(text.get<std::string>().find("This site is blocked until your Zorvane session ends."),
              std::string::npos)
        << text;
}

TEST_F(ChromiumTabs, TheNoticeAndHelpPagesFollowTheColourScheme) {
    // The help page sits beside the notice page in the same folder.
    const std::string helpPage =
        "file://" +
        (std::filesystem::path(ZORVANE_BLOCKED_PAGE).parent_path() / "BrowserAccess.html").string();
    const struct {
        std::string address;
        std::string title;
    } pages[] = {
        {noticeFor("blocked.example", Instant::now()), noticeTitle},
        {helpPage, "Let Zorvane reach your browser"},
    };
    for (const auto &page : pages) {
        SCOPED_TRACE(page.title);
        const auto tab = openTab(page.address, page.title);
        const auto colours = inTab(tab, [](const std::string &session) {
            json seen;
            for (const char *scheme : {"light", "dark"}) {
                // The emulated scheme is set before the colours are read, so each pair of colours
                // belongs to the scheme it is stored under.
                call("Emulation.setEmulatedMedia",
                     {{"features",
                       json::array({{{"name", "prefers-color-scheme"}, {"value", scheme}}})}},
                     session);
                seen[scheme] = {
                    evaluate(session, "getComputedStyle(document.body).backgroundColor"),
                    evaluate(session, "getComputedStyle(document.querySelector('main')).color")};
            }
            return seen;
        });
        // Both pages must give the same colours: light and dark each fix the body background and
        // the text colour of main.
        EXPECT_EQ(colours["light"], json({"rgb(245, 245, 247)", "rgb(29, 29, 31)"}));
        EXPECT_EQ(colours["dark"], json({"rgb(22, 22, 24)", "rgb(245, 245, 247)"}));
    }
}

}  // namespace
