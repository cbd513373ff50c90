/*
 * End-to-end tests that run the proxy executable, or its loop in a forked child, inside a private
 * network namespace. The tests talk to it over real UDP and TCP sockets on [::1]:53, with a
 * TestResolver acting as the encrypted upstream. SetUp creates the namespace and brings up
 * loopback before anything starts. writeConfiguration points the generated configuration at the
 * resolver, startProxy or startProxyLoop wait until the listener accepts, and TearDown stops every
 * process recorded in proxies_. Queries come from makeQuery and withEDNS, go out through askUDP,
 * askTCP or askTCPWithin, and come back through readReply, a separate reader, so replies are never
 * judged by the proxy's own parser.
 */
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <pwd.h>
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <sstream>
#include <thread>

#include "DNSCryptConfiguration.hpp"
#include "DNSProxy.hpp"
#include "TestResolver.hpp"
#include "TestSupport.hpp"
#include "orvix_dns.h"

namespace orvix::testing {
namespace {

using Bytes = std::vector<std::uint8_t>;
using namespace std::chrono_literals;

// Builds a standard query: flags 0x0100, one question, no other records, class 1. The name is
// split on dots, so "a.b" becomes 1 'a' 1 'b' and then the root byte 0.
Bytes makeQuery(const std::string &name, std::uint16_t type, std::uint16_t id = 0x1234) {
    Bytes query = {static_cast<std::uint8_t>(id >> 8),
                   static_cast<std::uint8_t>(id),
                   0x01,
                   0x00,
                   0x00,
                   0x01,
                   0x00,
                   0x00,
                   0x00,
                   0x00,
                   0x00,
                   0x00};
    std::size_t start = 0;
    // Each pass writes the label from start up to the next dot, or up to the end for the last
    // label. It then moves start one past that dot.
    while (start <= name.size()) {
        std::size_t end = name.find('.', start);
        if (end == std::string::npos) end = name.size();
        query.push_back(static_cast<std::uint8_t>(end - start));
        query.insert(query.end(), name.begin() + start, name.begin() + end);
        start = end + 1;
    }
    query.push_back(0);
    query.push_back(static_cast<std::uint8_t>(type >> 8));
    query.push_back(static_cast<std::uint8_t>(type));
    query.push_back(0x00);
    query.push_back(0x01);
    return query;
}

// The same query with an EDNS record offering `size` bytes over UDP, with the DO bit, EDNS
// version and options as given.
Bytes withEDNS(Bytes query, std::uint16_t size, bool dnssecOK = false, const Bytes &options = {},
               std::uint8_t version = 0) {
    // Sets the additional count's low byte to 1, so the query must not already have additional
    // records.
    query[11] = 1;
    // The EDNS record: root owner, type 41, and the UDP size in the class field. The TTL field
    // holds extended code 0, then the version, then the DO bit as 0x80 of the flags. Last comes
    // the two-byte option length.
    const Bytes opt = {0,
                       0,
                       41,
                       static_cast<std::uint8_t>(size >> 8),
                       static_cast<std::uint8_t>(size),
                       0,
                       version,
                       static_cast<std::uint8_t>(dnssecOK ? 0x80 : 0),
                       0,
                       static_cast<std::uint8_t>(options.size() >> 8),
                       static_cast<std::uint8_t>(options.size())};
    query.insert(query.end(), opt.begin(), opt.end());
    query.insert(query.end(), options.begin(), options.end());
    return query;
}

// A client cookie option (RFC 7873), which is for the proxy alone and must not travel further.
const Bytes clientCookie = {0, 10, 0, 8, 1, 2, 3, 4, 5, 6, 7, 8};

// A reply read record by record, independently of the proxy's own reader.
struct Record {
    // rootOwner is true only when the owner name is the single zero byte, as an EDNS record
    // requires.
    std::uint16_t type = 0;
    std::uint16_t recordClass = 0;
    std::uint32_t ttl = 0;
    bool rootOwner = false;
    Bytes data;
};
struct Reply {
    std::uint16_t id = 0;
    int code = 0;  // the header's four bits
    bool truncated = false;
    std::vector<Record> answers, additional;

