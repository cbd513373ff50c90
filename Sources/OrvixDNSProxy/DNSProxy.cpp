/*
 * Runs a single-threaded, poll-driven DNS proxy that takes client queries on UDP and TCP listeners
 * and parses them with DNSMessage. Each query is refused when blocked, answered from the cache
 * when possible, or sealed with the current DNSCrypt session and sent on its own upstream UDP
 * socket. A truncated answer makes that exchange reseal and retry over TCP. Opened answers are
 * checked, stripped of the resolver's EDNS record, cached and returned to the client. exchanges_
 * and clients_ are keyed by socket and share one receive buffer_, and a client serial keeps stale
 * answers off reused descriptors. listen must come before run, which polls only the listeners it
 * created.
 */
#include "DNSProxy.hpp"

#include <fcntl.h>
#include <grp.h>
#include <linux/sockios.h>
#include <netinet/in.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <csignal>
#include <ctime>
#include <system_error>
#include <tuple>

#include "ProxyError.hpp"

namespace orvix {

namespace {

// Caps the upstream exchanges in flight. At the cap, handleMessage answers SERVFAIL without even
// looking up a session.
constexpr std::size_t maximumExchanges = 4096;
// At this count, a new connection first evicts the client picked by clientToMakeRoom.
constexpr std::size_t maximumClients = 256;
// A TCP client whose queued answers would grow past 1 MiB is reset rather than buffered further.
constexpr std::size_t maximumClientOutput = 1024 * 1024;
// Connections taken from one listener in one pass of the loop, so a flood of connections cannot
// keep the loop from everything else.
constexpr std::size_t acceptBatch = 64;
// UDP queries are padded to at least 256 bytes, 64 more after every truncated answer and 64
// fewer after every answer that was not, so the padding follows the answers asked for now. A
// query never grows past one unfragmented packet on a 1,500-byte link (1,472 bytes of UDP
// payload); larger answers come over TCP anyway.
constexpr std::size_t initialQueryPadding = 256;
// Worked bound, using libsodium's 32-byte public key and 16-byte MAC: sealingOverhead is 8 + 32 +
// 12 + 16 = 68, so (1472 - 68) / 64 * 64 = 1344. Rounding down to the step keeps the padding,
// stepped from 256, landing exactly on the cap (256 + 17 * 64).
constexpr std::size_t paddingStep = 64;
constexpr std::size_t maximumUDPQuery = 1472;
constexpr std::size_t maximumQueryPadding =
    (maximumUDPQuery - DNSCryptSession::sealingOverhead) / paddingStep * paddingStep;
// Holds any UDP datagram or one TCP read. Every read goes through this one buffer, so its bytes
// must be copied out before anything else can receive.
constexpr std::size_t receiveBufferSize = 65536;
// Upper bound in seconds for the doubling of retryDelay_ after failed certificate fetches.
constexpr double maximumRetryDelay = 60;

// Set only from the signal handler and read by the loop in run, hence sig_atomic_t and volatile.
volatile std::sig_atomic_t terminationRequested = 0;

void requestTermination(int) {
    terminationRequested = 1;
}

// Seconds on the monotonic clock, so deadlines are unaffected by wall-clock changes. Certificate
// validity alone uses std::time.
double steadyNow() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// Reads errno, so it must be built right after the failing call, before anything else can change
// errno.
std::system_error systemError(const std::string &what) {
    return std::system_error(errno, std::generic_category(), what);
}

// Uniform over all 65,536 ids. An unpredictable id means a forged plain answer has to guess it.
std::uint16_t randomID() {
    return static_cast<std::uint16_t>(randombytes_uniform(65536));
}

// ASCII-only lower-casing, the same as readName's. The provider name can then be compared with the
// owner names parseResponse reads.
std::string lowered(std::string text) {
    for (char &c : text)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return text;
}

}  // namespace

// The provider name is lowered once here because parseResponse compares it with the lower-case
// owner of the answer's question.
DNSProxy::DNSProxy(ProxyConfiguration configuration, BlockList blockList, Timing timing)
    : configuration_(std::move(configuration)),
      blockList_(std::move(blockList)),
      timing_(timing),
      providerName_(lowered(configuration_.stamp.providerName)),
      retryDelay_(timing.certificateRetry),
      buffer_(receiveBufferSize) {}

// The destructor closes every descriptor the proxy owns. For clients and exchanges, the descriptor
// is the map key.
DNSProxy::~DNSProxy() {
    for (int socket : udpListeners_) close(socket);
    for (int socket : tcpListeners_) close(socket);
    for (const auto &[socket, client] : clients_) close(socket);
    for (const auto &[socket, exchange] : exchanges_) close(socket);
}

void DNSProxy::listen() {
    // Every exchange and client holds a descriptor. Started with the usual soft limit of 1,024,
    // a flood of queries would run out of them, and a listener whose connections cannot be
    // accepted keeps the loop spinning. The soft limit may rise to the hard one unprivileged.
    const rlim_t descriptors = maximumExchanges + maximumClients + 64;
    rlimit limit{};
    // The limit is only ever raised, and at most to the hard limit; a failure to set it is
    // ignored.
    if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < descriptors) {
        limit.rlim_cur = std::min(descriptors, limit.rlim_max);
        setrlimit(RLIMIT_NOFILE, &limit);
    }

