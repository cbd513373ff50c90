#pragma once

#include <cmath>
#include <optional>
#include <string>
#include <vector>

#include "BrowserScriptRunner.hpp"
#include "BrowserTabPolicy.hpp"

namespace orvix::testing {

// What a run answered, in words, so that expectations compare and print it.
inline std::string describe(const BrowserScriptResult &result) {
    switch (result.kind) {
        case BrowserScriptResult::Kind::answered:
            return "answered " + (result.text ? "\"" + *result.text + "\"" : "nothing");
        case BrowserScriptResult::Kind::failed:
            return "failed " +
                   (result.errorNumber ? std::to_string(*result.errorNumber) : "without number");
        case BrowserScriptResult::Kind::notPrepared:
            return "not prepared";
    }
    return "?";
}

inline const std::string ok = "answered \"ok\"";
inline const std::string partial = "answered \"partial\"";
inline const std::string notRunning = "answered \"not-running\"";
inline const std::string notAllowed = "failed -1743";
inline const std::string failedWithoutNumber = "failed without number";

inline const std::string blockedPage = std::string("file://") + ZORVANE_BLOCKED_PAGE;

// One run's request for Chrome, as the tab guard builds it.
inline BrowserScriptRequest tabRequest(std::vector<std::string> domains, Instant deadline) {
    BrowserScriptRequest request;
    request.browser = SupportedBrowser::chrome;
    request.script = BrowserTabPolicy::script(domains, deadline, request.browser, blockedPage);
    request.domains = std::move(domains);
    request.deadline = deadline;
    request.blockedPage = blockedPage;
    return request;
}

// The notice page as a tab on `site` should show it during a session ending at `deadline`.
inline std::string noticeFor(const std::string &site, Instant deadline) {
    return blockedPage + "?site=" + site +
           "&until=" + std::to_string(static_cast<long long>(std::floor(deadline.unixSeconds())));
}

}  // namespace orvix::testing
