/*
 * Runs a loopback DNSCrypt resolver for the tests on one background thread. serve() polls a UDP
 * socket, a TCP listener and a stop pipe, and passes each packet to handle(). A packet that begins
 * with the current client magic goes to handleEncrypted(), which opens it with the resolver key,
 * checks its padding, records what the tests inspect and seals the zone's reply from answer(). Any
 * other packet is a plain query, and the only plain query answered is the one that fetches the
 * certificate as a TXT record. makeCertificate() signs the resolver key with the provider key
 * under mutex_, the lock that also guards the recorded query details, so the test thread can read
 * them while the server runs.
 */
#include "TestResolver.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <ctime>
#include <optional>
#include <stdexcept>

#include "DNSStamp.hpp"

namespace orvix::testing {

namespace {

using Bytes = std::vector<std::uint8_t>;

// Written as the first 8 bytes of every sealed answer, ahead of the 24-byte nonce.
constexpr std::uint8_t resolverMagic[8] = {'r', '6', 'f', 'n', 'v', 'W', 'j', '8'};

// Appends in network byte order, high byte first: 0x1234 becomes 0x12, 0x34.
void put16(Bytes &bytes, std::uint16_t value) {
    bytes.push_back(static_cast<std::uint8_t>(value >> 8));
    bytes.push_back(static_cast<std::uint8_t>(value));
}

void put32(Bytes &bytes, std::uint32_t value) {
    for (int shift = 24; shift >= 0; shift -= 8)
        bytes.push_back(static_cast<std::uint8_t>(value >> shift));
}

// The question of a query: lower-case name, type, and where the question ends.
bool question(const Bytes &query, std::string &name, std::uint16_t &type, std::size_t &end) {
    // A DNS header is 12 bytes, so the question starts at offset 12.
    if (query.size() < 12) return false;
    std::size_t offset = 12;
    name.clear();
    // Reads labels until the zero root byte. Each label is a length byte and that many characters;
    // labels are joined with dots and lower-cased so that lookups ignore case.
    while (offset < query.size() && query[offset] != 0) {
        const std::size_t length = query[offset];
        // A length above 63 is not a plain label (a compression pointer starts with 0xc0), so such
        // a question is refused, as is a label that runs past the end of the query.
        if (length > 63 || offset + 1 + length > query.size()) return false;
        if (!name.empty()) name += '.';
        for (std::size_t i = 1; i <= length; ++i)
            name += static_cast<char>(std::tolower(query[offset + i]));
        offset += 1 + length;
    }
    // offset now points at the root byte, which must be followed by two type bytes and two class
    // bytes. For the name a.b the root byte is at 16, the type is at 17 and 18, and end is 21.
    if (offset + 5 > query.size()) return false;
    type = static_cast<std::uint16_t>((query[offset + 1] << 8) | query[offset + 2]);
    end = offset + 5;
    return true;
}

// The EDNS record of a query (the first additional record, as the proxy sends it), if any.
std::optional<TestResolver::EDNS> queryEDNS(const Bytes &query, std::size_t questionEnd) {
    // Requires a nonzero additional count (header bytes 10 and 11) and, right after the question,
    // a root owner name followed by type 41, the EDNS OPT record. The 11 bytes cover owner, type,
    // class, TTL and data length.
    if (query.size() < questionEnd + 11 || ((query[10] << 8) | query[11]) == 0 ||
        query[questionEnd] != 0 || query[questionEnd + 1] != 0 || query[questionEnd + 2] != 41)
        return std::nullopt;
    TestResolver::EDNS edns;
    // An OPT record keeps the sender's UDP payload size in its class field.
    edns.udpSize =
        static_cast<std::uint16_t>((query[questionEnd + 3] << 8) | query[questionEnd + 4]);
    // Of the TTL field, byte 5 is the extended RCODE, byte 6 the version, and the top bit of byte
    // 7 the DO flag.
    edns.version = query[questionEnd + 6];
    edns.dnssecOK = (query[questionEnd + 7] & 0x80) != 0;
    // Only the length of the options is kept, not their contents.
    edns.optionBytes =
        static_cast<std::size_t>((query[questionEnd + 9] << 8) | query[questionEnd + 10]);
    return edns;
}

// The owner is the compression pointer 0xc00c, which is the question name at offset 12. The record
// has class IN (1), the given TTL and a data length taken from data.size().
Bytes record(std::uint16_t type, std::uint32_t ttl, const Bytes &data) {
    Bytes bytes = {0xc0, 0x0c};
    put16(bytes, type);
    put16(bytes, 1);
    put32(bytes, ttl);
    put16(bytes, static_cast<std::uint16_t>(data.size()));
    bytes.insert(bytes.end(), data.begin(), data.end());
    return bytes;
}

// A response to `query` with `records` as answers. A query with EDNS gets an EDNS record of the
// resolver's own (its UDP size, the DO bit copied, an NSID option), and with the DO bit every
// answer its signature.
Bytes response(const Bytes &query, std::size_t questionEnd, std::uint8_t code,
               std::vector<Bytes> records) {
    const auto edns = queryEDNS(query, questionEnd);
    // With the DO bit set, each answer gets a type 46 signature record. The count is taken before
    // the loop, so signatures pushed inside it are not signed again.
    if (edns && edns->dnssecOK) {
        const std::size_t unsigned_ = records.size();
        for (std::size_t i = 0; i < unsigned_; ++i) {
            // Bytes 2 and 3 of a record built by record() are its type, right after the two-byte
            // name pointer.
            const std::uint16_t covered =
                static_cast<std::uint16_t>((records[i][2] << 8) | records[i][3]);
            Bytes signature;
            put16(signature, covered);
            // The algorithm and label-count bytes, then the original TTL of 300.
            signature.insert(signature.end(), {13, 3});
            put32(signature, 300);
            signature.resize(signature.size() + 10, 0);     // expiry, inception, key tag
            signature.insert(signature.end(), {0});         // signer: the root
            signature.resize(signature.size() + 64, 0x5a);  // the signature itself
            records.push_back(record(46, 300, signature));
        }
    }
    // The reply reuses the query ID (its first two bytes) and sets the response, recursion-desired
    // and recursion-available flags with 0x8180. The low four bits carry code: 0, or 3 for an
    // unknown name.
    Bytes bytes(query.begin(), query.begin() + 2);
    put16(bytes, static_cast<std::uint16_t>(0x8180 | code));
    // The counts are one question, the answers including any signatures, no authority records, and
    // one additional record only when the query had EDNS.
    put16(bytes, 1);
    put16(bytes, static_cast<std::uint16_t>(records.size()));
    put16(bytes, 0);
    put16(bytes, edns ? 1 : 0);
    // Copies the question exactly as the query spelled it, keeping its case and length.
    bytes.insert(bytes.end(), query.begin() + 12, query.begin() + questionEnd);
    for (const auto &entry : records) bytes.insert(bytes.end(), entry.begin(), entry.end());
    if (edns) {
        // The OPT record: root owner, type 41, UDP size 0x1000 (4096), extended RCODE and version
        // 0, and the DO bit echoed. Then come 8 bytes of options: option 3 with the 4 data bytes
        // below.
        bytes.insert(bytes.end(), {0, 0, 41, 0x10, 0x00, 0, 0,
                                   edns->dnssecOK ? std::uint8_t{0x80} : std::uint8_t{0}, 0});
        put16(bytes, 8);
        bytes.insert(bytes.end(), {0, 3, 0, 4, 't', 'e', 's', 't'});
    }
    return bytes;
}

}  // namespace

// Keys and the first certificate are made before the sockets, and the thread starts last, so
// serve() never runs before a socket or key exists.
TestResolver::TestResolver(Options options) : options_(options) {
    if (sodium_init() < 0) throw std::runtime_error("sodium_init");
    // A given seed always yields the same provider key pair, so a second resolver can be checked
    // against an earlier stamp.
    if (options_.providerSeed)
        crypto_sign_seed_keypair(providerPublic_.data(), providerSecret_.data(),
                                 options_.providerSeed->data());
    else
        crypto_sign_keypair(providerPublic_.data(), providerSecret_.data());
    makeCertificate(1);

    // UDP and TCP share one loopback port. SO_REUSEADDR lets a later resolver bind the TCP port
    // again while earlier connections are still closing.
    udp_ = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    tcp_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int on = 1;
    setsockopt(tcp_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(options_.port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // A failing bind, listen or pipe2 throws with the errno text.
    if (bind(udp_, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0 ||
        bind(tcp_, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0 ||
        ::listen(tcp_, 16) != 0 || pipe2(stopPipe_, O_CLOEXEC) != 0)
        throw std::runtime_error(std::string("test resolver: ") + std::strerror(errno));
    thread_ = std::thread([this] { serve(); });
}

// One byte on the stop pipe wakes serve() from poll(). The descriptors are closed only after the
// join, so the thread never uses a closed one.
TestResolver::~TestResolver() {
    if (write(stopPipe_[1], "x", 1) < 0) {
        // The thread also ends with the process; nothing else to do.
    }
    if (thread_.joinable()) thread_.join();
    for (int descriptor : {udp_, tcp_, stopPipe_[0], stopPipe_[1]}) close(descriptor);
}

// Each call makes a new resolver key pair and a new random client magic, so queries sealed for an
// earlier certificate no longer match clientMagic().
void TestResolver::makeCertificate(std::uint32_t serial) {
    std::lock_guard lock(mutex_);
    crypto_box_keypair(resolverPublic_.data(), resolverSecret_.data());
    randombytes_buf(magic_.data(), magic_.size());
    serial_ = serial;
    // A good certificate is valid from an hour ago until a day ahead; an expired one from two days
    // ago until one day ago.
    const auto now = static_cast<std::uint32_t>(std::time(nullptr));
    const bool expired = options_.mode == Mode::expired;
    // The signed part is the resolver public key (32 bytes), the client magic (8), then the
    // serial, start and end (4 each), 56 bytes in all.
    Bytes signedPart(resolverPublic_.begin(), resolverPublic_.end());
    signedPart.insert(signedPart.end(), magic_.begin(), magic_.end());
    put32(signedPart, serial);
    put32(signedPart, expired ? now - 2 * 86400 : now - 3600);
    put32(signedPart, expired ? now - 86400 : now + 86400);
    std::uint8_t signature[crypto_sign_BYTES];
    crypto_sign_detached(signature, nullptr, signedPart.data(), signedPart.size(),
                         providerSecret_.data());
    // Flipping one bit keeps the layout intact but makes the signature fail to verify.
    if (options_.mode == Mode::badSignature) signature[10] ^= 0x01;
    // Four fixed bytes, the es version, a zero minor version, the 64-byte signature and the signed
    // part make 124 bytes. That fits the single length byte of the TXT string built in handle().
    certificate_ = {0x44, 0x4e, 0x53, 0x43};
    put16(certificate_, options_.esVersion);
    put16(certificate_, 0);
    certificate_.insert(certificate_.end(), signature, signature + sizeof signature);
    certificate_.insert(certificate_.end(), signedPart.begin(), signedPart.end());
}

void TestResolver::rotateCertificate() {
    // Takes the current serial plus one. makeCertificate() replaces the key, magic and certificate
    // together, so only the new certificate is served.
    makeCertificate(serial_ + 1);
}

std::array<std::uint8_t, 8> TestResolver::clientMagic() const {
    std::lock_guard lock(mutex_);
    return magic_;
}

std::array<std::uint8_t, 8> TestResolver::lastQueryMagic() const {
    std::lock_guard lock(mutex_);
    return lastQueryMagic_;
}

// Built from the loopback address, the port and provider name in Options, and the provider public
// key, which is the key that signs every certificate.
std::string TestResolver::stamp() const {
    DNSStamp stamp;
    stamp.properties = DNSStamp::dnssec | DNSStamp::noLogs;
    stamp.address = "127.0.0.1:" + std::to_string(options_.port);
    std::copy(providerPublic_.begin(), providerPublic_.end(), stamp.providerKey.begin());
    stamp.providerName = options_.providerName;
    return stamp.text();
}

std::vector<std::string> TestResolver::queriedNames() const {
    std::lock_guard lock(mutex_);
    return names_;
}

std::optional<TestResolver::EDNS> TestResolver::lastEDNS() const {
    std::lock_guard lock(mutex_);
    return lastEDNS_;
}

std::vector<std::size_t> TestResolver::udpQuerySizes() const {
    std::lock_guard lock(mutex_);
    return udpQuerySizes_;
}

// Counts exact matches among the recorded lower-case names, so name must be given in lower case.
int TestResolver::count(const std::string &name) const {
    std::lock_guard lock(mutex_);
    return static_cast<int>(std::count(names_.begin(), names_.end(), name));
}

// Static and stateless: the zone is rebuilt on each call. A query whose question cannot be read
// gets an empty vector.
Bytes TestResolver::answer(const Bytes &query) {
    std::string name;
    std::uint16_t type = 0;
    std::size_t end = 0;
    if (!question(query, name, type, end)) return {};
    const std::map<std::string, std::pair<Bytes, std::uint32_t>> addresses = {
        {"www.example.test", {{192, 0, 2, 1}, 300}},
        {"cleanbrowsing.org", {{185, 228, 168, 10}, 300}},
        {"short.example.test", {{192, 0, 2, 2}, 1}},
        {"notblocked.test", {{192, 0, 2, 3}, 300}},
        {"blocked.test", {{192, 0, 2, 66}, 300}},
        {"sub.blocked.test", {{192, 0, 2, 66}, 300}},
    };
    // 24 TXT records of 61 bytes each (a length byte of 60 and 60 letters) make 24 × 73 = 1752
    // bytes of answers. That is more than 512, so over UDP this reply is truncated.
    if (name == "big.example.test") {
        std::vector<Bytes> records;
        for (int i = 0; i < 24; ++i) {
            Bytes text = {60};
            text.resize(61, static_cast<std::uint8_t>('a' + i));
            records.push_back(record(16, 300, text));
        }
        return response(query, end, 0, type == 16 ? records : std::vector<Bytes>{});
    }
    // Any number of distinct cacheable names, for filling the proxy's cache.
    const std::string bulk = ".many.example.test";
    if (name.size() > bulk.size() && name.ends_with(bulk))
        return response(
            query, end, 0,
            type == 1 ? std::vector<Bytes>{record(1, 300, {192, 0, 2, 9})} : std::vector<Bytes>{});
    const auto found = addresses.find(name);
    // A name not in the zone gets code 3. A known name asked for any type other than A gets no
    // records with code 0.
    if (found == addresses.end()) return response(query, end, 3, {});
    if (type != 1) return response(query, end, 0, {});
    return response(query, end, 0, {record(1, found->second.second, found->second.first)});
}

// handle() has already checked the magic and a minimum size of the 52-byte header, the 16-byte tag
// and 64 bytes of body.
std::optional<Bytes> TestResolver::handleEncrypted(const Bytes &packet, bool tcp) {
    // Client magic (8), client public key (32) and the client's half of the nonce (12).
    const std::size_t headerSize = 8 + 32 + 12;
    std::array<std::uint8_t, 32> sharedKey{};
    const bool xchacha = options_.esVersion == 2;
    {
        std::lock_guard lock(mutex_);
        // The magic is recorded before any other check, so lastQueryMagic() reflects even a query
        // that fails to open.
        std::copy(packet.begin(), packet.begin() + 8, lastQueryMagic_.begin());
        // esVersion 2 selects XChaCha20-Poly1305; any other value selects XSalsa20-Poly1305. The
        // shared key comes from the client key at offset 8 and the resolver secret, which is read
        // under the lock because rotateCertificate() replaces it.
        const int result =
            xchacha
                ? crypto_box_curve25519xchacha20poly1305_beforenm(
                      sharedKey.data(), packet.data() + 8, resolverSecret_.data())
                : crypto_box_beforenm(sharedKey.data(), packet.data() + 8, resolverSecret_.data());
        if (result != 0) return std::nullopt;
    }
    // The query nonce is the client's 12 bytes followed by 12 zero bytes.
    std::uint8_t nonce[24] = {};
    std::memcpy(nonce, packet.data() + 40, 12);
    const std::size_t sealedSize = packet.size() - headerSize;
    // The plaintext is the sealed size minus the 16-byte authentication tag.
    Bytes padded(sealedSize - 16);
    const int opened =
        xchacha
            ? crypto_box_curve25519xchacha20poly1305_open_easy_afternm(
                  padded.data(), packet.data() + headerSize, sealedSize, nonce, sharedKey.data())
            : crypto_box_open_easy_afternm(padded.data(), packet.data() + headerSize, sealedSize,
                                           nonce, sharedKey.data());
    if (opened != 0) return std::nullopt;
    // Padding is a 0x80 byte followed by zeros. Scanning back over the zeros must end on 0x80, or
    // the query is dropped.
    std::size_t end = padded.size();
    while (end > 0 && padded[end - 1] == 0) --end;
    if (end == 0 || padded[end - 1] != 0x80) return std::nullopt;
    // Padding rules of the protocol: a multiple of 64, and at least 256 bytes over UDP.
    if (padded.size() % 64 != 0 || (!tcp && padded.size() < 256)) return std::nullopt;
    // Cuts off the 0x80 marker and everything after it, leaving the DNS message.
    padded.resize(end - 1);

    std::string name;
    std::uint16_t type = 0;
    std::size_t questionEnd = 0;
    if (!question(padded, name, type, questionEnd)) return std::nullopt;
    {
        std::lock_guard lock(mutex_);
        // Every query that opens and parses is recorded, even in silent mode.
        names_.push_back(name);
    }
    // Counted before the silent check, so tcpQueries() includes queries that got no answer.
    if (tcp) ++tcpQueries_;
    if (options_.mode == Mode::silent) return std::nullopt;
    const auto edns = queryEDNS(padded, questionEnd);
    {
        std::lock_guard lock(mutex_);
        lastEDNS_ = edns;
        // Records the size of the whole sealed packet, not of the DNS message inside it.
        if (!tcp) udpQuerySizes_.push_back(packet.size());
    }
    Bytes message = answer(padded);
    if (options_.mode == Mode::plainAnswers) return message;

    // The answer nonce keeps the client's 12 bytes and adds 12 random ones. wrongNonce changes the
    // client half, so it no longer matches the query.
    randombytes_buf(nonce + 12, 12);
    if (options_.mode == Mode::wrongNonce) nonce[0] ^= 0xff;
    // Appends 0x80, pads with zeros to a multiple of 64, and returns the resolver magic, the
    // 24-byte nonce and the box of tag plus body. A 100-byte message pads to 128, giving 8 + 24 +
    // 16 + 128 = 176 bytes.
    auto seal = [&](const Bytes &plain) {
        Bytes body = plain;
        body.push_back(0x80);
        body.resize((body.size() + 63) / 64 * 64, 0);
        const std::size_t start = 8 + 24;
        Bytes out(start + 16 + body.size());
        std::memcpy(out.data(), resolverMagic, 8);
        std::memcpy(out.data() + 8, nonce, 24);
        if (xchacha)
            crypto_box_curve25519xchacha20poly1305_easy_afternm(
                out.data() + start, body.data(), body.size(), nonce, sharedKey.data());
        else
            crypto_box_easy_afternm(out.data() + start, body.data(), body.size(), nonce,
                                    sharedKey.data());
        return out;
    };
    Bytes sealed = seal(message);
    // Over UDP an answer may not be larger than the question that asked for it, nor than the
    // size the query's EDNS record offers (512 bytes without one).
    const std::size_t udpLimit = edns ? std::max<std::size_t>(edns->udpSize, 512) : 512;
    // For example, big.example.test over UDP gives a message above 1752 bytes, larger than both
    // 512 and its query. Only the header and question go back, with the TC bit set so the client
    // asks again over TCP.
    if (!tcp && (sealed.size() > packet.size() || message.size() > udpLimit)) {
        Bytes truncated(message.begin(), message.begin() + questionEnd);
        // Sets TC and zeroes the answer, authority and additional counts (header bytes 6 to 11),
        // since those records are cut off, including the OPT record.
        truncated[2] |= 0x02;
        std::fill(truncated.begin() + 6, truncated.begin() + 12, 0);
        sealed = seal(truncated);
    }
    // Any sealed packet is at least 112 bytes, so the middle byte is always inside the box, and
    // flipping it stops the packet from opening.
    if (options_.mode == Mode::tampered) sealed[sealed.size() / 2] ^= 0x40;
    return sealed;
}

std::optional<Bytes> TestResolver::handle(const Bytes &packet, bool tcp) {
    // 132 bytes is the smallest size for a sealed query: the 52-byte header, a 16-byte tag and 64
    // bytes of padded body. Smaller packets, and packets with another magic such as an earlier
    // certificate's, are treated as plain queries.
    if (packet.size() >= 8 + 32 + 12 + 16 + 64) {
        const auto magic = clientMagic();
        if (std::equal(magic.begin(), magic.end(), packet.begin()))
            return handleEncrypted(packet, tcp);
    }
    std::string name;
    std::uint16_t type = 0;
    std::size_t end = 0;
    // Plain queries are answered only for a TXT question (type 16) on the provider name; anything
    // else gets no reply.
    if (!question(packet, name, type, end) || name != options_.providerName || type != 16)
        return std::nullopt;
    ++certificateRequests_;
    Bytes certificate;
    {
        std::lock_guard lock(mutex_);
        certificate = certificate_;
    }
    // A single TXT string: one length byte, then the 124-byte certificate.
    Bytes text = {static_cast<std::uint8_t>(certificate.size())};
    text.insert(text.end(), certificate.begin(), certificate.end());
    return response(packet, end, 0, {record(16, 3600, text)});
}

void TestResolver::serve() {
    // 64 KiB holds any UDP datagram and any single TCP read.
    std::vector<std::uint8_t> buffer(65536);
    while (true) {
        pollfd entries[3] = {{udp_, POLLIN, 0}, {tcp_, POLLIN, 0}, {stopPipe_[0], POLLIN, 0}};
        // A failed poll, such as one interrupted by a signal, is simply retried.
        if (poll(entries, 3, -1) < 0) continue;
        // The stop pipe is checked first, so the destructor's byte ends the loop even when queries
        // are waiting.
        if (entries[2].revents) return;
        if (entries[0].revents) {
            sockaddr_in peer{};
            socklen_t length = sizeof peer;
            const ssize_t received = recvfrom(udp_, buffer.data(), buffer.size(), 0,
                                              reinterpret_cast<sockaddr *>(&peer), &length);
            if (received > 0) {
                if (auto reply = handle(Bytes(buffer.begin(), buffer.begin() + received), false))
                    sendto(udp_, reply->data(), reply->size(), 0,
                           reinterpret_cast<sockaddr *>(&peer), length);
            }
        }
        // TCP clients are served one at a time on this thread: accept, read one length-prefixed
        // query, answer, close.
        if (entries[1].revents) {
            const int client = accept4(tcp_, nullptr, nullptr, SOCK_CLOEXEC);
            if (client < 0) continue;
            timeval timeout{2, 0};
            // The 2-second receive timeout stops a client that never sends its whole message from
            // holding the thread for good.
            setsockopt(client, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
            Bytes input;
            while (true) {
                const ssize_t received = recv(client, buffer.data(), buffer.size(), 0);
                if (received <= 0) break;
                input.insert(input.end(), buffer.begin(), buffer.begin() + received);
                // Stops once the two-byte length prefix and that many bytes have arrived; any
                // further bytes are ignored.
                if (input.size() >= 2 && input.size() >= 2u + ((input[0] << 8) | input[1])) break;
            }
            // A connection that closes or times out before a whole message arrives gets no reply.
            if (input.size() >= 2 && input.size() >= 2u + ((input[0] << 8) | input[1])) {
                const Bytes packet(input.begin() + 2,
                                   input.begin() + 2 + ((input[0] << 8) | input[1]));
                if (auto reply = handle(packet, true)) {
                    Bytes framed;
                    // The reply carries the same two-byte length prefix. MSG_NOSIGNAL keeps a peer
                    // that has already closed from raising SIGPIPE.
                    put16(framed, static_cast<std::uint16_t>(reply->size()));
                    framed.insert(framed.end(), reply->begin(), reply->end());
                    send(client, framed.data(), framed.size(), MSG_NOSIGNAL);
                }
            }
            close(client);
        }
    }
}

}  // namespace orvix::testing
