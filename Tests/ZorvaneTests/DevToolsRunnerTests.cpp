// The tab guard's runner against stand-in browser processes and fake DevTools endpoints on
// loopback: how it finds the endpoint a browser opened, what it does with each tab, and how it
// fails. Every run happens on a worker thread while the main thread only waits, as in the
// application.
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <limits>
#include <map>
#include <set>
#include <thread>

#include "DevToolsScriptRunner.hpp"
#include "FakeBrowserProcess.hpp"
#include "FakeDevToolsEndpoint.hpp"
#include "RunnerTestSupport.hpp"
#include "TestSupport.hpp"
#include "WorkerThread.hpp"

using namespace orvix;
using namespace orvix::testing;
using nlohmann::json;
using Manner = FakeDevToolsEndpoint::Manner;
using Reply = FakeDevToolsEndpoint::Reply;

namespace {

// Every runner built in this file gets this timeout; the misbehaving-endpoint cases also allow a
// whole run five times this long before counting it as too slow.
constexpr auto shortTimeout = std::chrono::milliseconds(1000);

// One hour (3600 seconds) ahead, so the session is still running when the runner looks at the
// tabs; only the "session that is over" case passes Instant::now() instead.
Instant inAnHour() {
    return Instant::now().advanced(3600);
}

// A loopback port that nothing listens on: taken from the kernel, then given back.
std::uint16_t closedPort() {
    // The address is value-initialised, so sin_port is zero and bind asks the kernel for any free
    // loopback port; getsockname then reports which port it chose.
    const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (::bind(listener, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0 ||
        ::getsockname(listener, reinterpret_cast<sockaddr *>(&address), &length) != 0)
        throw std::runtime_error("no loopback port");
    ::close(listener);
    // The socket is already closed here, so a connection to this port is refused unless something
    // else has taken it since.
    return ntohs(address.sin_port);
}

// Creates the folder first so the file can land in a profile that does not exist yet; the text is
// written as given, which lets cases write malformed contents.
void writeActivePort(const std::filesystem::path &profile, const std::string &text) {
    std::filesystem::create_directories(profile);
    writeFile(profile / "DevToolsActivePort", text);
}

// True when any recorded command names the method; the is_object check matters because nlohmann's
// value() throws on JSON that is not an object. The tests use a Target.getTargets request as proof
// that the runner reached the endpoint's WebSocket.
bool asked(const FakeDevToolsEndpoint &endpoint, const std::string &method) {
    for (const auto &command : endpoint.commands())
        if (command.is_object() && command.value("method", "") == method) return true;
    return false;
}

// Each test gets a fresh configuration folder and its own worker thread.
class DevToolsRunnerTest : public ::testing::Test {
protected:
    // Builds a runner from the finder, the short timeout and this test's configuration home, and
    // runs it on the worker. describe turns the result into text, so it can be compared with ok,
    // notRunning and the other strings.
    std::string run(const DevToolsScriptRunner::ProcessFinder &finder,
                    const BrowserScriptRequest &request) {
        DevToolsScriptRunner runner(finder, {shortTimeout, configHome.path()});
        // The lambda captures the local runner and request by reference, so this relies on
        // worker.run being done with them before the method returns.
        return describe(worker.run([&] { return runner.run(request); }));
    }
    std::string run(const DevToolsScriptRunner::ProcessFinder &finder) {
        // The usual request: one blocked domain and a deadline an hour away.
        return run(finder, tabRequest({"blocked.example"}, inAnHour()));
    }

    // Passed to the runner as its configuration home; the endpoint-finding cases show that the
    // default Chromium profile is looked for in its chromium subfolder.
    TemporaryDirectory configHome{"zorvane-config"};
    WorkerThread worker;
};

TEST_F(DevToolsRunnerTest, AnswersNotRunningWhenNoProcessOfTheBrowserRuns) {
    EXPECT_EQ(run(finding({})), notRunning);

    // The real listing: Safari never runs here.
    auto request = tabRequest({"blocked.example"}, inAnHour());
    // The real process finder is used here, so the answer depends on no Safari process running on
    // the test machine.
    request.browser = SupportedBrowser::safari;
    EXPECT_EQ(run(DevToolsScriptRunner::runningApplicationFinder(), request), notRunning);
}

TEST_F(DevToolsRunnerTest, FailsWhenTheProcessTableCannotBeRead) {
    // A finder that returns nullopt means the process table could not be read; unlike an empty
    // list, this must be reported as a failure and not as notRunning.
    EXPECT_EQ(run([](SupportedBrowser) { return std::nullopt; }), failedWithoutNumber);
}

TEST_F(DevToolsRunnerTest, RefusesRequestsThatCannotBeCarriedOut) {
    const struct {
        const char *name;
        std::string blockedPage;
        double deadlineSeconds;
    } cases[] = {
        {"a web address as the notice page", "https://zorvane.example/Blocked.html", 3600},
        {"a notice page that is no address", "Blocked.html", 3600},
        {"a deadline that is not a number", blockedPage, std::numeric_limits<double>::quiet_NaN()},
        {"an endless deadline", blockedPage, std::numeric_limits<double>::infinity()},
    };
    // The finder names this test process itself, so there is a process to look at; the expected
    // "not prepared" shows the request was turned down before any of that.
    for (const auto &example : cases) {
        SCOPED_TRACE(example.name);
        auto request = tabRequest({"blocked.example"}, inAnHour());
        request.blockedPage = example.blockedPage;
        // Advancing by NaN or infinity gives deadlines that are not finite, and the other two
        // cases keep an hour-long deadline.
        request.deadline = Instant::now().advanced(example.deadlineSeconds);
        EXPECT_EQ(run(finding({::getpid()}), request), "not prepared");
    }
}

// Puts the values in for "{port}" (the fake endpoint's), "{closed}" (a port nobody listens on),
// "{scratch}" (a folder of the case's own) and "{path}" (the fake's browser socket path).
std::string filledIn(std::string text, const std::map<std::string, std::string> &values) {
    // Replaces every occurrence of each token. The map is walked in key order, so for example
    // "--remote-debugging-port={port}" with the endpoint on 40123 becomes
    // "--remote-debugging-port=40123".
    for (const auto &[name, value] : values)
        for (auto at = text.find(name); at != std::string::npos; at = text.find(name, at))
            text.replace(at, name.size(), value);
    return text;
}

TEST_F(DevToolsRunnerTest, FindsTheEndpointTheBrowserOpened) {
    const struct {
        const char *name;
        std::vector<std::string> switches;
        // "DevToolsActivePort" in {scratch}/profile and in the default folder of Chromium.
        std::optional<std::string> profileFile;
        std::optional<std::string> defaultFile;
        // Whether the runner should end up talking to the endpoint; it decides both the expected
        // result and whether Target.getTargets must have been sent.
        bool reached;
        // Starts the browser process with the scratch folder as its working directory, so a
        // relative --user-data-dir has to be resolved against it.
        bool startInScratch = false;
    } cases[] = {
        {"the port switch", {"--remote-debugging-port={port}"}, {}, {}, true},
        {"the switch with one dash", {"-remote-debugging-port={port}"}, {}, {}, true},
        {"the last of two switches",
         {"--remote-debugging-port={closed}", "--remote-debugging-port={port}"},
         {},
         {},
         true},
        {"a switch after the end of the switches",
         {"--", "--remote-debugging-port={port}"},
         {},
         {},
         false},
        {"a port that is no number", {"--remote-debugging-port={port}x"}, {}, {}, false},
        {"a port out of range", {"--remote-debugging-port=65536"}, {}, {}, false},
        {"a pipe instead of a port", {"--remote-debugging-pipe"}, {}, {}, false},
        {"nothing listening on the switch's port",
         {"--remote-debugging-port={closed}"},
         {},
         {},
         false},
        {"port 0 and the file in the profile",
         {"--remote-debugging-port=0", "--user-data-dir={scratch}/profile"},
         "{port}\n{path}",
         {},
         true},
        {"a file in the profile of a browser that opened its endpoint later",
         {"--user-data-dir={scratch}/profile"},
         "{port}\n{path}\n",
         {},
         true},
        {"a profile folder relative to the browser's working directory",
         {"--user-data-dir=profile"},
         "{port}\n{path}",
         {},
         true,
         true},
        {"the default profile folder", {"--no-first-run"}, {}, "{port}\n{path}", true},
        {"a file left behind by an earlier run",
         {"--user-data-dir={scratch}/profile"},
         "{closed}\n{path}",
         {},
         false},
        {"a file that names no port",
         {"--user-data-dir={scratch}/profile"},
         "port\n{path}",
         {},
         false},
        {"a file that names a page instead of the browser",
         {"--user-data-dir={scratch}/profile"},
         "{port}\n/devtools/page/ABC",
         {},
         false},
        {"a profile without a file", {"--user-data-dir={scratch}/profile"}, {}, {}, false},
    };
    for (const auto &example : cases) {
        SCOPED_TRACE(example.name);
        // A new endpoint and scratch folder for each case, so one case's ports and files never
        // show up in the next.
        FakeDevToolsEndpoint endpoint;
        TemporaryDirectory scratch("zorvane-browser");
        const std::map<std::string, std::string> values = {
            {"{port}", std::to_string(endpoint.port())},
            {"{closed}", std::to_string(closedPort())},
            {"{scratch}", scratch.path().string()},
            {"{path}", FakeDevToolsEndpoint::browserPath}};
        // The profile folder always exists, so "a profile without a file" tests a missing file and
        // not a missing folder.
        std::filesystem::create_directories(scratch.path() / "profile");
        if (example.profileFile)
            writeActivePort(scratch.path() / "profile", filledIn(*example.profileFile, values));
        // The default-profile file goes under scratch/config/chromium, which matches the
        // configuration home handed to the runner below.
        if (example.defaultFile)
            writeActivePort(scratch.path() / "config/chromium",
                            filledIn(*example.defaultFile, values));
        std::vector<std::string> switches;
        for (const auto &each : example.switches) switches.push_back(filledIn(each, values));
        FakeBrowserProcess browser(
            switches, example.startInScratch ? std::optional(scratch.path()) : std::nullopt);

        // The runner is built here instead of through run() because its configuration home must be
        // this case's scratch/config.
        DevToolsScriptRunner runner(finding({browser.pid()}),
                                    {shortTimeout, scratch.path() / "config"});
        const auto result = describe(
            worker.run([&] { return runner.run(tabRequest({"blocked.example"}, inAnHour())); }));
        // Even though the endpoint serves no tabs, reaching it counts as ok; every way of not
        // finding it is expected to come back as notAllowed.
        EXPECT_EQ(result, example.reached ? ok : notAllowed);
        // Checked both ways: a case that must not reach the endpoint fails if the runner still
        // talks to it.
        EXPECT_EQ(asked(endpoint, "Target.getTargets"), example.reached);
    }
}

TEST_F(DevToolsRunnerTest, FindsTheBrowserAmongTheUsersApplications) {
    FakeDevToolsEndpoint endpoint;
    TemporaryDirectory applications("zorvane-applications");
    const auto executable = makeBundle(applications.path(), "Chromium", "org.chromium.Chromium");
    // The bundle's executable is overwritten with the test browser program, so the process started
    // from it runs from inside a bundle named Chromium with a Chromium bundle ID; that is all the
    // real finder has to go on.
    std::filesystem::copy_file(ZORVANE_FAKE_BROWSER, executable,
                               std::filesystem::copy_options::overwrite_existing);
    FakeBrowserProcess browser({"--remote-debugging-port=" + std::to_string(endpoint.port())},
                               std::nullopt, executable);

    EXPECT_EQ(run(DevToolsScriptRunner::runningApplicationFinder()), ok);
    EXPECT_TRUE(asked(endpoint, "Target.getTargets"));
}

TEST_F(DevToolsRunnerTest, CombinesTheEndpointsOfSeveralBrowserProcesses) {
    // What the second browser process offers next to the good one: a port nobody listens on, an
    // endpoint that drops every connection, or no debugging switch at all.
    enum class Other { refused, broken, none };
    const struct {
        const char *name;
        Other other;
        std::string expected;
    } cases[] = {
        {"one good endpoint and a port nobody listens on", Other::refused, ok},
        {"one good endpoint and one that fails", Other::broken, partial},
        {"one good endpoint and a process without one", Other::none, ok},
    };
    for (const auto &example : cases) {
        SCOPED_TRACE(example.name);
        FakeDevToolsEndpoint good;
        // Created in every case but used only when the second process is given its port.
        FakeDevToolsEndpoint broken(Manner::closeAtOnce);
        const std::uint16_t otherPort =
            example.other == Other::refused ? closedPort() : broken.port();
        FakeBrowserProcess first({"--remote-debugging-port=" + std::to_string(good.port())});
        // --type=renderer gives the second process a command line with no debugging switch.
        FakeBrowserProcess second(
            example.other == Other::none
                ? std::vector<std::string>{"--type=renderer"}
                : std::vector<std::string>{"--remote-debugging-port=" + std::to_string(otherPort)});
        // The second process is listed first, so a run that gave up at the first bad process would
        // never reach the good one. A refused port or a missing switch still counts as ok, while
        // an endpoint that fails makes it partial.
        EXPECT_EQ(run(finding({second.pid(), first.pid()})), example.expected);
        EXPECT_TRUE(asked(good, "Target.getTargets"));
    }
}

TEST_F(DevToolsRunnerTest, FailsWithinTheTimeoutWhenTheEndpointMisbehaves) {
    // An HTTP 200 answer whose JSON body names the given WebSocket address as
    // webSocketDebuggerUrl.
    const auto version = [](const std::string &webSocket) {
        return FakeDevToolsEndpoint::httpAnswer("200 OK",
                                                json{{"webSocketDebuggerUrl", webSocket}}.dump());
    };
    // Builds a responder that gives the chosen reply only to Target.getTargets and answers every
    // other command with an empty result.
    const auto toTargets = [](const Reply &reply) {
        return [reply](const json &command) {
            return command.value("method", "") == "Target.getTargets"
                       ? reply
                       : FakeDevToolsEndpoint::result(command, json::object());
        };
    };
    // Wraps an inline lambda in std::function before it initialises the case's responder field.
    const auto answering = [](std::function<Reply(const json &)> reply) { return reply; };
    const struct {
        const char *name;
        Manner manner;
        // The raw bytes sent in answer to the HTTP request; left empty where the case never gets
        // that far or goes straight to the WebSocket.
        std::string versionAnswer;
        // Answers the commands sent over the WebSocket; left empty for cases that fail at the HTTP
        // stage.
        FakeDevToolsEndpoint::Responder responder;
        // Announced in the profile, so the runner goes straight to the WebSocket.
        bool announced;
    } cases[] = {
        {"closes every connection at once", Manner::closeAtOnce, "", {}, false},
        {"never answers the HTTP request", Manner::stayMute, "", {}, false},
        {"never answers the WebSocket handshake", Manner::stayMute, "", {}, true},
        {"answers with something that is not HTTP", Manner::serve, "hello\r\n\r\n", {}, false},
        {"answers 404",
         Manner::serve,
         FakeDevToolsEndpoint::httpAnswer("404 Not Found", "{}"),
         {},
         false},
        {"answers with a page that is not JSON",
         Manner::serve,
         FakeDevToolsEndpoint::httpAnswer("200 OK", "<html></html>"),
         {},
         false},
        {"names no browser socket",
         Manner::serve,
         FakeDevToolsEndpoint::httpAnswer("200 OK", R"({"Browser":"Fake/1.0"})"),
         {},
         false},
        {"names a page socket",
         Manner::serve,
         version("ws://127.0.0.1:1/devtools/page/ABC"),
         {},
         false},
        {"names a browser socket with a query",
         Manner::serve,
         version("ws://127.0.0.1:1/devtools/browser/ABC?x=1"),
         {},
         false},
        {"sends headers without end",
         Manner::serve,
         "HTTP/1.1 200 OK\r\nX-Filler: " + std::string(std::size_t{64} * 1024, 'a'),
         {},
         false},
        {"sends a shorter body than it announced",
         Manner::serve,
         "HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n\r\n{}",
         {},
         false},
        {"lists the targets in text that is not JSON", Manner::serve, "",
         toTargets({Reply::Action::send, "targets!"}), true},
        {"lists the targets in binary", Manner::serve, "",
         toTargets({Reply::Action::sendBinary, "{}"}), true},
        {"answers without a result", Manner::serve, "", answering([](const json &command) {
             // An answer with only the command's id and neither a result nor an error.
             return Reply{Reply::Action::send, json{{"id", command["id"]}}.dump()};
         }),
         true},
        {"gives no list of targets", Manner::serve, "", answering([](const json &command) {
             // targetInfos is a string here, not an array of targets.
             return FakeDevToolsEndpoint::result(command, {{"targetInfos", "none"}});
         }),
         true},
        {"refuses to list the targets", Manner::serve, "", answering([](const json &command) {
             return FakeDevToolsEndpoint::error(command, "Not allowed");
         }),
         true},
        {"never lists the targets", Manner::serve, "", toTargets({Reply::Action::stayMute, ""}),
         true},
        {"closes the connection on the first command", Manner::serve, "",
         toTargets({Reply::Action::close, ""}), true},
    };
    // The headers-without-end case sends 64 × 1024 = 65536 filler bytes and never the blank line
    // that ends the headers, so the runner has to stop reading on its own.
    for (const auto &example : cases) {
        SCOPED_TRACE(example.name);
        FakeDevToolsEndpoint endpoint(example.manner, example.versionAnswer, example.responder);
        TemporaryDirectory profile("zorvane-profile");
        std::vector<std::string> switches;
        // An announced endpoint gets a DevToolsActivePort file and a --user-data-dir switch, so
        // the HTTP request is skipped; the others get only the port switch and must go through the
        // HTTP answer first.
        if (example.announced) {
            writeActivePort(profile.path(), std::to_string(endpoint.port()) + "\n" +
                                                FakeDevToolsEndpoint::browserPath);
            switches.push_back("--user-data-dir=" + profile.path().string());
        } else {
            switches.push_back("--remote-debugging-port=" + std::to_string(endpoint.port()));
        }
        FakeBrowserProcess browser(switches);

        const auto started = std::chrono::steady_clock::now();
        // Every kind of misbehaviour must end in the same failedWithoutNumber result, with no
        // partial success.
        EXPECT_EQ(run(finding({browser.pid()})), failedWithoutNumber);
        // The run is bounded by its timeout; the margin is for a loaded machine.
        EXPECT_LT(std::chrono::steady_clock::now() - started, shortTimeout * 5);
        // At least one connection proves the failure came from talking to the endpoint, not from
        // never finding it.
        EXPECT_GE(endpoint.connections(), 1);
    }
}

// A browser played by the fake endpoint: its tabs, and how each of them behaves when asked.
struct SimulatedTab {
    // Used as the target ID and, with "session-" in front, as the session ID the simulated browser
    // hands out.
    std::string id;
    // When empty, the target is listed without any url field.
    std::optional<std::string> url;
    std::string type = "page";
    // The address the tab shows by the time it is looked at again.
    std::optional<std::string> urlLater = std::nullopt;
    // When set, attaching to the tab is answered with the same error as for an unknown target, as
    // if it had closed.
    bool attachFails = false;
    // When set, Page.navigate returns a result that carries errorText, so the command itself
    // succeeds but the navigation does not.
    bool navigationFails = false;
};

FakeDevToolsEndpoint::Responder simulatedBrowser(const std::vector<SimulatedTab> &tabs) {
    // The tabs are captured by value, so the responder stays valid after the caller's vector is
    // gone.
    return [tabs](const json &command) {
        const std::string method = command.value("method", "");
        const json &params = command["params"];
        // Returns a pointer into the captured copy, or nullptr when no tab has that ID.
        const auto tab = [&](const std::string &id) -> const SimulatedTab * {
            for (const auto &candidate : tabs)
                if (candidate.id == id) return &candidate;
            return nullptr;
        };
        // Lists every tab, with a blank title and with url only where the tab has one.
        if (method == "Target.getTargets") {
            json targets = json::array();
            for (const auto &each : tabs) {
                json target = {{"targetId", each.id}, {"type", each.type}, {"title", ""}};
                if (each.url) target["url"] = *each.url;
                targets.push_back(target);
            }
            return FakeDevToolsEndpoint::result(command, {{"targetInfos", targets}});
        }
        if (method == "Target.attachToTarget") {
            const auto *found = tab(params.value("targetId", ""));
            if (!found || found->attachFails)
                return FakeDevToolsEndpoint::error(command, "No target with given id found");
            // The session ID is "session-" plus the tab ID; the navigate branch and navigations()
            // strip it again.
            return FakeDevToolsEndpoint::result(command, {{"sessionId", "session-" + found->id}});
        }
        if (method == "Target.getTargetInfo") {
            const auto *found = tab(params.value("targetId", ""));
            if (!found) return FakeDevToolsEndpoint::error(command, "No target with given id");
            return FakeDevToolsEndpoint::result(
                command, {{"targetInfo",
                           {{"targetId", found->id},
                            {"type", found->type},
                            {"url", found->urlLater.value_or(found->url.value_or(""))}}}});
        }
        if (method == "Page.navigate") {
            // "session-" has 8 characters, so substr(8) turns "session-a" back into tab "a".
            const auto *found = tab(command.value("sessionId", "").substr(8));
            if (found && found->navigationFails)
                return FakeDevToolsEndpoint::result(
                    command, {{"frameId", "F"}, {"errorText", "net::ERR_ABORTED"}});
            return FakeDevToolsEndpoint::result(command, {{"frameId", "F"}, {"loaderId", "L"}});
        }
        if (method == "Target.detachFromTarget")
            return FakeDevToolsEndpoint::result(command, json::object());
        // Any other method is refused, so a runner that sent a command this browser does not know
        // would see an error.
        return FakeDevToolsEndpoint::error(command, "'" + method + "' wasn't found");
    };
}

// The tabs the runner pointed somewhere, and where.
std::map<std::string, std::string> navigations(const FakeDevToolsEndpoint &endpoint) {
    // Tab ID to the address it was sent to; a later navigation of the same tab overwrites an
    // earlier one.
    std::map<std::string, std::string> navigated;
    for (const auto &command : endpoint.commands())
        if (command.value("method", "") == "Page.navigate")
            navigated[command.value("sessionId", "").substr(8)] =
                command["params"].value("url", "");
    return navigated;
}

TEST_F(DevToolsRunnerTest, PointsEveryTabOnABlockedSiteAtTheNoticePage) {
    // One deadline shared by the cases and by noticeFor, so the expected notice addresses match
    // what the runner builds.
    const Instant deadline = inAnHour();
    const struct {
        const char *name;
        std::vector<SimulatedTab> tabs;
        // Instant::now() in the last case makes the session already over, so no tab may be
        // navigated.
        Instant deadline;
        std::string expected;
        // Only tabs listed here may receive Page.navigate, each with exactly this address. In the
        // first case, b's host is expected lower-cased and without its trailing dot, while c, d,
        // e, the ftp and file addresses and the service worker are left alone.
        std::map<std::string, std::string> navigated;
    } cases[] = {
        {"blocked sites, below them, in any letter case and with a trailing dot",
         {{"a", "https://blocked.example/path?q=1"},
          {"b", "http://WWW.Blocked.Example./"},
          {"c", "https://notblocked.example/"},
          {"d", "https://other.test/"},
          {"e", "https://blocked.example.other.test/"},
          {"f", "ftp://blocked.example/"},
          {"g", "file:///blocked.example/"},
          {"h", "https://blocked.example/worker.js", "service_worker"}},
         deadline,
         ok,
         {{"a", noticeFor("blocked.example", deadline)},
          {"b", noticeFor("www.blocked.example", deadline)}}},
        {"a tab that moved on since it was listed",
         {{"a", "https://blocked.example/", "page", "https://other.test/"},
          {"b", "https://blocked.example/"}},
         deadline,
         ok,
         {{"b", noticeFor("blocked.example", deadline)}}},
        {"a tab that went away",
         {{"a", "https://blocked.example/", "page", std::nullopt, true},
          {"b", "https://blocked.example/"}},
         deadline,
         partial,
         {{"b", noticeFor("blocked.example", deadline)}}},
        {"a navigation that fails",
         {{"a", "https://blocked.example/", "page", std::nullopt, false, true}},
         deadline,
         partial,
         {{"a", noticeFor("blocked.example", deadline)}}},
        {"a tab whose address cannot be read",
         {{"a", std::nullopt}, {"b", "https://blocked.example/"}},
         deadline,
         partial,
         {{"b", noticeFor("blocked.example", deadline)}}},
        {"a session that is over", {{"a", "https://blocked.example/"}}, Instant::now(), ok, {}},
    };
    for (const auto &example : cases) {
        SCOPED_TRACE(example.name);
        FakeDevToolsEndpoint endpoint(Manner::serve, "", simulatedBrowser(example.tabs));
        FakeBrowserProcess browser({"--remote-debugging-port=" + std::to_string(endpoint.port())});
        // A tab that moved on still gives ok, while a tab that could not be attached, navigated or
        // read makes the run partial.
        EXPECT_EQ(run(finding({browser.pid()}), tabRequest({"blocked.example"}, example.deadline)),
                  example.expected);
        // A failed navigation is still recorded as sent, so the navigation-failure case expects
        // its tab here too.
        EXPECT_EQ(navigations(endpoint), example.navigated);
    }
}

}  // namespace
