#include "PropertyList.hpp"

#include <cstdint>
#include <limits>
#include <optional>
#include <utility>
#include <vector>

namespace orvix::PropertyList {

namespace {

constexpr std::string_view binaryMagic = "bplist00";
constexpr std::size_t trailerSize = 32;

// The structure of a binary property list: a header, the objects, a table of their offsets and
// a trailer that says where the table is and which object is the top one. Only containers
// (arrays, sets, dictionaries) matter here; every other object is a leaf, whatever its bytes.
class BinaryStructure {
public:
    explicit BinaryStructure(std::string_view bytes) : bytes_(bytes) {}

    bool isReadable() {
        if (bytes_.size() < binaryMagic.size() + 1 + trailerSize) return false;
        const std::size_t trailer = bytes_.size() - trailerSize;
        offsetSize_ = byteAt(trailer + 6);
        referenceSize_ = byteAt(trailer + 7);
        const std::uint64_t objects = number(trailer + 8, 8);
        const std::uint64_t top = number(trailer + 16, 8);
        const std::uint64_t table = number(trailer + 24, 8);
        if (offsetSize_ < 1 || offsetSize_ > 8 || referenceSize_ < 1 || referenceSize_ > 8 ||
            objects == 0 || top >= objects || table < binaryMagic.size() || table > trailer ||
            objects > (trailer - table) / offsetSize_)
            return false;
        table_ = static_cast<std::size_t>(table);
        objects_ = objects;

        // Depth first with a stack of our own: the structure being checked is exactly the one
        // that must not be followed by recursion.
        std::vector<std::pair<std::uint64_t, std::size_t>> pending{{top, 1}};
        std::size_t elements = 1;
        while (!pending.empty()) {
            const auto [object, depth] = pending.back();
            pending.pop_back();
            const auto container = containerAt(object);
            if (!container) return false;
            const auto [references, count] = *container;
            if (count == 0) continue;
            if (depth >= maximumDepth || count > maximumElements - elements) return false;
            elements += count;
            for (std::size_t index = 0; index < count; index++) {
                const std::uint64_t child =
                    number(references + index * referenceSize_, referenceSize_);
                if (child >= objects_) return false;
                pending.emplace_back(child, depth + 1);
            }
        }
        return true;
    }

private:
    unsigned byteAt(std::size_t offset) const { return static_cast<unsigned char>(bytes_[offset]); }

    std::uint64_t number(std::size_t offset, std::size_t size) const {
        std::uint64_t value = 0;
        for (std::size_t index = 0; index < size; index++)
            value = (value << 8) | byteAt(offset + index);
        return value;
    }

    // Where the references of an object start and how many there are (0 for a leaf); none when
    // the object or its references lie outside the space between the header and the table, or
    // when it is a string holding a zero character.
    std::optional<std::pair<std::size_t, std::size_t>> containerAt(std::uint64_t object) const {
        const std::uint64_t offset = number(table_ + object * offsetSize_, offsetSize_);
        if (offset < binaryMagic.size() || offset >= table_) return std::nullopt;
        std::size_t position = static_cast<std::size_t>(offset);
        const unsigned marker = byteAt(position++);
        const unsigned type = marker >> 4;
        // 0x5 ASCII and 0x6 UTF-16 strings, 0xA arrays, 0xC sets, 0xD dictionaries (a key and
        // a value reference per entry); everything else is a leaf whatever its bytes.
        if (type != 0x5 && type != 0x6 && type != 0xA && type != 0xC && type != 0xD)
            return std::pair{position, std::size_t{0}};
        std::uint64_t count = marker & 0xF;
        if (count == 0xF) {
            // The count follows as an integer object of 1, 2, 4 or 8 bytes.
            if (position >= table_ || byteAt(position) >> 4 != 0x1) return std::nullopt;
            const std::size_t size = std::size_t{1} << (byteAt(position) & 0xF);
            if (size > 8 || size > table_ - position - 1) return std::nullopt;
            count = number(position + 1, size);
            position += 1 + size;
        }
        if (type == 0x5 || type == 0x6) {
            const std::size_t unit = type == 0x5 ? 1 : 2;
            if (count > (table_ - position) / unit) return std::nullopt;
            for (std::size_t index = 0; index < count; index++)
                if (number(position + index * unit, unit) == 0) return std::nullopt;
            return std::pair{position, std::size_t{0}};
        }
        const std::uint64_t perEntry = type == 0xD ? 2 : 1;
        const std::uint64_t room = (table_ - position) / referenceSize_;
        if (count > room / perEntry) return std::nullopt;
        return std::pair{position, static_cast<std::size_t>(count * perEntry)};
    }

