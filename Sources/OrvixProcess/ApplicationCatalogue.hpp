#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "ApplicationSources.hpp"

namespace orvix {

// One application the user can choose for a group.
struct InstalledApplication {
    // What a group records: the desktop file ID (for a Flatpak its application ID, for a Snap
    // "<snap>_<app>") or the bundle's CFBundleIdentifier.
    std::string identifier;
    // In the user's language where the entry has it.
    std::string name;
    // A theme icon's name or an absolute file; empty when there is none.
    std::string icon;
    ApplicationSource source = ApplicationSource::desktopEntry;
    // The desktop entry or the bundle it was found as.
    std::filesystem::path location;

    friend bool operator==(const InstalledApplication &, const InstalledApplication &) = default;
};

// The installed applications the chooser offers: the desktop entries shown in menus (not
// "Hidden", not "NoDisplay", their "TryExec" found) and the application bundles in
// /Applications and ~/Applications, each identifier once, in the order a person expects for
// names.
namespace ApplicationCatalogue {

// Reads the folders of `sources` now; unreadable ones are skipped. `locale` ("de_DE") picks the
// names' language; none means the user's own.
std::vector<InstalledApplication> installed(const ApplicationSources &sources,
                                            const char *locale = nullptr);

}  // namespace ApplicationCatalogue

}  // namespace orvix
