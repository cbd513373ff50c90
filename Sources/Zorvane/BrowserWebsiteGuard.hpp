#pragma once

#include <QObject>

#include <condition_variable>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "BrowserScriptRunner.hpp"
#include "Instant.hpp"
#include "SupportedBrowser.hpp"

namespace orvix {

// Points a browser's open tabs on blocked sites at the notice page, one check at a time, on a
// worker thread of its own ("org.zorvane.browser-tabs"). DNS filtering cannot reach a page
// that is already open. Lives on the main thread; completions are delivered there.
class BrowserWebsiteGuard : public QObject {
    Q_OBJECT

public:
    // Receives the problem to show for the browser, or none when the check went well.
    using Completion = std::function<void(std::optional<std::string> outcome)>;

    static constexpr const char *queueLabel = "org.zorvane.browser-tabs";

    // `blockedPage` is the notice page, "Blocked.html" in the bundle's resources.
    BrowserWebsiteGuard(std::unique_ptr<BrowserScriptRunner> runner,
                        std::filesystem::path blockedPage, QObject *parent = nullptr);
    // Waits for a running check to come back; its completion is dropped.
    ~BrowserWebsiteGuard() override;

    // Starts a check of `browser` and returns true, or returns false when one is still running
    // (the completion is then not called) or the check could not even start (the completion has
    // then been called with the reason). Main thread only.
    bool check(SupportedBrowser browser, const std::vector<std::string> &domains, Instant deadline,
               Completion completion);

    // A check has been started and its completion has not been delivered yet.
    bool running() const { return running_; }

private:
    void work();

    std::unique_ptr<BrowserScriptRunner> runner_;
    std::filesystem::path blockedPage_;
    bool running_ = false;

    std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<std::function<void()>> queue_;
    bool stopping_ = false;
    std::thread worker_;
};

}  // namespace orvix
