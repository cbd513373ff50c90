#pragma once

#include <sys/socket.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <unordered_map>
#include <vector>

#include "BlockList.hpp"
#include "DNSCryptSession.hpp"
#include "DNSMessage.hpp"
#include "ProxyConfiguration.hpp"
#include "ResponseCache.hpp"

namespace orvix {

// The forwarding resolver: it answers blocked names itself, answers from its cache, and sends
// everything else to the one DNSCrypt resolver of its stamp. One thread, one poll loop.
class DNSProxy {
public:
    struct Timing {
        double queryTimeout = 2.5;         // for one forwarded query, per transport
        double certificateTimeout = 1.0;   // for one certificate fetch, per transport
        double certificateRefresh = 3600;  // how long a fetched certificate is trusted
        double certificateRetry = 1.0;     // the first pause after a failed fetch (then doubled)
        // A TCP client has this long to deliver each whole query, counted from its connection or
        // from its last answer, however slowly it sends the bytes; and this long to take in
        // what is written to it.
        double clientQueryTime = 5;
        double clientAnswerTime = 5;
    };

    DNSProxy(ProxyConfiguration configuration, BlockList blockList, Timing timing);
    DNSProxy(ProxyConfiguration configuration, BlockList blockList)
        : DNSProxy(std::move(configuration), std::move(blockList), Timing()) {}
    ~DNSProxy();
    DNSProxy(const DNSProxy &) = delete;
    DNSProxy &operator=(const DNSProxy &) = delete;

    // Opens UDP and TCP on every listen address. Throws std::system_error.
    void listen();
    // Becomes the configured account for good. Throws ProxyError or std::system_error.
    void dropPrivileges();
    // Serves until SIGTERM or SIGINT arrives.
    void run();

private:
    struct Destination {
        int udpSocket = -1;
        sockaddr_storage peer{};
        socklen_t peerLength = 0;
        int tcpClient = -1;
        std::uint64_t tcpSerial = 0;
    };
    struct TCPClient {
        std::uint64_t serial = 0;
        Bytes input;
        Bytes output;
        // Queries of this client being fetched from the resolver.
        std::size_t pending = 0;
        // Since when the client has owed its next query (nothing pending, nothing to write),
        // and since when its output has waited to be taken in.
        std::optional<double> waitingSince;
        std::optional<double> writingSince;
    };
    struct Exchange {
        Destination destination;
        DNSMessage::Query query;
        std::shared_ptr<const DNSCryptSession> session;
        std::uint16_t upstreamID = 0;
        Bytes upstreamQuery;
        DNSCryptSession::Nonce nonce{};
        bool tcp = false;
        bool connecting = false;
        Bytes output;
        std::size_t written = 0;
        Bytes input;
        double deadline = 0;
    };

    void handleMessage(std::span<const std::uint8_t> message, const Destination &destination,
                       double now);
    void send(const Destination &destination, const DNSMessage::Query *query, Bytes message);
    std::shared_ptr<const DNSCryptSession> currentSession(double now);
    std::shared_ptr<const DNSCryptSession> fetchCertificate();
    std::optional<Bytes> exchangePlain(const Bytes &query, bool tcp, double timeout);
    int upstreamSocket(int type);

    void readUDPListener(int socket, double now);
    void acceptClients(int listener, double now);
    // The connection that makes room for a new one: the one that has owed its query longest,
    // or, when every client is being answered, the oldest.
    int clientToMakeRoom() const;
    void serviceClient(int socket, short events, double now);
    // Ends a client's connection; `reset` sends a reset, so nothing unsent or unread lingers.
    void closeClient(int socket, bool reset = false);
    TCPClient *client(const Destination &destination);
    // Notes that the client's waiting or writing may have begun or ended.
    void settleClient(int socket, TCPClient &client, double now);
    void answerExchange(const Exchange &exchange, Bytes message, double now);
    // When the client has had its time for its next query or for taking in its answers.
    double clientDeadline(const TCPClient &client) const;
    void serviceExchange(int socket, short events, double now);
    void switchToTCP(int socket, double now);
    void finishExchange(int socket, std::optional<Bytes> message,
                        const std::optional<DNSMessage::Response> &response, double now);
    void expire(double now);

    ProxyConfiguration configuration_;
    BlockList blockList_;
    Timing timing_;
    std::string providerName_;
    double retryDelay_;
    ResponseCache cache_;
    std::vector<int> udpListeners_;
    std::vector<int> tcpListeners_;
    std::unordered_map<int, TCPClient> clients_;
    std::unordered_map<int, Exchange> exchanges_;
    std::uint64_t nextSerial_ = 1;
    std::shared_ptr<const DNSCryptSession> session_;
    double sessionFetchedAt_ = 0;
    std::optional<double> lastFetchAttempt_;
    // The size UDP queries are padded to at least; it follows truncated answers.
    std::size_t minimumQuerySize_ = 256;
    Bytes buffer_;
};

}  // namespace orvix
