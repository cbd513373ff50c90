/*
 * Checks that the service's record file is held by the process that acquired it. Acquiring writes
 * the current pid and a newline with mode 0600. A forked child cannot acquire the record while the
 * holder's ServiceRecord lives, and can once it is destroyed. A record left owned by uid 4242 with
 * mode 0666 is taken back as root's with mode 0600, and a record path that is a symbolic link
 * throws without creating the link's target. Every test skips unless running as root.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "ServiceRecord.hpp"
#include "TestSupport.hpp"

using namespace orvix;
using namespace orvix::testing;

namespace {

class ServiceRecordTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The chown to uid 4242 and the expected root ownership both need an effective uid of 0.
        if (::geteuid() != 0) GTEST_SKIP() << "the record is root's";
    }

    // Whether another process could take the record now.
    bool freeForAnotherProcess() const {
        // The question is whether a different process can take the record, so the attempt runs in
        // a forked child rather than through a second object in this process.
        const pid_t child = ::fork();
        // The child reports through its exit code: 0 only if acquire succeeded. _exit skips the
        // copied test framework's exit handlers in the child.
        if (child == 0) ::_exit(ServiceRecord(file()).acquire() ? 0 : 1);
        int status = 0;
        ::waitpid(child, &status, 0);
        // A child that was killed or crashed counts as not free.
        return WIFEXITED(status) && WEXITSTATUS(status) == 0;
    }

    std::filesystem::path file() const { return directory.path() / "org.zorvane.web.pid"; }

    TemporaryDirectory directory{"zorvane-record"};
};

TEST_F(ServiceRecordTest, HeldWithTheProcessIdWhileItLives) {
    {
        ServiceRecord record(file());
        ASSERT_TRUE(record.acquire());
        EXPECT_EQ(readFile(file()), std::to_string(::getpid()) + "\n");
        struct stat info {};
        ASSERT_EQ(::stat(file().c_str(), &info), 0);
        EXPECT_EQ(info.st_mode & 07777, 0600u);
        EXPECT_FALSE(freeForAnotherProcess());
    }
    // The inner scope has ended, so this shows that destroying the ServiceRecord releases the
    // record.
    EXPECT_TRUE(freeForAnotherProcess());
}

TEST_F(ServiceRecordTest, ARecordOthersCouldOpenIsClosedToThemAndALinkIsRefused) {
    writeFile(file(), "1\n");
    // The old record belongs to uid 4242, is writable by anyone and holds a stale pid "1". Acquire
    // must reset its owner and mode and overwrite the content.
    EXPECT_EQ(::chown(file().c_str(), 4242, 4242), 0);
    ::chmod(file().c_str(), 0666);
    ServiceRecord record(file());
    ASSERT_TRUE(record.acquire());
    struct stat info {};
    ASSERT_EQ(::stat(file().c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, 0600u);
    EXPECT_EQ(info.st_uid, 0u);
    EXPECT_EQ(readFile(file()), std::to_string(::getpid()) + "\n");

    const auto link = directory.path() / "link.pid";
    std::filesystem::create_symlink(directory.path() / "elsewhere", link);
    EXPECT_THROW(ServiceRecord(link).acquire(), std::system_error);
    // The link points at a path that does not exist, so this shows acquire did not follow the link
    // to create a file there.
    EXPECT_FALSE(std::filesystem::exists(directory.path() / "elsewhere"));
}

}  // namespace
