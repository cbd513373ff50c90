/*
 * Tests reading and writing the small JSON files kept across boots. Reads are capped at
 * maximumFileSize and work through paths longer than PATH_MAX. Anything that is not a readable
 * regular file is refused, and failures come back as std::system_error carrying the errno value.
 * Writes create missing parent directories as 0700 and leave the file at 0600. They replace the
 * file as a whole, so no temporary file remains and a symbolic link in its place is replaced
 * rather than followed. Boot identity, the per-user directory and the system uptime are checked
 * last.
 */
#include <gtest/gtest.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <system_error>

#include "BootEnforcement.hpp"
#include "BootFiles.hpp"
#include "TestSupport.hpp"

using namespace orvix;
using orvix::testing::TemporaryDirectory;
using orvix::testing::writeFile;

namespace {

// lstat reports on a link itself rather than its target. The mask keeps the permission and special
// bits only.
mode_t modeOf(const std::filesystem::path &path) {
    struct stat info {};
    EXPECT_EQ(::lstat(path.c_str(), &info), 0) << path;
    return info.st_mode & 07777;
}

// Returns 0 when the read succeeds, otherwise the errno value from the system_error. Decoding
// errors are not caught here.
int readError(const std::filesystem::path &path) {
    try {
        BootFiles::readBytes(path);
        return 0;
    } catch (const std::system_error &error) {
        return error.code().value();
    }
}

}  // namespace

TEST(BootFiles, ReadsAtMostOneMebibyte) {
    TemporaryDirectory directory;
    const auto exact = directory.path() / "exact.json";
    // A valid status padded with spaces to exactly 1 MiB.
    std::string status = R"({"bootID":"b","uptime":1})";
    // The spaces keep the JSON valid, so a file of exactly maximumFileSize bytes decodes. The next
    // file, one byte longer, fails with EFBIG.
    writeFile(exact, status + std::string(BootFiles::maximumFileSize - status.size(), ' '));
    EXPECT_EQ(BootFiles::read<BootServiceStatus>(exact).bootID, "b");

    const auto over = directory.path() / "over.json";
    writeFile(over, status + std::string(BootFiles::maximumFileSize + 1 - status.size(), ' '));
    EXPECT_EQ(readError(over), EFBIG);
}

TEST(BootFiles, ReadsAFileAtAPathLongerThanTheKernelTakesInOneCall) {
    TemporaryDirectory directory;
    std::filesystem::path deep = directory.path();
    // Forty names of 250 characters each add about 10040 characters to the path. Each name on its
    // own stays within the file system's per-name limit.
    for (int level = 0; level < 40; level++) deep /= std::string(250, 'a' + level % 26);
    ASSERT_GT(deep.native().size(), 2u * PATH_MAX);
    writeFile(deep / "status.json", R"({"bootID":"deep","uptime":1})");
    EXPECT_EQ(BootFiles::read<BootServiceStatus>(deep / "status.json").bootID, "deep");
    EXPECT_EQ(readError(deep / "missing.json"), ENOENT);
    // A single 300-character name exceeds that per-name limit, which gives ENAMETOOLONG rather
    // than ENOENT.
    EXPECT_EQ(readError(deep / std::string(300, 'n') / "status.json"), ENAMETOOLONG);
}

TEST(BootFiles, RefusesWhatIsNotAReadableRegularFile) {
    TemporaryDirectory directory;
    EXPECT_EQ(readError(directory.path() / "missing.json"), ENOENT);
    EXPECT_EQ(readError(directory.path()), EINVAL);  // a directory
    const auto fifo = directory.path() / "fifo.json";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    EXPECT_EQ(readError(fifo), EINVAL);  // and the read does not hang
    const auto link = directory.path() / "zero.json";
    std::filesystem::create_symlink("/dev/zero", link);
    // A link to a character device is refused as well.
    EXPECT_EQ(readError(link), EINVAL);
}

