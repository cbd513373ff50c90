#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <vector>

#include "BrowserScriptRunner.hpp"

namespace orvix {

// Does what the tab script asks of a Chromium-family browser through the DevTools endpoint the
// running browser opened itself (its "--remote-debugging-port", or the "DevToolsActivePort" file
// in its profile folder): it lists the page targets and points every tab on a blocked http or
// https site at the notice page, while the session lasts and only if the tab still shows the
// address that was read. It answers "ok", "partial" (some tab could not be changed) or
// "not-running"; a browser that opened no endpoint fails with error -1743, an endpoint that
// answers nonsense, late or not at all fails without a number. A run never takes much longer
// than the timeout.
//
// Runs on the tab guard's worker thread, one run at a time, with event loops of its own; the
// process needs a QCoreApplication, which need not be running.
class DevToolsScriptRunner final : public BrowserScriptRunner {
public:
    // The running processes of a browser (helpers included); none when the process table
    // cannot be read. The only place that knows how a browser's processes are found.
    using ProcessFinder = std::function<std::optional<std::vector<std::int32_t>>(SupportedBrowser)>;

    struct Options {
        // The longest a whole run may wait for browsers.
        std::chrono::milliseconds timeout{4000};
        // Where the browsers keep their default profile folders ("~/.config"); empty for
        // $XDG_CONFIG_HOME, else the home directory's ".config".
        std::filesystem::path configHome;
    };

    // The user's running applications that carry one of the browser's identifiers.
    static ProcessFinder runningApplicationFinder();

    explicit DevToolsScriptRunner(ProcessFinder finder = runningApplicationFinder());
    DevToolsScriptRunner(ProcessFinder finder, Options options);

    BrowserScriptResult run(const BrowserScriptRequest &request) override;

private:
    ProcessFinder finder_;
    Options options_;
};

}  // namespace orvix
