/*
 * Serves a tiny FUSE file system straight from /dev/fuse, without a library. The constructor
 * isolates the mount namespace, opens the device, mounts it and starts a thread running serve,
 * which reads each kernel request and answers it through reply. Lookups, attributes, opens,
 * directory listings and statfs get fixed answers built from the file list, owner and group, while
 * FUSE_READ requests are counted and left pending, so the reader blocks in the kernel. stop writes
 * a byte to a pipe that serve polls alongside the device, joins the thread, then closes the device
 * and detaches the mount.
 */
#include "HangingFileSystem.hpp"

#include <fcntl.h>
#include <linux/fuse.h>
#include <poll.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

namespace orvix::testing {

namespace {

// Names and attributes are cached by the kernel for this long; nothing here ever changes.
constexpr std::uint64_t cacheSeconds = 3600;
// Size each file reports in its attributes; no content is ever sent.
constexpr std::uint64_t fileSize = 128;

}  // namespace

// Both checks are needed: mounting fuse with these options takes root, and opening the device
// takes read and write access.
bool HangingFileSystem::available() {
    return ::geteuid() == 0 && ::access("/dev/fuse", R_OK | W_OK) == 0;
}

// The static local makes the unshare and the remount run once per process, on the thread of the
// first call; later calls only repeat the stored outcome, so a failure throws every time.
// MS_PRIVATE on / keeps mounts made here from propagating back to the parent namespace.
void HangingFileSystem::isolate() {
    static const bool isolated = ::unshare(CLONE_NEWNS) == 0 &&
                                 ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0;
    if (!isolated) throw std::runtime_error("cannot make a mount namespace of this process's own");
}

HangingFileSystem::HangingFileSystem(std::filesystem::path mountPoint,
                                     std::vector<std::string> files, uid_t owner, gid_t group)
    : mountPoint_(std::move(mountPoint)), files_(std::move(files)), owner_(owner), group_(group) {
    // Isolation comes before the mount, so the mount lands in the private namespace.
    isolate();
    std::filesystem::create_directories(mountPoint_);
    ::chmod(mountPoint_.c_str(), 0755);
    // Close-on-exec, so that this process holds the only descriptor and closing it ends the
    // service for good.
    device_ = ::open("/dev/fuse", O_RDWR | O_CLOEXEC);
    if (device_ < 0) throw std::runtime_error("cannot open /dev/fuse");
    // The fd option hands the opened device to the kernel as this mount's connection, rootmode
    // gives the root its directory mode, and allow_other lets processes of users other than the
    // mounter use the files.
    const std::string options =
        "fd=" + std::to_string(device_) + ",rootmode=40755,user_id=0,group_id=0,allow_other";
    if (::mount("zorvane-hang", mountPoint_.c_str(), "fuse", MS_NOSUID | MS_NODEV,
                options.c_str()) != 0) {
        // errno is copied before close can overwrite it.
        const std::string reason = std::strerror(errno);
        ::close(device_);
        throw std::runtime_error("cannot mount the hanging file system: " + reason);
    }
    mounted_ = true;
    // A failure here comes after the mount, so stop still closes the device and unmounts; server_
    // is not joinable yet, so stop skips the join.
    if (::pipe2(stopPipe_, O_CLOEXEC) != 0) {
        stop();
        throw std::runtime_error("pipe");
    }
    // Started last, once every descriptor that serve uses is open.
    server_ = std::thread([this] { serve(); });
}

HangingFileSystem::~HangingFileSystem() {
    stop();
}

// Can be called more than once: each resource is released only while still held and is then marked
// as gone, which lets the destructor call it after a test already did.
void HangingFileSystem::stop() {
    if (server_.joinable()) {
        const char byte = 0;
        // The byte makes the stop pipe readable, which ends serve's loop; the thread is joined
        // before the device is closed, so serve never reads a closed descriptor.
        [[maybe_unused]] auto written = ::write(stopPipe_[1], &byte, 1);
        server_.join();
    }
    // The last descriptor of the connection: the kernel aborts it, and every read waiting for
    // an answer fails.
    if (device_ >= 0) ::close(device_);
    device_ = -1;
    // MNT_DETACH unmounts lazily, so it succeeds even while a file on the mount is still open.
    if (mounted_) ::umount2(mountPoint_.c_str(), MNT_DETACH);
    mounted_ = false;
    // Also covers a failed pipe2, which leaves both ends at -1.
    for (int &end : stopPipe_) {
        if (end >= 0) ::close(end);
        end = -1;
    }
}

// Sends the answer to request `unique` as one writev of header and optional payload. The header
// carries a negated errno, hence the sign change, and a length covering both parts.
void HangingFileSystem::reply(std::uint64_t unique, int error, const void *payload,
                              std::size_t size) {
    fuse_out_header header{};
    header.len = static_cast<std::uint32_t>(sizeof header + size);
    header.error = -error;
    header.unique = unique;
    iovec parts[2] = {{&header, sizeof header}, {const_cast<void *>(payload), size}};
    // Replies without a payload, such as errors and empty listings, send only the header.
    [[maybe_unused]] auto written = ::writev(device_, parts, payload != nullptr ? 2 : 1);
}

void HangingFileSystem::serve() {
    // The kernel requires read buffers of at least FUSE_MIN_READ_BUFFER; the extra megabyte leaves
    // room for requests carrying up to max_write bytes.
    std::vector<char> buffer(FUSE_MIN_READ_BUFFER + 1024 * 1024);
    // Node FUSE_ROOT_ID is the root directory; every other node is answered as a file with the
    // same mode, size and owner.
    const auto attributes = [this](std::uint64_t node) {
        fuse_attr attr{};
        attr.ino = node;
        attr.uid = owner_;
        attr.gid = group_;
        attr.blksize = 4096;
        if (node == FUSE_ROOT_ID) {
            attr.mode = S_IFDIR | 0755;
            attr.nlink = 2;
        } else {
            attr.mode = S_IFREG | 0600;
            attr.nlink = 1;
            attr.size = fileSize;
            attr.blocks = 1;
        }
        return attr;
    };
    for (;;) {
        // Waiting on both the device and the stop pipe lets stop end a server that would otherwise
        // block in read.
        pollfd waiting[2] = {{device_, POLLIN, 0}, {stopPipe_[0], POLLIN, 0}};
        if (::poll(waiting, 2, -1) < 0) {
            if (errno == EINTR) continue;
            return;
        }
        // Stopping takes precedence over pending requests.
        if (waiting[1].revents != 0) return;
        const ssize_t length = ::read(device_, buffer.data(), buffer.size());
        if (length < 0) {
            // EINTR, ENOENT and EAGAIN only restart the loop; any other read error ends the
            // server.
            if (errno == EINTR || errno == ENOENT || errno == EAGAIN) continue;
            return;
        }
        // A request shorter than a header is dropped without an answer.
        if (static_cast<std::size_t>(length) < sizeof(fuse_in_header)) continue;
        fuse_in_header header;
        std::memcpy(&header, buffer.data(), sizeof header);
        const char *argument = buffer.data() + sizeof header;

        switch (header.opcode) {
            case FUSE_INIT: {
                fuse_init_in in{};
                // Copies no more than arrived, so a shorter init message leaves the remaining
                // fields zero.
                std::memcpy(&in, argument, std::min(sizeof in, length - sizeof header));
                fuse_init_out out{};
                out.major = FUSE_KERNEL_VERSION;
                out.minor = FUSE_KERNEL_MINOR_VERSION;
                out.max_readahead = in.max_readahead;
                out.max_background = 16;
                out.congestion_threshold = 12;
                out.max_write = 65536;
                out.time_gran = 1;
                reply(header.unique, 0, &out, sizeof out);
                break;
            }
            case FUSE_LOOKUP: {
                const std::string name(argument);
                std::uint64_t node = 0;
                // Only names directly under the root resolve, and the file at index i gets node i
                // + 2 because node 1 is the root. Example: with files {"a", "b"}, looking up "b"
                // gives node 3. If a name appears twice, the last match wins.
                for (std::size_t index = 0; index < files_.size(); index++)
                    if (header.nodeid == FUSE_ROOT_ID && files_[index] == name) node = index + 2;
                if (node == 0) {
                    reply(header.unique, ENOENT);
                    break;
                }
                fuse_entry_out out{};
                out.nodeid = node;
                // The long validity lets the kernel keep the entry and its attributes for an hour
                // instead of asking again.
                out.entry_valid = cacheSeconds;
                out.attr_valid = cacheSeconds;
                out.attr = attributes(node);
                reply(header.unique, 0, &out, sizeof out);
                break;
            }
            case FUSE_GETATTR: {
                fuse_attr_out out{};
                out.attr_valid = cacheSeconds;
                out.attr = attributes(header.nodeid);
                reply(header.unique, 0, &out, sizeof out);
                break;
            }
            case FUSE_OPEN:
            case FUSE_OPENDIR: {
                fuse_open_out out{};
                // Every read comes here, never from a cache.
                out.open_flags = header.opcode == FUSE_OPEN ? FOPEN_DIRECT_IO : 0;
                reply(header.unique, 0, &out, sizeof out);
                break;
            }
            // The request stays pending in the kernel, so the reader's read() blocks until stop
            // closes the device. hungReads_ is atomic because tests read it from their own thread.
            case FUSE_READ:
                // Never answered.
                hungReads_++;
                break;
            case FUSE_READDIR:
                // An empty listing: the root shows no entries, although lookups of its names
                // succeed.
                reply(header.unique, 0);
                break;
            case FUSE_STATFS: {
                fuse_statfs_out out{};
                out.st.bsize = 4096;
                out.st.namelen = 255;
                reply(header.unique, 0, &out, sizeof out);
                break;
            }
            // These need only a success answer.
            case FUSE_RELEASE:
            case FUSE_RELEASEDIR:
            case FUSE_FLUSH:
            case FUSE_ACCESS:
                reply(header.unique, 0);
                break;
            case FUSE_FORGET:
            case FUSE_BATCH_FORGET:
            case FUSE_INTERRUPT:
                // No answer is wanted; an interrupted read stays unanswered.
                break;
            // Any other opcode fails with ENOSYS.
            default:
                reply(header.unique, ENOSYS);
                break;
        }
    }
}

}  // namespace orvix::testing
