#pragma once

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "BrowserWebsiteGuard.hpp"
#include "DevToolsScriptRunner.hpp"
#include "FakeServices.hpp"
#include "OrvixModel.hpp"
#include "TestSupport.hpp"

namespace orvix::testing {

// The real controller in a session that blocks "blocked.example", confirmed by the website
// service's status, with the real workspace, tab guard and DevTools runner: a tick checks the
// running Chromium-family browsers as the application does. Only the clock, the login items,
// the chooser and the installer are fakes; the files live in a temporary root, and the bundle
// there carries the real notice page.
class TabGuardSession {
public:
    static constexpr const char *blockedSite = "blocked.example";

    // `finder` names the browser processes the runner may reach (the test's own, so that no other
    // browser of the machine is touched); `timeout` is the runner's.
    explicit TabGuardSession(
        DevToolsScriptRunner::ProcessFinder finder,
        std::chrono::milliseconds timeout = DevToolsScriptRunner::Options{}.timeout);
    ~TabGuardSession();
    TabGuardSession(const TabGuardSession &) = delete;
    TabGuardSession &operator=(const TabGuardSession &) = delete;

    OrvixModel &model() { return *model_; }
    const BrowserWebsiteGuard &guard() const { return *guard_; }

    // One tick of the controller's timer, the service having confirmed the plan just before, as
    // it does every second.
    void tick();
    // Runs the main thread's events until the check under way has come back; false when it has
    // not within `limit`.
    bool settle(std::chrono::seconds limit);
    // What the controller shows for Chrome (Debian's Chromium is one of Chrome's identifiers).
    std::optional<std::string> chromeProblem() const;
    // The address the controller points a tab on `site` at.
    std::string noticeFor(const std::string &site) const;

private:
    void confirmPlan();

    TemporaryDirectory directory_{"zorvane-tab-guard"};
    TemporaryDirectory configHome_{"zorvane-config"};
    ModelLocations locations_;
    FakeClocks *clocks_ = nullptr;
    std::unique_ptr<OrvixModel> model_;
    BrowserWebsiteGuard *guard_ = nullptr;
};

}  // namespace orvix::testing
