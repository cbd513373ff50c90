/*
 * Exercises the C process primitives against real child processes: listing pids, reading a
 * process's uid and start time, its executable path, its cgroup file, and the owner-checked kill.
 * Children come from the TestSupport spawn helper, get a short sleep so exec can finish, are read,
 * and are then stopped. Each buffer-taking call is also probed with too-small and null buffers to
 * pin down its return rule: the pid listing fills what fits and still reports the full count, the
 * path call writes nothing and returns the length it needs, and the cgroup call returns -1. The
 * kill tests act as an unprivileged test account through runAs and are skipped when the account
 * cannot be made.
 */
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <thread>
#include <vector>

#include "ProcessTable.hpp"
#include "TestSupport.hpp"
#include "orvix_process.h"

using namespace orvix::testing;

namespace {

// Uid and start time from orvix_process_identity; the kill call takes this pair so that a pid
// reused by a later process is not mistaken for the one inspected.
struct Identity {
    uint32_t uid = 0;
    uint64_t start = 0;
};

// When the call does not return 0, a failure naming the pid is recorded and both fields stay at
// zero.
Identity identityOf(pid_t pid) {
    Identity identity;
    EXPECT_EQ(orvix_process_identity(pid, &identity.uid, &identity.start), 0) << pid;
    return identity;
}

}  // namespace

TEST(ProcessPrimitives, ListsProcessesAndReportsHowManyThereAre) {
    std::vector<int32_t> pids(1 << 16);
    const int32_t count = orvix_list_pids(pids.data(), static_cast<int32_t>(pids.size()));
    ASSERT_GT(count, 1);
    // The listing must contain the test process itself within the first count entries.
    EXPECT_NE(std::find(pids.begin(), pids.begin() + count, ::getpid()), pids.begin() + count);

    // A buffer that is too small is filled and the full count is still reported.
    std::vector<int32_t> small(2, -7);
    // A third slot, beyond the length passed, acts as a sentinel: it must still hold -7
    // afterwards, showing nothing is written past the two slots.
    small.push_back(-7);
    EXPECT_GE(orvix_list_pids(small.data(), 2), 2);
    EXPECT_GT(small[0], 0);
    EXPECT_GT(small[1], 0);
    EXPECT_EQ(small[2], -7);
    // A null buffer is refused with a negative result.
    EXPECT_LT(orvix_list_pids(nullptr, 4), 0);
}

TEST(ProcessPrimitives, ReadsIdentityAndPathOfARealProcess) {
    TemporaryDirectory directory;
    const auto executable = makeBundle(directory.path(), "Waiter", "com.example.waiter");
    // Taken before the spawn, so the child's start time should fall within two seconds of it.
    const auto before = std::chrono::system_clock::now();
    const pid_t child = spawn({executable.string(), "30"}, std::nullopt);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));

    const auto identity = identityOf(child);
    EXPECT_EQ(identity.uid, ::getuid());
    const auto startedAt = std::chrono::microseconds(identity.start);
    const auto sinceEpoch = before.time_since_epoch();
    // The kernel keeps start times in clock ticks: allow their granularity and a boot-time
    // rounding.
    EXPECT_LT(std::chrono::abs(std::chrono::duration_cast<std::chrono::microseconds>(sinceEpoch) -
                               startedAt),
              std::chrono::seconds(2));
    // The kill check refuses a start time that is off even by one, so the value must be the same
    // on every read.
    EXPECT_EQ(identityOf(child).start, identity.start);  // stable across reads

    char path[4096];
    // The return value is the path's length; the next check shows the buffer is also terminated
    // when there is room.
    const int32_t length = orvix_process_path(child, path, sizeof path);
    ASSERT_GT(length, 0);
    EXPECT_EQ(std::string(path, static_cast<size_t>(length)), executable.string());
    EXPECT_EQ(std::string(path), executable.string());

    // A deleted executable still names its old place.
    std::filesystem::remove(executable);
    // Although the executable was removed, the path comes back as the old one, with nothing
    // appended.
    ASSERT_GT(orvix_process_path(child, path, sizeof path), 0);
    EXPECT_EQ(std::string(path), executable.string());

    // Too small a buffer gets nothing, never a cut-off path, and asks for more.
    std::fill(std::begin(path), std::end(path), 'x');
    // With only 8 bytes the call returns the full length it needs, and the 'x' fill shows the
    // buffer was left untouched.
    EXPECT_EQ(orvix_process_path(child, path, 8), static_cast<int32_t>(executable.string().size()));
    EXPECT_EQ(path[0], 'x');

    stop(child);
    uint32_t uid;
    uint64_t start;
    // Once the child is stopped its pid is gone: identity gives -1 and the path call gives zero or
    // less.
    EXPECT_EQ(orvix_process_identity(child, &uid, &start), -1);
    EXPECT_LE(orvix_process_path(child, path, sizeof path), 0);
}

