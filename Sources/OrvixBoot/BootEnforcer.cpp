#include "BootEnforcer.hpp"

#include <algorithm>

#include "BootEnforcement.hpp"
#include "BootFiles.hpp"
#include "Locations.hpp"
#include "TextRepair.hpp"

namespace orvix {

BootEnforcer::BootEnforcer(const std::filesystem::path &directory, std::string bootID,
                           ProcessTable &processes, ApplicationSources sources,
                           std::chrono::milliseconds readLimit)
    : worker_(readLimit),
      settingsURL_(directory / Locations::settingsFile),
      leaseURL_(directory / Locations::bootLeaseFile),
      statusURL_(directory / Locations::bootStatusFile),
      bootID_(std::move(bootID)),
      applications_(processes, std::move(sources), &worker_) {}

void BootEnforcer::readSettings() {
    try {
        configuration_ = worker_.run(settingsURL_.native(), [path = settingsURL_] {
            return BootFiles::read<OrvixConfiguration>(path);
        });
    } catch (const FileWorker::Stalled &) {
        message_ = settingsStalled;
    } catch (const std::exception &) {
        message_ = settingsUnavailable;
    }
}

std::optional<BootAccessLease> BootEnforcer::readLease() {
    try {
        return worker_.run(leaseURL_.native(),
                           [path = leaseURL_] { return BootFiles::read<BootAccessLease>(path); });
    } catch (const std::exception &) {
        // A missing, broken or stuck lease simply grants nothing.
        return std::nullopt;
    }
}

void BootEnforcer::pass(const std::function<double()> &currentUptime, Instant now) {
    message_.reset();
    readSettings();
    if (bootID_.empty()) message_ = bootIdentityUnavailable;
    const auto lease = readLease();
    // Taken only now: a lease the application wrote while the settings were being read would
    // otherwise seem to come from the future and withdraw every grant for this pass.
    const double uptime = currentUptime();

    if (configuration_) {
        auto blocked = BootEnforcement::blockedIDs(*configuration_, lease, bootID_, uptime, now);
        if (!blocked.empty()) closeBlockedProcesses(blocked);
    }
    // Whatever else hangs is named when nothing more pressing is to be said, so that someone
    // can find it.
    if (!message_) {
        for (const auto &place : worker_.stuckPlaces()) {
            if (place == settingsURL_.native()) continue;
            message_ = fileStalled + repairedUTF8(place);
            break;
        }
    }
    writeStatus(uptime);
}

void BootEnforcer::closeBlockedProcesses(const std::set<std::string> &blocked) {
    const auto mustClose = [&](const RunningApplication &application) {
        const auto &ids = application.bundleIDs;
        return !application.isProtected &&
               std::any_of(ids.begin(), ids.end(),
                           [&](const std::string &id) { return blocked.contains(id); });
    };
    // Each process goes as soon as it is known to be blocked, not after the whole listing.
    applications_.scan(mustClose, [&](const RunningApplication &application) {
        if (application.terminated) return;
        const std::int32_t result = applications_.forceTerminate(application);
        if (result != 0 && result != 3) message_ = killRefused;
    });
    if (applications_.listingFailed()) message_ = processesUnavailable;
}

void BootEnforcer::writeStatus(double uptime) {
    if (uptime - lastStatus_ < statusInterval) return;
    try {
        // Its folder is the user's, and may hang like any of the user's files.
        worker_.run(statusURL_.native(),
                    [status = BootServiceStatus(bootID_, uptime, message_), path = statusURL_] {
                        BootFiles::write(status, path);
                        return true;
                    });
    } catch (const std::exception &) {
        // Retried a second later.
    }
    lastStatus_ = uptime;
}

}  // namespace orvix
