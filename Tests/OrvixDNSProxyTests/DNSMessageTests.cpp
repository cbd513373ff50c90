/*
 * Unit tests for the DNS message reader and writer and for the response cache, built from
 * hand-assembled wire bytes. parseQuery sorts each query into an outcome: ignore it, reply to it
 * directly, or forward it. Its Query then feeds upstreamQuery, reply and answer. parseResponse
 * checks a resolver's message against the asked id, name, type and class, and reports the code,
 * the minimum TTL, the TTL offsets and where the EDNS record sits. withoutEDNS and ResponseCache
 * rely on those offsets to strip, store and age copies. trailingEDNS reads the last 11 bytes of a
 * message as the proxy's own EDNS record, so fields can be compared directly.
 */
#include <gtest/gtest.h>

#include <optional>

#include "DNSMessage.hpp"
#include "ResponseCache.hpp"

namespace orvix {
namespace {

using Outcome = DNSMessage::QueryParse::Outcome;

// Builds a 12-byte header with the fixed id 0xabcd. Only the low byte of each count is written, so
// each count must stay below 256. For example, header(0x0100, 1, 0, 1) gives flags 01 00 (a
// standard query with recursion desired), one question and one additional record.
Bytes header(std::uint16_t flags, std::uint16_t questions, std::uint16_t answers = 0,
             std::uint16_t additional = 0) {
    return {0xab,
            0xcd,
            static_cast<std::uint8_t>(flags >> 8),
            static_cast<std::uint8_t>(flags),
            0,
            static_cast<std::uint8_t>(questions),
            0,
            static_cast<std::uint8_t>(answers),
            0,
            0,
            0,
            static_cast<std::uint8_t>(additional)};
}

// Concatenates the parts in the order given, so messages read top to bottom like the wire format.
Bytes join(std::initializer_list<Bytes> parts) {
    Bytes bytes;
    for (const auto &part : parts) bytes.insert(bytes.end(), part.begin(), part.end());
    return bytes;
}

const Bytes exampleName = {3,   'W', 'w', 'W', 7,   'e', 'x', 'a', 'm',
                           'p', 'l', 'e', 4,   't', 'e', 's', 't', 0};
// Type 1 (A) and class 1 (IN), each as two big-endian bytes.
const Bytes typeAClassIN = {0, 1, 0, 1};
// An option-less EDNS record: root owner, type 41, the UDP size 0x1000 = 4096 in the class field,
// then zero extended code, version, flags and option length.
const Bytes opt4096 = {0, 0, 41, 0x10, 0x00, 0, 0, 0, 0, 0, 0};
// EDNS with the DO bit and a client cookie option.
const Bytes opt4096DO = {0,  0, 41, 0x10, 0x00, 0, 0, 0x80, 0, 0, 12, 0,
                         10, 0, 8,  1,    2,    3, 4, 5,    6, 7, 8};

// The EDNS record that ends a reply, when the reply's additional count says it has one:
// {UDP size, extended code, version, DO}.
struct EDNSFields {
    // The UDP size and extended code come from two wire fields and the version from one; the DO
    // bit comes from the top bit of the flags.
    int udpSize, extendedCode, version;
    bool dnssecOK;
    friend bool operator==(const EDNSFields &, const EDNSFields &) = default;
};
// Returns nothing when the reply cannot hold a header plus one 11-byte record, or when the
// additional count at offset 10 is zero. Otherwise it takes the last 11 bytes as the record. It
// expects type 41 with no option data, then reads the size from bytes 3–4, the extended code from
// byte 5, the version from byte 6 and DO from byte 7.
std::optional<EDNSFields> trailingEDNS(const Bytes &reply) {
    if (reply.size() < 12 + 11 || DNSMessage::readU16(reply, 10) == 0) return std::nullopt;
    const std::size_t at = reply.size() - 11;
    EXPECT_EQ(Bytes(reply.begin() + at, reply.begin() + at + 3), (Bytes{0, 0, 41}));
    EXPECT_EQ(DNSMessage::readU16(reply, at + 9), 0) << "options in the proxy's EDNS record";
    return EDNSFields{DNSMessage::readU16(reply, at + 3), reply[at + 5], reply[at + 6],
                      (reply[at + 7] & 0x80) != 0};
}

// A standard EDNS query yields the id, the lowercased name, the type, the raw question bytes and
// the client's UDP size. upstreamQuery keeps the flags and question but sets the new id and
// replaces the client's EDNS record with the proxy's own record, size 0x04d0 = 1232.
TEST(DNSMessage, ReadsAStandardQuery) {
    const auto parse =
        DNSMessage::parseQuery(join({header(0x0100, 1, 0, 1), exampleName, typeAClassIN, opt4096}));
    ASSERT_EQ(parse.outcome, Outcome::query);
    EXPECT_EQ(parse.query.id, 0xabcd);
    EXPECT_EQ(parse.query.name, "www.example.test");
    EXPECT_EQ(parse.query.type, 1);
    EXPECT_EQ(parse.query.question, join({exampleName, typeAClassIN}));
    EXPECT_TRUE(parse.query.edns);
    EXPECT_FALSE(parse.query.dnssecOK);
    EXPECT_EQ(parse.query.udpSize, 4096u);

    // The resolver gets the proxy's own EDNS record, not the client's.
    const Bytes upstream = DNSMessage::upstreamQuery(parse.query, 0x1111);
    EXPECT_EQ(upstream, join({{0x11, 0x11, 0x01, 0x00, 0, 1, 0, 0, 0, 0, 0, 1},
                              exampleName,
                              typeAClassIN,
                              {0, 0, 41, 0x04, 0xd0, 0, 0, 0, 0, 0, 0}}));
}

TEST(DNSMessage, CarriesTheDOBitAndNoClientOptionsUpstream) {
    const Bytes question = join({exampleName, typeAClassIN});
    struct Case {
        const char *name;
        Bytes message;
        bool edns, dnssecOK;
        std::size_t udpSize;
    };
    // Without EDNS the UDP size is the classic 512. The last case offers 0x0100 = 256 with DO set,
    // and the size is raised to 512. Flags 0x0110 set the checking-disabled bit, which must reach
    // the resolver unchanged.
    const std::vector<Case> cases = {
        {"no EDNS", join({header(0x0100, 1), question}), false, false, 512},
        {"EDNS", join({header(0x0100, 1, 0, 1), question, opt4096}), true, false, 4096},
        {"EDNS with DO", join({header(0x0110, 1, 0, 1), question, opt4096DO}), true, true, 4096},
        {"small UDP size",
         join({header(0x0100, 1, 0, 1), question, {0, 0, 41, 1, 0, 0, 0, 0x80, 0, 0, 0}}), true,
         true, 512},
    };
    for (const auto &[label, message, edns, dnssecOK, udpSize] : cases) {
        SCOPED_TRACE(label);
        const auto parse = DNSMessage::parseQuery(message);
        ASSERT_EQ(parse.outcome, Outcome::query);
        EXPECT_EQ(parse.query.edns, edns);
        EXPECT_EQ(parse.query.dnssecOK, dnssecOK);
        EXPECT_EQ(parse.query.udpSize, udpSize);
        const Bytes upstream = DNSMessage::upstreamQuery(parse.query, 7);
        // The checking-disabled bit is 0x10 of the fourth header byte.
        EXPECT_EQ(upstream[3] & 0x10, message[3] & 0x10) << "checking disabled";
        // Whatever the client sent, the upstream query ends in exactly one option-less record of
        // size 1232 that carries only the client's DO bit. Its length is therefore header plus
        // question plus 11 bytes.
        EXPECT_EQ(trailingEDNS(upstream), (EDNSFields{1232, 0, 0, dnssecOK}));
        EXPECT_EQ(upstream.size(), 12 + question.size() + 11);

        // The proxy's own answers and the answers it hands on carry EDNS as the query did.
        const Bytes refusal = DNSMessage::reply(parse.query, DNSMessage::refused);
        // REFUSED is code 5 in the low four bits of byte 3.
        EXPECT_EQ(refusal[3] & 0x0f, 5);
        const auto expected =
            edns ? std::optional<EDNSFields>(EDNSFields{1232, 0, 0, dnssecOK}) : std::nullopt;
        EXPECT_EQ(trailingEDNS(refusal), expected);
        EXPECT_EQ(trailingEDNS(DNSMessage::reply(parse.query, DNSMessage::noError, true)),
                  expected);
        // A resolver response with flags 0x8180 and one A record. The record's owner is the
        // compression pointer 0xc0 0x0c, which points to offset 12, where the question name
        // starts.
        const Bytes resolved = join(
            {header(0x8180, 1, 1), question, {0xc0, 12, 0, 1, 0, 1, 0, 0, 1, 0, 0, 4, 1, 2, 3, 4}});
        const Bytes handedOn = DNSMessage::answer(parse.query, resolved);
        EXPECT_EQ(trailingEDNS(handedOn), expected);
        // answer appends an 11-byte EDNS record only for EDNS queries and leaves the answer count
        // at 1.
        EXPECT_EQ(handedOn.size(), resolved.size() + (edns ? 11 : 0));
        EXPECT_EQ(DNSMessage::readU16(handedOn, 6), 1);
    }
}

// Queries that are not even queries are ignored, so nothing is sent back. Every other defect
// produces a direct reply whose code is 4 for another opcode, 16 for an unknown EDNS version and 1
// for a structural fault.
TEST(DNSMessage, QueriesThatCannotBeForwardedSafely) {
    struct Case {
        const char *name;
        Bytes message;
        Outcome outcome;
        int code;  // of the reply, when there is one, with the EDNS upper bits
        std::optional<bool> ednsWithDO;  // the reply's EDNS record, and its DO bit
    };
    const Bytes name = exampleName;
    // UDP size 16 << 8 = 4096, with the DO bit 0x80 set in the flags byte.
    const Bytes optDO = {0, 0, 41, 16, 0, 0, 0, 0x80, 0, 0, 0};
    // An empty ednsWithDO means the reply must carry no EDNS record. With two EDNS records, DO
    // follows the first, which sets it. A record that runs past the message end gets no EDNS
    // record echoed at all.
    const std::vector<Case> cases = {
        {"empty", {}, Outcome::ignore, 0, {}},
        {"short header", Bytes(11, 0), Outcome::ignore, 0, {}},
        {"a response", join({header(0x8100, 1), name, typeAClassIN}), Outcome::ignore, 0, {}},
        {"another opcode", join({header(0x2100, 1), name, typeAClassIN}), Outcome::reply, 4, {}},
        {"another opcode with EDNS", join({header(0x2100, 1, 0, 1), name, typeAClassIN, optDO}),
         Outcome::reply, 4, true},
        {"no question", header(0x0100, 0), Outcome::reply, 1, {}},
        {"no question with EDNS", join({header(0x0100, 0, 0, 1), opt4096}), Outcome::reply, 1,
         false},
        {"two questions",
         join({header(0x0100, 2), name, typeAClassIN, name, typeAClassIN}),
         Outcome::reply,
         1,
         {}},
        {"answers in a query",
         join({header(0x0100, 1, 1), name, typeAClassIN}),
         Outcome::reply,
         1,
         {}},
        {"name runs past the end", join({header(0x0100, 1), {9, 'a', 'b'}}), Outcome::reply, 1, {}},
        {"no type and class", join({header(0x0100, 1), name}), Outcome::reply, 1, {}},
        {"compressed question",
         join({header(0x0100, 1), {0xc0, 0x0c}, typeAClassIN}),
         Outcome::reply,
         1,
         {}},
        {"dot inside a label",
         join({header(0x0100, 1), {7, 'a', '.', 't', 'e', 's', 't', 'x', 0}, typeAClassIN}),
         Outcome::reply,
         1,
         {}},
        {"extended label type",
         join({header(0x0100, 1), {0x41, 'a', 0}, typeAClassIN}),
         Outcome::reply,
         1,
         {}},
        {"name longer than 255 bytes",
         [] {
             // Five labels of 63 bytes each take 5 × 64 = 320 bytes, plus the root byte, well over
             // the 255-byte limit for a name.
             Bytes long_ = header(0x0100, 1);
             for (int i = 0; i < 5; ++i) {
                 long_.push_back(63);
                 long_.insert(long_.end(), 63, 'a');
             }
             long_.push_back(0);
             long_.insert(long_.end(), {0, 1, 0, 1});
             return long_;
         }(),
         Outcome::reply,
         1,
         {}},
        {"trailing bytes",
         join({header(0x0100, 1), name, typeAClassIN, {0}}),
         Outcome::reply,
         1,
         {}},
        {"two EDNS records", join({header(0x0100, 1, 0, 2), name, typeAClassIN, optDO, opt4096}),
         Outcome::reply, 1, true},
        {"EDNS record with a name",
         join({header(0x0100, 1, 0, 1),
               name,
               typeAClassIN,
               {1, 'x', 0, 0, 41, 16, 0, 0, 0, 0, 0, 0, 0}}),
         Outcome::reply, 1, false},
        {"EDNS record as an answer", join({header(0x0100, 1, 1, 0), name, typeAClassIN, opt4096}),
         Outcome::reply, 1, false},
        {"EDNS option runs past the record",
         join({header(0x0100, 1, 0, 1),
               name,
               typeAClassIN,
               {0, 0, 41, 16, 0, 0, 0, 0x80, 0, 0, 6, 0, 10, 0, 8, 1, 2}}),
         Outcome::reply, 1, true},
        {"EDNS version 1",
         join(
             {header(0x0100, 1, 0, 1), name, typeAClassIN, {0, 0, 41, 16, 0, 0, 1, 0x80, 0, 0, 0}}),
         Outcome::reply, 16, true},
        {"additional record runs past the end",
         join({header(0x0100, 1, 0, 1), name, typeAClassIN, {0, 0, 41, 16, 0, 0, 0, 0, 0, 0, 9}}),
         Outcome::reply,
         1,
         {}},
    };
    for (const auto &[label, message, outcome, code, ednsWithDO] : cases) {
        SCOPED_TRACE(label);
        const auto parse = DNSMessage::parseQuery(message);
        EXPECT_EQ(parse.outcome, outcome);
        if (outcome != Outcome::reply) continue;
        const Bytes &reply = parse.reply;
        ASSERT_GE(reply.size(), 12u);
        EXPECT_EQ(reply[0], 0xab);
        // The first id byte 0xab is kept even in error replies, and the response bit 0x80 of byte
        // 2 is set.
        EXPECT_EQ(reply[2] & 0x80, 0x80);
        // Only the low four bits live in the header. For code 16 they are 0, and the upper bits
        // (16 >> 4 = 1) travel as the extended code checked below.
        EXPECT_EQ(reply[3] & 0x0f, code & 0x0f);
        const auto edns = trailingEDNS(reply);
        ASSERT_EQ(edns.has_value(), ednsWithDO.has_value());
        // Only a query that parsed up to its question gets it back.
        EXPECT_EQ(reply.size(), 12 + (code == 16 ? name.size() + 4 : 0) + (edns ? 11 : 0));
        if (edns) {
            EXPECT_EQ(*edns, (EDNSFields{1232, code >> 4, 0, *ednsWithDO}));
        }
    }
}

// A 16-byte A record for 192.0.2.1. Its owner points to offset 12, type and class are 1, the TTL
// sits in bytes 6–9 big-endian, and the data length is 4.
Bytes answerRecord(std::uint32_t ttl) {
    return {0xc0,
            0x0c,
            0,
            1,
            0,
            1,
            static_cast<std::uint8_t>(ttl >> 24),
            static_cast<std::uint8_t>(ttl >> 16),
            static_cast<std::uint8_t>(ttl >> 8),
            static_cast<std::uint8_t>(ttl),
            0,
            4,
            192,
            0,
            2,
            1};
}

// The question takes 18 + 4 = 22 bytes, so the first answer starts at 34 and its TTL at 34 + 6 =
// 40. The second answer starts 16 bytes later, with its TTL at 56. minimumTTL is the smaller of
// 300 and 60.
TEST(DNSMessage, ResponsesMustMatchTheQuestionAndParseCompletely) {
    const Bytes question = join({exampleName, typeAClassIN});
    const Bytes good = join({header(0x8180, 1, 2), question, answerRecord(300), answerRecord(60)});
    const auto response = DNSMessage::parseResponse(good, 0xabcd, "www.example.test", 1, 1);
    ASSERT_TRUE(response);
    EXPECT_EQ(response->minimumTTL, 60u);
    EXPECT_EQ(response->ttlOffsets, (std::vector<std::size_t>{12 + 22 + 6, 12 + 22 + 16 + 6}));

    struct Case {
        const char *name;
        Bytes message;
        std::uint16_t id;
        std::string questionName;
    };
    Bytes loop = good;
    // Byte 34 starts the first answer's owner, so the pointer 0xc0 34 refers to itself.
    loop[34] = 0xc0;  // the first record's owner points at itself
    loop[35] = 34;
    Bytes forward = good;
    // The owner pointer now targets offset 40, past the record's own start.
    forward[35] = 40;  // a pointer that points ahead
    const std::vector<Case> cases = {
        {"another id", good, 0xabce, "www.example.test"},
        {"another name", good, 0xabcd, "www.example.org"},
        {"not a response",
         join({header(0x0180, 1, 2), question, answerRecord(300), answerRecord(60)}), 0xabcd,
         "www.example.test"},
        {"fewer records than counted", join({header(0x8180, 1, 3), question, answerRecord(300)}),
         0xabcd, "www.example.test"},
        {"record data past the end",
         [&] {
             Bytes cut = good;
             cut.pop_back();
             return cut;
         }(),
         0xabcd, "www.example.test"},
        {"trailing bytes", join({good, {0}}), 0xabcd, "www.example.test"},
        {"pointer loop", loop, 0xabcd, "www.example.test"},
        // A cached copy gets new TTLs and a new id: no name may be made of those bytes.
        {"name read from a TTL",
         join({header(0x8180, 1, 2),
               question,
               answerRecord(300),
               {0xc0, 40, 0, 1, 0, 1, 0, 0, 0, 60, 0, 4, 192, 0, 2, 1}}),
         0xabcd, "www.example.test"},
        {"name read from the header",
         join({header(0x8180, 1, 1),
               question,
               {0xc0, 4, 0, 1, 0, 1, 0, 0, 0, 60, 0, 4, 192, 0, 2, 1}}),
         0xabcd, "www.example.test"},
        {"pointer ahead", forward, 0xabcd, "www.example.test"},
        {"EDNS record among the answers",
         join({header(0x8180, 1, 2), question, answerRecord(300), opt4096}), 0xabcd,
         "www.example.test"},
        {"two EDNS records",
         join({header(0x8180, 1, 1, 2), question, answerRecord(300), opt4096, opt4096}), 0xabcd,
         "www.example.test"},
        {"EDNS record with a name",
         join({header(0x8180, 1, 1, 1),
               question,
               answerRecord(300),
               {0xc0, 12, 0, 41, 16, 0, 0, 0, 0, 0, 0, 0}}),
         0xabcd, "www.example.test"},
    };
    // Each case must be rejected as a whole; no partial response comes back.
    for (const auto &[label, message, id, name] : cases) {
        SCOPED_TRACE(label);
        EXPECT_FALSE(DNSMessage::parseResponse(message, id, name, 1, 1));
    }
}

// Every case must still parse after withoutEDNS. The message body after the header must remain a
// prefix of the original, so only trailing bytes go.
TEST(DNSMessage, TheResolversEDNSRecordIsNeverHandedOn) {
    const Bytes question = join({exampleName, typeAClassIN});
    const Bytes answer = join({header(0x8180, 1, 1, 0), question, answerRecord(300)});
    struct Case {
        const char *name;
        Bytes message;
        std::uint16_t code;
        std::optional<std::uint32_t> minimumTTL;  // of what is handed on
    };
    const std::vector<Case> cases = {
        {"no EDNS", answer, 0, 300},
        {"EDNS last", join({header(0x8180, 1, 1, 1), question, answerRecord(300), opt4096DO}), 0,
         300},
        // Records behind the EDNS record go with it; the one before it stays.
        {"EDNS between additional records",
         join({header(0x8180, 1, 1, 3), question, answerRecord(300), answerRecord(200), opt4096,
               answerRecord(5)}),
         0, 200},
        // The upper bits of the code travel in the EDNS record (BADCOOKIE here).
        {"extended code",
         join({header(0x8187, 1, 1, 1),
               question,
               answerRecord(300),
               {0, 0, 41, 16, 0, 1, 0, 0, 0, 0, 0}}),
         23, 300},
    };
    for (const auto &[label, message, code, minimumTTL] : cases) {
        SCOPED_TRACE(label);
        const auto response = DNSMessage::parseResponse(message, 0xabcd, "www.example.test", 1, 1);
        ASSERT_TRUE(response);
        EXPECT_EQ(response->code, code);
        EXPECT_EQ(response->minimumTTL, minimumTTL);
        const Bytes handedOn = DNSMessage::withoutEDNS(message, *response);
        // What is handed on parses alone, without any EDNS record, and its TTLs are where the
        // response said they are.
        const auto again = DNSMessage::parseResponse(handedOn, 0xabcd, "www.example.test", 1, 1);
        ASSERT_TRUE(again);
        EXPECT_FALSE(again->ednsOffset);
        EXPECT_EQ(again->ttlOffsets, response->ttlOffsets);
        EXPECT_EQ(again->minimumTTL, minimumTTL);
        // The header may change (counts), but from offset 12 the handed-on bytes must equal the
        // original's leading bytes of the same length.
        EXPECT_EQ(Bytes(handedOn.begin() + 12, handedOn.end()),
                  Bytes(message.begin() + 12, message.begin() + 12 + handedOn.size() - 12));
    }
}

// Stored at time 1000 with TTLs 300 and 60. At 1010.5 the copy's TTLs read 290 and 50. At 1060 the
// smaller TTL has run out, so the lookup misses and the entry is gone.
TEST(ResponseCache, HandsOutAgedCopiesUntilTheSmallestTTLRunsOut) {
    const Bytes question = join({exampleName, typeAClassIN});
    const Bytes message =
        join({header(0x8180, 1, 2), question, answerRecord(300), answerRecord(60)});
    const auto query = DNSMessage::parseQuery(join({header(0x0100, 1), question})).query;
    const auto response = DNSMessage::parseResponse(message, 0xabcd, query.name, 1, 1);
    ASSERT_TRUE(response);
    ResponseCache cache;
    cache.store(query, message, *response, 1000.0);

    // The same question in lower case, with id 0x0007 and no EDNS record. It still finds the
    // entry, and the copy carries this query's id and question bytes.
    Bytes lower =
        join({{0x00, 0x07, 0x01, 0x00, 0, 1, 0, 0, 0, 0, 0, 0},
              {3, 'w', 'w', 'w', 7, 'e', 'x', 'a', 'm', 'p', 'l', 'e', 4, 't', 'e', 's', 't', 0},
              typeAClassIN});
    const auto other = DNSMessage::parseQuery(lower).query;
    const auto copy = cache.lookup(other, 1010.5);
    ASSERT_TRUE(copy);
    EXPECT_EQ((*copy)[0], 0x00);
    EXPECT_EQ((*copy)[1], 0x07);
    EXPECT_EQ(Bytes(copy->begin() + 12, copy->begin() + 12 + other.question.size()),
              other.question);
    EXPECT_EQ(DNSMessage::readU32(*copy, response->ttlOffsets[0]), 290u);
    EXPECT_EQ(DNSMessage::readU32(*copy, response->ttlOffsets[1]), 50u);
    EXPECT_FALSE(cache.lookup(other, 1060.0));
    EXPECT_EQ(cache.size(), 0u);
}

// Three responses are parsed successfully but none is stored: one with code 2 (flags 0x8182), one
// whose TTL is 0, and one with no records to take a TTL from.
TEST(ResponseCache, KeepsNothingThatCannotBeReused) {
    const Bytes question = join({exampleName, typeAClassIN});
    const auto query = DNSMessage::parseQuery(join({header(0x0100, 1), question})).query;
    const std::vector<Bytes> messages = {
        join({header(0x8182, 1, 1), question, answerRecord(300)}),  // server failure
        join({header(0x8180, 1, 1), question, answerRecord(0)}),    // TTL 0
        join({header(0x8180, 1, 0), question}),                     // no records to time it
    };
    ResponseCache cache;
    for (const auto &message : messages) {
        const auto response = DNSMessage::parseResponse(message, 0xabcd, query.name, 1, 1);
        ASSERT_TRUE(response);
        cache.store(query, message, *response, 0.0);
    }
    EXPECT_EQ(cache.size(), 0u);
}

// A query for "<label>.test" A, and an answer to it with one address record.
struct Exchange {
    DNSMessage::Query query;
    Bytes answer;
    DNSMessage::Response response;
};

// Builds a question for "<label>.test" from the label's length byte and letters, then reuses it in
// both the query and the answer. parseResponse is expected to succeed, and its result is
// dereferenced without checking.
Exchange exchangeFor(const std::string &label) {
    Bytes question = {static_cast<std::uint8_t>(label.size())};
    question.insert(question.end(), label.begin(), label.end());
    question.insert(question.end(), {4, 't', 'e', 's', 't', 0, 0, 1, 0, 1});
    Exchange exchange;
    exchange.query = DNSMessage::parseQuery(join({header(0x0100, 1), question})).query;
    exchange.answer = join({header(0x8180, 1, 1), question, answerRecord(300)});
    exchange.response = *DNSMessage::parseResponse(exchange.answer, 0xabcd, label + ".test", 1, 1);
    return exchange;
}

// Capacity 3. After a, b and c are stored and a is looked up, b is the least recently used, so
// storing d evicts b. Storing e then evicts c, because a and d were used more recently. Later
// stores of e only replace e.
TEST(ResponseCache, WhenFullTheAnswerUsedLeastRecentlyMakesRoom) {
    ResponseCache cache(3);
    const auto store = [&](const std::string &label, double now) {
        const auto exchange = exchangeFor(label);
        cache.store(exchange.query, exchange.answer, exchange.response, now);
    };
    const auto held = [&](const std::string &label) {
        return cache.lookup(exchangeFor(label).query, 100).has_value();
    };
    store("a", 1);
    store("b", 2);
    store("c", 3);
    EXPECT_TRUE(held("a"));  // "a" is now the most recently used, "b" the least
    store("d", 4);
    EXPECT_EQ(cache.size(), 3u);
    EXPECT_FALSE(held("b"));
    // What was just stored is always kept, also when it is stored again and again.
    for (int i = 0; i < 5; ++i) {
        store("e", 5 + i);
        EXPECT_TRUE(held("e"));
    }
    EXPECT_EQ(cache.size(), 3u);
    EXPECT_FALSE(held("c"));
    EXPECT_TRUE(held("a"));
    EXPECT_TRUE(held("d"));
    // Storing an answer that is already held replaces it and pushes nothing out.
    store("a", 20);
    EXPECT_TRUE(held("d"));
    EXPECT_TRUE(held("e"));
    EXPECT_EQ(cache.size(), 3u);
}

}  // namespace
}  // namespace orvix
