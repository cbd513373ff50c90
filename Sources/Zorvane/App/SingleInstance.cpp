/*
 * Holds the per-user single-instance socket and speaks its one-line protocol. start() loops:
 * claim() tries to bind the abstract name, and when that fails ask() connects, checks that the
 * peer is the same user, sends "show" or "stay-hidden" and waits for "done" or "hand-over"; that
 * answer decides whether this process ends, retries or waits for the holder to go. The holder
 * answers through listen(), where acceptConnections() takes each pending connection from the same
 * user and gives it to a Connection that reads one line, calls the handler and replies.
 */
#include "SingleInstance.hpp"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <QSocketNotifier>
#include <QTimer>

#include <cerrno>
#include <cstddef>
#include <cstring>
#include <optional>
#include <stdexcept>
#include <string_view>
#include <system_error>
#include <thread>

namespace orvix {
namespace {

using SteadyClock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// One short line each way; anything longer is not ours.
constexpr std::size_t maximumLine = 32;
// A connection that says nothing is dropped after this long.
constexpr int connectionTimeoutMilliseconds = 2000;

// Each message is one of these exact lines, newline included; a line with anything extra matches
// none of them.
constexpr std::string_view showLine = "show\n";
constexpr std::string_view stayHiddenLine = "stay-hidden\n";
constexpr std::string_view doneLine = "done\n";
constexpr std::string_view handOverLine = "hand-over\n";

class Descriptor {
public:
    explicit Descriptor(int fd) : fd_(fd) {}
    ~Descriptor() {
        if (fd_ >= 0) ::close(fd_);
    }
    Descriptor(const Descriptor &) = delete;
    Descriptor &operator=(const Descriptor &) = delete;
    int get() const { return fd_; }
    int release() { return std::exchange(fd_, -1); }

private:
    int fd_;
};

struct Address {
    sockaddr_un address{};
    socklen_t length = 0;