    // The EDNS record, when the reply has exactly one, in the additional section.
    const Record *edns() const {
        // Returns null both when there is no type-41 record and when there are two or more, so
        // tests can demand exactly one.
        const Record *found = nullptr;
        for (const auto &record : additional)
            if (record.type == 41) {
                if (found) return nullptr;
                found = &record;
            }
        return found;
    }
    int count(std::uint16_t type) const {
        int n = 0;
        for (const auto &record : answers) n += record.type == type;
        return n;
    }
};

// Returns nothing unless every counted question and record fits and the last record ends exactly
// at the message end. Authority records are parsed for length but not kept.
std::optional<Reply> readReply(const Bytes &bytes) {
    if (bytes.size() < 12) return std::nullopt;
    const auto u16 = [&](std::size_t at) {
        return static_cast<std::uint16_t>((bytes[at] << 8) | bytes[at + 1]);
    };
    // Skips a name; true when it is the root.
    const auto skipName = [&](std::size_t &at, bool &root) {
        root = at < bytes.size() && bytes[at] == 0;
        while (at < bytes.size()) {
            if ((bytes[at] & 0xc0) == 0xc0) {
                at += 2;
                return at <= bytes.size();
            }
            if (bytes[at] == 0) return ++at <= bytes.size();
            at += 1 + bytes[at];
        }
        return false;
    };
    Reply reply;
    reply.id = u16(0);
    reply.code = bytes[3] & 0x0f;
    reply.truncated = (bytes[2] & 0x02) != 0;
    std::size_t at = 12;
    bool root = false;
    for (int i = 0; i < u16(4); ++i)
        if (!skipName(at, root) || (at += 4) > bytes.size()) return std::nullopt;
    const int answers = u16(6), authority = u16(8), additional = u16(10);
    for (int i = 0; i < answers + authority + additional; ++i) {
        Record record;
        if (!skipName(at, record.rootOwner) || at + 10 > bytes.size()) return std::nullopt;
        record.type = u16(at);
        record.recordClass = u16(at + 2);
        // The 32-bit TTL is put together from two big-endian 16-bit halves.
        record.ttl = static_cast<std::uint32_t>(u16(at + 4)) << 16 | u16(at + 6);
        const std::size_t length = u16(at + 8);
        at += 10;
        if (at + length > bytes.size()) return std::nullopt;
        record.data.assign(bytes.begin() + at, bytes.begin() + at + length);
        at += length;
        if (i < answers) reply.answers.push_back(std::move(record));
        if (i >= answers + authority) reply.additional.push_back(std::move(record));
    }
    if (at != bytes.size()) return std::nullopt;
    return reply;
}

// How a query asks, as far as EDNS goes.
struct Asking {
    const char *name;
    bool edns;
    bool dnssecOK;
    // EDNS queries always carry the client cookie, so tests can check that no client option
    // reaches the resolver or comes back.
    Bytes apply(const Bytes &query, std::uint16_t udpSize = 4096) const {
        return edns ? withEDNS(query, udpSize, dnssecOK, clientCookie) : query;
    }
};
const Asking withoutEDNS{"without EDNS", false, false};
const Asking ednsWithoutDO{"EDNS without DO", true, false};
const Asking ednsWithDO{"EDNS with DO", true, true};

// The reply carries an EDNS record of the proxy's own exactly when the query had one: root
// owner, the proxy's UDP size, version 0, the DO bit copied, no options.
void expectEDNSAsAsked(const Reply &reply, const Asking &asking, int extendedCode = 0) {
    const Record *edns = reply.edns();
    if (!asking.edns) {
        EXPECT_TRUE(reply.additional.empty()) << "an EDNS record for a query without one";
        return;
    }
    ASSERT_NE(edns, nullptr) << "no EDNS record for a query with one";
    EXPECT_EQ(reply.additional.size(), 1u);
    EXPECT_TRUE(edns->rootOwner);
    // The class field of an EDNS record holds the UDP size; the proxy always offers 1232.
    EXPECT_EQ(edns->recordClass, 1232);
    // The TTL field's top byte is the extended code, the next byte the version, and bit 0x8000 of
    // the low half the DO bit. The remaining 15 bits must be zero.
    EXPECT_EQ(edns->ttl >> 24, static_cast<std::uint32_t>(extendedCode));
    EXPECT_EQ((edns->ttl >> 16) & 0xff, 0u) << "version";
    EXPECT_EQ((edns->ttl & 0x8000) != 0, asking.dnssecOK) << "DO bit";
    EXPECT_EQ(edns->ttl & 0x7fff, 0u);
    EXPECT_TRUE(edns->data.empty()) << "options in the proxy's EDNS record";
}

// The proxy's listening address in every namespace: [::1] port 53.
sockaddr_in6 proxyAddress() {
    sockaddr_in6 address{};
    address.sin6_family = AF_INET6;
    address.sin6_port = htons(53);
    address.sin6_addr = in6addr_loopback;
    return address;
}

// A connected datagram socket, so only datagrams from the proxy's address arrive. It waits up to
// the timeout for a single reply and returns nothing if connect, send or the wait fails.
std::optional<Bytes> askUDP(const Bytes &query, int timeoutMilliseconds = 4000) {
    const int descriptor = socket(AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    const auto address = proxyAddress();
    if (connect(descriptor, reinterpret_cast<const sockaddr *>(&address), sizeof address) != 0 ||
        send(descriptor, query.data(), query.size(), 0) != static_cast<ssize_t>(query.size())) {
        close(descriptor);
        return std::nullopt;
    }
    pollfd entry{descriptor, POLLIN, 0};
    std::optional<Bytes> reply;
    if (poll(&entry, 1, timeoutMilliseconds) == 1) {
        Bytes buffer(65536);
        const ssize_t received = recv(descriptor, buffer.data(), buffer.size(), 0);
        if (received >= 0) reply = Bytes(buffer.begin(), buffer.begin() + received);
    }
    close(descriptor);
    return reply;
}

// Returns -1 when nothing accepts, which startProxy uses as a readiness probe. The receive timeout
// makes later recv calls fail instead of blocking forever.
int connectTCP(int timeoutSeconds = 4) {
    const int descriptor = socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const auto address = proxyAddress();
    if (connect(descriptor, reinterpret_cast<const sockaddr *>(&address), sizeof address) != 0) {
        close(descriptor);
        return -1;
    }
    timeval timeout{timeoutSeconds, 0};
    setsockopt(descriptor, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    return descriptor;
}

// Sends the query behind a two-byte big-endian length. It then reads until one whole framed
// message has arrived and returns just that message, ignoring any further bytes. It returns
// nothing if the peer closes or the receive timeout passes first.
std::optional<Bytes> askTCP(const Bytes &query, int timeoutSeconds = 4) {
    const int descriptor = connectTCP(timeoutSeconds);
    if (descriptor < 0) return std::nullopt;
    Bytes framed = {static_cast<std::uint8_t>(query.size() >> 8),
                    static_cast<std::uint8_t>(query.size())};
    framed.insert(framed.end(), query.begin(), query.end());
    send(descriptor, framed.data(), framed.size(), MSG_NOSIGNAL);
    Bytes input;
    Bytes buffer(65536);
    std::optional<Bytes> reply;
    while (true) {
        const ssize_t received = recv(descriptor, buffer.data(), buffer.size(), 0);
        if (received <= 0) break;
        input.insert(input.end(), buffer.begin(), buffer.begin() + received);
        if (input.size() >= 2 && input.size() >= 2u + ((input[0] << 8) | input[1])) {
            reply = Bytes(input.begin() + 2, input.begin() + 2 + ((input[0] << 8) | input[1]));
            break;
        }
    }
    close(descriptor);
    return reply;
}

// A TCP query that is answered within `limit`, counted from the connect; none otherwise.
std::optional<Bytes> askTCPWithin(const Bytes &query, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    // Clamps the remaining time at 0. A negative poll timeout would otherwise mean waiting without
    // end.
    const auto left = [&] {
        return static_cast<int>(std::max<std::chrono::milliseconds::rep>(
            0, std::chrono::duration_cast<std::chrono::milliseconds>(
                   deadline - std::chrono::steady_clock::now())
                   .count()));
    };
    const int descriptor = socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    const auto address = proxyAddress();
    if (connect(descriptor, reinterpret_cast<const sockaddr *>(&address), sizeof address) != 0 &&
        errno != EINPROGRESS) {
        close(descriptor);
        return std::nullopt;
    }
    Bytes framed = {static_cast<std::uint8_t>(query.size() >> 8),
                    static_cast<std::uint8_t>(query.size())};
    framed.insert(framed.end(), query.begin(), query.end());
    std::size_t written = 0;
    Bytes input, buffer(65536);
    std::optional<Bytes> reply;
    while (!reply) {
        // POLLOUT while any framed byte is unsent, then POLLIN for the reply.
        pollfd entry{descriptor, static_cast<short>(written < framed.size() ? POLLOUT : POLLIN), 0};
        if (poll(&entry, 1, left()) != 1) break;
        if (written < framed.size()) {
            const ssize_t sent =
                send(descriptor, framed.data() + written, framed.size() - written, MSG_NOSIGNAL);
            if (sent < 0 && errno != EAGAIN) break;
            if (sent > 0) written += static_cast<std::size_t>(sent);
            continue;
        }
        const ssize_t received = recv(descriptor, buffer.data(), buffer.size(), 0);
        // A spurious wake-up with nothing to read just polls again within the same deadline.
        if (received < 0 && errno == EAGAIN) continue;
        if (received <= 0) break;
        input.insert(input.end(), buffer.begin(), buffer.begin() + received);
        if (input.size() >= 2 && input.size() >= 2u + ((input[0] << 8) | input[1]))
            reply = Bytes(input.begin() + 2, input.begin() + 2 + ((input[0] << 8) | input[1]));
    }
    close(descriptor);
    return reply;
}

// Whether the proxy cuts the connection off within `limit`, while `meanwhile` runs every 100 ms.
// Nothing is read from the connection.
bool cutOffWithin(
    int descriptor, std::chrono::milliseconds limit,
    const std::function<void()> &meanwhile = [] {}) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
        meanwhile();
        // Only a hang-up or an error wakes a poll for no events.
        pollfd entry{descriptor, 0, 0};
        if (poll(&entry, 1, 100) == 1 && (entry.revents & (POLLHUP | POLLERR))) return true;
    }
    return false;
}

// Room for thousands of sockets in this process.
bool raiseDescriptorLimit(rlim_t wanted) {
    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0) return false;
    if (limit.rlim_cur >= wanted) return true;
    limit.rlim_cur = wanted;
    limit.rlim_max = std::max(limit.rlim_max, wanted);
    return setrlimit(RLIMIT_NOFILE, &limit) == 0;
}

// The response code is the low four bits of the fourth header byte.
int code(const Bytes &reply) {
    return reply[3] & 0x0f;
}
// The answer count is the big-endian value at bytes 6–7.
int answers(const Bytes &reply) {
    return (reply[6] << 8) | reply[7];
}
// The truncation flag is bit 0x02 of the third header byte.
bool truncated(const Bytes &reply) {
    return reply[2] & 0x02;
}
// For a reply whose last record is an A record, these are its four address bytes.
Bytes lastFour(const Bytes &reply) {
    return Bytes(reply.end() - 4, reply.end());
}

// Returns the whole "Key:…" line from the process's status file without its newline, or an empty
// string when the key is absent.
std::string procStatusLine(pid_t pid, const std::string &key) {
    const std::string status = readFile("/proc/" + std::to_string(pid) + "/status");
    const auto start = status.find(key + ":");
    if (start == std::string::npos) return {};
    return status.substr(start, status.find('\n', start) - start);
}

// Every test gets a network namespace of its own with only `lo` up: the proxy listens on the
// real address "[::1]:53" there, and the test resolver on 127.0.0.1.
class ProxyEndToEnd : public ::testing::Test {
protected:
    // Skips without root. Unsharing the network namespace applies to this test process, so every
    // proxy spawned or forked afterwards shares it. Inside it, only loopback is up.
    void SetUp() override {
        if (geteuid() != 0) GTEST_SKIP() << "a private network namespace and user switch need root";
        if (unshare(CLONE_NEWNET) != 0) {
            if (errno == EPERM) GTEST_SKIP() << "network namespaces are not permitted here";
            FAIL() << "unshare: " << std::strerror(errno);
        }
        ASSERT_TRUE(orvix::testing::bringUpLoopback()) << std::strerror(errno);
    }

