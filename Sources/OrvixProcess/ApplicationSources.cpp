#include "ApplicationSources.hpp"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <string>

#include "FileWorker.hpp"

namespace orvix {

namespace fs = std::filesystem;

ApplicationSources ApplicationSources::forAccount(const fs::path &home, const fs::path &root) {
    const auto system = [&root](const char *relative) { return root / relative; };
    ApplicationSources sources;
    sources.home = home;
    // The order a Debian session with Flatpak and snapd gives XDG_DATA_DIRS.
    sources.entryFolders = {
        {home / ".local/share/applications", ApplicationSource::desktopEntry},
        {home / ".local/share/flatpak/exports/share/applications", ApplicationSource::flatpak},
        {system("var/lib/flatpak/exports/share/applications"), ApplicationSource::flatpak},
        {system("usr/local/share/applications"), ApplicationSource::desktopEntry},
        {system("usr/share/applications"), ApplicationSource::desktopEntry},
        {system("var/lib/snapd/desktop/applications"), ApplicationSource::snap},
    };
    sources.flatpakFolders = {home / ".local/share/flatpak/app", system("var/lib/flatpak/app")};
    // Debian's PATH for a login shell, with the folders ~/.profile puts in front.
    sources.searchPath = {home / ".local/bin",     home / "bin",       system("usr/local/sbin"),
                          system("usr/local/bin"), system("usr/sbin"), system("usr/bin"),
                          system("sbin"),          system("bin"),      system("usr/local/games"),
                          system("usr/games")};
    sources.bundleFolders = {system("Applications"), home / "Applications"};

    std::vector<fs::path> shared = sources.searchPath;
    shared.push_back(root);
    shared.push_back(home);
    for (const char *folder :
         {"usr", "usr/lib", "usr/lib32", "usr/lib64", "usr/libx32", "usr/libexec", "usr/local",
          "usr/local/lib", "usr/local/libexec", "usr/share", "usr/local/share", "opt", "snap/bin",
          "home", "tmp", "var/tmp", "lib", "lib64", "libexec"})
        shared.push_back(system(folder));
    for (const char *folder : {".local", ".local/lib", ".local/share"})
        shared.push_back(home / folder);
    // The architecture folders of Debian's multiarch layout, and their helper folders.
    std::error_code error;
    for (fs::directory_iterator it(system("usr/lib"), error), end; !error && it != end;
         it.increment(error)) {
        const std::string name = it->path().filename().string();
        if (name.find("-linux-") == std::string::npos) continue;
        shared.push_back(it->path());
        shared.push_back(it->path() / "libexec");
    }
    // As written: resolving links here would touch the user's folders, and they may be on a
    // file system that never answers. Whoever compares resolved folders resolves these too.
    for (const auto &folder : shared) {
        fs::path normal = folder.lexically_normal();
        if (std::find(sources.sharedFolders.begin(), sources.sharedFolders.end(), normal) ==
            sources.sharedFolders.end())
            sources.sharedFolders.push_back(std::move(normal));
    }
    return sources;
}

ApplicationSources ApplicationSources::forCurrentUser() {
    const passwd *entry = ::getpwuid(::getuid());
    // Without a home of its own the account still has the machine's applications.
    const bool hasHome = entry != nullptr && entry->pw_dir != nullptr && entry->pw_dir[0] == '/';
    return forAccount(hasHome ? fs::path(entry->pw_dir) : fs::path("/nonexistent"));
}

std::optional<fs::path> ApplicationSources::findProgram(std::string_view word) const {
    if (word.empty() || word.find('\0') != std::string_view::npos) return std::nullopt;
    const auto runnable = [](const fs::path &candidate) -> std::optional<fs::path> {
        struct stat info {};
        if (::stat(candidate.c_str(), &info) != 0 || !S_ISREG(info.st_mode) ||
            (info.st_mode & 0111) == 0)
            return std::nullopt;
        std::error_code error;
        fs::path resolved = fs::canonical(candidate, error);
        if (error) return std::nullopt;
        return resolved;
    };
    if (word.find('/') != std::string_view::npos) {
        // A relative path would depend on the working directory of whoever started it.
        if (word.front() != '/') return std::nullopt;
        return runnable(fs::path(word));
    }
    if (word == "." || word == "..") return std::nullopt;
    for (const auto &folder : searchPath) {
        // A folder that did not answer before is taken to hold nothing.
        if (!FileWorker::enter(folder.native())) continue;
        if (auto found = runnable(folder / word)) return found;
    }
    return std::nullopt;
}

bool ApplicationSources::isShared(const fs::path &folder) const {
    return std::find(sharedFolders.begin(), sharedFolders.end(), folder.lexically_normal()) !=
           sharedFolders.end();
}

}  // namespace orvix
