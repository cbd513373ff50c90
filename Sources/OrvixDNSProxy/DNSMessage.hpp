#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace orvix {

using Bytes = std::vector<std::uint8_t>;

// Reading and writing the few DNS messages the proxy handles. Every read is bounds-checked:
// the bytes come from any local program and, after decryption, from the resolver, and a
// message that does not parse completely is never forwarded, answered from or cached.
namespace DNSMessage {

inline constexpr std::size_t headerSize = 12;
inline constexpr std::uint16_t typeTXT = 16;
inline constexpr std::uint16_t typeOPT = 41;
inline constexpr std::uint16_t classIN = 1;
// The UDP payload size the proxy offers in its own EDNS records, to clients and to the
// resolver: answers of that size cross common links without being fragmented.
inline constexpr std::uint16_t ednsUDPSize = 1232;

// Response codes; those above 15 need the upper bits an EDNS record carries.
enum ResponseCode : std::uint16_t {
    noError = 0,
    formatError = 1,
    serverFailure = 2,
    nameError = 3,
    notImplemented = 4,
    refused = 5,
    badVersion = 16,
};

// A client's standard query with exactly one question.
struct Query {
    std::uint16_t id = 0;
    std::uint16_t flags = 0;
    // The question name in lower case, labels joined by dots, without a final dot ("" is the
    // root). Labels never contain a dot themselves: such names are refused.
    std::string name;
    std::uint16_t type = 0;
    std::uint16_t questionClass = 0;
    // The question exactly as the client wrote it (name, type, class), letter case kept.
    Bytes question;
    // Whether the client sent an EDNS record, and whether it set the DO bit ("DNSSEC OK") in
    // it. EDNS is hop by hop: every reply carries an EDNS record of the proxy's own exactly
    // when the query had one, with the DO bit copied.
    bool edns = false;
    bool dnssecOK = false;
    // The largest UDP answer the client accepts.
    std::size_t udpSize = 512;
};

// What to do with bytes that arrived on a listening socket.
struct QueryParse {
    enum class Outcome { query, reply, ignore };
    Outcome outcome = Outcome::ignore;
    Query query;  // for `query`
    Bytes reply;  // for `reply`: a format error or "not implemented" for the client
};

// A query whose EDNS version the proxy does not speak gets BADVERS; a format error found in or
// around a query's EDNS record is answered with an EDNS record, as the client expects.
QueryParse parseQuery(std::span<const std::uint8_t> message);

// An answer to `query` with no records: a refusal, a failure or a truncation notice.
Bytes reply(const Query &query, ResponseCode code, bool truncated = false);

// An answer from the resolver or the cache, without EDNS record, made the client's: its id, its
// spelling of the question, and the proxy's EDNS record when the query had one.
Bytes answer(const Query &query, Bytes message);

// The query the proxy sends on: a fresh id, recursion desired, the client's question and
// checking-disabled bit, and an EDNS record of the proxy's own with the client's DO bit. Nothing
// else the client sent goes on, none of its EDNS options either.
Bytes upstreamQuery(const Query &query, std::uint16_t id);

// A plain query for the TXT records of `name` (the certificate request).
Bytes textQuery(const std::string &name, std::uint16_t id);

// The wire form of a dotted name; none when a label is empty or too long, or the name is.
std::optional<Bytes> encodeName(const std::string &name);

// A resolver's answer that parsed completely and matches the question that was asked.
struct Response {
    // The response code, with the upper bits of the resolver's EDNS record.
    std::uint16_t code = 0;
    bool truncated = false;
    // Where the resolver's EDNS record begins, when it sent one, and how many additional records
    // come before it. That record and any after it are not handed on (see withoutEDNS); the
    // fields below describe only what is.
    std::optional<std::size_t> ednsOffset;
    std::uint16_t additionalBeforeEDNS = 0;
    // Offsets of the TTL fields of every record handed on, for ageing a cached copy.
    std::vector<std::size_t> ttlOffsets;
    // The smallest TTL of those records; none when there are no records.
    std::optional<std::uint32_t> minimumTTL;
    // Record data of every TXT answer owned by the question name, its strings joined.
    std::vector<Bytes> texts;
};

// Checks an answer to a question (`name` as in Query, `type`, `questionClass`) asked with `id`.
// A truncated answer only needs a sound header and question. An EDNS record is accepted only
// once, in the additional section, owned by the root.
std::optional<Response> parseResponse(std::span<const std::uint8_t> message, std::uint16_t id,
                                      const std::string &name, std::uint16_t type,
                                      std::uint16_t questionClass);

// The answer `message` (parsed as `response`) without the resolver's EDNS record: it belongs to
// the resolver's hop and is never cached or passed on. Additional records behind it go with it,
// so no compressed name has to move.
Bytes withoutEDNS(std::span<const std::uint8_t> message, const Response &response);

std::uint16_t readU16(std::span<const std::uint8_t> bytes, std::size_t offset);
std::uint32_t readU32(std::span<const std::uint8_t> bytes, std::size_t offset);
void writeU16(std::span<std::uint8_t> bytes, std::size_t offset, std::uint16_t value);
void writeU32(std::span<std::uint8_t> bytes, std::size_t offset, std::uint32_t value);

}  // namespace DNSMessage

}  // namespace orvix