    // Stops every proxy started in the test, including ones left running after a failed assertion.
    void TearDown() override {
        for (pid_t pid : proxies_) stop(pid);
    }

    // The configuration the website service writes, with the provider's stamp swapped for the
    // test resolver's.
    std::filesystem::path writeConfiguration(const TestResolver &resolver,
                                             const std::vector<std::string> &blocked = {},
                                             bool cache = true) {
        // Swaps the provider stamp for the test resolver's stamp. With cache false, it rewrites
        // "cache = true", whose length is the 12 passed to replace. The block list is written
        // beside the configuration as well.
        std::string text =
            DNSCryptConfiguration::text(directory_.path().string(), WebsiteContentFilter::family);
        const std::string familyStamp = DNSCryptConfiguration::familyStamp;
        text.replace(text.find(familyStamp), familyStamp.size(), resolver.stamp());
        if (!cache) text.replace(text.find("cache = true"), 12, "cache = false");
        writeFile(directory_.path() / "dnscrypt.toml", text);
        writeFile(directory_.path() / "blocked-names.txt",
                  DNSCryptConfiguration::blockedNames(blocked));
        return directory_.path() / "dnscrypt.toml";
    }

    // Starts the proxy and waits until it accepts connections on [::1]:53.
    pid_t startProxy(const std::filesystem::path &configuration) {
        // Polls up to 300 times, 10 ms apart (about 3 s). It gives up early if the process has
        // exited and then reports the proxy's log.
        const pid_t pid = spawn({ORVIX_DNS_PROXY_EXECUTABLE, "-config", configuration.string()},
                                std::nullopt, directory_.path() / "proxy.log");
        proxies_.push_back(pid);
        for (int attempt = 0; attempt < 300; ++attempt) {
            const int descriptor = connectTCP();
            if (descriptor >= 0) {
                close(descriptor);
                return pid;
            }
            if (!isRunning(pid)) break;
            std::this_thread::sleep_for(10ms);
        }
        ADD_FAILURE() << "the proxy did not start: " << readFile(directory_.path() / "proxy.log");
        return pid;
    }

    // The loop of the real executable in a child of the test, with other timing, once it
    // accepts connections on [::1]:53.
    pid_t startProxyLoop(const std::filesystem::path &configuration, DNSProxy::Timing timing) {
        // The child builds the proxy with an empty BlockList and the given timing. It leaves with
        // _exit, so test framework state is never unwound in the child; exit code 3 means an
        // exception. The parent records the child in proxies_ before waiting, so TearDown stops
        // it.
        const pid_t child = fork();
        if (child == 0) {
            try {
                DNSProxy proxy(ProxyConfiguration::load(configuration.string()), BlockList(),
                               timing);
                proxy.listen();
                proxy.run();
                _exit(0);
            } catch (...) {
                _exit(3);
            }
        }
        proxies_.push_back(child);
        for (int attempt = 0; attempt < 300; ++attempt) {
            const int descriptor = connectTCP();
            if (descriptor >= 0) {
                close(descriptor);
                return child;
            }
            std::this_thread::sleep_for(10ms);
        }
        ADD_FAILURE() << "the proxy loop did not start";
        return child;
    }

