#include "ServiceRecord.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <system_error>

namespace orvix {

ServiceRecord::ServiceRecord(std::filesystem::path file) : file_(std::move(file)) {}

ServiceRecord::~ServiceRecord() {
    if (descriptor_ >= 0) ::close(descriptor_);
}

bool ServiceRecord::acquire() {
    if (descriptor_ >= 0) return true;
    // No final symbolic link, and closed on exec: the proxy and the tools the service starts
    // must not keep the lock alive after the service is gone.
    const int fd = ::open(file_.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) throw std::system_error(errno, std::generic_category(), file_.string());
    const auto fail = [&](int error) {
        ::close(fd);
        throw std::system_error(error, std::generic_category(), file_.string());
    };
    struct stat info {};
    if (::fstat(fd, &info) != 0) fail(errno);
    if (!S_ISREG(info.st_mode)) fail(EINVAL);
    // flock needs no write access: a record others could open would let them hold it, and
    // with it the service, back.
    if ((info.st_uid != 0 || (info.st_mode & 077) != 0) &&
        (::fchown(fd, 0, 0) != 0 || ::fchmod(fd, 0600) != 0))
        fail(errno);
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        if (errno != EWOULDBLOCK) fail(errno);
        ::close(fd);
        return false;
    }
    const std::string pid = std::to_string(::getpid()) + "\n";
    if (::ftruncate(fd, 0) != 0) fail(errno);
    if (::pwrite(fd, pid.data(), pid.size(), 0) != static_cast<ssize_t>(pid.size()))
        fail(errno != 0 ? errno : EIO);
    descriptor_ = fd;
    return true;
}

}  // namespace orvix