    const sockaddr *get() const { return reinterpret_cast<const sockaddr *>(&address); }
};

// A name in the abstract namespace starts with a zero byte and is not a file anywhere.
Address abstractAddress(const std::string &name) {
    Address result;
    result.address.sun_family = AF_UNIX;
    if (name.empty() || name.size() + 1 > sizeof(result.address.sun_path))
        throw std::invalid_argument("an instance name must have 1 to 106 bytes");
    std::memcpy(result.address.sun_path + 1, name.data(), name.size());
    // The length counts the leading zero byte but no trailing one, so the name is exactly its
    // bytes: a 20-byte name gives the offset of sun_path plus 21.
    result.length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
    return result;
}

std::system_error lastError(const char *what) {
    return std::system_error(errno, std::system_category(), what);
}

// Empty when the kernel cannot report the peer; callers compare it with getuid(), so an empty
// result never counts as the same user.
std::optional<uid_t> peerOwner(int socket) {
    ucred credentials{};
    socklen_t length = sizeof credentials;
    if (::getsockopt(socket, SOL_SOCKET, SO_PEERCRED, &credentials, &length) != 0)
        return std::nullopt;
    return credentials.uid;
}

// MSG_NOSIGNAL turns a closed peer into an EPIPE error instead of SIGPIPE; a short send counts as
// failure.
bool sendAll(int socket, std::string_view bytes) {
    return ::send(socket, bytes.data(), bytes.size(), MSG_NOSIGNAL) ==
           static_cast<ssize_t>(bytes.size());
}

enum class Asked { done, handOver, noAnswer, foreign, gone };

// The deadline is absolute and comes from start(), so every retry after a gone holder draws on the
// same answer timeout.
Asked ask(const std::string &name, SingleInstance::Request request,
          SteadyClock::time_point deadline) {
    Descriptor socket(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (socket.get() < 0) throw lastError("socket");
    const Address address = abstractAddress(name);
    if (::connect(socket.get(), address.get(), address.length) != 0) {
        // Refused: nobody holds the name any more. A full queue means a holder that does not
        // take its connections.
        return errno == ECONNREFUSED ? Asked::gone : Asked::noAnswer;
    }
    if (peerOwner(socket.get()) != ::getuid()) return Asked::foreign;
    if (!sendAll(socket.get(),
                 request == SingleInstance::Request::show ? showLine : stayHiddenLine))
        return errno == EPIPE || errno == ECONNRESET ? Asked::gone : Asked::noAnswer;

    // A holder that closes without an answer is on its way out.
    std::string answer;
    while (answer.find('\n') == std::string::npos && answer.size() < maximumLine) {
        // Rounded up: with 0.3 ms left this waits 1 ms rather than reporting no answer early.
        const auto left =
            std::chrono::ceil<std::chrono::milliseconds>(deadline - SteadyClock::now());
        if (left <= 0ms) return Asked::noAnswer;
        pollfd readable{socket.get(), POLLIN, 0};
        const int ready = ::poll(&readable, 1, static_cast<int>(left.count()));
        if (ready < 0 && errno == EINTR) continue;
        if (ready <= 0) return Asked::noAnswer;
        char bytes[maximumLine];
        const ssize_t count = ::recv(socket.get(), bytes, sizeof bytes, 0);
        // The socket is non-blocking, so EAGAIN after a ready poll just means poll again.
        if (count < 0 && (errno == EINTR || errno == EAGAIN)) continue;
        if (count == 0 || (count < 0 && errno == ECONNRESET)) return Asked::gone;
        if (count < 0) return Asked::noAnswer;
        answer.append(bytes, static_cast<std::size_t>(count));
    }
    // The collected bytes must equal one whole line; more bytes after the newline make the answer
    // unrecognised.
    if (answer == doneLine) return Asked::done;
    if (answer == handOverLine) return Asked::handOver;
    return Asked::noAnswer;
}

// One later start talking to the running Zorvane: it reads a single line, answers it and
// closes. Owned by the instance through Qt's parent, so it never outlives it.
class Connection : public QObject {
public:
    // Owns the accepted socket and a copy of the handler; deletes itself after one line, a closed
    // or failing socket, or the 2-second timeout, whichever comes first.
    Connection(int socket, const SingleInstance::Handler &handler, QObject *parent)
        : QObject(parent), socket_(socket), handler_(handler) {
        auto *reader = new QSocketNotifier(socket_.get(), QSocketNotifier::Read, this);
        connect(reader, &QSocketNotifier::activated, this, [this, reader] {
            if (read()) return;
            reader->setEnabled(false);
            deleteLater();
        });
        QTimer::singleShot(connectionTimeoutMilliseconds, this, [this, reader] {
            reader->setEnabled(false);
            deleteLater();
        });
    }

private:
    // False once the connection is finished with.
    bool read() {
        char bytes[maximumLine];
        const ssize_t count = ::recv(socket_.get(), bytes, sizeof bytes, 0);
        if (count < 0 && (errno == EINTR || errno == EAGAIN)) return true;
        if (count <= 0) return false;
        line_.append(bytes, static_cast<std::size_t>(count));
        // Without a newline it keeps reading until 32 bytes have come in, then gives up.
        if (line_.find('\n') == std::string::npos) return line_.size() < maximumLine;

        std::optional<SingleInstance::Request> request;
        if (line_ == showLine) request = SingleInstance::Request::show;
        if (line_ == stayHiddenLine) request = SingleInstance::Request::stayHidden;
        // An unknown line or no handler closes the connection with no answer, which the asking
        // side reads as a holder on its way out.
        if (request && handler_) {
            const auto answer = handler_(*request);
            sendAll(socket_.get(),
                    answer == SingleInstance::Answer::handOver ? handOverLine : doneLine);
        }
        return false;
    }

    Descriptor socket_;
    SingleInstance::Handler handler_;
    std::string line_;
};

}  // namespace

std::string SingleInstance::nameFor(uid_t uid) {
    return "org.zorvane.app." + std::to_string(uid);
}

std::unique_ptr<SingleInstance> SingleInstance::claim(const std::string &name) {
    Descriptor socket(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (socket.get() < 0) throw lastError("socket");
    const Address address = abstractAddress(name);
    // EADDRINUSE is the one failure that means another process holds the name; any other bind
    // error throws.
    if (::bind(socket.get(), address.get(), address.length) != 0) {
        if (errno == EADDRINUSE) return nullptr;
        throw lastError("bind");
    }
    if (::listen(socket.get(), 8) != 0) throw lastError("listen");
    return std::unique_ptr<SingleInstance>(new SingleInstance(socket.release()));
}

SingleInstance::Start SingleInstance::start(const std::string &name, Request request,
                                            Timeouts timeouts) {
    // One deadline for the whole exchange, from the first ask to the last retry after a gone
    // holder.
    const auto deadline = SteadyClock::now() + timeouts.answer;
    for (;;) {
        if (auto instance = claim(name)) return {Outcome::claimed, std::move(instance)};
        switch (ask(name, request, deadline)) {
            case Asked::done:
                return {Outcome::handedOver, nullptr};
            case Asked::foreign:
                return {Outcome::foreign, nullptr};
            case Asked::noAnswer:
                return {Outcome::noAnswer, nullptr};
            case Asked::gone:
                // The holder is ending: claim as soon as the kernel has let go of the name.
                if (SteadyClock::now() >= deadline) return {Outcome::noAnswer, nullptr};
                // Retries every 20 ms; bind fails with EADDRINUSE until the holder's socket is
                // closed.
                std::this_thread::sleep_for(20ms);
                continue;
            // The holder asked to be replaced: try to bind every 50 ms for the hand-over timeout,
            // 15 s by default, counted from the answer rather than from the start.
            case Asked::handOver: {
                const auto handedOver = SteadyClock::now() + timeouts.handOver;
                while (SteadyClock::now() < handedOver) {
                    if (auto instance = claim(name)) return {Outcome::claimed, std::move(instance)};
                    std::this_thread::sleep_for(50ms);
                }
                return {Outcome::noAnswer, nullptr};
            }
        }
    }
}

SingleInstance::SingleInstance(int socket) : socket_(socket) {}

SingleInstance::~SingleInstance() {
    // The connections go first (they are children), then the name with the socket.
    delete notifier_;
    ::close(socket_);
}

// A second call only replaces the handler; connections already open keep the copy they were made
// with.
void SingleInstance::listen(Handler handler) {
    handler_ = std::move(handler);
    if (notifier_ != nullptr) return;
    notifier_ = new QSocketNotifier(socket_, QSocketNotifier::Read);
    // Level-triggered: starts that connected before the event loop ran are taken at once.
    connect(notifier_, &QSocketNotifier::activated, this, &SingleInstance::acceptConnections);
}

// Takes every pending connection at once; the loop ends when accept4 fails with EAGAIN on the
// non-blocking socket, or with any error other than EINTR and ECONNABORTED.
void SingleInstance::acceptConnections() {
    for (;;) {
        const int connection = ::accept4(socket_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (connection < 0) {
            if (errno == EINTR || errno == ECONNABORTED) continue;
            return;
        }
        // Only the user's own processes may bring the window forward.
        if (peerOwner(connection) != ::getuid()) {
            ::close(connection);
            continue;
        }
        new Connection(connection, handler_, this);
    }
}

}  // namespace orvix
