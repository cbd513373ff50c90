#pragma once

#include <filesystem>
#include <optional>
#include <string_view>
#include <vector>

namespace orvix {

// Where an installed application was found.
enum class ApplicationSource { desktopEntry, flatpak, snap, bundle };

// The folders that say which applications a Linux account has: desktop entries, Flatpak
// installations, the programs' search path and the application bundles. They are worked out
// from the account's home, never from the environment: the boot enforcer starts before login
// without a session, and it must see the same applications as the application inside one.
struct ApplicationSources {
    struct EntryFolder {
        std::filesystem::path path;
        ApplicationSource source = ApplicationSource::desktopEntry;
    };

    std::filesystem::path home;
    // In order of precedence: of two entries with the same desktop file ID, the first wins.
    std::vector<EntryFolder> entryFolders;
    // Flatpak installations' "app" folders: each subfolder is an installed Flatpak's ID.
    std::vector<std::filesystem::path> flatpakFolders;
    // Where a program named without a slash is looked for, in order.
    std::vector<std::filesystem::path> searchPath;
    // Folders holding the programs of many packages, as written (links not resolved): a program
    // inside one does not make the folder its application's.
    std::vector<std::filesystem::path> sharedFolders;
    // Where the catalogue looks for application bundles ("*.app").
    std::vector<std::filesystem::path> bundleFolders;

    // The account's folders: its own under `home`, and the machine's under `root` (tests hand
    // in a temporary root instead of "/").
    static ApplicationSources forAccount(const std::filesystem::path &home,
                                         const std::filesystem::path &root = "/");
    // forAccount with the real user's home from the user database (no user folders when the
    // user has none).
    static ApplicationSources forCurrentUser();

    // The program a desktop entry names: an absolute path, or a bare name found in the search
    // path; with every link resolved, and only when it is a regular file someone may run. Run
    // by a FileWorker, it enters each folder of the search path before it looks there.
    std::optional<std::filesystem::path> findProgram(std::string_view word) const;

    // Whether `folder` is one of the shared folders as they are written.
    bool isShared(const std::filesystem::path &folder) const;
};

}  // namespace orvix
