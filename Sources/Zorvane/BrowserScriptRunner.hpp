#pragma once

#include <optional>
#include <string>
#include <vector>

#include "Instant.hpp"
#include "SupportedBrowser.hpp"

namespace orvix {

// One run of the tab script against one browser: the script text the tab policy built, and the
// values it was built from, for a runner that reaches the browser another way than by script.
struct BrowserScriptRequest {
    SupportedBrowser browser = SupportedBrowser::chrome;
    std::string script;
    // Already normalised: lower case, validated, sorted, without duplicates.
    std::vector<std::string> domains;
    Instant deadline;
    // The notice page's file URL ("file:///…/Blocked.html").
    std::string blockedPage;
};

// What a run answered: the browser's result text ("ok", "partial", "not-running"), a failure
// with its error number when there is one, or a script that could not even be prepared.
struct BrowserScriptResult {
    enum class Kind { answered, failed, notPrepared };

    Kind kind = Kind::answered;
    std::optional<std::string> text;
    std::optional<int> errorNumber;

    // The browser could not be reached: it opened no way in for Zorvane.
    static constexpr int notAllowedToControl = -1743;
    // Reaching it would need the user's permission first.
    static constexpr int wouldNeedPermission = -1744;

    static BrowserScriptResult answered(std::string text) {
        return {Kind::answered, std::move(text), std::nullopt};
    }
    static BrowserScriptResult failed(std::optional<int> errorNumber) {
        return {Kind::failed, std::nullopt, errorNumber};
    }
    static BrowserScriptResult notPrepared() { return {Kind::notPrepared, {}, {}}; }
};

// Runs the tab script against a browser. The tab guard calls it on its own worker thread, one
// run at a time; a run may wait for the browser but must come back within a few seconds.
// The real runner speaks the browser's DevTools protocol; tests hand the guard a fake.
class BrowserScriptRunner {
public:
    virtual ~BrowserScriptRunner() = default;
    virtual BrowserScriptResult run(const BrowserScriptRequest &request) = 0;
};

}  // namespace orvix
