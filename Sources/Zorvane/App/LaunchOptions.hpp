#pragma once

#include <optional>
#include <string>
#include <vector>

namespace orvix {

// How this process was started: by the restart helper, by the desktop as a login item, or by
// hand. Read once at the very start, before anything can change the environment.
struct LaunchOptions {
    // The restart helper's "--supervised".
    bool supervised = false;
    // The desktop session started Zorvane from its autostart folder (it sets
    // DESKTOP_AUTOSTART_ID), or "--login-item" says so.
    bool loginItem = false;
    // "--appearance light" or "--appearance dark": one look whatever the desktop prefers (for
    // screenshots, or a user who wants it so). Checked where it is applied.
    std::optional<std::string> appearance;

    // `autostartID` is the value of DESKTOP_AUTOSTART_ID, or null when it is not set.
    static LaunchOptions parse(const std::vector<std::string> &arguments, const char *autostartID);
};

}  // namespace orvix
