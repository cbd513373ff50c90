/*
 * Starts an Xvfb server in a child process and learns its display number through a pipe. pipe2
 * marks both ends close-on-exec, so the child clears that flag on the write end before passing it
 * with -displayfd. The parent reads until a newline or 10 s of silence and builds the name from
 * the digits, e.g. "93\n" gives ":93". Any failure leaves name_ empty; the destructor terminates
 * and reaps the server only when fork gave a pid.
 */
#include "VirtualDisplay.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

namespace orvix::testing {

VirtualDisplay::VirtualDisplay() {
    int report[2];
    if (::pipe2(report, O_CLOEXEC) != 0) return;
    server_ = ::fork();
    if (server_ == 0) {
        ::fcntl(report[1], F_SETFD, 0);
        const int quiet = ::open("/dev/null", O_WRONLY);
        ::dup2(quiet, STDOUT_FILENO);
        ::dup2(quiet, STDERR_FILENO);
        const std::string fd = std::to_string(report[1]);
        // -noreset: the server would otherwise start over, refusing connections for a moment,
        // each time its last client leaves.
        ::execlp("Xvfb", "Xvfb", "-displayfd", fd.c_str(), "-screen", "0", "1280x1024x24",
                 "-nolisten", "tcp", "-ac", "-noreset", static_cast<char *>(nullptr));
        ::_exit(127);
    }
    ::close(report[1]);
    std::string number;
    pollfd readable{report[0], POLLIN, 0};
    while (number.find('\n') == std::string::npos && ::poll(&readable, 1, 10000) > 0) {
        char bytes[16];
        const ssize_t count = ::read(report[0], bytes, sizeof bytes);
        if (count <= 0) break;
        number.append(bytes, static_cast<std::size_t>(count));
    }
    ::close(report[0]);
    if (number.find('\n') != std::string::npos) name_ = ":" + number.substr(0, number.find('\n'));
}

VirtualDisplay::~VirtualDisplay() {
    if (server_ <= 0) return;
    ::kill(server_, SIGTERM);
    ::waitpid(server_, nullptr, 0);
}

}  // namespace orvix::testing
