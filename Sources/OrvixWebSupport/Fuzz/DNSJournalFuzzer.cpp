// libFuzzer target for the website service's recovery journal: arbitrary bytes through the
// journal's reader, and through the property-list reader the restoration uses for every saved
// DNS dictionary (the bytes themselves, and every dictionary of a journal that reads). Besides
// crashes it traps on a journal that reads differently once written back, and on a dictionary
// whose written form does not read back.
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include "DNSDictionary.hpp"
#include "JSONCoding.hpp"
#include "TextRepair.hpp"
#include "WebDNSJournal.hpp"

using namespace orvix;

namespace {

void readBack(const std::vector<std::uint8_t> &list) {
    const auto dictionary = DNSDictionary::fromBinary(list);
    if (!dictionary) return;
    dictionary->strings(DNSDictionary::serverAddressesKey);
    dictionary->string(DNSDictionary::resolverFileKindKey);
    dictionary->boolean(DNSDictionary::ignoreAutomaticIPv4Key);
    dictionary->data(DNSDictionary::resolverFileBytesKey);
    // What is written reads back, and reads the same from then on. libplist writes a string
    // that is not UTF-8 only up to its first bad byte, which may leave a list it cannot read
    // itself, and nothing at all for a list that used one string as a key and as a value.
    const auto text = dictionary->description();
    const bool unicode = repairedUTF8(text) == text;
    const auto bytes = dictionary->binary();
    if (bytes.empty()) return;
    const auto written = DNSDictionary::fromBinary(bytes);
    if (!written) {
        if (unicode) __builtin_trap();
        return;
    }
    const auto again = DNSDictionary::fromBinary(written->binary());
    if (!again || again->binary() != written->binary()) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    // The bytes as one saved dictionary, then as a journal with dictionaries inside.
    readBack(std::vector<std::uint8_t>(data, data + size));

    const std::string_view bytes(reinterpret_cast<const char *>(data), size);
    WebDNSJournal journal;
    try {
        journal = WebDNSJournal::fromJSON(bytes);
    } catch (const DecodingError &) {
        return 0;
    } catch (...) {
        __builtin_trap();
    }
    try {
        if (WebDNSJournal::fromJSON(journal.toJSON()) != journal) __builtin_trap();
    } catch (...) {
        __builtin_trap();
    }
    for (const auto &backup : journal.backups)
        if (backup.original) readBack(*backup.original);
    return 0;
}
