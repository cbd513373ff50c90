/*
 * Delivers SIGTERM, SIGINT and SIGHUP to the owning thread as quitRequested: the handler writes
 * each signal number as one byte into a non-blocking pipe, a notifier on the read end wakes the
 * event loop, and drain() emits once per byte read. The write end lives in a process-wide atomic,
 * which also lets the constructor refuse a second instance.
 */
#include "QuitSignals.hpp"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <QSocketNotifier>

#include <array>
#include <atomic>
#include <cerrno>
#include <stdexcept>
#include <system_error>

namespace orvix {
namespace {

constexpr std::array handledSignals{SIGTERM, SIGINT, SIGHUP};

// The handler may only write one byte into the pipe; everything else happens in drain().
std::atomic<int> writeEnd{-1};

void forward(int signalNumber) {
    // Saved and restored because write() may change errno under the code the signal interrupted.
    const int saved = errno;
    const auto byte = static_cast<unsigned char>(signalNumber);
    const int fd = writeEnd.load();
    if (fd >= 0) {
        // A full pipe already holds a request that has not been handled.
        [[maybe_unused]] const ssize_t written = ::write(fd, &byte, 1);
    }
    errno = saved;
}

}  // namespace

QuitSignals::QuitSignals(QObject *parent) : QObject(parent) {
    if (writeEnd.load() >= 0) throw std::logic_error("QuitSignals exists already");
    if (::pipe2(pipe_, O_CLOEXEC | O_NONBLOCK) != 0)
        throw std::system_error(errno, std::system_category(), "pipe2");
    writeEnd.store(pipe_[1]);

    notifier_ = new QSocketNotifier(pipe_[0], QSocketNotifier::Read, this);
    connect(notifier_, &QSocketNotifier::activated, this, &QuitSignals::drain);

    struct sigaction action {};
    action.sa_handler = forward;
    action.sa_flags = SA_RESTART;
    ::sigemptyset(&action.sa_mask);
    for (int signalNumber : handledSignals) ::sigaction(signalNumber, &action, nullptr);
}

// Handlers go back to default before the write end is cleared and the pipe closed, so no handler
// writes into a closed descriptor.
QuitSignals::~QuitSignals() {
    struct sigaction action {};
    action.sa_handler = SIG_DFL;
    ::sigemptyset(&action.sa_mask);
    for (int signalNumber : handledSignals) ::sigaction(signalNumber, &action, nullptr);
    writeEnd.store(-1);
    delete notifier_;
    ::close(pipe_[0]);
    ::close(pipe_[1]);
}

void QuitSignals::drain() {
    unsigned char bytes[16];
    for (;;) {
        // Reads until the non-blocking pipe is empty (EAGAIN) or closed, 16 bytes at a time.
        const ssize_t count = ::read(pipe_[0], bytes, sizeof bytes);
        if (count < 0 && errno == EINTR) continue;
        if (count <= 0) return;
        for (ssize_t index = 0; index < count; ++index) emit quitRequested(bytes[index]);
    }
}

}  // namespace orvix
