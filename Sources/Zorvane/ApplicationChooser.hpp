#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace orvix {

// One application the user picked: an application bundle ("*.app") or a desktop entry file
// (".desktop"). For an entry the chooser may name its desktop file ID (without ".desktop"),
// which differs from the file name for entries in subfolders.
struct ChosenApplication {
    std::filesystem::path location;
    std::optional<std::string> desktopID;
};

// The modal chooser of applications for a group; the window itself is the application's.
class ApplicationChooser {
public:
    struct Request {
        std::string title;
        std::string confirmText;
        std::filesystem::path startFolder;
    };

    virtual ~ApplicationChooser() = default;
    // Several applications at once, in the order the user sees them; none when cancelled.
    virtual std::optional<std::vector<ChosenApplication>> choose(const Request &request) = 0;
};

}  // namespace orvix