    const int on = 1;
    for (const auto &address : configuration_.listenAddresses) {
        const int family = address.address.ss_family;
        // Each listen address gets one UDP and one TCP socket. Each socket is recorded before
        // bind, so the destructor closes it even when a later step throws.
        for (int type : {SOCK_DGRAM, SOCK_STREAM}) {
            const int descriptor = socket(family, type | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
            if (descriptor < 0) throw systemError("socket for " + address.text);
            (type == SOCK_DGRAM ? udpListeners_ : tcpListeners_).push_back(descriptor);
            // Stops an IPv6 socket from also taking IPv4 traffic, so an IPv4 address on the same
            // port can be bound separately.
            if (family == AF_INET6)
                setsockopt(descriptor, IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof on);
            // Lets a restarted proxy bind its TCP port while connections from the last run are
            // still in TIME_WAIT.
            if (type == SOCK_STREAM)
                setsockopt(descriptor, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
            if (bind(descriptor, reinterpret_cast<const sockaddr *>(&address.address),
                     address.length) != 0)
                throw systemError("cannot listen on " + address.text);
            if (type == SOCK_STREAM && ::listen(descriptor, SOMAXCONN) != 0)
                throw systemError("cannot listen on " + address.text);
        }
    }
}

void DNSProxy::dropPrivileges() {
    if (!configuration_.userName) return;
    const std::string &name = *configuration_.userName;
    errno = 0;
    const passwd *account = getpwnam(name.c_str());
    if (account == nullptr)
        throw ProxyError("The account named in user_name does not exist: " + name + ".");
    const uid_t uid = account->pw_uid;
    const gid_t gid = account->pw_gid;
    // Already running as that account, privileged or not: nothing to change.
    if (getuid() == uid && geteuid() == uid) return;
    if (geteuid() != 0)
        throw ProxyError("The proxy must be started as root to serve as " + name + ".");
    // Groups and group ids go first, while still root. After setresuid the process could no longer
    // change them.
    if (setgroups(1, &gid) != 0) throw systemError("setgroups");
    if (setresgid(gid, gid, gid) != 0) throw systemError("setresgid");
    if (setresuid(uid, uid, uid) != 0) throw systemError("setresuid");
    // Once dropped, the way back must be closed; a proxy that could return to root is refused.
    if (uid != 0 && (setuid(0) == 0 || seteuid(0) == 0))
        throw ProxyError("The proxy could not give up root.");
    // Keeps exec'd programs from gaining privileges through set-id bits. The result is not
    // checked.
    prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0);
}

// Connects without blocking. For TCP, EINPROGRESS is accepted and completion is checked later
// through SO_ERROR in serviceExchange. A connected UDP socket receives only from the resolver's
// address and reports a refused port as a receive error. Any failure closes the socket and returns
// -1.
int DNSProxy::upstreamSocket(int type) {
    const auto &stamp = configuration_.stamp;
    const int descriptor =
        socket(stamp.socketAddress.ss_family, type | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (descriptor < 0) return -1;
    if (connect(descriptor, reinterpret_cast<const sockaddr *>(&stamp.socketAddress),
                stamp.socketAddressLength) != 0 &&
        errno != EINPROGRESS) {
        close(descriptor);
        return -1;
    }
    return descriptor;
}

// Makes one unsealed exchange, for the certificate request, holding up the whole loop for at most
// `timeout` seconds. It polls for output until everything is written and then for input. Over TCP
// it adds and strips the two-byte length prefix.
std::optional<Bytes> DNSProxy::exchangePlain(const Bytes &query, bool tcp, double timeout) {
    const int descriptor = upstreamSocket(tcp ? SOCK_STREAM : SOCK_DGRAM);
    if (descriptor < 0) return std::nullopt;
    const double deadline = steadyNow() + timeout;
    Bytes output = query;
    if (tcp) {
        output.insert(output.begin(), {static_cast<std::uint8_t>(query.size() >> 8),
                                       static_cast<std::uint8_t>(query.size())});
    }
    std::size_t written = 0;
    Bytes input;
    std::optional<Bytes> result;
    while (!result) {
        const double left = deadline - steadyNow();
        if (left <= 0) break;
        pollfd entry{descriptor, static_cast<short>(written < output.size() ? POLLOUT : POLLIN), 0};
        // The wait is rounded down to milliseconds plus one, so a remainder under a millisecond
        // still waits instead of polling with zero.
        if (poll(&entry, 1, static_cast<int>(left * 1000) + 1) < 0 && errno != EINTR) break;
        if (entry.revents & POLLOUT) {
            const ssize_t sent =
                ::send(descriptor, output.data() + written, output.size() - written, MSG_NOSIGNAL);
            if (sent < 0 && errno != EAGAIN && errno != EINTR) break;
            if (sent > 0) written += static_cast<std::size_t>(sent);
            // A datagram goes in one piece or not at all.
            if (!tcp && sent > 0 && written != output.size()) break;
        } else if (entry.revents & (POLLIN | POLLERR | POLLHUP)) {
            const ssize_t received = recv(descriptor, buffer_.data(), buffer_.size(), 0);
            // A readiness report with nothing yet to read just goes round again until the
            // deadline.
            if (received < 0 && (errno == EAGAIN || errno == EINTR)) continue;
            if (received <= 0) break;
            if (!tcp) {
                result = Bytes(buffer_.begin(), buffer_.begin() + received);
            } else {
                input.insert(input.end(), buffer_.begin(), buffer_.begin() + received);
                // A frame is complete once 2 + length bytes are in. For a prefix of 0x01 0x00 that
                // is 258 bytes; bytes beyond the frame are dropped.
                if (input.size() >= 2 &&
                    input.size() >= 2 + std::size_t{DNSMessage::readU16(input, 0)})
                    result =
                        Bytes(input.begin() + 2, input.begin() + 2 + DNSMessage::readU16(input, 0));
            }
        }
    }
    close(descriptor);
    return result;
}

// Tries UDP first, then TCP. A missing, unparsable or truncated answer moves on to TCP, but an
// answer with no usable certificate ends the fetch at once. A certificate the session constructor
// rejects with invalid_argument also gives none.
std::shared_ptr<const DNSCryptSession> DNSProxy::fetchCertificate() {
    for (bool tcp : {false, true}) {
        const std::uint16_t id = randomID();
        const auto answer = exchangePlain(DNSMessage::textQuery(providerName_, id), tcp,
                                          timing_.certificateTimeout);
        if (!answer) continue;
        const auto response = DNSMessage::parseResponse(*answer, id, providerName_,
                                                        DNSMessage::typeTXT, DNSMessage::classIN);
        if (!response || response->truncated) continue;
        const auto certificate = DNSCryptCertificate::best(
            response->texts, configuration_.stamp.providerKey, std::time(nullptr));
        if (!certificate) return nullptr;
        try {
            return std::make_shared<const DNSCryptSession>(*certificate);
        } catch (const std::invalid_argument &) {
            return nullptr;
        }
    }
    return nullptr;
}

// A session is stale when there is none, when it is older than certificateRefresh, or when its
// certificate is not valid now. Failed fetches double the spacing between attempts up to 60 s:
// starting from a 5 s retry, the waits are 5, 10, 20, 40, 60, 60.
std::shared_ptr<const DNSCryptSession> DNSProxy::currentSession(double now) {
    const bool stale = !session_ || now - sessionFetchedAt_ >= timing_.certificateRefresh ||
                       !session_->certificate().validAt(std::time(nullptr));
    // A fetch holds up the loop for up to two time-outs, so failed fetches are spaced further
    // and further apart while the resolver stays away.
    if (stale && (!lastFetchAttempt_ || now - *lastFetchAttempt_ >= retryDelay_)) {
        // Recorded before fetching, so a fetch that fails still counts toward the spacing.
        lastFetchAttempt_ = now;
        if (auto fetched = fetchCertificate()) {
            session_ = std::move(fetched);
            // Takes a fresh reading rather than `now`, because the fetch itself may have taken
            // seconds.
            sessionFetchedAt_ = steadyNow();
            lastFetchAttempt_.reset();
            retryDelay_ = timing_.certificateRetry;
        } else {
            retryDelay_ = std::min(retryDelay_ * 2, maximumRetryDelay);
        }
    }
    // An old certificate serves on while a refresh fails, but never past its own validity.
    if (session_ && !session_->certificate().validAt(std::time(nullptr))) session_.reset();
    return session_;
}

// Over UDP, an answer larger than the client accepts is swapped for an empty truncated reply, so
// the client can ask again over TCP. Parser replies come with no query and are not size-checked.
// sendto does not block, and its failure silently drops the answer. Over TCP the answer is framed
// and queued for serviceClient to write. A client over the output cap is reset and the answer
// dropped.
void DNSProxy::send(const Destination &destination, const DNSMessage::Query *query, Bytes message) {
    if (destination.udpSocket >= 0) {
        if (query && message.size() > query->udpSize)
            message = DNSMessage::reply(*query, DNSMessage::noError, true);
        sendto(destination.udpSocket, message.data(), message.size(), MSG_DONTWAIT,
               reinterpret_cast<const sockaddr *>(&destination.peer), destination.peerLength);
        return;
    }
    TCPClient *client = this->client(destination);
    if (client == nullptr) return;
    if (client->output.size() + message.size() > maximumClientOutput) {
        closeClient(destination.tcpClient, true);
        return;
    }
    client->output.push_back(static_cast<std::uint8_t>(message.size() >> 8));
    client->output.push_back(static_cast<std::uint8_t>(message.size()));
    client->output.insert(client->output.end(), message.begin(), message.end());
}

// Descriptors are reused once closed, so the serial check keeps an answer meant for a closed
// client from reaching a new connection that got the same socket number.
DNSProxy::TCPClient *DNSProxy::client(const Destination &destination) {
    if (destination.tcpClient < 0) return nullptr;
    const auto found = clients_.find(destination.tcpClient);
    if (found == clients_.end() || found->second.serial != destination.tcpSerial) return nullptr;
    return &found->second;
}

// writingSince runs while the proxy still has bytes queued or unacknowledged. waitingSince runs
// only when no answer is pending and nothing is being written, that is while the client owes its
// next query. clientDeadline turns both into one deadline.
void DNSProxy::settleClient(int socket, TCPClient &client, double now) {
    // Written bytes count as taken in only once the client has acknowledged them: a client
    // that never reads would otherwise hide behind the kernel's buffers.
    int unacknowledged = 0;
    if (client.output.empty() && ioctl(socket, SIOCOUTQ, &unacknowledged) != 0) unacknowledged = 0;
    const bool writing = !client.output.empty() || unacknowledged > 0;
    if (writing) {
        if (!client.writingSince) client.writingSince = now;
    } else {
        client.writingSince.reset();
    }
    if (client.pending == 0 && !writing) {
        if (!client.waitingSince) client.waitingSince = now;
    } else {
        client.waitingSince.reset();
    }
}

void DNSProxy::handleMessage(std::span<const std::uint8_t> message, const Destination &destination,
                             double now) {
    auto parse = DNSMessage::parseQuery(message);
    if (parse.outcome == DNSMessage::QueryParse::Outcome::ignore) return;
    if (parse.outcome == DNSMessage::QueryParse::Outcome::reply) {
        send(destination, nullptr, std::move(parse.reply));
        return;
    }
    const DNSMessage::Query &query = parse.query;
    if (blockList_.blocks(query.name)) {
        send(destination, &query, DNSMessage::reply(query, DNSMessage::refused));
        return;
    }
    if (configuration_.cache) {
        if (auto cached = cache_.lookup(query, now)) {
            send(destination, &query, DNSMessage::answer(query, std::move(*cached)));
            return;
        }
    }
    // At the exchange cap no session is looked up, so the query gets SERVFAIL below.
    auto session = exchanges_.size() < maximumExchanges ? currentSession(now) : nullptr;
    const Bytes upstream = DNSMessage::upstreamQuery(query, randomID());
    // A plain query already at the padding cap could not be sealed within one UDP packet, so it
    // also gets SERVFAIL.
    const int descriptor =
        session && upstream.size() < maximumQueryPadding ? upstreamSocket(SOCK_DGRAM) : -1;
    if (descriptor < 0) {
        send(destination, &query, DNSMessage::reply(query, DNSMessage::serverFailure));
        return;
    }
    Exchange exchange;
    exchange.destination = destination;
    exchange.query = std::move(parse.query);
    // The id is read back from the built query so the answer check uses exactly what was sent.
    exchange.upstreamID = DNSMessage::readU16(upstream, 0);
    // Kept so switchToTCP can reseal the same query with a new nonce.
    exchange.upstreamQuery = upstream;
    // The exchange holds its own reference, so a session replaced by a refresh still opens the
    // answers to queries sealed with it.
    exchange.session = session;
    const auto sealed = session->seal(upstream, false, minimumQuerySize_);
    exchange.nonce = sealed.nonce;
    exchange.deadline = now + timing_.queryTimeout;
    // A datagram sent only in part counts as a failure.
    if (::send(descriptor, sealed.packet.data(), sealed.packet.size(), MSG_NOSIGNAL) !=
        static_cast<ssize_t>(sealed.packet.size())) {
        close(descriptor);
        send(exchange.destination, &exchange.query,
             DNSMessage::reply(exchange.query, DNSMessage::serverFailure));
        return;
    }
    // Pending answers are counted only for TCP clients. They keep settleClient from starting the
    // waiting clock while answers are outstanding.
    if (TCPClient *client = this->client(destination)) ++client->pending;
    exchanges_.emplace(descriptor, std::move(exchange));
}

// Each datagram is copied out of buffer_ before handling, because handling can fetch a
// certificate, which reads into the same buffer. Any recvfrom error, EAGAIN included, ends the
// batch.
void DNSProxy::readUDPListener(int socket, double now) {
    // A bounded batch keeps one busy client from starving the rest of the loop.
    for (int i = 0; i < 64; ++i) {
        Destination destination;
        destination.udpSocket = socket;
        destination.peerLength = sizeof destination.peer;
        const ssize_t received =
            recvfrom(socket, buffer_.data(), buffer_.size(), MSG_DONTWAIT,
                     reinterpret_cast<sockaddr *>(&destination.peer), &destination.peerLength);
        if (received < 0) return;
        const Bytes message(buffer_.begin(), buffer_.begin() + received);
        handleMessage(message, destination, now);
    }
}

void DNSProxy::acceptClients(int listener, double now) {
    for (std::size_t i = 0; i < acceptBatch; ++i) {
        const int socket = accept4(listener, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
        // Any accept error, including no more connections waiting, ends the batch.
        if (socket < 0) return;
        if (clients_.size() >= maximumClients) closeClient(clientToMakeRoom(), true);
        TCPClient &client = clients_[socket];
        // Serials are never reused, which is what makes stale destinations fail the check in
        // client().
        client.serial = nextSerial_++;
        // A silent connection is thus closed once clientQueryTime has passed.
        client.waitingSince = now;
        // A client's query usually comes with its connection: read it now, before the next
        // connections of this batch could push this one out.
        serviceClient(socket, POLLIN, now);
    }
}

// Picks the client to evict. Tuples compare false before true, so clients owing their next query
// go before those with answers pending or being written. Among the waiting ones the
// longest-waiting goes first, and ties, like all answering clients (ranked at 0.0), fall to the
// lowest serial. Example: ranks (false, 12.0, 7) and (false, 9.5, 9) pick the second.
int DNSProxy::clientToMakeRoom() const {
    int chosen = -1;
    std::tuple<bool, double, std::uint64_t> chosenRank;
    for (const auto &[socket, client] : clients_) {
        const bool answering = !client.waitingSince;
        const std::tuple rank(answering, answering ? 0.0 : *client.waitingSince, client.serial);
        if (chosen < 0 || rank < chosenRank) {
            chosen = socket;
            chosenRank = rank;
        }
    }
    return chosen;
}

// With a zero linger, close sends a reset and discards unsent output, leaving no TIME_WAIT behind.
void DNSProxy::closeClient(int socket, bool reset) {
    if (reset) {
        const linger abortive{1, 0};
        setsockopt(socket, SOL_SOCKET, SO_LINGER, &abortive, sizeof abortive);
    }
    clients_.erase(socket);
    close(socket);
}

// Does one read per call, then hands every complete frame to handleMessage. Handling can close
// this very client (its output over the cap), so the client is looked up again before each frame
// and before writing, never reusing the earlier iterator.
void DNSProxy::serviceClient(int socket, short events, double now) {
    auto found = clients_.find(socket);
    if (found == clients_.end()) return;
    if (events & (POLLIN | POLLHUP | POLLERR)) {
        const ssize_t received = recv(socket, buffer_.data(), buffer_.size(), MSG_DONTWAIT);
        // The peer closed or failed. Exchanges still pending for it later find no client through
        // the serial check.
        if (received == 0 || (received < 0 && errno != EAGAIN && errno != EINTR)) {
            closeClient(socket);
            return;
        }
        // Bytes alone buy no time: only a whole query or a taken answer moves a client on.
        if (received > 0)
            found->second.input.insert(found->second.input.end(), buffer_.begin(),
                                       buffer_.begin() + received);
        while (true) {
            found = clients_.find(socket);
            if (found == clients_.end()) return;
            Bytes &input = found->second.input;
            if (input.size() < 2) break;
            const std::size_t length = DNSMessage::readU16(input, 0);
            if (input.size() < 2 + length) break;
            const Bytes message(input.begin() + 2, input.begin() + 2 + length);
            input.erase(input.begin(), input.begin() + 2 + length);
            Destination destination;
            destination.tcpClient = socket;
            destination.tcpSerial = found->second.serial;
            handleMessage(message, destination, now);
        }
    }
    found = clients_.find(socket);
    if (found == clients_.end()) return;
    Bytes &output = found->second.output;
    if (!output.empty()) {
        const ssize_t sent =
            ::send(socket, output.data(), output.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
        if (sent < 0 && errno != EAGAIN && errno != EINTR) {
            closeClient(socket);
            return;
        }
        // A partial write keeps the rest for the next POLLOUT.
        if (sent > 0) output.erase(output.begin(), output.begin() + sent);
    }
    settleClient(socket, found->second, now);
}

// Moves the exchange to a new TCP socket by re-keying the extracted map node. A fresh seal brings
// a new nonce. The deadline starts again, so a query can wait up to twice queryTimeout in all.
void DNSProxy::switchToTCP(int socket, double now) {
    auto node = exchanges_.extract(socket);
    close(socket);
    Exchange &exchange = node.mapped();
    const int descriptor = upstreamSocket(SOCK_STREAM);
    if (descriptor < 0) {
        answerExchange(exchange, DNSMessage::reply(exchange.query, DNSMessage::serverFailure), now);
        return;
    }
    const auto sealed = exchange.session->seal(exchange.upstreamQuery, true);
    exchange.nonce = sealed.nonce;
    exchange.output = sealed.packet;
    exchange.written = 0;
    exchange.tcp = true;
    exchange.connecting = true;
    exchange.deadline = now + timing_.queryTimeout;
    node.key() = descriptor;
    exchanges_.insert(std::move(node));
}

// Every path removes the exchange and closes its socket, so callers must not touch the exchange
// afterwards.
void DNSProxy::finishExchange(int socket, std::optional<Bytes> message,
                              const std::optional<DNSMessage::Response> &response, double now) {
    auto node = exchanges_.extract(socket);
    close(socket);
    Exchange &exchange = node.mapped();
    // Extended response codes answer EDNS features the proxy never asks for.
    if (!message || !response || response->code > 0x0f) {
        answerExchange(exchange, DNSMessage::reply(exchange.query, DNSMessage::serverFailure), now);
        return;
    }
    // The cache stores the answer without the resolver's EDNS record. answer then puts in the
    // client's id, its spelling of the question and, where due, the proxy's own EDNS record.
    Bytes answer = DNSMessage::withoutEDNS(*message, *response);
    if (configuration_.cache) cache_.store(exchange.query, answer, *response, now);
    answerExchange(exchange, DNSMessage::answer(exchange.query, std::move(answer)), now);
}

// pending is lowered before sending, so the settleClient call after it sees the right count.
void DNSProxy::answerExchange(const Exchange &exchange, Bytes message, double now) {
    if (TCPClient *client = this->client(exchange.destination)) --client->pending;
    send(exchange.destination, &exchange.query, std::move(message));
    // Sending may also have closed the client, when it takes in nothing.
    if (TCPClient *client = this->client(exchange.destination))
        settleClient(exchange.destination.tcpClient, *client, now);
}

// Over UDP it reads up to eight datagrams per call, skipping any that do not open. Over TCP it
// finishes connecting, writes what is left, then reads until one length-prefixed frame is
// complete.
void DNSProxy::serviceExchange(int socket, short events, double now) {
    auto found = exchanges_.find(socket);
    if (found == exchanges_.end()) return;
    Exchange &exchange = found->second;
    const auto parse = [&exchange](const Bytes &message) {
        return DNSMessage::parseResponse(message, exchange.upstreamID, exchange.query.name,
                                         exchange.query.type, exchange.query.questionClass);
    };
    if (!exchange.tcp) {
        for (int i = 0; i < 8; ++i) {
            const ssize_t received = recv(socket, buffer_.data(), buffer_.size(), MSG_DONTWAIT);
            // A refused port will not answer later: fail now rather than at the time-out.
            if (received < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
                finishExchange(socket, std::nullopt, std::nullopt, now);
                return;
            }
            if (received < 0) return;
            const auto message = exchange.session->open(
                {buffer_.data(), static_cast<std::size_t>(received)}, exchange.nonce);
            // Anything that is not the sealed answer to this query is ignored: on UDP a forged
            // packet must not end the wait for the real one.
            if (!message) continue;
            const auto response = parse(*message);
            if (response && response->truncated) {
                // Example: a truncated answer moves the padding from 256 to 320 bytes, never past
                // 1344.
                minimumQuerySize_ = std::min(minimumQuerySize_ + paddingStep, maximumQueryPadding);
                switchToTCP(socket, now);
                return;
            }
            // Only a sound, untruncated answer lowers the padding, one step at a time and never
            // below 256, so it stays on multiples of 64.
            if (response && minimumQuerySize_ > initialQueryPadding)
                minimumQuerySize_ -= paddingStep;
            finishExchange(socket, message, response, now);
            return;
        }
        return;
    }
    // A non-blocking connect has finished once the socket is writable or flags an error; SO_ERROR
    // tells which.
    if (exchange.connecting && (events & (POLLOUT | POLLERR | POLLHUP))) {
        int error = 0;
        socklen_t length = sizeof error;
        if (getsockopt(socket, SOL_SOCKET, SO_ERROR, &error, &length) != 0 || error != 0) {
            finishExchange(socket, std::nullopt, std::nullopt, now);
            return;
        }
        exchange.connecting = false;
    }
    if (!exchange.connecting && exchange.written < exchange.output.size()) {
        const ssize_t sent =
            ::send(socket, exchange.output.data() + exchange.written,
                   exchange.output.size() - exchange.written, MSG_DONTWAIT | MSG_NOSIGNAL);
        if (sent < 0 && errno != EAGAIN && errno != EINTR) {
            finishExchange(socket, std::nullopt, std::nullopt, now);
            return;
        }
        if (sent > 0) exchange.written += static_cast<std::size_t>(sent);
    }
    if (events & (POLLIN | POLLHUP | POLLERR)) {
        const ssize_t received = recv(socket, buffer_.data(), buffer_.size(), MSG_DONTWAIT);
        if (received == 0 || (received < 0 && errno != EAGAIN && errno != EINTR)) {
            finishExchange(socket, std::nullopt, std::nullopt, now);
            return;
        }
        if (received > 0)
            exchange.input.insert(exchange.input.end(), buffer_.begin(),
                                  buffer_.begin() + received);
        // Only the first frame is opened; anything after it is ignored.
        if (exchange.input.size() >= 2) {
            const std::size_t length = DNSMessage::readU16(exchange.input, 0);
            if (exchange.input.size() >= 2 + length) {
                const auto message = exchange.session->open(
                    std::span<const std::uint8_t>(exchange.input).subspan(2, length),
                    exchange.nonce);
                std::optional<DNSMessage::Response> response;
                if (message) response = parse(*message);
                // Over TCP there is nothing more to wait for: a truncated answer is a failure.
                if (response && response->truncated) response.reset();
                finishExchange(socket, message, response, now);
            }
        }
    }
}

// Sockets are collected first because finishExchange and closeClient erase from the maps being
// walked.
void DNSProxy::expire(double now) {
    std::vector<int> late;
    for (const auto &[socket, exchange] : exchanges_)
        if (now >= exchange.deadline) late.push_back(socket);
    for (int socket : late) finishExchange(socket, std::nullopt, std::nullopt, now);
    std::vector<int> overdue;
    for (auto &[socket, client] : clients_) {
        if (now < clientDeadline(client)) continue;
        // The kernel says nothing when a client takes in what was written: ask it now.
        settleClient(socket, client, now);
        // Only a client still overdue after the fresh check is reset.
        if (now >= clientDeadline(client)) overdue.push_back(socket);
    }
    for (int socket : overdue) closeClient(socket, true);
}

// The deadline is the earlier of the two clocks, or HUGE_VAL when neither runs: a client with
// answers pending and nothing to write has none of its own, and its exchanges' deadlines bound the
// wait.
double DNSProxy::clientDeadline(const TCPClient &client) const {
    double deadline = HUGE_VAL;
    if (client.waitingSince) deadline = *client.waitingSince + timing_.clientQueryTime;
    if (client.writingSince)
        deadline = std::min(deadline, *client.writingSince + timing_.clientAnswerTime);
    return deadline;
}

void DNSProxy::run() {
    sigset_t termination;
    sigemptyset(&termination);
    sigaddset(&termination, SIGTERM);
    sigaddset(&termination, SIGINT);
    sigset_t previous;
    // The signals are only let in while the loop waits, so none is lost between checks.
    sigprocmask(SIG_BLOCK, &termination, &previous);
    struct sigaction action {};
    action.sa_handler = requestTermination;
    sigaction(SIGTERM, &action, nullptr);
    sigaction(SIGINT, &action, nullptr);
    // Writes to a closed connection then fail with EPIPE instead of ending the process.
    signal(SIGPIPE, SIG_IGN);
    // This is the mask ppoll uses while waiting. The two signals arrive only there, making ppoll
    // return EINTR before the flag is checked.
    sigset_t waiting = previous;
    sigdelset(&waiting, SIGTERM);
    sigdelset(&waiting, SIGINT);

    // Fetches the certificate once before serving, so it need not happen on the first query.
    currentSession(steadyNow());
    std::vector<pollfd> entries;
    while (!terminationRequested) {
        entries.clear();
        for (int socket : udpListeners_) entries.push_back({socket, POLLIN, 0});
        for (int socket : tcpListeners_) entries.push_back({socket, POLLIN, 0});
        // Entries are laid out as UDP listeners, TCP listeners, clients, then exchanges. The
        // dispatch below tells them apart by these index boundaries, so the two must keep the same
        // order.
        const std::size_t firstClient = entries.size();
        // Waits at most one second, so the loop wakes at least that often.
        double nextDeadline = steadyNow() + 1;
        for (const auto &[socket, client] : clients_) {
            entries.push_back(
                {socket, static_cast<short>(POLLIN | (client.output.empty() ? 0 : POLLOUT)), 0});
            nextDeadline = std::min(nextDeadline, clientDeadline(client));
        }
        const std::size_t firstExchange = entries.size();
        for (const auto &[socket, exchange] : exchanges_) {
            const bool wantsOutput =
                exchange.tcp && (exchange.connecting || exchange.written < exchange.output.size());
            // UDP exchanges, and TCP ones that have written everything, wait for input only.
            entries.push_back({socket, static_cast<short>(wantsOutput ? POLLOUT : POLLIN), 0});
            nextDeadline = std::min(nextDeadline, exchange.deadline);
        }
        const double wait = std::max(0.0, nextDeadline - steadyNow());
        // Example: a wait of 1.25 s becomes 1 s and 250,000,000 ns.
        timespec timeout{static_cast<time_t>(wait),
                         static_cast<long>((wait - static_cast<time_t>(wait)) * 1e9)};
        const int ready = ppoll(entries.data(), entries.size(), &timeout, &waiting);
        if (ready < 0 && errno != EINTR) throw systemError("ppoll");
        const double now = steadyNow();
        if (ready > 0) {
            // Client and exchange handlers look the descriptor up again, so entries whose client
            // or exchange ended earlier in this pass are skipped.
            for (std::size_t i = 0; i < entries.size(); ++i) {
                const pollfd &entry = entries[i];
                if (entry.revents == 0) continue;
                if (i < udpListeners_.size())
                    readUDPListener(entry.fd, now);
                else if (i < firstClient)
                    acceptClients(entry.fd, now);
                else if (i < firstExchange)
                    serviceClient(entry.fd, entry.revents, now);
                else
                    serviceExchange(entry.fd, entry.revents, now);
            }
        }
        // Runs on every pass, including passes woken only by the timeout.
        expire(now);
    }
    // Restores the signal mask the caller had.
    sigprocmask(SIG_SETMASK, &previous, nullptr);
}

}  // namespace orvix
