/*
 * Lower-cases bundle IDs with ICU, holds the protected and terminal application lists, turns the
 * boot lease and the enforcer's status into JSON and back, and works out which bundle IDs must not
 * run. The lease and the status pass the same freshness test: the same known boot, and a writer
 * uptime that is finite, not negative, not ahead of the reader's and within that type's lifetime.
 * blockedIDs combines the configuration, a lease that passes this test and each group's daily
 * budget. It strips protected IDs last, so neither a group nor a pending addition can ever block
 * them.
 */
#include "BootEnforcement.hpp"

#include <unicode/locid.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <cmath>

namespace orvix {

std::string lowercased(std::string_view bundleID) {
    std::string lowered;
    // The root locale maps case the same way whatever the user's language, so one bundle ID
    // compares alike on every system.
    icu::UnicodeString::fromUTF8(icu::StringPiece(bundleID.data(), bundleID.size()))
        .toLower(icu::Locale::getRoot())
        .toUTF8String(lowered);
    return lowered;
}

namespace ProtectedApplications {

const std::set<std::string> &bundleIDs() {
    // The desktop's own shell and file manager: closing them would take the desktop away.
    static const std::set<std::string> ids = {
        "com.apple.finder", "com.apple.dock",  "com.apple.loginwindow", "com.apple.systemuiserver",
        "org.zorvane.app",  "org.gnome.shell", "org.gnome.nautilus",    "org.kde.plasmashell",
        "org.kde.dolphin",  "org.kde.kwin",    "xfce4-panel",           "thunar"};
    return ids;
}

// Only the argument is lower-cased, so "Org.GNOME.Shell" matches; the set's own entries must
// already be lower case.
bool containsIgnoringCase(std::string_view bundleID) {
    return bundleIDs().contains(lowercased(bundleID));
}

const std::set<std::string> &identifiers() {
    static const std::set<std::string> ids = {
        "com.apple.finder", "com.apple.dock",  "com.apple.loginwindow", "com.apple.systemuiserver",
        "org.zorvane.app",  "org.gnome.Shell", "org.gnome.Nautilus",    "org.kde.plasmashell",
        "org.kde.dolphin",  "org.kde.kwin",    "xfce4-panel",           "thunar"};
    return ids;
}

}  // namespace ProtectedApplications

namespace TerminalApplications {

const std::set<std::string> &bundleIDs() {
    static const std::set<std::string> ids = {"com.apple.terminal", "org.gnome.terminal",
                                              "org.gnome.console", "org.kde.konsole",
                                              "xfce4-terminal"};
    return ids;
}

bool containsIgnoringCase(std::string_view bundleID) {
    return bundleIDs().contains(lowercased(bundleID));
}

}  // namespace TerminalApplications

namespace {

// The steps both freshness checks share: same, known boot, and a writer's uptime that is at
// most `window` seconds behind the reader's and not ahead of it.
bool isRecent(const std::string &writerBootID, double writerUptime, const std::string &bootID,
              double uptime, double window) {
    // An empty reader boot ID means the boot is unknown, so nothing counts as recent, not even a
    // writer whose boot ID is empty too.
    if (bootID.empty() || writerBootID != bootID) return false;
    // Zero is allowed on its own because the second test excludes it; the negation also rejects
    // NaN, negative and infinite uptimes.
    if (!(writerUptime == 0 || (writerUptime > 0 && std::isfinite(writerUptime)))) return false;
    // Example with a window of 1.5: writer 100.0 and reader 101.2 differ by 1.2, which is recent;
    // reader 99.9 is behind the writer and fails.
    return uptime >= writerUptime && uptime - writerUptime <= window;
}

std::optional<Instant> readInstant(const nlohmann::json &root, const char *key) {
    if (const auto *value = JSONRead::optional(root, key))
        return Instant{JSONRead::number(*value, key)};
    return std::nullopt;
}

}  // namespace

bool BootAccessLease::isFresh(const std::string &bootID, double uptime,
                              const std::optional<Instant> &sessionEndsAt) const {
    // A lease written for another session end, or with one when the settings have none, is refused
    // however new it is.
    if (this->sessionEndsAt != sessionEndsAt) return false;
    // isRecent checks only the writer's uptime for finiteness; this guards the reader's.
    if (!std::isfinite(uptime)) return false;
    return isRecent(this->bootID, this->uptime, bootID, uptime, lifetimeSeconds);
}

std::string BootAccessLease::toJSON() const {
    nlohmann::ordered_json object;
    object["bootID"] = bootID;
    object["uptime"] = uptime;
    // The key is left out when there is no end, and readInstant turns its absence back into
    // nullopt.
    if (sessionEndsAt) object["sessionEndsAt"] = sessionEndsAt->secondsSinceReference;
    object["activeGroupIDs"] = activeGroupIDs;
    object["editingWindowOpen"] = editingWindowOpen;
    return JSONWrite::compact(object);
}

BootAccessLease BootAccessLease::fromJSON(std::string_view bytes) {
    using namespace JSONRead;
    const auto root = JSONRead::object(bytes);
    BootAccessLease lease;
    lease.bootID = string(require(root, "bootID"), "bootID");
    lease.uptime = number(require(root, "uptime"), "uptime");
    lease.sessionEndsAt = readInstant(root, "sessionEndsAt");
    const auto &groups = require(root, "activeGroupIDs");
    requireArray(groups, "activeGroupIDs");
    // Every element must be a string; duplicates collapse into one set entry.
    for (const auto &group : groups) lease.activeGroupIDs.insert(string(group, "activeGroupIDs"));
    lease.editingWindowOpen = boolean(require(root, "editingWindowOpen"), "editingWindowOpen");
    return lease;
}

bool BootServiceStatus::isFresh(const std::string &bootID, double uptime) const {
    return isRecent(this->bootID, this->uptime, bootID, uptime, lifetimeSeconds);
}

std::string BootServiceStatus::toJSON() const {
    nlohmann::ordered_json object;
    object["bootID"] = bootID;
    object["uptime"] = uptime;
    if (message) object["message"] = *message;
    if (serviceVersion) object["serviceVersion"] = *serviceVersion;
    return JSONWrite::compact(object);
}

BootServiceStatus BootServiceStatus::fromJSON(std::string_view bytes) {
    using namespace JSONRead;
    const auto root = JSONRead::object(bytes);
    BootServiceStatus status;
    status.bootID = string(require(root, "bootID"), "bootID");
    status.uptime = number(require(root, "uptime"), "uptime");
    if (const auto *message = optional(root, "message"))
        status.message = string(*message, "message");
    if (const auto *version = optional(root, "serviceVersion"))
        status.serviceVersion = string(*version, "serviceVersion");
    return status;
}

namespace BootEnforcement {

std::set<std::string> blockedIDs(const OrvixConfiguration &configuration,
                                 const std::optional<BootAccessLease> &lease,
                                 const std::string &bootID, double uptime, Instant now) {
    std::set<std::string> blocked;
    // With blocking off nothing is blocked, pending additions included.
    if (!configuration.blockingEnabled) return blocked;
    // A running blocking flag without an end keeps blocking.
    if (configuration.sessionEndsAt && !(now < *configuration.sessionEndsAt)) return blocked;

    // A missing lease, or one that fails the freshness test, grants no group and leaves the
    // editing window closed.
    const bool fresh = lease && lease->isFresh(bootID, uptime, configuration.sessionEndsAt);
    for (const auto &group : configuration.groups) {
        // The allowance is taken exactly as stored: days roll over only in the application.
        const double budget = static_cast<double>(
            std::min<std::int64_t>(std::max<std::int64_t>(group.allowance.dailyMinutes, 0),
                                   Allowance::maximumMinutes) *
            60);
        // With 1800 seconds of budget and 1900 used, remaining is 0 and the group is blocked even
        // with a grant.
        const double remaining = std::max(0.0, budget - group.allowance.usedSeconds);
        if (remaining > 0 && fresh && lease->activeGroupIDs.contains(group.id)) continue;
        for (const auto &app : group.apps) blocked.insert(app.bundleID);
    }
    // Pending additions run only while a fresh lease reports the editing window open.
    if (!(fresh && lease->editingWindowOpen)) {
        for (const auto &pending : configuration.pendingAdditions)
            blocked.insert(pending.app.bundleID);
    }
    // Done after every insertion, so no group or pending addition can put a protected ID back.
    std::erase_if(blocked, [](const std::string &bundleID) {
        return ProtectedApplications::containsIgnoringCase(bundleID);
    });
    return blocked;
}

}  // namespace BootEnforcement

}  // namespace orvix