    // Holds the configuration, block list and logs for the whole test.
    TemporaryDirectory directory_{"zorvane-proxy"};
    std::vector<pid_t> proxies_;
};

TEST_F(ProxyEndToEnd, AnswersThroughTheResolverOverUDPAndTCPWithBothCiphers) {
    // Runs once per resolver cipher version. A single certificate request must serve both the UDP
    // and the TCP query.
    for (std::uint16_t esVersion : {1, 2}) {
        SCOPED_TRACE(esVersion);
        TestResolver resolver({.esVersion = esVersion});
        const pid_t proxy = startProxy(writeConfiguration(resolver));

        const auto udp = askUDP(makeQuery("www.example.test", 1, 0xbeef));
        ASSERT_TRUE(udp);
        EXPECT_EQ(udp->at(0), 0xbe);
        EXPECT_EQ(udp->at(1), 0xef);
        EXPECT_EQ(code(*udp), 0);
        EXPECT_EQ(answers(*udp), 1);
        EXPECT_EQ(lastFour(*udp), (Bytes{192, 0, 2, 1}));

        const auto tcp = askTCP(makeQuery("notblocked.test", 1));
        ASSERT_TRUE(tcp);
        EXPECT_EQ(code(*tcp), 0);
        EXPECT_EQ(lastFour(*tcp), (Bytes{192, 0, 2, 3}));

        EXPECT_EQ(resolver.queriedNames(),
                  (std::vector<std::string>{"www.example.test", "notblocked.test"}));
        EXPECT_EQ(resolver.certificateRequests(), 1);
        stop(proxy);
    }
}

// The proxy must have switched every user id and group id to the configured account (real,
// effective, saved and filesystem), and keep only that one group. After SIGTERM it must exit with
// status 0 within about 3 s.
TEST_F(ProxyEndToEnd, ServesAsTheConfiguredAccountAndExitsCleanlyWhenTerminated) {
    TestResolver resolver({});
    const pid_t proxy = startProxy(writeConfiguration(resolver));
    const passwd *nobody = getpwnam("nobody");
    ASSERT_NE(nobody, nullptr);
    const std::string uid = std::to_string(nobody->pw_uid);
    const std::string gid = std::to_string(nobody->pw_gid);
    EXPECT_EQ(procStatusLine(proxy, "Uid"), "Uid:\t" + uid + "\t" + uid + "\t" + uid + "\t" + uid);
    EXPECT_EQ(procStatusLine(proxy, "Gid"), "Gid:\t" + gid + "\t" + gid + "\t" + gid + "\t" + gid);
    EXPECT_EQ(procStatusLine(proxy, "Groups"), "Groups:\t" + gid + " ");
    ASSERT_TRUE(askUDP(makeQuery("www.example.test", 1)));

    ASSERT_EQ(kill(proxy, SIGTERM), 0);
    int status = 0;
    pid_t ended = 0;
    for (int attempt = 0; attempt < 300 && ended == 0; ++attempt) {
        ended = waitpid(proxy, &status, WNOHANG);
        if (ended == 0) std::this_thread::sleep_for(10ms);
    }
    ASSERT_EQ(ended, proxy);
    EXPECT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    // The address is free again for the next start.
    EXPECT_EQ(orvix_dns_ports_available(), 0);
}

TEST_F(ProxyEndToEnd, HasADescriptorForEveryExchangeAndClientItAllows) {
    TestResolver resolver({});
    // Started under the usual soft limit, as a service would be.
    rlimit original{};
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &original), 0);
    rlimit usual = original;
    usual.rlim_cur = 1024;
    usual.rlim_max = std::max<rlim_t>(original.rlim_max, 8192);
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &usual), 0);
    const pid_t proxy = startProxy(writeConfiguration(resolver));
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &original), 0);

    // 4,096 exchanges, 256 clients and the listeners.
    const std::string limits = readFile("/proc/" + std::to_string(proxy) + "/limits");
    const auto line = limits.find("Max open files");
    ASSERT_NE(line, std::string::npos);
    std::istringstream fields(limits.substr(line + std::string("Max open files").size()));
    long soft = 0;
    fields >> soft;
    // The proxy must raise its own soft limit to cover 4,096 upstream exchanges, 256 clients and
    // the two listeners.
    EXPECT_GE(soft, 4096 + 256 + 2);
}

TEST_F(ProxyEndToEnd, BlockedNamesAndTheirSubdomainsAreRefusedWithoutForwarding) {
    TestResolver resolver({});
    startProxy(writeConfiguration(resolver, {"blocked.test", "other.example"}));
    // Matching ignores letter case and covers every subdomain. Each blocked name is refused with
    // code 5 over both transports, the id is kept, and nothing reaches the resolver.
    for (const std::string name :
         {"blocked.test", "sub.blocked.test", "Deep.Sub.BLOCKED.Test", "other.example"}) {
        SCOPED_TRACE(name);
        for (bool overTCP : {false, true}) {
            const auto query = makeQuery(name, 1, 0x5151);
            const auto reply = overTCP ? askTCP(query) : askUDP(query);
            ASSERT_TRUE(reply);
            EXPECT_EQ(code(*reply), 5);
            EXPECT_EQ(answers(*reply), 0);
            EXPECT_EQ(reply->at(0), 0x51);
        }
    }
    // A name that merely ends in the same letters is not below a blocked one.
    const auto near = askUDP(makeQuery("notblocked.test", 1));
    ASSERT_TRUE(near);
    EXPECT_EQ(code(*near), 0);
    EXPECT_EQ(resolver.queriedNames(), (std::vector<std::string>{"notblocked.test"}));
}

TEST_F(ProxyEndToEnd, AnswerTooLargeForUDPIsFetchedOverTCP) {
    TestResolver resolver({});
    // The cache is off, so every query reaches the resolver. Type 16 asks for the resolver's large
    // answer of 24 records.
    startProxy(writeConfiguration(resolver, {}, false));

    // Too large for a client without EDNS: it is told to ask again over TCP.
    const auto plain = askUDP(makeQuery("big.example.test", 16));
    ASSERT_TRUE(plain);
    EXPECT_TRUE(truncated(*plain));
    EXPECT_EQ(answers(*plain), 0);
    // The proxy itself had to fetch the answer from the resolver over TCP.
    EXPECT_GE(resolver.tcpQueries(), 1);

    const auto overTCP = askTCP(makeQuery("big.example.test", 16));
    ASSERT_TRUE(overTCP);
    EXPECT_FALSE(truncated(*overTCP));
    EXPECT_EQ(answers(*overTCP), 24);

    const auto edns = askUDP(withEDNS(makeQuery("big.example.test", 16), 4096));
    ASSERT_TRUE(edns);
    EXPECT_FALSE(truncated(*edns));
    EXPECT_EQ(answers(*edns), 24);
}

