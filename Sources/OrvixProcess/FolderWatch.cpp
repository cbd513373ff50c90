/*
 * Reports which root folders changed between calls to takeChanges, through inotify where it can
 * and by comparing stat snapshots where it cannot. takeChanges drains pending events into per-root
 * flags, adds the checks for roots watched through a parent or polled, and then re-arms every
 * changed root. arm drops a root's watches with forget and adds new ones with watch, falling back
 * to the nearest parent that can be watched or to polling. registrations_ maps each watch
 * descriptor to the roots and child names it serves, and each root's watches list holds its
 * descriptors, so the two must change together.
 */
#include "FolderWatch.hpp"

#include <errno.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>

#include "FileWorker.hpp"

namespace orvix {

namespace fs = std::filesystem;

namespace {

// IN_ONLYDIR makes a watch on a non-folder fail; IN_CLOSE_WRITE and IN_ATTRIB catch files
// rewritten in place or given new permissions.
constexpr std::uint32_t watchedEvents = IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO |
                                        IN_CLOSE_WRITE | IN_ATTRIB | IN_DELETE_SELF | IN_MOVE_SELF |
                                        IN_ONLYDIR;

// The subfolders of `folder` to `depth` levels, links not followed.
std::vector<fs::path> subfolders(const fs::path &folder, int depth) {
    std::vector<fs::path> found;
    std::error_code error;
    fs::recursive_directory_iterator it(folder, fs::directory_options::skip_permission_denied,
                                        error);
    for (; !error && it != fs::recursive_directory_iterator(); it.increment(error)) {
        std::error_code ignored;
        if (!it->is_directory(ignored) || it->is_symlink(ignored)) continue;
        found.push_back(it->path());
        if (it.depth() + 1 >= depth) it.disable_recursion_pending();
    }
    return found;
}

bool isThere(const fs::path &path) {
    struct stat info {};
    return ::stat(path.c_str(), &info) == 0;
}

// Example: 2 s and 5 ns give 2000000005.
std::int64_t nanoseconds(const timespec &time) {
    return static_cast<std::int64_t>(time.tv_sec) * 1000000000 + time.tv_nsec;
}

}  // namespace

FolderWatch::FolderWatch(std::vector<Root> roots, bool useInotify,
                         std::function<std::int64_t()> wallClock)
    : wallClock_(std::move(wallClock)) {
    // File times come from the kernel's coarse clock.
    if (!wallClock_)
        wallClock_ = [] {
            // The same coarse clock as the kernel's file times, so statusOf's settling window
            // compares like with like.
            timespec now{};
            ::clock_gettime(CLOCK_REALTIME_COARSE, &now);
            return nanoseconds(now);
        };
    // When inotify_init1 fails it returns -1, and arm then polls every root.
    if (useInotify) descriptor_ = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    for (auto &root : roots) {
        // Roots are not armed here; takeChanges arms each root it reports changed.
        RootState state;
        state.root = std::move(root);
        roots_.push_back(std::move(state));
    }
}

FolderWatch::~FolderWatch() {
    if (descriptor_ >= 0) ::close(descriptor_);
}

std::size_t FolderWatch::polledCount() const {
    return static_cast<std::size_t>(
        std::count_if(roots_.begin(), roots_.end(), [](const RootState &s) { return s.polled; }));
}

std::vector<bool> FolderWatch::takeChanges() {
    // While first_ is set every root starts out changed, and clearing it leaves later calls with
    // only what events and checks find.
    std::vector<bool> changed(roots_.size(), first_);
    first_ = false;
    drainEvents(changed);
    // Run by a FileWorker, a root that did not answer before is not touched again.
    for (std::size_t index = 0; index < roots_.size(); index++) {
        RootState &state = roots_[index];
        if (!FileWorker::enter(state.root.path.native())) continue;
        // The parent's events are matched by child name, and existence is compared too, so a root
        // that appeared or vanished is reported either way.
        if (state.throughParent && !changed[index] && isThere(state.root.path) != state.existed)
            changed[index] = true;
        if (!state.polled || changed[index]) continue;
        bool recent = false;
        // While a polled root's times lie within the settling window it is reported on every call,
        // since a further change there might leave its times unchanged; otherwise its snapshot is
        // compared with the one arm took.
        if (state.recent || statusOf(state.root, recent) != state.status) changed[index] = true;
    }
    // Re-arming after all checks puts watches on folders that have just appeared and takes fresh
    // snapshots for polled roots.
    for (std::size_t index = 0; index < roots_.size(); index++)
        if (changed[index] && FileWorker::enter(roots_[index].root.path.native())) arm(index);
    return changed;
}

void FolderWatch::drainEvents(std::vector<bool> &changed) {
    if (descriptor_ < 0) return;
    alignas(inotify_event) char buffer[16384];
    for (;;) {
        const ssize_t length = ::read(descriptor_, buffer, sizeof buffer);
        // The descriptor is non-blocking, so an empty queue ends the loop through a negative
        // length with EAGAIN; only an interruption is retried.
        if (length < 0 && errno == EINTR) continue;
        if (length <= 0) return;
        for (ssize_t offset = 0; offset < length;) {
            const auto *event = reinterpret_cast<const inotify_event *>(buffer + offset);
            // Each record is a header followed by len bytes of padded name, so the next record
            // starts there.
            offset += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
            // Events were lost, so no root can be trusted as unchanged.
            if (event->mask & IN_Q_OVERFLOW) {
                std::fill(changed.begin(), changed.end(), true);
                continue;
            }
            const auto found = registrations_.find(event->wd);
            if (found == registrations_.end()) continue;
            // Events on the watched folder itself concern every root on it; events about an entry
            // concern a parent registration only when the name is the child it waits for.
            const bool aboutFolder = event->mask & (IN_DELETE_SELF | IN_MOVE_SELF | IN_IGNORED);
            const std::string_view name =
                event->len > 0 ? std::string_view(event->name) : std::string_view();
            for (const auto &registration : found->second)
                if (aboutFolder || !registration.child || name == *registration.child)
                    changed[registration.root] = true;
            // The kernel dropped the watch; its number may come back for another folder.
            if (event->mask & IN_IGNORED) {
                for (const auto &registration : found->second)
                    std::erase(roots_[registration.root].watches, event->wd);
                registrations_.erase(found);
            }
        }
    }
}

void FolderWatch::forget(std::size_t index) {
    // inotify hands back one descriptor for a folder watched twice, so the kernel watch is removed
    // only once no other root still uses it.
    for (int wd : roots_[index].watches) {
        auto found = registrations_.find(wd);
        if (found == registrations_.end()) continue;
        std::erase_if(found->second, [&](const Registration &r) { return r.root == index; });
        if (found->second.empty()) {
            ::inotify_rm_watch(descriptor_, wd);
            registrations_.erase(found);
        }
    }
    roots_[index].watches.clear();
}

bool FolderWatch::watch(const fs::path &folder, std::size_t index, std::optional<std::string> child,
                        int &error) {
    const int wd = ::inotify_add_watch(descriptor_, folder.c_str(), watchedEvents);
    if (wd < 0) {
        error = errno;
        return false;
    }
    auto &registrations = registrations_[wd];
    const bool known = std::any_of(registrations.begin(), registrations.end(),
                                   [&](const Registration &r) { return r.root == index; });
    // A root may register the same descriptor several times, but its watches list gets the
    // descriptor once, so forget visits it once.
    registrations.push_back(Registration{index, std::move(child)});
    if (!known) roots_[index].watches.push_back(wd);
    return true;
}

void FolderWatch::arm(std::size_t index) {
    RootState &state = roots_[index];
    // Without a descriptor there are no watches to drop.
    if (descriptor_ >= 0) forget(index);
    state.polled = descriptor_ < 0;
    state.throughParent = false;

    int error = 0;
    if (!state.polled && !watch(state.root.path, index, std::nullopt, error)) {
        // Out of watches: only the folder's status can tell.
        if (error == ENOSPC || error == ENOMEM) {
            state.polled = true;
        } else {
            // Missing or unreadable: its nearest parent says when that changes.
            state.throughParent = true;
            state.existed = isThere(state.root.path);
            fs::path child = state.root.path.filename();
            // Example: a missing /home/u/Applications tries /home/u for child "Applications", then
            // /home for child "u". Stopping at the root without a watch leaves only the existence
            // check in takeChanges.
            for (fs::path parent = state.root.path.parent_path();; parent = parent.parent_path()) {
                if (watch(parent, index, child.string(), error)) break;
                if (error == ENOSPC || error == ENOMEM || parent == parent.root_path() ||
                    parent.empty()) {
                    state.polled = error == ENOSPC || error == ENOMEM;
                    break;
                }
                child = parent.filename();
            }
        }
    } else if (!state.polled && state.root.depth > 0) {
        for (const auto &folder : subfolders(state.root.path, state.root.depth)) {
            if (watch(folder, index, std::nullopt, error)) continue;
            // A subfolder that cannot be watched for another reason, for example because it just
            // vanished, is skipped.
            if (error == ENOSPC || error == ENOMEM) state.polled = true;
            if (state.polled) break;
        }
    }
    // The snapshot takeChanges compares against, taken after the root's final mode is settled.
    if (state.polled) state.status = statusOf(state.root, state.recent);
}

std::vector<FolderWatch::FolderStatus> FolderWatch::statusOf(const Root &root, bool &recent) const {
    std::vector<fs::path> folders{root.path};
    if (root.depth > 0) {
        auto below = subfolders(root.path, root.depth);
        folders.insert(folders.end(), below.begin(), below.end());
    }
    // A change within a few ticks of the kernel's coarse clock of another may leave the times
    // as they were.
    const std::int64_t settled = wallClock_() - 100000000;
    recent = false;
    std::vector<FolderStatus> result;
    for (const auto &folder : folders) {
        FolderStatus status;
        status.path = folder.string();
        struct stat info {};
        // A folder stat cannot reach stays in the list as not existing, so its appearing later
        // changes the snapshot.
        if (::stat(folder.c_str(), &info) == 0) {
            status.exists = true;
            status.device = info.st_dev;
            status.inode = info.st_ino;
            status.modified = nanoseconds(info.st_mtim);
            status.changed = nanoseconds(info.st_ctim);
            if (status.modified >= settled || status.changed >= settled) recent = true;
        }
        result.push_back(std::move(status));
    }
    return result;
}

}  // namespace orvix
