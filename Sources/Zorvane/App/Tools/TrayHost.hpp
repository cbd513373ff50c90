#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

struct xcb_connection_t;

namespace orvix {

// A system tray of the freedesktop kind on an X display, as a desktop panel provides one:
// it owns the tray selection and embeds every icon that asks to dock, in a strip of its own.
// For screenshots and measurements on a virtual display, which has no panel.
class TrayHost {
public:
    // Takes the tray of `display` (":93") and serves it on a thread until destroyed. Throws
    // std::runtime_error when the display cannot be reached or has a tray already.
    explicit TrayHost(const std::string &display);
    ~TrayHost();
    TrayHost(const TrayHost &) = delete;
    TrayHost &operator=(const TrayHost &) = delete;

    // The icon windows docked so far.
    std::vector<std::uint32_t> icons() const;
    // Where the strip of icons is on the screen.
    static constexpr int x = 1100, y = 0, iconSize = 22;

private:
    void serve();

    xcb_connection_t *connection_ = nullptr;
    std::uint32_t strip_ = 0;
    std::uint32_t opcode_ = 0;
    std::atomic<bool> stopping_{false};
    mutable std::mutex mutex_;
    std::vector<std::uint32_t> icons_;
    std::thread thread_;
};

}  // namespace orvix
