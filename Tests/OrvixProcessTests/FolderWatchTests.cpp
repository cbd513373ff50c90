#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <filesystem>

#include "FolderWatch.hpp"
#include "TestSupport.hpp"

namespace orvix {
namespace {

namespace fs = std::filesystem;
using Changes = std::vector<bool>;

std::int64_t wallNow() {
    timespec now{};
    ::clock_gettime(CLOCK_REALTIME, &now);
    return static_cast<std::int64_t>(now.tv_sec) * 1000000000 + now.tv_nsec;
}

// Both ways of telling: the kernel's notifications, and comparing the folders' status. The
// status is compared as if a second had passed since every change, so a change is not seen
// twice; RecentChangesAreLookedAtAgain covers what happens within that second.
class FolderWatchModes : public ::testing::TestWithParam<bool> {
protected:
    FolderWatch make(std::vector<FolderWatch::Root> roots) {
        return FolderWatch(std::move(roots), GetParam(), [] { return wallNow() + 1000000000; });
    }
};

TEST_P(FolderWatchModes, ReportsEachFolderThatChanged) {
    testing::TemporaryDirectory root;
    const fs::path entries = root.path() / "entries";
    const fs::path bin = root.path() / "bin";
    const fs::path later = root.path() / "not" / "yet" / "there";
    fs::create_directories(entries);
    fs::create_directories(bin);
    FolderWatch watch = make({{entries, 2}, {bin, 0}, {later, 1}});
    EXPECT_EQ(watch.takeChanges(), (Changes{true, true, true}));
    EXPECT_EQ(watch.takeChanges(), (Changes{false, false, false}));

    testing::writeFile(entries / "a.desktop", "x");
    EXPECT_EQ(watch.takeChanges(), (Changes{true, false, false}));
    EXPECT_EQ(watch.takeChanges(), (Changes{false, false, false}));

    // A new subfolder, then a file inside it.
    fs::create_directories(entries / "kde4");
    EXPECT_EQ(watch.takeChanges(), (Changes{true, false, false}));
    testing::writeFile(entries / "kde4" / "kate.desktop", "x");
    EXPECT_EQ(watch.takeChanges(), (Changes{true, false, false}));

    // A folder that appears with everything above it.
    fs::create_directories(later);
    EXPECT_EQ(watch.takeChanges(), (Changes{false, false, true}));
    testing::writeFile(later / "b.desktop", "x");
    EXPECT_EQ(watch.takeChanges(), (Changes{false, false, true}));

    fs::create_symlink("/bin/sh", bin / "tool");
    EXPECT_EQ(watch.takeChanges(), (Changes{false, true, false}));
    fs::remove_all(bin);
    EXPECT_EQ(watch.takeChanges(), (Changes{false, true, false}));
    fs::create_directories(bin);
    EXPECT_EQ(watch.takeChanges(), (Changes{false, true, false}));
    EXPECT_EQ(watch.takeChanges(), (Changes{false, false, false}));
}

TEST_P(FolderWatchModes, LooksNoDeeperThanAsked) {
    testing::TemporaryDirectory root;
    fs::create_directories(root.path() / "a/b/c");
    FolderWatch watch = make({{root.path(), 2}});
    watch.takeChanges();
    testing::writeFile(root.path() / "a/b/new", "x");
    EXPECT_EQ(watch.takeChanges(), Changes{true});
    testing::writeFile(root.path() / "a/b/c/new", "x");
    EXPECT_EQ(watch.takeChanges(), Changes{false});
}

INSTANTIATE_TEST_SUITE_P(Inotify, FolderWatchModes, ::testing::Values(true));
INSTANTIATE_TEST_SUITE_P(Status, FolderWatchModes, ::testing::Values(false));

TEST(FolderWatch, SeesAFileRewrittenInPlace) {
    testing::TemporaryDirectory root;
    testing::writeFile(root.path() / "a.desktop", "one");
    FolderWatch watch({{root.path(), 0}});
    watch.takeChanges();
    const int fd = ::open((root.path() / "a.desktop").c_str(), O_WRONLY | O_TRUNC);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::write(fd, "two", 3), 3);
    ::close(fd);
    EXPECT_EQ(watch.takeChanges(), Changes{true});
    EXPECT_EQ(watch.takeChanges(), Changes{false});
}

TEST(FolderWatch, SeesAFolderAppearWhenAFileSystemIsMountedOverItsParent) {
    // An encrypted home is mounted at login: nothing tells the watch on the folder beneath.
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to mount in a namespace of its own";
    testing::TemporaryDirectory root;
    const fs::path home = root.path() / "home";
    fs::create_directories(home);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        if (::unshare(CLONE_NEWNS) != 0 ||
            ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
            ::_exit(77);
        FolderWatch watch({{home / ".local/share/applications", 1}});
        if (watch.takeChanges() != Changes{true} || watch.takeChanges() != Changes{false})
            ::_exit(1);
        if (::mount("tmpfs", home.c_str(), "tmpfs", 0, nullptr) != 0) ::_exit(77);
        std::error_code error;
        fs::create_directories(home / ".local/share/applications", error);
        if (error) ::_exit(2);
        if (watch.takeChanges() != Changes{true}) ::_exit(3);
        ::_exit(watch.takeChanges() == Changes{false} ? 0 : 4);
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    ASSERT_TRUE(WIFEXITED(status));
    if (WEXITSTATUS(status) == 77) GTEST_SKIP() << "cannot mount in a namespace of its own";
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST(FolderWatch, RecentChangesAreLookedAtAgain) {
    // File times tick with the kernel's coarse clock, so a second change in the same tick can
    // leave a folder's status as it was. A status taken close to a change is not trusted.
    testing::TemporaryDirectory root;
    std::int64_t now = wallNow();
    FolderWatch watch({{root.path(), 0}}, false, [&] { return now; });
    EXPECT_EQ(watch.takeChanges(), Changes{true});
    EXPECT_EQ(watch.takeChanges(), Changes{true});  // the folder was made a moment ago
    now += 1000000000;
    EXPECT_EQ(watch.takeChanges(), Changes{true});  // the look taken just now was still close
    EXPECT_EQ(watch.takeChanges(), Changes{false});
    EXPECT_EQ(watch.polledCount(), 1u);
}

}  // namespace
}  // namespace orvix
