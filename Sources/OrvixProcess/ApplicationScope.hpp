#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace orvix {

// The application scope a desktop or a sandbox started a process in, as its cgroup's name
// says: systemd's "app[-<launcher>]-<ID>[@…].service" and "app[-<launcher>]-<ID>-<n>.scope"
// (with "\x2d" style escapes), Flatpak's "app-flatpak-<ID>-<n>.scope" and Snap's
// "snap.<snap>.<app>-….scope" (identifier "<snap>_<app>").
namespace ApplicationScope {

// Longer names are no unit names (systemd allows 255 characters).
inline constexpr std::size_t maximumUnitNameSize = 255;

// The identifiers the process's cgroup may stand for, best reading first, from the text of
// /proc/<pid>/cgroup. A name can be read several ways (a launcher or not, dashes left
// unescaped); the caller takes the first that names an installed application. Empty when the
// process is in no application scope or the text cannot be read as one.
std::vector<std::string> candidates(std::string_view cgroupFile);

}  // namespace ApplicationScope

}  // namespace orvix
