#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "ApplicationSources.hpp"
#include "DesktopEntry.hpp"
#include "FileWorker.hpp"

namespace orvix {

// Which installed desktop entries an executable belongs to: the one index from resolved
// program paths and application folders to desktop file IDs that the enforcer, the guardian and
// the application keep. It reads the folders again only when one of them changed, so looking
// up a process never reads a desktop entry and does not grow with the number of applications.
//
// An executable belongs to an entry when it is the entry's program (its "TryExec", else the
// first word of "Exec", found in the search path with links resolved) or lies inside that
// program's application folder: the program's own folder unless that is a shared one such as
// /usr/bin, where Debian's convention of a script /usr/bin/<name> starting the program in
// /usr/lib/<name>/ names the folder instead. Programs that only start other programs (env,
// shells, interpreters, flatpak, snap) count only for an entry that runs them by name with
// nothing but field codes after them; other such entries are known by their scope alone.
//
// Given a FileWorker, the folders are read on its threads: a folder on a file system that never
// answers holds up that reading only, and the lookups go on with what was read before. A folder
// that got stuck is skipped as unreadable, and everything is read afresh once it answers again.
class ApplicationIndex {
public:
    static constexpr double programRecheckInterval = 2.0;

    // `uptime` paces the search for programs that were missing (tests move it by hand); without
    // `useInotify` the folders are compared by their status; without `worker` the folders are
    // read on the caller's thread.
    explicit ApplicationIndex(ApplicationSources sources, std::function<double()> uptime = nullptr,
                              bool useInotify = true, FileWorker *worker = nullptr);
    ~ApplicationIndex();
    ApplicationIndex(const ApplicationIndex &) = delete;
    ApplicationIndex &operator=(const ApplicationIndex &) = delete;

    // Reads again whatever changed since the last call (everything the first time); true when
    // the index may have changed. A changed entry folder counts at once; a changed search-path
    // folder, and programs that entries name but that were missing, are looked at again at most
    // every `programRecheckInterval` seconds. With a worker, a reading that is not done within
    // the worker's time limit goes on while the index answers as before, and is taken up by a
    // later call; one stuck at a folder is given up.
    bool refresh();
    // Counts the changes, so callers can tell whether what they derived is still current.
    std::uint64_t generation() const { return generation_; }

    struct Match {
        // Entries whose program the executable is.
        std::vector<std::string> programOf;
        // Entries whose application folder holds it.
        std::vector<std::string> folderOf;
    };
    // The entries an executable (its path as the kernel reports it) belongs to, each ID once.
    Match applicationsOf(std::string_view executablePath) const;

    // Whether `identifier` is the desktop file ID of an installed entry (in any folder) or the
    // ID of an installed Flatpak.
    bool isInstalled(std::string_view identifier) const;
    // The name of the entry that takes precedence for `identifier`; null when there is none.
    const std::string *name(std::string_view identifier) const;

    const ApplicationSources &sources() const { return sources_; }

    // Whether a program of this file name ("python3.11", "env") only starts other programs.
    static bool isLauncher(std::string_view fileName);

    struct Hash {
        using is_transparent = void;
        std::size_t operator()(std::string_view text) const {
            return std::hash<std::string_view>()(text);
        }
    };
    // What the lookups answer from; a reading makes a new one and never changes a published one.
    struct Contents {
        using IDsByPath =
            std::unordered_map<std::string, std::vector<std::string>, Hash, std::equal_to<>>;
        IDsByPath programs;
        IDsByPath folders;
        std::unordered_set<std::string, Hash, std::equal_to<>> installed;
        std::unordered_map<std::string, std::string, Hash, std::equal_to<>> names;
    };
    class Reader;

private:
    bool adopt(std::shared_ptr<const Contents> contents);

    ApplicationSources sources_;
    std::function<double()> uptime_;
    bool useInotify_;
    FileWorker *worker_;
    std::shared_ptr<const Contents> contents_;
    std::shared_ptr<Reader> reader_;
    std::uint64_t readerRecoveries_ = 0;
    std::shared_ptr<FileWorker::Task<std::shared_ptr<const Contents>>> reading_;
    std::uint64_t generation_ = 0;
};

}  // namespace orvix
