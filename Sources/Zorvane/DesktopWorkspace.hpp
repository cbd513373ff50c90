#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "RunningApplications.hpp"
#include "Workspace.hpp"

namespace orvix {

// What the desktop says is in front of the user.
struct FrontApplication {
    // False when the session cannot say (a Wayland session without a way to ask); the
    // controller then charges time as if a granted application were in front.
    bool known = true;
    // None when nothing, or nothing that is an application, is in front.
    std::optional<RunningApplication> application;

    static FrontApplication unknown() { return {false, std::nullopt}; }
};

// How opening an application ended.
struct LaunchResult {
    std::optional<std::string> error;
    // The application was started; false with no error when the desktop started nothing.
    bool running = false;
};

// The desktop as the application's controller sees it: the guardian's workspace, plus the
// front application, closing applications and opening files, addresses and applications.
// The real one is LinuxWorkspace; tests hand the controller a fake.
class DesktopWorkspace : public Workspace {
public:
    // Picks applications by what they are (identifiers, scope, protection) before their owner
    // and start time are read.
    using Wanted = RunningApplications::Filter;
    using LaunchCompletion = std::function<void(LaunchResult result)>;

    using Workspace::runningApplications;
    // The running applications that `wanted` picks, in the order the system lists them.
    virtual std::vector<RunningApplication> runningApplications(const Wanted &wanted) = 0;
    virtual FrontApplication frontApplication() = 0;
    // Asks the system to kill the application at once; true when the request was accepted.
    virtual bool forceTerminate(const RunningApplication &application) = 0;
    // The listed process is gone (or its pid now belongs to another process).
    virtual bool isTerminated(const RunningApplication &application) = 0;
    // Opens a file or web address with the desktop's default handler; the error's
    // description when that could not be started.
    virtual std::optional<std::string> open(const std::string &fileOrAddress) = 0;
    // Starts the bundle as a new instance, in front and without arguments. The completion
    // runs once, on any thread.
    virtual void launchApplication(const std::filesystem::path &bundle,
                                   LaunchCompletion completion) = 0;
};

}  // namespace orvix
