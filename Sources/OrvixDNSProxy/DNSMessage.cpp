#include "DNSMessage.hpp"

#include <algorithm>

namespace orvix::DNSMessage {

namespace {

constexpr std::uint16_t responseBit = 0x8000;
constexpr std::uint16_t truncatedBit = 0x0200;
constexpr std::uint16_t recursionDesiredBit = 0x0100;
constexpr std::uint16_t recursionAvailableBit = 0x0080;
constexpr std::uint16_t checkingDisabledBit = 0x0010;
constexpr std::size_t maximumNameLength = 255;
constexpr int maximumPointers = 127;

// Reads the name at `offset`, moving it past the name's bytes in place. `lowered` receives the
// dotted lower-case form. Compression pointers, where allowed, must point strictly backwards
// and are counted, so no message can make the reader loop.
bool readName(std::span<const std::uint8_t> message, std::size_t &offset, bool allowPointers,
              std::string &lowered, std::vector<bool> *used = nullptr) {
    lowered.clear();
    std::size_t position = offset;
    std::size_t wireLength = 0;
    bool jumped = false;
    int pointers = 0;
    while (true) {
        if (position >= message.size()) return false;
        const std::uint8_t length = message[position];
        if ((length & 0xc0) == 0xc0) {
            if (!allowPointers || position + 1 >= message.size() || ++pointers > maximumPointers)
                return false;
            const std::size_t target = ((length & 0x3f) << 8) | message[position + 1];
            // Never into the header, whose id is rewritten for every client.
            if (target >= position || target < headerSize) return false;
            if (used) (*used)[position] = (*used)[position + 1] = true;
            if (!jumped) offset = position + 2;
            jumped = true;
            position = target;
            continue;
        }
        if ((length & 0xc0) != 0) return false;
        wireLength += 1 + length;
        if (wireLength > maximumNameLength) return false;
        if (length == 0) {
            if (used) (*used)[position] = true;
            if (!jumped) offset = position + 1;
            return true;
        }
        if (position + 1 + length > message.size()) return false;
        if (used) std::fill(used->begin() + position, used->begin() + position + 1 + length, true);
        if (!lowered.empty()) lowered += '.';
        for (std::size_t i = position + 1; i <= position + length; ++i) {
            char c = static_cast<char>(message[i]);
            // A dot inside a label would make two different names read alike.
            if (c == '.') return false;
            if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
            lowered += c;
        }
        position += 1 + length;
    }
}

void appendU16(Bytes &bytes, std::uint16_t value) {
    bytes.push_back(static_cast<std::uint8_t>(value >> 8));
    bytes.push_back(static_cast<std::uint8_t>(value));
}

constexpr std::uint32_t dnssecOKBit = 0x8000;

// The proxy's own EDNS record: root owner, its UDP size, the upper bits of `code`, version 0,
// the DO bit as given, no options.
void appendEDNS(Bytes &bytes, std::uint16_t code, bool dnssecOK) {
    bytes.push_back(0);
    appendU16(bytes, typeOPT);
    appendU16(bytes, ednsUDPSize);
    const std::uint32_t ttl =
        (static_cast<std::uint32_t>(code >> 4) << 24) | (dnssecOK ? dnssecOKBit : 0);
    appendU16(bytes, static_cast<std::uint16_t>(ttl >> 16));
    appendU16(bytes, static_cast<std::uint16_t>(ttl));
    appendU16(bytes, 0);
}

// EDNS options are code, length and that many bytes, filling the record data exactly.
bool optionsWellFormed(std::span<const std::uint8_t> data) {
    std::size_t position = 0;
    while (position < data.size()) {
        if (position + 4 > data.size()) return false;
        position += 4 + readU16(data, position + 2);
    }
    return position == data.size();
}

Bytes header(std::uint16_t id, std::uint16_t flags, std::uint16_t questions,
             std::uint16_t additional) {
    Bytes bytes;
    bytes.reserve(512);
    appendU16(bytes, id);
    appendU16(bytes, flags);
    appendU16(bytes, questions);
    appendU16(bytes, 0);
    appendU16(bytes, 0);
    appendU16(bytes, additional);
    return bytes;
}

// A reply without question, for a query that cannot be answered. `edns` says whether the
// query had an EDNS record and with which DO bit; none when that cannot be told.
QueryParse headerOnlyReply(std::uint16_t id, std::uint16_t flags, ResponseCode code,
                           std::optional<bool> edns = std::nullopt) {
    QueryParse parse;
    parse.outcome = QueryParse::Outcome::reply;
    parse.reply =
        header(id, responseBit | (flags & recursionDesiredBit) | (code & 0x0f), 0, edns ? 1 : 0);
    if (edns) appendEDNS(parse.reply, code, *edns);
    return parse;
}

}  // namespace

std::uint16_t readU16(std::span<const std::uint8_t> bytes, std::size_t offset) {
    return static_cast<std::uint16_t>((bytes[offset] << 8) | bytes[offset + 1]);
}

std::uint32_t readU32(std::span<const std::uint8_t> bytes, std::size_t offset) {
    return (static_cast<std::uint32_t>(bytes[offset]) << 24) |
           (static_cast<std::uint32_t>(bytes[offset + 1]) << 16) |
           (static_cast<std::uint32_t>(bytes[offset + 2]) << 8) | bytes[offset + 3];
}

void writeU16(std::span<std::uint8_t> bytes, std::size_t offset, std::uint16_t value) {
    bytes[offset] = static_cast<std::uint8_t>(value >> 8);
    bytes[offset + 1] = static_cast<std::uint8_t>(value);
}

void writeU32(std::span<std::uint8_t> bytes, std::size_t offset, std::uint32_t value) {
    for (int i = 0; i < 4; ++i)
        bytes[offset + i] = static_cast<std::uint8_t>(value >> (24 - 8 * i));
}

QueryParse parseQuery(std::span<const std::uint8_t> message) {
    if (message.size() < headerSize) return {};
    const std::uint16_t id = readU16(message, 0);
    const std::uint16_t flags = readU16(message, 2);
    // Answers are never answered: that is how two resolvers end up in a loop.
    if (flags & responseBit) return {};
    const std::size_t questions = readU16(message, 4);
    const std::size_t answers = readU16(message, 6);
    const std::size_t authority = readU16(message, 8);
    const std::size_t records = answers + authority + readU16(message, 10);

    QueryParse parse;
    Query &query = parse.query;
    query.id = id;
    query.flags = flags;

    // The whole message is read before anything is decided: whether a reply carries an EDNS
    // record depends on whether the query had one, wherever the query went wrong.
    bool wellFormed = true;
    std::size_t offset = headerSize;
    std::string owner;
    for (std::size_t i = 0; i < questions && wellFormed; ++i) {
        // Clients never compress the question; refusing pointers there keeps it self-contained.
        wellFormed = readName(message, offset, i > 0, i == 0 ? query.name : owner) &&
                     offset + 4 <= message.size();
        if (!wellFormed) break;
        if (i == 0) {
            query.type = readU16(message, offset);
            query.questionClass = readU16(message, offset + 2);
            query.question.assign(message.begin() + headerSize, message.begin() + offset + 4);
        }
        offset += 4;
    }
    int ednsRecords = 0;
    bool ednsSound = true;
    std::uint16_t ednsClass = 0;
    std::uint32_t ednsTTL = 0;
    for (std::size_t i = 0; i < records && wellFormed; ++i) {
        wellFormed = readName(message, offset, true, owner) && offset + 10 <= message.size();
        if (!wellFormed) break;
        const std::uint16_t type = readU16(message, offset);
        const std::uint16_t recordClass = readU16(message, offset + 2);
        const std::uint32_t ttl = readU32(message, offset + 4);
        const std::size_t dataLength = readU16(message, offset + 8);
        offset += 10;
        wellFormed = offset + dataLength <= message.size();
        if (!wellFormed) break;
        if (type == typeOPT) {
            if (ednsRecords++ == 0) {
                ednsClass = recordClass;
                ednsTTL = ttl;
            }
            ednsSound = ednsSound && owner.empty() && i >= answers + authority &&
                        optionsWellFormed(message.subspan(offset, dataLength));
        }
        offset += dataLength;
    }
    wellFormed = wellFormed && offset == message.size();

    // Whether a reply carries an EDNS record, and its DO bit; unknowable in a broken message.
    std::optional<bool> edns;
    if (wellFormed && ednsRecords > 0) edns = (ednsTTL & dnssecOKBit) != 0;
    if (((flags >> 11) & 0x0f) != 0) return headerOnlyReply(id, flags, notImplemented, edns);
    if (!wellFormed || questions != 1 || answers != 0 || authority != 0 || ednsRecords > 1 ||
        !ednsSound)
        return headerOnlyReply(id, flags, formatError, edns);

    if (edns) {
        query.edns = true;
        query.dnssecOK = *edns;
        query.udpSize = ednsClass < 512 ? 512 : ednsClass;
        // Version 0 is the only one there is; a later one is told which version is spoken.
        if (((ednsTTL >> 16) & 0xff) != 0) {
            parse.outcome = QueryParse::Outcome::reply;
            parse.reply = reply(query, badVersion);
            return parse;
        }
    }
    parse.outcome = QueryParse::Outcome::query;
    return parse;
}

Bytes reply(const Query &query, ResponseCode code, bool truncated) {
    std::uint16_t flags = responseBit |
                          (query.flags & (recursionDesiredBit | checkingDisabledBit)) |
                          recursionAvailableBit | (code & 0x0f);
    if (truncated) flags |= truncatedBit;
    Bytes bytes = header(query.id, flags, 1, query.edns ? 1 : 0);
    bytes.insert(bytes.end(), query.question.begin(), query.question.end());
    if (query.edns) appendEDNS(bytes, code, query.dnssecOK);
    return bytes;
}

Bytes answer(const Query &query, Bytes message) {
    writeU16(message, 0, query.id);
    // The answer's question has the same length as the client's: only letter case differs.
    std::copy(query.question.begin(), query.question.end(), message.begin() + headerSize);
    if (query.edns) {
        writeU16(message, 10, static_cast<std::uint16_t>(readU16(message, 10) + 1));
        appendEDNS(message, noError, query.dnssecOK);
    }
    return message;
}

Bytes upstreamQuery(const Query &query, std::uint16_t id) {
    Bytes bytes = header(id, recursionDesiredBit | (query.flags & checkingDisabledBit), 1, 1);
    bytes.insert(bytes.end(), query.question.begin(), query.question.end());
    appendEDNS(bytes, noError, query.dnssecOK);
    return bytes;
}

std::optional<Bytes> encodeName(const std::string &name) {
    Bytes bytes;
    std::size_t start = 0;
    while (start < name.size()) {
        std::size_t end = name.find('.', start);
        if (end == std::string::npos) end = name.size();
        const std::size_t length = end - start;
        if (length == 0 || length > 63) return std::nullopt;
        bytes.push_back(static_cast<std::uint8_t>(length));
        bytes.insert(bytes.end(), name.begin() + start, name.begin() + end);
        start = end + 1;
        if (end + 1 == name.size()) return std::nullopt;
    }
    bytes.push_back(0);
    if (bytes.size() > maximumNameLength) return std::nullopt;
    return bytes;
}

Bytes textQuery(const std::string &name, std::uint16_t id) {
    Bytes bytes = header(id, recursionDesiredBit, 1, 0);
    const auto encoded = encodeName(name);
    if (encoded)
        bytes.insert(bytes.end(), encoded->begin(), encoded->end());
    else
        bytes.push_back(0);
    appendU16(bytes, typeTXT);
    appendU16(bytes, classIN);
    return bytes;
}

std::optional<Response> parseResponse(std::span<const std::uint8_t> message, std::uint16_t id,
                                      const std::string &name, std::uint16_t type,
                                      std::uint16_t questionClass) {
    if (message.size() < headerSize || readU16(message, 0) != id) return std::nullopt;
    const std::uint16_t flags = readU16(message, 2);
    if (!(flags & responseBit) || ((flags >> 11) & 0x0f) != 0 || readU16(message, 4) != 1)
        return std::nullopt;
    std::size_t offset = headerSize;
    std::string owner;
    if (!readName(message, offset, true, owner) || owner != name || offset + 4 > message.size() ||
        readU16(message, offset) != type || readU16(message, offset + 2) != questionClass)
        return std::nullopt;
    offset += 4;

    Response response;
    response.code = flags & 0x0f;
    response.truncated = flags & truncatedBit;
    if (response.truncated) return response;
    // The bytes names are read from, so that no TTL the cache rewrites is also part of a name.
    std::vector<bool> used(message.size(), false);
    const std::size_t answers = readU16(message, 6);
    const std::size_t additionalStart = answers + readU16(message, 8);
    const std::size_t records = additionalStart + readU16(message, 10);
    for (std::size_t i = 0; i < records; ++i) {
        const std::size_t start = offset;
        if (!readName(message, offset, true, owner, &used) || offset + 10 > message.size())
            return std::nullopt;
        const std::uint16_t recordType = readU16(message, offset);
        const std::size_t ttlOffset = offset + 4;
        const std::size_t dataLength = readU16(message, offset + 8);
        offset += 10;
        if (offset + dataLength > message.size()) return std::nullopt;
        if (recordType == typeOPT) {
            if (response.ednsOffset || i < additionalStart || !owner.empty()) return std::nullopt;
            response.ednsOffset = start;
            response.additionalBeforeEDNS = static_cast<std::uint16_t>(i - additionalStart);
            response.code |= static_cast<std::uint16_t>(message[ttlOffset] << 4);
        } else if (!response.ednsOffset) {
            std::uint32_t ttl = readU32(message, ttlOffset);
            // A TTL with the top bit set counts as zero.
            if (ttl > 0x7fffffff) ttl = 0;
            response.ttlOffsets.push_back(ttlOffset);
            if (!response.minimumTTL || ttl < *response.minimumTTL) response.minimumTTL = ttl;
        }
        if (i < answers && recordType == typeTXT && owner == name) {
            Bytes text;
            std::size_t position = offset;
            while (position < offset + dataLength) {
                const std::size_t length = message[position];
                if (position + 1 + length > offset + dataLength) return std::nullopt;
                text.insert(text.end(), message.begin() + position + 1,
                            message.begin() + position + 1 + length);
                position += 1 + length;
            }
            response.texts.push_back(std::move(text));
        }
        offset += dataLength;
    }
    if (offset != message.size()) return std::nullopt;
    for (std::size_t ttlOffset : response.ttlOffsets)
        if (used[ttlOffset] || used[ttlOffset + 1] || used[ttlOffset + 2] || used[ttlOffset + 3])
            return std::nullopt;
    return response;
}

Bytes withoutEDNS(std::span<const std::uint8_t> message, const Response &response) {
    if (!response.ednsOffset) return Bytes(message.begin(), message.end());
    // Names are only ever compressed backwards, so nothing before the record points past it.
    Bytes bytes(message.begin(),
                message.begin() + static_cast<std::ptrdiff_t>(*response.ednsOffset));
    writeU16(bytes, 10, response.additionalBeforeEDNS);
    return bytes;
}

}  // namespace orvix::DNSMessage
