#pragma once

// Fakes of the controller's seams, for tests of the controller and of the views on top of it.
// Each one records what it was asked and answers what the test sets.

#include <QObject>
#include <QPointer>

#include <algorithm>
#include <condition_variable>
#include <functional>
#include <limits>
#include <list>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "ApplicationChooser.hpp"
#include "BootEnforcement.hpp"
#include "BrowserScriptRunner.hpp"
#include "Clocks.hpp"
#include "DesktopWorkspace.hpp"
#include "InstallerOpener.hpp"
#include "LoginItemService.hpp"
#include "SessionEvents.hpp"

namespace orvix::testing {

// Time that moves only when the test says so. Timers fire during advance(), in the order they
// fall due, with both clocks set to their moment.
class FakeClocks final : public Clocks {
public:
    Instant wallClock{700000000};
    double uptimeValue = 5000;

    Instant now() const override { return wallClock; }
    double uptime() const override { return uptimeValue; }
    void every(double interval, QObject *owner, std::function<void()> action) override {
        timers_.push_back({uptimeValue + interval, interval, owner, std::move(action)});
    }
    void after(double delay, QObject *owner, std::function<void()> action) override {
        timers_.push_back({uptimeValue + delay, 0, owner, std::move(action)});
    }

    // Moves both clocks `seconds` forward, running every timer due on the way.
    void advance(double seconds) {
        const double target = uptimeValue + seconds;
        for (;;) {
            auto next = timers_.end();
            for (auto timer = timers_.begin(); timer != timers_.end();) {
                if (!timer->owner) {
                    timer = timers_.erase(timer);
                    continue;
                }
                if (timer->due <= target + 1e-9 &&
                    (next == timers_.end() || timer->due < next->due))
                    next = timer;
                ++timer;
            }
            if (next == timers_.end()) break;
            moveTo(next->due);
            auto action = next->action;
            if (next->interval > 0)
                next->due += next->interval;
            else
                timers_.erase(next);
            action();
        }
        moveTo(target);
    }

    // Moves both clocks while no timer fires, as while the machine sleeps or the process is
    // stopped; the timers go on from where they were afterwards.
    void step(double seconds) {
        moveTo(uptimeValue + seconds);
        for (auto &timer : timers_) timer.due += seconds;
    }

    std::size_t pendingOneShots() const {
        return static_cast<std::size_t>(
            std::count_if(timers_.begin(), timers_.end(),
                          [](const Timer &timer) { return timer.owner && timer.interval == 0; }));
    }

private:
    void moveTo(double uptime) {
        wallClock = wallClock.advanced(uptime - uptimeValue);
        uptimeValue = uptime;
    }

    struct Timer {
        double due;
        double interval;
        QPointer<QObject> owner;
        std::function<void()> action;
    };
    std::list<Timer> timers_;
};

// A desktop of made-up applications.
class FakeWorkspace final : public DesktopWorkspace {
public:
    std::vector<RunningApplication> running;
    FrontApplication front{true, std::nullopt};
    // Applications whose kill is refused while they keep running.
    std::set<std::int32_t> resisting;
    // Applications still listed but gone by the time they are asked to close.
    std::set<std::int32_t> endedMeanwhile;
    std::vector<std::int32_t> killed;
    std::vector<std::string> opened;
    std::vector<std::filesystem::path> launched;
    LaunchResult launchResult{std::nullopt, true};
    int listings = 0;

    // A process whose executable carries `identifiers`; like the real listing, it is protected
    // when one of them is a protected application's, spelled as that application carries it.
    static RunningApplication application(std::int32_t pid, std::set<std::string> identifiers,
                                          std::string name = "") {
        RunningApplication application;
        application.pid = pid;
        application.identity = {1000, static_cast<std::uint64_t>(pid) * 1000};
        application.bundleIDs = std::move(identifiers);
        if (!application.bundleIDs.empty())
            application.bundleIdentifier = *application.bundleIDs.begin();
        application.name = std::move(name);
        const auto &protectedIDs = ProtectedApplications::identifiers();
        application.isProtected =
            std::any_of(application.bundleIDs.begin(), application.bundleIDs.end(),
                        [&](const std::string &id) { return protectedIDs.contains(id); });
        return application;
    }