TEST(ProcessPrimitives, ReadsAPathLongerThanTheKernelsLimit) {
    // Nested by relative steps, as a user can: no single path handed to the kernel is too
    // long, but readlink cannot give the executable's.
    TemporaryDirectory directory;
    std::filesystem::path deep = directory.path();
    const std::string step(200, 'd');
    // 25 steps of 200 bytes make the path more than 5000 bytes long, past the 4096 asserted below.
    for (int level = 0; level < 25; level++) deep /= step;
    // The name holds a real line feed, a literal backslash followed by 012, and the " (deleted)"
    // text, none of which may be stripped from the result.
    deep /= "Line\nFeed \\012 (deleted)";
    const auto executable = copyProgram("/bin/sleep", deep / "sleep");
    ASSERT_GT(executable.string().size(), 4096u);
    const pid_t child = spawn({executable.string(), "30"}, std::nullopt);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));

    char small[4096];
    // A 4096-byte buffer is too small, so this call only reports the length needed; the second
    // call adds one byte for the terminator.
    const int32_t needed = orvix_process_path(child, small, sizeof small);
    ASSERT_GE(needed, 4096);
    std::vector<char> path(static_cast<std::size_t>(needed) + 1);
    const int32_t length =
        orvix_process_path(child, path.data(), static_cast<uint32_t>(path.size()));
    ASSERT_EQ(length, needed);
    // The line feed comes back; a written "\012" reads as one too, the one ambiguity of the
    // kernel's map.
    std::string expected = executable.string();
    expected.replace(expected.find("\\012"), 4, "\n");
    EXPECT_EQ(std::string(path.data(), static_cast<std::size_t>(length)), expected);
    // The process table's C++ reader must decode the path the same way as the C call.
    EXPECT_EQ(orvix::SystemProcessTable().executablePath(child), expected);
    stop(child);
}

TEST(ProcessPrimitives, ReadsACgroupFileWholeOrNotAtAll) {
    // The reference is the kernel's own cgroup file for this process, which the call must return
    // byte for byte.
    const std::string expected = readFile("/proc/self/cgroup");
    std::vector<char> buffer(16384);
    const int32_t length =
        orvix_process_cgroup(::getpid(), buffer.data(), static_cast<uint32_t>(buffer.size()));
    ASSERT_GT(length, 0);
    EXPECT_EQ(std::string(buffer.data(), static_cast<std::size_t>(length)), expected);
    // A name cut short could read as another application's: too small a buffer gives nothing.
    EXPECT_EQ(
        orvix_process_cgroup(::getpid(), buffer.data(), static_cast<uint32_t>(expected.size())),
        -1);
    // A buffer of exactly the content's size got -1 above, while one more byte succeeds, so the
    // call needs a byte past the content.
    EXPECT_EQ(
        orvix_process_cgroup(::getpid(), buffer.data(), static_cast<uint32_t>(expected.size() + 1)),
        static_cast<int32_t>(expected.size()));
    // Pid 0, a null buffer and a one-byte buffer are each refused with -1.
    EXPECT_EQ(orvix_process_cgroup(0, buffer.data(), 100), -1);
    EXPECT_EQ(orvix_process_cgroup(::getpid(), nullptr, 100), -1);
    EXPECT_EQ(orvix_process_cgroup(::getpid(), buffer.data(), 1), -1);
}