    std::string_view bytes_;
    std::size_t offsetSize_ = 0;
    std::size_t referenceSize_ = 0;
    std::size_t table_ = 0;
    std::uint64_t objects_ = 0;
};

// Follows the nesting of XML elements the way any reader must see it, whatever its quirks:
// each construct ends at the first terminator it can have, no tag or declaration may hold a
// "<", and a tag only counts as empty ("<true/>") when it has no quoted attribute that could
// hide its real end. A reader that ends a construct later skips text this check counted, so
// the count is never below what a reader sees.
bool xmlIsReadable(std::string_view text) {
    // No zero character, written or referred to ("&#0;", "&#x00;"): XML allows none.
    if (text.find('\0') != std::string_view::npos) return false;
    for (std::size_t at = text.find("&#"); at != std::string_view::npos;
         at = text.find("&#", at + 2)) {
        std::size_t digit = at + 2;
        if (digit < text.size() && (text[digit] == 'x' || text[digit] == 'X')) digit++;
        const std::size_t end = text.find_first_not_of('0', digit);
        if (end > digit && end < text.size() && text[end] == ';') return false;
    }
    std::size_t depth = 0;
    std::size_t elements = 0;
    std::size_t position = 0;
    const auto skipTo = [&](std::string_view terminator, bool refuseOpening) {
        const std::size_t end = text.find(terminator, position);
        if (end == std::string_view::npos) return false;
        if (refuseOpening &&
            text.substr(position, end - position).find('<') != std::string_view::npos)
            return false;
        position = end + terminator.size();
        return true;
    };
    while ((position = text.find('<', position)) != std::string_view::npos) {
        const std::string_view rest = text.substr(position);
        if (rest.starts_with("<!--")) {
            position += 4;
            if (!skipTo("-->", false)) return false;
        } else if (rest.starts_with("<![CDATA[")) {
            position += 9;
            if (!skipTo("]]>", false)) return false;
        } else if (rest.starts_with("<?")) {
            position += 2;
            if (!skipTo("?>", true)) return false;
        } else if (rest.starts_with("<!")) {
            // A document type; one with an internal subset is not for a property list.
            const std::size_t end = rest.find('>');
            if (end == std::string_view::npos ||
                rest.substr(0, end).find('[') != std::string_view::npos)
                return false;
            position++;
            if (!skipTo(">", true)) return false;
        } else if (rest.starts_with("</")) {
            position += 2;
            if (!skipTo(">", true) || depth == 0) return false;
            depth--;
        } else {
            const std::size_t start = position + 1;
            position = start;
            if (!skipTo(">", true)) return false;
            const std::string_view tag = text.substr(start, position - 1 - start);
            const bool empty =
                tag.ends_with('/') && tag.find_first_of("\"'") == std::string_view::npos;
            if (++elements > maximumElements + 1) return false;
            // The <plist> element around the top value is one level more.
            if (!empty && ++depth > maximumDepth + 1) return false;
        }
    }
    return true;
}

}  // namespace

bool isBinary(std::string_view bytes) {
    return bytes.substr(0, binaryMagic.size()) == binaryMagic;
}

bool isReadable(std::string_view bytes) {
    return isBinary(bytes) ? BinaryStructure(bytes).isReadable() : xmlIsReadable(bytes);
}

Node parse(std::string_view bytes) {
    if (bytes.size() > std::numeric_limits<std::uint32_t>::max() || !isReadable(bytes))
        return nullptr;
    plist_t root = nullptr;
    const auto length = static_cast<std::uint32_t>(bytes.size());
    if (isBinary(bytes))
        plist_from_bin(bytes.data(), length, &root);
    else
        plist_from_xml(bytes.data(), length, &root);
    return Node(root);
}

}  // namespace orvix::PropertyList