    // The same process started in another application's scope (the file manager's, say): it
    // carries that identifier too, and the scope protects nothing.
    static RunningApplication startedIn(RunningApplication application, const std::string &scope) {
        application.scopeIdentifier = scope;
        application.bundleIDs.insert(scope);
        return application;
    }

    bool isRunning(std::int32_t pid) const {
        return std::any_of(running.begin(), running.end(),
                           [&](const RunningApplication &app) { return app.pid == pid; });
    }

    std::vector<RunningApplication> runningApplications() override {
        listings++;
        return running;
    }
    std::vector<RunningApplication> runningApplications(const Wanted &wanted) override {
        listings++;
        std::vector<RunningApplication> picked;
        for (const auto &app : running)
            if (wanted(app)) picked.push_back(app);
        return picked;
    }
    void openApplication(const std::filesystem::path &bundle, const std::vector<std::string> &,
                         Completion completion) override {
        launched.push_back(bundle);
        completion(std::nullopt);
    }
    FrontApplication frontApplication() override { return front; }
    bool forceTerminate(const RunningApplication &app) override {
        if (resisting.contains(app.pid) || endedMeanwhile.contains(app.pid)) return false;
        killed.push_back(app.pid);
        std::erase_if(running,
                      [&](const RunningApplication &other) { return other.pid == app.pid; });
        return true;
    }
    bool isTerminated(const RunningApplication &app) override {
        return endedMeanwhile.contains(app.pid) || !isRunning(app.pid);
    }
    std::optional<std::string> open(const std::string &fileOrAddress) override {
        opened.push_back(fileOrAddress);
        return std::nullopt;
    }
    void launchApplication(const std::filesystem::path &bundle,
                           LaunchCompletion completion) override {
        launched.push_back(bundle);
        completion(launchResult);
    }
};

class FakeLoginItems final : public LoginItemService {
public:
    Status current = Status::notRegistered;
    std::optional<std::string> failure;
    int statusReads = 0;
    int registrations = 0;
    int unregistrations = 0;
    int settingsOpened = 0;

    Status status() override {
        statusReads++;
        return current;
    }
    void registerService() override {
        registrations++;
        if (failure) throw std::runtime_error(*failure);
        current = Status::enabled;
    }
    void unregisterService() override {
        unregistrations++;
        if (failure) throw std::runtime_error(*failure);
        current = Status::notRegistered;
    }
    void openSettings() override { settingsOpened++; }
};

class FakeChooser final : public ApplicationChooser {
public:
    std::optional<std::vector<ChosenApplication>> answer;
    std::vector<Request> requests;
    // Runs while the chooser is "open", before it answers.
    std::function<void()> whileOpen;

    std::optional<std::vector<ChosenApplication>> choose(const Request &request) override {
        requests.push_back(request);
        if (whileOpen) whileOpen();
        return answer;
    }
};

class FakeInstaller final : public InstallerOpener {
public:
    bool accepts = true;
    std::vector<std::filesystem::path> opened;

    bool open(const std::filesystem::path &package) override {
        opened.push_back(package);
        return accepts;
    }
};

// A tab script runner whose answers the test sets. With hold() set, runs wait until the test
// releases them, so a check can be kept running.
class FakeBrowserScripts final : public BrowserScriptRunner {
public:
    BrowserScriptResult run(const BrowserScriptRequest &request) override {
        std::unique_lock lock(mutex_);
        requests_.push_back(request);
        changed_.notify_all();
        changed_.wait(lock, [this] { return !holding_; });
        return answer_;
    }

    void answer(BrowserScriptResult result) {
        std::lock_guard lock(mutex_);
        answer_ = std::move(result);
    }
    void hold() {
        std::lock_guard lock(mutex_);
        holding_ = true;
    }
    void release() {
        std::lock_guard lock(mutex_);
        holding_ = false;
        changed_.notify_all();
    }
    std::vector<BrowserScriptRequest> requests() const {
        std::lock_guard lock(mutex_);
        return requests_;
    }
    // Waits until `count` runs have started (or a few seconds have passed).
    bool waitForRuns(std::size_t count) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, std::chrono::seconds(5),
                                 [&] { return requests_.size() >= count; });
    }

private:
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<BrowserScriptRequest> requests_;
    BrowserScriptResult answer_ = BrowserScriptResult::answered("ok");
    bool holding_ = false;
};

}  // namespace orvix::testing