// Under root the call is refused with 1 even though the identity matches, and the child keeps
// running; as any other user the test only spawns and stops the child.
TEST(ProcessPrimitives, RootNeverKills) {
    TemporaryDirectory directory;
    const pid_t child = spawn({"/bin/sleep", "30"}, std::nullopt);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    const auto identity = identityOf(child);
    if (::getuid() == 0) {
        EXPECT_EQ(orvix_kill_if_owned(child, identity.uid, identity.start), 1);
        EXPECT_TRUE(isRunning(child));
    }
    stop(child);
}

TEST(ProcessPrimitives, KillsOnlyTheInspectedProcessOfTheCaller) {
    auto account = TestAccount::ensure();
    if (!account) GTEST_SKIP() << "needs root to create the test account";
    TemporaryDirectory directory;
    // The test account must be able to reach and run the bundle's executable inside the temporary
    // directory.
    std::filesystem::permissions(directory.path(), std::filesystem::perms(0755));
    const auto executable = makeBundle(directory.path(), "Blocked", "com.example.blocked");

    const pid_t own = spawn({executable.string(), "30"}, account);
    const pid_t foreign = spawn({executable.string(), "30"}, std::nullopt);  // root's
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    const auto ownIdentity = identityOf(own);
    const auto foreignIdentity = identityOf(foreign);
    ASSERT_EQ(ownIdentity.uid, account->uid);

    struct Case {
        const char *what;
        int32_t pid;
        uint32_t uid;
        uint64_t start;
        int expected;
    } refused[] = {
        {"another user's process", foreign, foreignIdentity.uid, foreignIdentity.start, 1},
        {"another user's process claimed as ours", foreign, account->uid, foreignIdentity.start, 1},
        {"a start time that differs (a reused pid)", own, account->uid, ownIdentity.start + 1, 1},
        {"an earlier start time", own, account->uid, ownIdentity.start - 1000000, 1},
        {"pid 1", 1, account->uid, identityOf(1).start, 1},
        {"pid 0", 0, account->uid, 0, 1},
    };
    // Every refused case returns 1, whether the pid, the claimed uid or the start time is the
    // mismatch.
    for (const auto &c : refused) {
        EXPECT_EQ(runAs(*account, [&] { return orvix_kill_if_owned(c.pid, c.uid, c.start); }),
                  c.expected)
            << c.what;
    }
    EXPECT_EQ(runAs(*account,
                    [] {
                        uint32_t uid;
                        uint64_t start;
                        // 99 marks a failed identity read, distinct from any result of the kill
                        // call.
                        if (orvix_process_identity(::getpid(), &uid, &start) != 0) return 99;
                        return orvix_kill_if_owned(::getpid(), uid, start);
                    }),
              1)
        << "itself";
    // None of the refused calls signalled either process.
    EXPECT_TRUE(isRunning(own));
    EXPECT_TRUE(isRunning(foreign));

    // With the account's own process and its exact identity, the kill goes through and returns 0.
    EXPECT_EQ(runAs(*account,
                    [&] { return orvix_kill_if_owned(own, ownIdentity.uid, ownIdentity.start); }),
              0);
    EXPECT_TRUE(waitForExit(own, 2));
    EXPECT_TRUE(isRunning(foreign));

    // A process that is already gone reports ESRCH, and nothing else is signalled.
    EXPECT_EQ(runAs(*account,
                    [&] { return orvix_kill_if_owned(own, ownIdentity.uid, ownIdentity.start); }),
              ESRCH);
    stop(foreign);
}