TEST_F(ProxyEndToEnd, UDPQueriesGrowAfterTruncationButStayOneUnfragmentedPacket) {
    TestResolver resolver({});
    startProxy(writeConfiguration(resolver, {}, false));
    ASSERT_TRUE(askUDP(makeQuery("www.example.test", 1)));
    // 256 bytes of padded query in 68 bytes of DNSCrypt.
    const std::size_t startingSize = resolver.udpQuerySizes().back();
    // The resolver sees the size of the encrypted query on the wire.
    EXPECT_EQ(startingSize, 324u);

    // Every one of these answers is too large for UDP, so each ask grows the next query.
    for (int i = 0; i < 40; ++i) {
        const auto big = askUDP(withEDNS(makeQuery("big.example.test", 16), 4096));
        ASSERT_TRUE(big);
        ASSERT_EQ(answers(*big), 24);
    }
    auto sizes = resolver.udpQuerySizes();
    // The padded query may grow after truncation but never past 1472 bytes, which is 1500 minus 28
    // bytes of IPv4 and UDP headers.
    EXPECT_LE(*std::max_element(sizes.begin(), sizes.end()), 1472u);
    EXPECT_GT(sizes.back(), 1400u);

    // A run of answers that fit brings it back down.
    for (int i = 0; i < 40; ++i) ASSERT_TRUE(askUDP(makeQuery("www.example.test", 1)));
    sizes = resolver.udpQuerySizes();
    EXPECT_EQ(sizes.back(), startingSize);
    EXPECT_LE(*std::max_element(sizes.begin(), sizes.end()), 1472u);
}

TEST_F(ProxyEndToEnd, AnswersCarryEDNSExactlyWhenTheQueryDidAndAreCachedByTheirDOBit) {
    TestResolver resolver({});
    startProxy(writeConfiguration(resolver));
    // Every order of the three ways of asking, each order for a name of its own; the second
    // round is answered from the cache, over TCP.
    std::vector<const Asking *> order = {&withoutEDNS, &ednsWithoutDO, &ednsWithDO};
    // next_permutation visits only orders above the current one, so sorting the pointers first
    // makes the loop see all six orders.
    std::sort(order.begin(), order.end());
    int permutation = 0;
    do {
        const std::string name = "order" + std::to_string(permutation++) + ".many.example.test";
        for (bool again : {false, true}) {
            for (const Asking *asking : order) {
                SCOPED_TRACE(name + ", " + asking->name + (again ? ", again over TCP" : ""));
                // The resolver's count for this name, taken before the ask, shows whether this
                // query was forwarded or answered from the cache.
                const int forwardedBefore = resolver.count(name);
                const Bytes query = asking->apply(makeQuery(name, 1, 0x7777));
                const auto bytes = again ? askTCP(query) : askUDP(query);
                ASSERT_TRUE(bytes);
                const auto reply = readReply(*bytes);
                ASSERT_TRUE(reply);
                EXPECT_EQ(reply->id, 0x7777);
                EXPECT_EQ(reply->code, 0);
                EXPECT_EQ(reply->count(1), 1);
                // Signatures exactly for a query that asked for them, cached or not.
                EXPECT_EQ(reply->count(46), asking->dnssecOK ? 1 : 0);
                expectEDNSAsAsked(*reply, *asking);
                // Answers served from the cache have no upstream query to inspect.
                if (resolver.count(name) == forwardedBefore) continue;
                // The resolver got the proxy's EDNS record with the client's DO bit, and none of
                // the client's options.
                const auto upstream = resolver.lastEDNS();
                ASSERT_TRUE(upstream);
                EXPECT_EQ(upstream->udpSize, 1232);
                EXPECT_EQ(upstream->dnssecOK, asking->dnssecOK);
                EXPECT_EQ(upstream->optionBytes, 0u);
            }
        }
        // One answer with signatures, one without: asking without EDNS and asking with EDNS but
        // without DO share it.
        EXPECT_EQ(resolver.count(name), 2) << name;
    } while (std::next_permutation(order.begin(), order.end()));
}

TEST_F(ProxyEndToEnd, TheProxysOwnRepliesCarryEDNSExactlyWhenTheQueryDid) {
    struct Case {
        const char *name;
        Bytes query;
        bool overTCP;
        int code;
        bool truncated;
    };
    // Covers a refusal over UDP, a refusal over TCP, and a large answer to a client offering only
    // 1232 bytes, which must come back truncated with no answers.
    const auto cases = [](const Asking &asking) {
        return std::vector<Case>{
            {"blocked name over UDP", asking.apply(makeQuery("blocked.test", 1)), false, 5, false},
            {"blocked name over TCP", asking.apply(makeQuery("sub.blocked.test", 28)), true, 5,
             false},
            {"answer too large for UDP", asking.apply(makeQuery("big.example.test", 16), 1232),
             false, 0, true},
        };
    };
    const auto check = [](const Case &c, const Asking &asking, int extendedCode = 0) {
        SCOPED_TRACE(std::string(c.name) + ", " + asking.name);
        const auto bytes = c.overTCP ? askTCP(c.query) : askUDP(c.query);
        ASSERT_TRUE(bytes);
        const auto reply = readReply(*bytes);
        ASSERT_TRUE(reply);
        EXPECT_EQ(reply->code, c.code);
        EXPECT_EQ(reply->truncated, c.truncated);
        EXPECT_TRUE(reply->answers.empty());
        expectEDNSAsAsked(*reply, asking, extendedCode);
    };
    const std::vector<const Asking *> askings = {&withoutEDNS, &ednsWithoutDO, &ednsWithDO};
    {
        TestResolver resolver({});
        const pid_t proxy = startProxy(writeConfiguration(resolver, {"blocked.test"}));
        for (const Asking *asking : askings) {
            for (const auto &c : cases(*asking)) check(c, *asking);
            // An EDNS version the proxy does not speak: BADVERS, 16, in the EDNS record.
            if (asking->edns) {
                const Bytes later =
                    withEDNS(makeQuery("www.example.test", 1), 4096, asking->dnssecOK, {}, 1);
                check({"EDNS version 1", later, false, 0, false}, *asking, 1);
            }
        }
        // Fetched once with and once without DO (each time over UDP, then TCP), then cached.
        EXPECT_EQ(resolver.count("big.example.test"), 4);
        // Queries with an unknown EDNS version are answered by the proxy and never forwarded.
        EXPECT_EQ(resolver.count("www.example.test"), 0);
        stop(proxy);
    }
    // With the resolver gone every forwarded query fails, over either transport.
    std::filesystem::path configuration;
    {
        // The resolver is destroyed at the end of this scope, so the configuration names a stamp
        // and address that nothing serves.
        TestResolver gone({});
        configuration = writeConfiguration(gone);
    }
    startProxy(configuration);
    for (const Asking *asking : askings)
        for (bool overTCP : {false, true})
            check({"resolver failure", asking->apply(makeQuery("www.example.test", 1)), overTCP, 2,
                   false},
                  *asking);
}