TEST(BootFiles, WritesAtomicallyWithPrivateModes) {
    TemporaryDirectory directory;
    const auto file = directory.path() / "a" / "b" / "boot-status.json";
    const BootServiceStatus status("b", 2, "m");
    // With umask 0, the modes checked below come from the write itself and are not narrowed by the
    // process mask. The old mask is restored right after.
    const mode_t oldMask = ::umask(0);
    BootFiles::write(status, file);
    ::umask(oldMask);
    EXPECT_EQ(modeOf(directory.path() / "a"), 0700u);
    EXPECT_EQ(modeOf(directory.path() / "a" / "b"), 0700u);
    EXPECT_EQ(modeOf(file), 0600u);
    EXPECT_EQ(BootFiles::read<BootServiceStatus>(file), status);

    // An existing directory keeps its mode; a replaced file gets 0600 again; no temporary
    // file is left behind.
    std::filesystem::permissions(directory.path() / "a" / "b", std::filesystem::perms(0755));
    ::chmod(file.c_str(), 0644);
    BootFiles::write(BootServiceStatus("b", 3, std::nullopt), file);
    EXPECT_EQ(modeOf(directory.path() / "a" / "b"), 0755u);
    // The file had been set to 0644, and the rewrite brings it back to 0600. The existing
    // directory keeps 0755.
    EXPECT_EQ(modeOf(file), 0600u);
    EXPECT_EQ(BootFiles::read<BootServiceStatus>(file).uptime, 3);
    // Exactly one entry in the directory means no temporary file was left behind.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(file.parent_path()),
                            std::filesystem::directory_iterator()),
              1);

    // A symbolic link in place of the file is replaced, never written through.
    const auto target = directory.path() / "target";
    writeFile(target, "keep");
    std::filesystem::remove(file);
    std::filesystem::create_symlink(target, file);
    BootFiles::write(status, file);
    EXPECT_FALSE(std::filesystem::is_symlink(file));
    EXPECT_EQ(orvix::testing::readFile(target), "keep");
}

TEST(BootFiles, ATransientFileIsReplacedAtomicallyToo) {
    TemporaryDirectory directory;
    const auto file = directory.path() / "support" / "boot-access.json";
    BootFiles::writeTransientBytes(file, "first");
    EXPECT_EQ(modeOf(file.parent_path()), 0700u);
    EXPECT_EQ(modeOf(file), 0600u);

    // A reader that opened the file before keeps reading the old bytes, all of them.
    FILE *reader = std::fopen(file.c_str(), "r");
    ASSERT_NE(reader, nullptr);
    // The old bytes stay intact for a reader that opened the file earlier. The fread below gets
    // exactly the 5 bytes of "first", not the longer new contents.
    BootFiles::writeTransientBytes(file, "second, and longer");
    char buffer[32] = {};
    EXPECT_EQ(std::fread(buffer, 1, sizeof buffer - 1, reader), 5u);
    EXPECT_STREQ(buffer, "first");
    std::fclose(reader);
    EXPECT_EQ(orvix::testing::readFile(file), "second, and longer");
    EXPECT_EQ(modeOf(file), 0600u);
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(file.parent_path()),
                            std::filesystem::directory_iterator()),
              1);

    // A link is replaced, never written through; a directory in the way is an error.
    const auto target = directory.path() / "target";
    writeFile(target, "keep");
    std::filesystem::remove(file);
    std::filesystem::create_symlink(target, file);
    BootFiles::writeTransientBytes(file, "third");
    EXPECT_FALSE(std::filesystem::is_symlink(file));
    EXPECT_EQ(orvix::testing::readFile(target), "keep");
    std::filesystem::remove(file);
    std::filesystem::create_directory(file);
    // The entry count afterwards shows that the failed write cleaned up after itself.
    EXPECT_THROW(BootFiles::writeTransientBytes(file, "fourth"), std::system_error);
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(file.parent_path()),
                            std::filesystem::directory_iterator()),
              1);
}

TEST(BootFiles, FailsWhenTheParentCannotBeMade) {
    TemporaryDirectory directory;
    writeFile(directory.path() / "plain", "x");
    // The parent path runs through a regular file, so the directories cannot be created and the
    // write throws.
    EXPECT_THROW(BootFiles::writeBytes(directory.path() / "plain" / "status.json", "{}"),
                 std::system_error);
}

TEST(BootFiles, KnowsTheBootAndTheUsersDirectory) {
    const auto boot = BootFiles::bootID();
    EXPECT_EQ(boot.size(), 36u);  // the kernel's boot UUID, without its line feed
    EXPECT_EQ(boot, BootFiles::bootID());
    EXPECT_EQ(boot.find('\n'), std::string::npos);

    // The directory is the user's application support folder for the app.
    const auto directory = BootFiles::userDirectory();
    EXPECT_TRUE(directory.string().ends_with("/Library/Application Support/Zorvane"));

    // Uptime is positive and does not go backwards between calls.
    const double first = systemUptime();
    EXPECT_GT(first, 0);
    EXPECT_GE(systemUptime(), first);
}
