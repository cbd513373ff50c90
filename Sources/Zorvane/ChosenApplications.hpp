#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "ApplicationChooser.hpp"

namespace orvix {

// What the controller learns about an application the user picked in the chooser.
namespace ChosenApplications {

struct Description {
    std::string identifier;
    std::string name;
};

// An application bundle gives its CFBundleIdentifier and CFBundleDisplayName, CFBundleName or
// file name; a desktop entry of an application gives its desktop file ID and its Name in the
// user's language. None for anything else: a missing, unreadable, oversized or special file,
// a bundle without an identifier, an entry that is hidden or not an application.
std::optional<Description> describe(const ChosenApplication &choice);

// The last component of the location without its extension ("Safari" for ".../Safari.app/").
std::string fileStem(const std::filesystem::path &location);

}  // namespace ChosenApplications

}  // namespace orvix