TEST_F(ProxyEndToEnd, TricklingAndFloodingTCPClientsNeverLockOthersOut) {
    // 256 trickling clients plus 3,000 silent connections plus probes need more descriptors than
    // the usual 1,024.
    ASSERT_TRUE(raiseDescriptorLimit(8192)) << std::strerror(errno);
    TestResolver resolver({});
    startProxy(writeConfiguration(resolver));
    const Bytes query = makeQuery("www.example.test", 1);
    std::vector<int> held;

    // Every client slot taken by a connection that trickles a query one byte at a time.
    for (int i = 0; i < 256; ++i) {
        const int descriptor = connectTCP();
        ASSERT_GE(descriptor, 0);
        held.push_back(descriptor);
    }
    for (int round = 0; round < 3; ++round) {
        // MSG_DONTWAIT keeps a full send buffer from blocking the test. Each round adds one more
        // byte to every pending query.
        for (int descriptor : held) send(descriptor, "\x01", 1, MSG_NOSIGNAL | MSG_DONTWAIT);
        const auto reply = askTCPWithin(query, 1000ms);
        ASSERT_TRUE(reply) << "while 256 connections trickle, round " << round;
        EXPECT_EQ(lastFour(*reply), (Bytes{192, 0, 2, 1}));
    }

    // 3,000 connections opened at once that never send a byte.
    const auto address = proxyAddress();
    for (int i = 0; i < 3000; ++i) {
        const int descriptor = socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        ASSERT_GE(descriptor, 0) << std::strerror(errno);
        connect(descriptor, reinterpret_cast<const sockaddr *>(&address), sizeof address);
        held.push_back(descriptor);
    }
    for (int i = 0; i < 7; ++i) {
        const auto reply = askTCPWithin(query, 1000ms);
        ASSERT_TRUE(reply) << "during a flood of connections, query " << i;
        EXPECT_EQ(lastFour(*reply), (Bytes{192, 0, 2, 1}));
    }
    for (int descriptor : held) close(descriptor);
}

