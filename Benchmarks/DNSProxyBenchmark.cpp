// Queries per second and latency through the local DNSCrypt proxy, against asking the test
// resolver directly over DNSCrypt. Runs as root inside a private network namespace of its own
// (only loopback); the proxy is the real executable, pinned to one CPU. A last part fills the
// proxy's cache with distinct names and measures misses and hits once it is full.
//
//   sudo build/release/Benchmarks/DNSProxyBenchmark [seconds per measurement]
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "DNSCryptCertificate.hpp"
#include "DNSCryptConfiguration.hpp"
#include "DNSCryptSession.hpp"
#include "DNSMessage.hpp"
#include "DNSStamp.hpp"
#include "TestResolver.hpp"

using namespace orvix;
using Clock = std::chrono::steady_clock;

namespace {

// Converts a steady-clock span to fractional seconds; every latency sample and every throughput
// window below is measured through it.
double seconds(Clock::duration duration) {
    return std::chrono::duration<double>(duration).count();
}

// An A query for `name`.
Bytes query(const std::string &name, std::uint16_t id) {
    // The twelve-byte header carries the id high byte first, so id 258 becomes the bytes 1 and 2;
    // the encoded name and four more bytes follow it.
    Bytes bytes = {static_cast<std::uint8_t>(id >> 8),
                   static_cast<std::uint8_t>(id),
                   1,
                   0,
                   0,
                   1,
                   0,
                   0,
                   0,
                   0,
                   0,
                   0};
    const auto encoded = DNSMessage::encodeName(name);
    bytes.insert(bytes.end(), encoded->begin(), encoded->end());
    bytes.insert(bytes.end(), {0, 1, 0, 1});
    return bytes;
}

// The fixed name used wherever every query should ask the same thing, so that with the cache on
// only the first one is forwarded.
Bytes query(std::uint16_t id) {
    return query("www.example.test", id);
}

// Connecting the datagram socket lets later code use plain send and recv without addresses; a
// failed connect ends the whole benchmark with status 1.
int udpSocket(const sockaddr *address, socklen_t length) {
    const int descriptor = socket(address->sa_family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (connect(descriptor, address, length) != 0) {
        std::perror("connect");
        std::exit(1);
    }
    return descriptor;
}

// Waits at most three seconds for one datagram and treats a longer silence as fatal. A negative
// recv result becomes an empty buffer, which proxyLatency rejects as shorter than a header.
Bytes receive(int descriptor) {
    Bytes buffer(65536);
    pollfd entry{descriptor, POLLIN, 0};
    if (poll(&entry, 1, 3000) != 1) {
        std::fprintf(stderr, "no answer\n");
        std::exit(1);
    }
    const ssize_t received = recv(descriptor, buffer.data(), buffer.size(), 0);
    buffer.resize(received < 0 ? 0 : static_cast<std::size_t>(received));
    return buffer;
}

// Microsecond figures, filled only by summarize.
struct Latency {
    double median = 0, p99 = 0, mean = 0;
};

// Takes the samples by value, so sorting leaves the caller's vector alone. With 5,000 samples the
// median is element 2,500 and p99 element 4,950 of the sorted list; seconds become microseconds
// through the factor 1e6. An empty vector must not be passed.
Latency summarize(std::vector<double> samples) {
    std::sort(samples.begin(), samples.end());
    Latency latency;
    latency.median = samples[samples.size() / 2] * 1e6;
    latency.p99 = samples[samples.size() * 99 / 100] * 1e6;
    double total = 0;
    for (double sample : samples) total += sample;
    latency.mean = total / static_cast<double>(samples.size()) * 1e6;
    return latency;
}

// Sequential round trips through the proxy on [::1]:53, asking for `name(i)` the i-th time.
Latency proxyLatency(int count, const std::function<std::string(int)> &name) {
    sockaddr_in6 address{};
    address.sin6_family = AF_INET6;
    address.sin6_port = htons(53);
    address.sin6_addr = in6addr_loopback;
    const int descriptor = udpSocket(reinterpret_cast<sockaddr *>(&address), sizeof address);
    std::vector<double> samples;
    // Each query's id is the loop index cut to 16 bits, so ids wrap after 65,535.
    for (int i = 0; i < count; ++i) {
        const Bytes message = query(name(i), static_cast<std::uint16_t>(i));
        // The clock starts after the query is built, so encoding stays outside the sample and only
        // the send, the proxy's work and the receive are timed.
        const auto start = Clock::now();
        send(descriptor, message.data(), message.size(), 0);
        const Bytes reply = receive(descriptor);
        samples.push_back(seconds(Clock::now() - start));
        // An answer shorter than a DNS header, or with a nonzero RCODE in the low four bits of the
        // fourth byte, aborts the run.
        if (reply.size() < 12 || (reply[3] & 0x0f) != 0) {
            std::fprintf(stderr, "bad answer through the proxy\n");
            std::exit(1);
        }
    }
    close(descriptor);
    return summarize(samples);
}

// Every query asks for the same name.
Latency proxyLatency(int count) {
    return proxyLatency(count, [](int) { return std::string("www.example.test"); });
}

// Seconds of CPU time the process has used so far, to the nanosecond where the kernel keeps
// scheduler statistics.
double cpuSeconds(pid_t pid) {
    // The first field of schedstat is time on the CPU in nanoseconds; when it cannot be read, the
    // fallback sums the user and system ticks of stat fields 14 and 15 and divides by the ticks
    // per second.
    std::ifstream schedstat("/proc/" + std::to_string(pid) + "/schedstat");
    double nanoseconds = 0;
    if (schedstat >> nanoseconds) return nanoseconds / 1e9;
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string field;
    double ticks = 0;
    for (int i = 1; i <= 15 && stat >> field; ++i)
        if (i == 14 || i == 15) ticks += std::stod(field);
    return ticks / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// Queries per second with `window` queries in flight from one client socket.
double proxyThroughput(double duration, int window) {
    sockaddr_in6 address{};
    address.sin6_family = AF_INET6;
    address.sin6_port = htons(53);
    address.sin6_addr = in6addr_loopback;
    const int descriptor = udpSocket(reinterpret_cast<sockaddr *>(&address), sizeof address);
    // A 1 MiB receive buffer, which the kernel may cap, keeps replies to a full window from being
    // dropped before they are read.
    const int size = 1 << 20;
    setsockopt(descriptor, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
    std::uint16_t id = 0;
    // Primes the window: `window` queries go out before timing starts, and ids keep counting and
    // wrap at 65,536.
    for (int i = 0; i < window; ++i) {
        const Bytes message = query(id++);
        send(descriptor, message.data(), message.size(), 0);
    }
    long answered = 0;
    const auto start = Clock::now();
    Bytes buffer(65536);
    // Each answer is at once replaced by a new query, so about `window` stay in flight. The rate
    // is answers over the time measured after the loop: 50,000 answers in 5.0 s give 10,000
    // queries/s.
    while (seconds(Clock::now() - start) < duration) {
        pollfd entry{descriptor, POLLIN, 0};
        if (poll(&entry, 1, 200) != 1) {
            // A lost datagram: put another in flight so the window stays full.
            const Bytes message = query(id++);
            send(descriptor, message.data(), message.size(), 0);
            continue;
        }
        // A failed receive still sends a replacement but is not counted as answered.
        if (recv(descriptor, buffer.data(), buffer.size(), 0) > 0) ++answered;
        const Bytes message = query(id++);
        send(descriptor, message.data(), message.size(), 0);
    }
    const double elapsed = seconds(Clock::now() - start);
    close(descriptor);
    return static_cast<double>(answered) / elapsed;
}

// Sequential DNSCrypt round trips straight to the resolver, done the way the proxy does them.
Latency directLatency(const DNSStamp &stamp, int count) {
    const int descriptor = udpSocket(reinterpret_cast<const sockaddr *>(&stamp.socketAddress),
                                     stamp.socketAddressLength);
    // The certificate comes from a TXT query for the provider name with id 7, and parseResponse
    // checks the reply against that same id, name, type and class.
    const Bytes certificateQuery = DNSMessage::textQuery(stamp.providerName, 7);
    send(descriptor, certificateQuery.data(), certificateQuery.size(), 0);
    const auto response = DNSMessage::parseResponse(receive(descriptor), 7, stamp.providerName,
                                                    DNSMessage::typeTXT, DNSMessage::classIN);
    // Picks the certificate from the returned texts, judged against the stamp's provider key and
    // the current time.
    const auto certificate =
        DNSCryptCertificate::best(response->texts, stamp.providerKey, std::time(nullptr));
    DNSCryptSession session(*certificate);
    std::vector<double> samples;
    for (int i = 0; i < count; ++i) {
        const Bytes message = query(static_cast<std::uint16_t>(i));
        // The timed span covers sealing and opening, so the client-side cryptography the proxy
        // would also pay is inside each sample.
        const auto start = Clock::now();
        const auto sealed = session.seal(message, false);
        send(descriptor, sealed.packet.data(), sealed.packet.size(), 0);
        // open gets the nonce that seal returned, pairing the reply with its query.
        const auto opened = session.open(receive(descriptor), sealed.nonce);
        samples.push_back(seconds(Clock::now() - start));
        if (!opened) {
            std::fprintf(stderr, "bad answer from the resolver\n");
            std::exit(1);
        }
    }
    close(descriptor);
    return summarize(samples);
}

pid_t startProxy(const std::filesystem::path &configuration) {
    // The child pins itself to CPU 0 before exec, and the affinity carries over into the proxy. If
    // exec fails the child exits with 127 and the readiness probe below runs out.
    const pid_t pid = fork();
    if (pid == 0) {
        cpu_set_t one;
        CPU_ZERO(&one);
        CPU_SET(0, &one);
        sched_setaffinity(0, sizeof one, &one);
        execl(ORVIX_DNS_PROXY_EXECUTABLE, ORVIX_DNS_PROXY_EXECUTABLE, "-config",
              configuration.c_str(), nullptr);
        _exit(127);
    }
    // Readiness is polled by TCP connects to [::1]:53 every 10 ms, 300 attempts or about three
    // seconds; a TCP connect only succeeds once something listens, which a UDP connect would not
    // show.
    for (int attempt = 0; attempt < 300; ++attempt) {
        sockaddr_in6 address{};
        address.sin6_family = AF_INET6;
        address.sin6_port = htons(53);
        address.sin6_addr = in6addr_loopback;
        const int probe = socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
        const bool up = connect(probe, reinterpret_cast<sockaddr *>(&address), sizeof address) == 0;
        close(probe);
        if (up) return pid;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    std::fprintf(stderr, "the proxy did not start\n");
    std::exit(1);
}

// waitpid reaps the proxy, so it has exited and released its port before the next startProxy.
void stopProxy(pid_t pid) {
    kill(pid, SIGTERM);
    waitpid(pid, nullptr, 0);
}

void print(const char *what, const Latency &latency) {
    std::printf("%-40s median %7.1f us   p99 %7.1f us   mean %7.1f us\n", what, latency.median,
                latency.p99, latency.mean);
}

}  // namespace

int main(int argc, char **argv) {
    const double duration = argc > 1 ? std::atof(argv[1]) : 5.0;
    const int samples = 5000;
    // Number of distinct names sent to fill the cache before misses are measured against a full
    // one; the comment further down takes this to be the proxy's capacity.
    const int cacheCapacity = 8192;
    const int cacheRounds = 5;
    const int cacheSamples = 2000;
    // The hit phase cycles over the last 256 names of the batch measured with a full cache.
    const int recentNames = 256;
    // unshare gives this process a network namespace with only a loopback interface; the root
    // check comes first because unshare would fail without it.
    if (geteuid() != 0 || unshare(CLONE_NEWNET) != 0) {
        std::fprintf(stderr, "run as root: the benchmark needs a private network namespace\n");
        return 1;
    }
    // Loopback starts down in a new namespace: its flags are read, IFF_UP is added and they are
    // written back, with an ordinary datagram socket as the ioctl handle.
    const int control = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ifreq request{};
    std::strncpy(request.ifr_name, "lo", IFNAMSIZ - 1);
    ioctl(control, SIOCGIFFLAGS, &request);
    request.ifr_flags |= IFF_UP;
    ioctl(control, SIOCSIFFLAGS, &request);
    close(control);

    char pattern[] = "/tmp/zorvane-proxy-bench-XXXXXX";
    const std::filesystem::path directory = mkdtemp(pattern);
    testing::TestResolver resolver({});
    const auto stamp = *DNSStamp::parse(resolver.stamp());
    // Builds the proxy's configuration for the family filter, then swaps the family resolver's
    // stamp for the test resolver's so every forwarded query reaches it. With cache false, the 12
    // characters "cache = true" are replaced. Each call overwrites the same files and returns the
    // configuration's path.
    auto writeConfiguration = [&](bool cache) {
        std::string text =
            DNSCryptConfiguration::text(directory.string(), WebsiteContentFilter::family);
        const std::string family = DNSCryptConfiguration::familyStamp;
        text.replace(text.find(family), family.size(), resolver.stamp());
        if (!cache) text.replace(text.find("cache = true"), 12, "cache = false");
        std::ofstream(directory / "dnscrypt.toml") << text;
        std::ofstream(directory / "blocked-names.txt") << DNSCryptConfiguration::blockedNames({});
        return directory / "dnscrypt.toml";
    };

    std::printf("DNSCrypt (XChaCha20-Poly1305), UDP, loopback, %d sequential queries each\n\n",
                samples);
    // The direct figure is measured before any proxy runs.
    const Latency direct = directLatency(stamp, samples);
    print("direct to the resolver", direct);

    // The first proxy has its cache off, so every query is forwarded and counts as a miss.
    pid_t proxy = startProxy(writeConfiguration(false));
    const Latency miss = proxyLatency(samples);
    print("through the proxy, cache miss", miss);
    const double missRate = proxyThroughput(duration, 32);
    stopProxy(proxy);

    proxy = startProxy(writeConfiguration(true));
    // Ten warm-up queries put the fixed name into the cache, so the 5,000 that follow are hits.
    proxyLatency(10);
    const Latency hit = proxyLatency(samples);
    print("through the proxy, cache hit", hit);
    const double hitRate = proxyThroughput(duration, 32);
    // A window of one gives the strictly one-at-a-time rate.
    const double hitRateSingle = proxyThroughput(duration, 1);
    stopProxy(proxy);

    // A full cache: 8,192 answers held, so that every new answer pushes an old one out. Each
    // round starts a fresh proxy and compares misses while its cache fills with misses once it
    // is full, close together in time, so that load from elsewhere hits both alike.
    std::printf("\ndistinct names, %d rounds with a fresh proxy, %d queries per figure\n",
                cacheRounds, cacheSamples);
    std::printf("%-6s %-34s %-34s %-20s\n", "", "miss, cache filling", "miss, cache full",
                "hit, cache full");
    std::printf("%-6s %-34s %-34s %-20s %s\n", "round", "median / CPU per query",
                "median / CPU per query", "median / CPU", "forwarded again");
    std::vector<double> ratios, cpuRatios, hitMedians;
    for (int round = 0; round < cacheRounds; ++round) {
        proxy = startProxy(writeConfiguration(true));
        // bulkName("e") yields a function turning i into names such as "e2-17.many.example.test"
        // for round 2 and query 17; the prefixes e, f and m keep the three batches apart.
        const auto bulkName = [round](const char *prefix) {
            return [prefix, round](int i) {
                return prefix + std::to_string(round) + "-" + std::to_string(i) +
                       ".many.example.test";
            };
        };
        // CPU per query is the proxy's CPU time over the batch divided by cacheSamples.
        double cpuBefore = cpuSeconds(proxy);
        const Latency missFilling = proxyLatency(cacheSamples, bulkName("e"));
        const double cpuMissFilling = (cpuSeconds(proxy) - cpuBefore) / cacheSamples;
        // After the 2,000 e-names, 8,192 f-names fill the cache, so the m-batch arrives once it is
        // full.
        proxyLatency(cacheCapacity, bulkName("f"));
        cpuBefore = cpuSeconds(proxy);
        const Latency missFull = proxyLatency(cacheSamples, bulkName("m"));
        const double cpuMissFull = (cpuSeconds(proxy) - cpuBefore) / cacheSamples;
        // The names asked last, round and round: all of them should still be held.
        const std::size_t forwardedBefore = resolver.queriedNames().size();
        cpuBefore = cpuSeconds(proxy);
        // Index 2000 − 256 + i % 256 runs over 1,744 to 1,999: the last 256 m-names, each asked
        // about eight times.
        const Latency hitFull = proxyLatency(cacheSamples, [&](int i) {
            return bulkName("m")(cacheSamples - recentNames + i % recentNames);
        });
        const double cpuHitFull = (cpuSeconds(proxy) - cpuBefore) / cacheSamples;
        // How far the resolver's queriedNames grew during the hit phase shows how many lookups
        // left the proxy instead of being answered from its cache.
        const std::size_t forwardedAgain = resolver.queriedNames().size() - forwardedBefore;
        stopProxy(proxy);

        std::printf(
            "%-6d %7.1f us / %5.1f us %16s %7.1f us / %5.1f us %16s %5.1f / %4.1f us %8zu of %d\n",
            round + 1, missFilling.median, cpuMissFilling * 1e6, "", missFull.median,
            cpuMissFull * 1e6, "", hitFull.median, cpuHitFull * 1e6, forwardedAgain, cacheSamples);
        // A ratio above 1 means a miss costs more once the cache is full: 60 µs over 50 µs gives
        // 1.20.
        ratios.push_back(missFull.median / missFilling.median);
        cpuRatios.push_back(cpuMissFull / cpuMissFilling);
        hitMedians.push_back(hitFull.median);
    }
    std::filesystem::remove_all(directory);
    // With five rounds this picks the third of the sorted values.
    const auto median = [](std::vector<double> values) {
        std::sort(values.begin(), values.end());
        return values[values.size() / 2];
    };
    std::printf(
        "miss with a full cache / miss while it fills: median %.2f, CPU %.2f "
        "(medians of the rounds)\n",
        median(ratios), median(cpuRatios));
    std::printf("hit with a full cache: median %.1f us (median of the rounds)\n",
                median(hitMedians));

    // A difference of medians, which is not the median of per-query differences.
    std::printf("\nadded by the proxy on a miss: median %.1f us, mean %.1f us\n",
                miss.median - direct.median, miss.mean - direct.mean);
    std::printf("cache misses: %.0f queries/s (32 in flight)\n", missRate);
    std::printf("cache hits:   %.0f queries/s (32 in flight), %.0f queries/s (one at a time)\n",
                hitRate, hitRateSingle);
    return 0;
}
