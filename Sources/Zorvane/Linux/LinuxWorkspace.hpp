#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "DesktopWorkspace.hpp"
#include "ProcessTable.hpp"
#include "RunningApplications.hpp"

namespace orvix {

// The desktop on Linux: the user's running applications from the process table, the front
// window through X11's EWMH properties (XWayland windows included), the owned kill, xdg-open
// and a detached start of a bundle's executable.
class LinuxWorkspace final : public DesktopWorkspace {
public:
    struct Session {
        // The X server to ask; none for the one in $DISPLAY.
        std::optional<std::string> display;
        // On a Wayland session X11 sees only XWayland windows, so "no active X window" says
        // nothing about what is in front.
        bool wayland = false;

        // The desktop session this process runs in, from its environment.
        static Session current();
    };

    // `opener` opens files and addresses with the desktop's default handler.
    explicit LinuxWorkspace(Session session = Session::current(), std::string opener = "xdg-open");
    ~LinuxWorkspace() override;
    LinuxWorkspace(const LinuxWorkspace &) = delete;
    LinuxWorkspace &operator=(const LinuxWorkspace &) = delete;

    std::vector<RunningApplication> runningApplications() override;
    std::vector<RunningApplication> runningApplications(const Wanted &wanted) override;
    void openApplication(const std::filesystem::path &bundle,
                         const std::vector<std::string> &arguments, Completion completion) override;
    FrontApplication frontApplication() override;
    bool forceTerminate(const RunningApplication &application) override;
    bool isTerminated(const RunningApplication &application) override;
    std::optional<std::string> open(const std::string &fileOrAddress) override;
    void launchApplication(const std::filesystem::path &bundle,
                           LaunchCompletion completion) override;

private:
    struct Display;

    // The connection to the X server, made again after it broke, at most every few seconds.
    Display *display();

    Session session_;
    std::string opener_;
    SystemProcessTable processes_;
    RunningApplications applications_;
    std::unique_ptr<Display> display_;
    std::chrono::steady_clock::time_point nextConnection_{};
};

}  // namespace orvix
