#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <limits>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "AppGroups.hpp"
#include "BootEnforcement.hpp"
#include "BundleResolver.hpp"
#include "FileWorker.hpp"
#include "Instant.hpp"
#include "ProcessTable.hpp"
#include "RunningApplications.hpp"

namespace orvix {

// The boot enforcer's loop state: four times a second it reads the user's settings and the
// application's lease, works out which identifiers must not run, and kills the user's processes
// of such applications (bundles, desktop entries, application scopes). It never writes anything
// but its own status file.
//
// Every file the user controls (the settings, the lease, the status file's folder, desktop
// entries, Info.plist files) is read on a FileWorker's threads: one on a file system that
// never answers counts as unreadable while it hangs, and the pass goes on with what it knew.
class BootEnforcer {
public:
    static constexpr const char *settingsUnavailable =
        "Saved settings unavailable; retaining the last readable session.";
    static constexpr const char *settingsStalled =
        "Saved settings do not respond; retaining the last readable session.";
    // Followed by the file or folder that does not respond.
    static constexpr const char *fileStalled = "Not responding, skipped until it does: ";
    static constexpr const char *bootIdentityUnavailable =
        "Boot identity unavailable; daily access is paused.";
    static constexpr const char *processesUnavailable = "Could not inspect processes.";
    static constexpr const char *killRefused = "macOS refused to close a selected process.";
    static constexpr const char *rootRefused =
        "OrvixBoot must run as the installed non-system user, never root.\n";

    static constexpr std::uint32_t highestSystemUserID = 500;
    static constexpr std::int32_t initialPIDCapacity = RunningApplications::initialPIDCapacity;
    static constexpr std::int32_t maximumPIDCapacity = RunningApplications::maximumPIDCapacity;
    static constexpr double statusInterval = 1.0;
    static constexpr unsigned passPauseMicroseconds = 250000;
    // How long a pass waits for one read of a file the user controls.
    static constexpr std::chrono::milliseconds readLimit{100};

    // `directory` is the user's support directory; `bootID` is read once by the caller;
    // `sources` say where the user's applications are installed; `readLimit` is how long a
    // pass waits for one read.
    BootEnforcer(const std::filesystem::path &directory, std::string bootID,
                 ProcessTable &processes, ApplicationSources sources,
                 std::chrono::milliseconds readLimit = BootEnforcer::readLimit);

    // One pass at the wall-clock instant `now`. The uptime is asked for once, right after the
    // lease has been read.
    void pass(const std::function<double()> &uptime, Instant now);

    // The message of the latest pass, none when it was clean.
    const std::optional<std::string> &lastMessage() const { return message_; }
    const std::optional<OrvixConfiguration> &configuration() const { return configuration_; }
    std::int32_t pidCapacity() const { return applications_.pidCapacity(); }
    const BundleResolver &resolver() const { return applications_.resolver(); }
    const ApplicationIndex &index() const { return applications_.index(); }
    const FileWorker &worker() const { return worker_; }

private:
    void readSettings();
    std::optional<BootAccessLease> readLease();
    void closeBlockedProcesses(const std::set<std::string> &blocked);
    void writeStatus(double uptime);

    FileWorker worker_;
    std::filesystem::path settingsURL_;
    std::filesystem::path leaseURL_;
    std::filesystem::path statusURL_;
    std::string bootID_;
    RunningApplications applications_;

    std::optional<OrvixConfiguration> configuration_;
    double lastStatus_ = -std::numeric_limits<double>::infinity();
    std::optional<std::string> message_;
};

}  // namespace orvix
