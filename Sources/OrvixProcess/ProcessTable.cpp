#include "ProcessTable.hpp"

#include <unistd.h>

#include "orvix_process.h"

namespace orvix {

std::int32_t SystemProcessTable::listPIDs(std::int32_t *buffer, std::int32_t capacity) {
    return orvix_list_pids(buffer, capacity);
}

std::optional<ProcessIdentity> SystemProcessTable::identity(std::int32_t pid) {
    ProcessIdentity identity;
    if (orvix_process_identity(pid, &identity.uid, &identity.startMicroseconds) != 0)
        return std::nullopt;
    return identity;
}

std::optional<std::string> SystemProcessTable::executablePath(std::int32_t pid) {
    char buffer[4096];
    const std::int32_t length = orvix_process_path(pid, buffer, sizeof buffer);
    if (length <= 0) return std::nullopt;
    if (static_cast<std::size_t>(length) < sizeof buffer)
        return std::string(buffer, static_cast<std::size_t>(length));
    // Longer than the kernel's path limit: a user may nest a copy of an application that deep
    // to hide it from readlink.
    std::string path(static_cast<std::size_t>(length) + 1, '\0');
    const std::int32_t longer =
        orvix_process_path(pid, path.data(), static_cast<std::uint32_t>(path.size()));
    if (longer <= 0 || static_cast<std::size_t>(longer) >= path.size()) return std::nullopt;
    path.resize(static_cast<std::size_t>(longer));
    return path;
}

std::int32_t SystemProcessTable::killIfOwned(std::int32_t pid, const ProcessIdentity &identity) {
    return orvix_kill_if_owned(pid, identity.uid, identity.startMicroseconds);
}

std::optional<std::string> SystemProcessTable::cgroup(std::int32_t pid) {
    // A cgroup path is at most PATH_MAX long; a legacy hierarchy adds a line per controller.
    char buffer[16384];
    std::int32_t length = orvix_process_cgroup(pid, buffer, sizeof buffer);
    if (length < 0) return std::nullopt;
    return std::string(buffer, static_cast<std::size_t>(length));
}

std::uint32_t SystemProcessTable::realUserID() const {
    return ::getuid();
}

std::int32_t SystemProcessTable::ownPID() const {
    return ::getpid();
}

}  // namespace orvix
