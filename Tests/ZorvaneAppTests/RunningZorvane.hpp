#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "TestSupport.hpp"
#include "VirtualDisplay.hpp"
#include "X11Windows.hpp"

namespace orvix::testing {

// The built Zorvane as the user meets it: a copy of the bundle the account owns, started as
// that account on a virtual display with the account's own home, nothing else of the machine's
// environment.
class RunningZorvane {
public:
    RunningZorvane(const TestAccount &account, const VirtualDisplay &display);
    ~RunningZorvane();

    // Starts Zorvane with `arguments`; returns its pid.
    pid_t start(const std::vector<std::string> &arguments = {});
    // Waits until `pid` has ended and returns its exit status (-1 when it did not end in time
    // or was killed).
    int exitStatus(pid_t pid, double timeoutSeconds);
    // Waits until the tick has written the boot lease twice since `pid` started: its event loop
    // runs and everything queued at start-up has happened. The lease's window flag then.
    std::optional<bool> waitUntilTicking(double timeoutSeconds);

    // The windows on screen that belong to `pid`.
    std::vector<X11Windows::Window> windowsOf(pid_t pid);
    std::vector<std::uint32_t> picture(const X11Windows::Window &window) {
        return windows_.picture(window);
    }
    // Whether the window shows anything drawn yet.
    bool showsContent(const X11Windows::Window &window) { return windows_.showsContent(window); }
    // Polls until a window of `pid` satisfies `wanted` or the time is up.
    template <typename Wanted>
    std::optional<X11Windows::Window> waitForWindow(pid_t pid, Wanted wanted, double timeout);

    const std::filesystem::path &bundle() const { return bundle_; }
    std::filesystem::path supportDirectory() const;
    // Writes the account's settings file as Zorvane would, owned by the account.
    void writeSettings(const std::string &json);
    // The stacking order of the screen, bottom first.
    std::vector<X11Windows::Window> screen() { return windows_.visible(); }

private:
    TestAccount account_;
    std::string display_;
    TemporaryDirectory folder_{"zorvane-app-run"};
    std::filesystem::path bundle_;
    X11Windows windows_;
    std::vector<pid_t> started_;
};

template <typename Wanted>
std::optional<X11Windows::Window> RunningZorvane::waitForWindow(pid_t pid, Wanted wanted,
                                                                double timeout) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(timeout);
    do {
        for (const auto &window : windowsOf(pid))
            if (wanted(window)) return window;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    } while (std::chrono::steady_clock::now() < deadline);
    return std::nullopt;
}

}  // namespace orvix::testing