TEST_F(ProxyEndToEnd, TCPClientsHaveAFixedTimeForEachQueryAndForTheirAnswers) {
    TestResolver resolver({});
    DNSProxy::Timing timing;
    // Half a second to complete each query and half a second to take each answer, so a misbehaving
    // client is cut off well within the 3-second checks.
    timing.clientQueryTime = 0.5;
    timing.clientAnswerTime = 0.5;
    startProxyLoop(writeConfiguration(resolver), timing);

    // Queries written together on one connection are all answered on it.
    {
        const int descriptor = connectTCP();
        ASSERT_GE(descriptor, 0);
        Bytes framed;
        for (std::uint16_t id : {1, 2, 3}) {
            const Bytes query = makeQuery(id == 2 ? "notblocked.test" : "www.example.test", 1, id);
            // The length prefix's high byte is 0, which holds because these queries are shorter
            // than 256 bytes.
            framed.insert(framed.end(), {0, static_cast<std::uint8_t>(query.size())});
            framed.insert(framed.end(), query.begin(), query.end());
        }
        ASSERT_EQ(send(descriptor, framed.data(), framed.size(), MSG_NOSIGNAL),
                  static_cast<ssize_t>(framed.size()));
        Bytes input, buffer(65536);
        std::set<int> ids;
        while (ids.size() < 3) {
            const ssize_t received = recv(descriptor, buffer.data(), buffer.size(), 0);
            ASSERT_GT(received, 0);
            input.insert(input.end(), buffer.begin(), buffer.begin() + received);
            // Takes every complete framed reply out of the buffer and records its id. Replies may
            // arrive in any order, so only the set is compared.
            while (input.size() >= 2 && input.size() >= 2u + ((input[0] << 8) | input[1])) {
                ids.insert((input[2] << 8) | input[3]);
                input.erase(input.begin(), input.begin() + 2 + ((input[0] << 8) | input[1]));
            }
        }
        EXPECT_EQ(ids, (std::set<int>{1, 2, 3}));
        close(descriptor);
    }

    // A client that keeps sending bytes of a query that never completes is cut off all the
    // same once its time is up.
    const int trickler = connectTCP();
    ASSERT_GE(trickler, 0);
    EXPECT_TRUE(cutOffWithin(
        trickler, 3000ms, [trickler] { send(trickler, "\x01", 1, MSG_NOSIGNAL | MSG_DONTWAIT); }));
    close(trickler);

    // So is a client that asks and asks but never reads what it is sent.
    const int deaf = socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int small = 4096;
    setsockopt(deaf, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    const auto address = proxyAddress();
    ASSERT_EQ(connect(deaf, reinterpret_cast<const sockaddr *>(&address), sizeof address), 0);
    const Bytes query = makeQuery("big.example.test", 16);
    Bytes framed;
    for (int i = 0; i < 200; ++i) {
        framed.insert(framed.end(), {0, static_cast<std::uint8_t>(query.size())});
        framed.insert(framed.end(), query.begin(), query.end());
    }
    ASSERT_EQ(send(deaf, framed.data(), framed.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(framed.size()));
    EXPECT_TRUE(cutOffWithin(deaf, 3000ms));
    close(deaf);

    // After both bad clients, a new client is still answered within a second.
    const auto reply = askTCPWithin(makeQuery("www.example.test", 1), 1000ms);
    ASSERT_TRUE(reply);
    EXPECT_EQ(lastFour(*reply), (Bytes{192, 0, 2, 1}));
}

TEST_F(ProxyEndToEnd, UntrustworthyResolverGivesNoAnswerAtAll) {
    struct Case {
        const char *name;
        TestResolver::Mode mode;
        bool queryReachesResolver;
    };
    // Certificate faults stop the proxy before any query is sent. The other faults let the query
    // reach the resolver, but the proxy rejects or never gets the answer. Either way the client
    // gets code 2, the probe fails and the proxy keeps running.
    const std::vector<Case> cases = {
        {"certificate with a bad signature", TestResolver::Mode::badSignature, false},
        {"expired certificate", TestResolver::Mode::expired, false},
        {"tampered answer", TestResolver::Mode::tampered, true},
        {"answer for another nonce", TestResolver::Mode::wrongNonce, true},
        {"unsealed answer", TestResolver::Mode::plainAnswers, true},
        {"no answer", TestResolver::Mode::silent, true},
    };
    for (const auto &[name, mode, queryReachesResolver] : cases) {
        SCOPED_TRACE(name);
        TestResolver resolver({.mode = mode});
        const pid_t proxy = startProxy(writeConfiguration(resolver));
        for (bool overTCP : {false, true}) {
            const auto query = makeQuery("www.example.test", 1);
            const auto reply = overTCP ? askTCP(query) : askUDP(query);
            ASSERT_TRUE(reply);
            EXPECT_EQ(code(*reply), 2);
            EXPECT_EQ(answers(*reply), 0);
        }
        EXPECT_EQ(resolver.count("www.example.test") > 0, queryReachesResolver);
        EXPECT_EQ(orvix_dns_probe(), -1);
        EXPECT_TRUE(isRunning(proxy));
        stop(proxy);
    }
}

TEST_F(ProxyEndToEnd, ResolverProbeSucceedsAgainstTheProxy) {
    TestResolver resolver({});
    startProxy(writeConfiguration(resolver));
    EXPECT_EQ(orvix_dns_probe(), 0);
    EXPECT_EQ(resolver.count("cleanbrowsing.org"), 1);
}

// Three asks with ids 0, 1 and 2 reach the resolver once, and each copy carries its own id. A
// mixed-case ask over TCP hits the same entry.
TEST_F(ProxyEndToEnd, CachedAnswersLastAsLongAsTheirTTL) {
    TestResolver resolver({});
    startProxy(writeConfiguration(resolver));
    for (int i = 0; i < 3; ++i) {
        const auto reply = askUDP(makeQuery("www.example.test", 1, static_cast<std::uint16_t>(i)));
        ASSERT_TRUE(reply);
        EXPECT_EQ(reply->at(1), i);
        EXPECT_EQ(lastFour(*reply), (Bytes{192, 0, 2, 1}));
    }
    // Letter case and transport do not matter for the cache.
    ASSERT_TRUE(askTCP(makeQuery("WWW.Example.test", 1)));
    EXPECT_EQ(resolver.count("www.example.test"), 1);

    ASSERT_TRUE(askUDP(makeQuery("short.example.test", 1)));
    ASSERT_TRUE(askUDP(makeQuery("short.example.test", 1)));
    EXPECT_EQ(resolver.count("short.example.test"), 1);
    // The short.example.test answer has expired after this pause, so the next ask is forwarded
    // again.
    std::this_thread::sleep_for(1200ms);
    ASSERT_TRUE(askUDP(makeQuery("short.example.test", 1)));
    EXPECT_EQ(resolver.count("short.example.test"), 2);
}

TEST_F(ProxyEndToEnd, WithoutCacheEveryQueryIsForwarded) {
    TestResolver resolver({});
    startProxy(writeConfiguration(resolver, {}, false));
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(askUDP(makeQuery("www.example.test", 1)));
    EXPECT_EQ(resolver.count("www.example.test"), 3);
}

// None of these packets may crash the proxy or cause a forward of "blocked.test". Afterwards an
// ordinary query must still resolve.
TEST_F(ProxyEndToEnd, HostileClientPacketsNeitherCrashItNorSneakPastTheBlockList) {
    TestResolver resolver({});
    const pid_t proxy = startProxy(writeConfiguration(resolver, {"blocked.test"}));

    std::vector<Bytes> packets = {
        {},
        {0x12},
        Bytes(11, 0xff),
        Bytes(12, 0x00),
        // A question whose name points at itself.
        {0x00, 0x01, 0x01, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0xc0, 0x0c, 0x00,
         0x01, 0x00, 0x01},
        // A label longer than the packet.
        {0x00, 0x02, 0x01, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x3f, 'a'},
        Bytes(65000, 0x41),
    };
    // Two questions, the second one blocked: the proxy may not forward the pair.
    Bytes twoQuestions = makeQuery("www.example.test", 1);
    // Raises the question count to 2 and appends the blocked query's question, taken from after
    // its 12-byte header.
    twoQuestions[5] = 2;
    const Bytes blocked = makeQuery("blocked.test", 1);
    twoQuestions.insert(twoQuestions.end(), blocked.begin() + 12, blocked.end());
    packets.push_back(twoQuestions);
    // A blocked name with a dot inside a label, and a response sent as a query.
    const Bytes header = makeQuery("x", 1);
    Bytes dotted(header.begin(), header.begin() + 12);
    // A single 12-byte label that contains a dot. It must not be read as the blocked name made of
    // two labels.
    const Bytes label = {12,  'b', 'l', 'o', 'c', 'k', 'e', 'd', '.',
                         't', 'e', 's', 't', 0,   0,   1,   0,   1};
    dotted.insert(dotted.end(), label.begin(), label.end());
    packets.push_back(dotted);
    Bytes answer = makeQuery("blocked.test", 1);
    answer[2] |= 0x80;
    packets.push_back(answer);
    // Noise from a fixed seed, so that a failure comes back on the next run. Each packet is
    // 1 to 600 bytes long; the empty datagram is in the list above.
    constexpr std::size_t noiseLimit = 600;
    // A fixed seed yields the same noise on every run. Each 600-byte chunk supplies one packet.
    const std::array<unsigned char, randombytes_SEEDBYTES> seed{'n', 'o', 'i', 's', 'e'};
    Bytes noise(200 * noiseLimit);
    randombytes_buf_deterministic(noise.data(), noise.size(), seed.data());
    for (auto start = noise.begin(); start != noise.end(); start += noiseLimit) {
        // Two noise bytes read little-endian, taken modulo 600, plus 1, give a length from 1 to
        // 600.
        const std::size_t length = 1 + (start[0] | start[1] << 8) % noiseLimit;
        packets.emplace_back(start, start + static_cast<std::ptrdiff_t>(length));
    }
    // Replies are not checked, so a 20 ms wait per packet is enough.
    for (const auto &packet : packets) askUDP(packet, 20);
    // The first nine packets, the crafted ones, are also sent over TCP, each with a one-second
    // receive timeout.
    for (std::size_t i = 0; i < 9; ++i) askTCP(packets[i], 1);
    // A TCP client that promises a long message and leaves.
    const int descriptor = connectTCP();
    ASSERT_GE(descriptor, 0);
    // A length prefix of 0xffff followed by only two bytes, then the connection closes.
    const Bytes promise = {0xff, 0xff, 0x00, 0x01};
    send(descriptor, promise.data(), promise.size(), MSG_NOSIGNAL);
    close(descriptor);

    ASSERT_TRUE(isRunning(proxy));
    const auto reply = askUDP(makeQuery("www.example.test", 1));
    ASSERT_TRUE(reply);
    EXPECT_EQ(lastFour(*reply), (Bytes{192, 0, 2, 1}));
    EXPECT_EQ(resolver.count("blocked.test"), 0);
}

TEST_F(ProxyEndToEnd, NamesStopResolvingWhenTheResolverGoesAway) {
    auto resolver = std::make_unique<TestResolver>(TestResolver::Options{});
    startProxy(writeConfiguration(*resolver));
    ASSERT_TRUE(askUDP(makeQuery("www.example.test", 1)));
    // Destroying the resolver leaves its address unserved. Uncached names now fail with code 2
    // over both transports, while the cached name still resolves.
    resolver.reset();
    // Nothing else answers in its place, over either transport; the cache still does.
    for (bool overTCP : {false, true}) {
        const auto query = makeQuery("notblocked.test", 1);
        const auto reply = overTCP ? askTCP(query) : askUDP(query);
        ASSERT_TRUE(reply);
        EXPECT_EQ(code(*reply), 2);
        EXPECT_EQ(answers(*reply), 0);
    }
    const auto cached = askUDP(makeQuery("www.example.test", 1));
    ASSERT_TRUE(cached);
    EXPECT_EQ(lastFour(*cached), (Bytes{192, 0, 2, 1}));
}

TEST_F(ProxyEndToEnd, ResolverThatAppearsLaterIsUsedOnceReachable) {
    // The same provider seed gives the later resolver the stamp the configuration already holds.
    const std::array<std::uint8_t, 32> seed{7, 7, 7};
    std::filesystem::path configuration;
    {
        TestResolver absent({.providerSeed = seed});
        configuration = writeConfiguration(absent);
    }
    startProxy(configuration);
    const auto early = askUDP(makeQuery("www.example.test", 1));
    ASSERT_TRUE(early);
    EXPECT_EQ(code(*early), 2);

    TestResolver resolver({.providerSeed = seed});
    // The first failed fetch is followed by a pause of two seconds before the next.
    std::this_thread::sleep_for(2300ms);
    const auto later = askUDP(makeQuery("www.example.test", 1));
    ASSERT_TRUE(later);
    EXPECT_EQ(code(*later), 0);
    EXPECT_EQ(lastFour(*later), (Bytes{192, 0, 2, 1}));
}

TEST_F(ProxyEndToEnd, CertificateIsFetchedAgainWhenItsTimeIsUp) {
    TestResolver resolver({});
    const auto path = writeConfiguration(resolver);
    // The loop of the real executable with a one-second refresh instead of an hour.
    DNSProxy::Timing timing;
    // One second instead of an hour. After rotateCertificate and a 1.2 s wait, the proxy must
    // fetch the certificate a second time and use the new client magic.
    timing.certificateRefresh = 1;
    startProxyLoop(path, timing);
    ASSERT_TRUE(askUDP(makeQuery("www.example.test", 1)));
    const auto first = resolver.clientMagic();
    EXPECT_EQ(resolver.lastQueryMagic(), first);
    resolver.rotateCertificate();
    std::this_thread::sleep_for(1200ms);
    const auto reply = askUDP(makeQuery("notblocked.test", 1));
    ASSERT_TRUE(reply);
    EXPECT_EQ(code(*reply), 0);
    EXPECT_EQ(resolver.certificateRequests(), 2);
    EXPECT_NE(resolver.lastQueryMagic(), first);
    EXPECT_EQ(resolver.lastQueryMagic(), resolver.clientMagic());
}

TEST_F(ProxyEndToEnd, RefusesToStartOnWhatItDoesNotUnderstand) {
    TestResolver resolver({});
    const std::string good = readFile(writeConfiguration(resolver));
    struct Case {
        const char *name;
        std::string text;
        std::string message;
    };
    auto replaced = [&good](const std::string &from, const std::string &to) {
        std::string text = good;
        text.replace(text.find(from), from.size(), to);
        return text;
    };
    // Each configuration must make the proxy exit with status 1, log the given message and leave
    // the ports free.
    const std::vector<Case> cases = {
        {"unknown setting", "fallback_resolvers = ['9.9.9.9:53']\n" + good,
         "a setting the proxy does not understand: fallback_resolvers"},
        {"broken TOML", good + "\n[[[", "not valid TOML"},
        {"unknown account", replaced("'nobody'", "'no-such-account-here'"),
         "does not exist: no-such-account-here"},
        {"pattern in the block list", "", "not a domain name (line 2)"},
    };
    for (const auto &[name, text, message] : cases) {
        SCOPED_TRACE(name);
        std::string configuration = text;
        // An empty text marks the block-list case. The configuration stays valid, but the block
        // list's second line is a wildcard pattern.
        if (configuration.empty()) {
            configuration = good;
            writeFile(directory_.path() / "blocked-names.txt", "fine.test\n*.ads.test\n");
        }
        writeFile(directory_.path() / "bad.toml", configuration);
        const auto log = directory_.path() / "bad.log";
        const pid_t pid = spawn(
            {ORVIX_DNS_PROXY_EXECUTABLE, "-config", (directory_.path() / "bad.toml").string()},
            std::nullopt, log);
        int status = 0;
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        EXPECT_TRUE(WIFEXITED(status));
        EXPECT_EQ(WEXITSTATUS(status), 1);
        const std::string output = readFile(log);
        EXPECT_NE(output.find("org.zorvane.dnscrypt: "), std::string::npos) << output;
        EXPECT_NE(output.find(message), std::string::npos) << output;
        EXPECT_EQ(orvix_dns_ports_available(), 0);
    }
}

}  // namespace
}  // namespace orvix::testing
