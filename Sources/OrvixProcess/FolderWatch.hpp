#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

namespace orvix {

// Tells which of a few folders changed since it last looked, so their contents are read again
// only then. It asks the kernel through inotify, which also reports a file rewritten in place
// and costs one read of an empty queue when nothing happened. A folder that does not exist yet
// is watched through its nearest existing parent. Where the kernel gives no more watches (the
// user's limit is shared with every other program), a folder is compared by its status instead.
class FolderWatch {
public:
    struct Root {
        std::filesystem::path path;
        // How many levels of subfolders count too; links to folders are not followed.
        int depth = 0;
    };

    // Without `useInotify` every folder is compared by its status (tests use this).
    // `wallClock` gives the real time in nanoseconds as file times have it (tests move it).
    explicit FolderWatch(std::vector<Root> roots, bool useInotify = true,
                         std::function<std::int64_t()> wallClock = nullptr);
    ~FolderWatch();
    FolderWatch(const FolderWatch &) = delete;
    FolderWatch &operator=(const FolderWatch &) = delete;

    // For each root, whether it changed since the previous call; on the first call all did.
    // The changed roots are watched afresh before this returns, so whatever changes while the
    // caller reads them is reported by the next call. Run by a FileWorker, it enters each root
    // before it touches it, and leaves a root alone that did not answer before.
    std::vector<bool> takeChanges();

    // How many roots are compared by their status because the kernel would not watch them.
    std::size_t polledCount() const;

private:
    struct Registration {
        std::size_t root = 0;
        // Set when the watched folder is a parent standing in for a missing root: only events
        // about this name matter.
        std::optional<std::string> child;
    };
    struct FolderStatus {
        std::string path;
        bool exists = false;
        dev_t device = 0;
        ino_t inode = 0;
        std::int64_t modified = 0;
        std::int64_t changed = 0;
        friend bool operator==(const FolderStatus &, const FolderStatus &) = default;
    };
    struct RootState {
        Root root;
        std::vector<int> watches;
        bool polled = false;
        // Watched through a parent: whether the folder itself existed then. A file system
        // mounted over the parent (an encrypted home at login) makes no event, so whether it
        // exists is asked on every call.
        bool throughParent = false;
        bool existed = false;
        std::vector<FolderStatus> status;
        // The status was taken within the file system's timestamp granularity of a change, so a
        // second change could leave it equal: look again next time.
        bool recent = false;
    };

    void drainEvents(std::vector<bool> &changed);
    void arm(std::size_t index);
    bool watch(const std::filesystem::path &folder, std::size_t index,
               std::optional<std::string> child, int &error);
    void forget(std::size_t index);
    std::vector<FolderStatus> statusOf(const Root &root, bool &recent) const;

    std::function<std::int64_t()> wallClock_;
    int descriptor_ = -1;
    std::vector<RootState> roots_;
    std::unordered_map<int, std::vector<Registration>> registrations_;
    bool first_ = true;
};

}  // namespace orvix
