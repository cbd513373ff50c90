#pragma once

#include <sys/types.h>

#include <atomic>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

namespace orvix::testing {

// A file system of the test's own, served through /dev/fuse: its files can be looked up,
// looked at and opened, but a read() of one never returns. That is what a hung network or FUSE
// mount does to whoever reads from it: the reading thread waits in the kernel, and no flag, no
// signal short of the mount's end frees it. `stop` ends the service, which fails every read
// that hangs, and takes the mount away.
class HangingFileSystem {
public:
    // Whether this process can make one: it runs as root and the kernel offers /dev/fuse.
    static bool available();
    // Moves this thread into a mount namespace of its own, once, so that no mount outlives the
    // test process even when it crashes. Threads and processes started from it later share it;
    // threads started before do not see its mounts, so a test that wants them to calls this
    // before it starts them. The constructor calls it too.
    static void isolate();

    // Mounts it at `mountPoint` (made, with mode 0755, when missing) with `files` in its top
    // folder, all owned by `owner` and `group` with mode 0600. Throws std::runtime_error when it
    // cannot.
    HangingFileSystem(std::filesystem::path mountPoint, std::vector<std::string> files, uid_t owner,
                      gid_t group);
    ~HangingFileSystem();
    HangingFileSystem(const HangingFileSystem &) = delete;
    HangingFileSystem &operator=(const HangingFileSystem &) = delete;

    void stop();

    const std::filesystem::path &path() const { return mountPoint_; }
    std::filesystem::path file(const std::string &name) const { return mountPoint_ / name; }
    // How many reads arrived and were never answered.
    int hungReads() const { return hungReads_; }

private:
    void serve();
    void reply(std::uint64_t unique, int error, const void *payload = nullptr,
               std::size_t size = 0);

    std::filesystem::path mountPoint_;
    std::vector<std::string> files_;
    uid_t owner_;
    gid_t group_;
    int device_ = -1;
    int stopPipe_[2] = {-1, -1};
    std::thread server_;
    std::atomic<int> hungReads_ = 0;
    bool mounted_ = false;
};

}  // namespace orvix::testing
