#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "TestSupport.hpp"

namespace orvix::testing {

// Debian's real Chromium, headless, with a profile and a home of its own, started in a process
// group of its own so that everything it starts ends with it.
class HeadlessChromium {
public:
    static constexpr const char *program = "/usr/bin/chromium";

    // With `endpoint`, the browser opens a DevTools endpoint on a port of its choosing.
    // `hostRules` are its "--host-resolver-rules".
    HeadlessChromium(bool endpoint, const std::string &hostRules, const std::string &firstPage);
    ~HeadlessChromium();
    HeadlessChromium(const HeadlessChromium &) = delete;
    HeadlessChromium &operator=(const HeadlessChromium &) = delete;

    // The browser process (the launcher script replaces itself with it).
    pid_t pid() const { return pid_; }
    const std::filesystem::path &profile() const { return profile_; }

    // Waits until the browser process runs the Chromium executable itself with its command
    // line in place; false when it did not within the time allowed or ended.
    bool waitUntilStarted() const;
    // The port and browser socket path it announced in its profile, waiting for them.
    std::optional<std::pair<std::uint16_t, std::string>> waitForEndpoint() const;
    // What the browser wrote to its standard output and error, for failure messages.
    std::string log() const;

private:
    TemporaryDirectory directory_{"zorvane-chromium"};
    std::filesystem::path profile_;
    pid_t pid_ = -1;
};

}  // namespace orvix::testing
