/*
 * Runs one browser tab check at a time. check, on the main thread, builds a BrowserScriptRequest
 * from the domains and the notice page's file URL and queues a job. The worker thread started in
 * the constructor runs that job through the runner, turns the result into a message with outcome,
 * and posts the completion back to the main thread. running_ is touched only on the main thread
 * and refuses a second check. mutex_ guards queue_ and stopping_, which the destructor sets before
 * joining the worker so that queued jobs are dropped.
 */
#include "BrowserWebsiteGuard.hpp"

#include <pthread.h>
#include <unistd.h>

#include <QMetaObject>
#include <QString>
#include <QUrl>

#include "BrowserTabPolicy.hpp"

namespace orvix {

namespace {

// Joins the text around the browser's display name: "Could not prepare ", the name, then " tab
// protection.".
std::string withBrowser(const char *before, SupportedBrowser browser, const char *after) {
    return before + std::string(SupportedBrowsers::name(browser)) + after;
}

std::string preparationFailure(SupportedBrowser browser) {
    return withBrowser("Could not prepare ", browser, " tab protection.");
}

// What the user is told about one run of the tab script; none when it went well.
std::optional<std::string> outcome(SupportedBrowser browser, const BrowserScriptResult &result) {
    switch (result.kind) {
        case BrowserScriptResult::Kind::notPrepared:
            return preparationFailure(browser);
        case BrowserScriptResult::Kind::failed:
            // Only the two permission error numbers produce the instruction about where to grant
            // control. Any other failure, including one with no number, produces the generic
            // message.
            if (result.errorNumber == BrowserScriptResult::notAllowedToControl ||
                result.errorNumber == BrowserScriptResult::wouldNeedPermission)
                return withBrowser("Allow Zorvane to control ", browser,
                                   " in System Settings → Privacy & Security → Automation.");
            return withBrowser("Could not check ", browser,
                               " tabs. DNS filtering remains separate.");
        case BrowserScriptResult::Kind::answered:
            // Any other answer, such as "ok" or "not-running", counts as success and produces no
            // message.
            if (result.text == "partial")
                return withBrowser("Some ", browser,
                                   " tabs could not be checked. DNS filtering remains separate.");
            return std::nullopt;
    }
    return std::nullopt;
}

bool isReadableFile(const std::filesystem::path &path) {
    std::error_code error;
    // Needs both a regular file and read permission for this process. The error_code overload
    // makes a missing path return false instead of throwing.
    return std::filesystem::is_regular_file(path, error) && ::access(path.c_str(), R_OK) == 0;
}

}  // namespace

BrowserWebsiteGuard::BrowserWebsiteGuard(std::unique_ptr<BrowserScriptRunner> runner,
                                         std::filesystem::path blockedPage, QObject *parent)
    : QObject(parent),
      runner_(std::move(runner)),
      blockedPage_(std::move(blockedPage)),
      worker_([this] { work(); }) {}

BrowserWebsiteGuard::~BrowserWebsiteGuard() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
        // Checks that have not started yet are dropped. A job that is already running finishes
        // before join returns.
        queue_.clear();
    }
    wake_.notify_one();
    worker_.join();
}

bool BrowserWebsiteGuard::check(SupportedBrowser browser, const std::vector<std::string> &domains,
                                Instant deadline, Completion completion) {
    // A second check while one is outstanding is refused without calling its completion.
    if (running_) return false;
    if (!isReadableFile(blockedPage_)) {
        completion("The Zorvane blocked page is missing. DNS filtering remains separate.");
        return false;
    }
    BrowserScriptRequest request;
    request.browser = browser;
    request.deadline = deadline;
    // The URL is percent-encoded, so spaces or non-ASCII characters in the path survive inside the
    // script.
    request.blockedPage = QUrl::fromLocalFile(QString::fromStdString(blockedPage_.string()))
                              .toString(QUrl::FullyEncoded)
                              .toStdString();
    try {
        // If either step throws, the script could not be built. The completion then reports a
        // preparation failure, and running_ stays false.
        request.script = BrowserTabPolicy::script(domains, deadline, browser, request.blockedPage);
        request.domains = WebsiteProtection::normalize(domains);
    } catch (const std::exception &) {
        completion(preparationFailure(browser));
        return false;
    }

    // Set before the job is queued, so a call arriving before the worker picks the job up is
    // already refused.
    running_ = true;
    std::lock_guard lock(mutex_);
    // The request and the completion are captured by value, so they outlive this call; the job
    // runs on the worker thread.
    queue_.push_back([this, request = std::move(request), completion = std::move(completion)] {
        // Starts as a failure without a number, so a runner that throws ends with the generic
        // "Could not check" message.
        BrowserScriptResult result = BrowserScriptResult::failed(std::nullopt);
        try {
            result = runner_->run(request);
        } catch (const std::exception &) {
            // A runner that breaks down reports nothing usable: the check failed.
        }
        auto text = outcome(request.browser, result);
        // Cleared on the main thread just before the completion, so no second check can
        // start while this one is still on its way back.
        QMetaObject::invokeMethod(
            this,
            [this, completion, text = std::move(text)] {
                running_ = false;
                completion(text);
            },
            Qt::QueuedConnection);
    });
    wake_.notify_one();
    return true;
}

void BrowserWebsiteGuard::work() {
    // The kernel keeps 15 characters of a thread's name: the end of the queue's label.
    ::pthread_setname_np(::pthread_self(), "browser-tabs");
    for (;;) {
        std::function<void()> job;
        {
            std::unique_lock lock(mutex_);
            // The predicate guards against spurious wake-ups. stopping_ is checked before the
            // queue, so destruction never waits for queued checks.
            wake_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
            if (stopping_) return;
            job = std::move(queue_.front());
            queue_.pop_front();
        }
        // Runs outside the lock, so check can still queue work while a run waits for the browser.
        job();
    }
}

}  // namespace orvix
