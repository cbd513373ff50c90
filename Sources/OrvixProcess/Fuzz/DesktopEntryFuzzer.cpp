// libFuzzer target for a desktop entry as the enforcer's index reads it: arbitrary bytes
// through GLib's key-file parser and Exec splitting, and the program word and launcher rules
// the index applies to what reads.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "ApplicationIndex.hpp"
#include "DesktopEntry.hpp"

using namespace orvix;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    const std::string_view bytes(reinterpret_cast<const char *>(data), size);
    for (const char *locale : {"de_DE", static_cast<const char *>(nullptr)}) {
        const auto entry =
            DesktopEntry::parse(bytes, "/usr/share/applications/fuzz.desktop", "fuzz", locale);
        if (!entry) continue;
        if (entry->name.empty()) __builtin_trap();
        if (const auto word = entry->programWord()) {
            if (word->empty()) __builtin_trap();
            ApplicationIndex::isLauncher(*word);
        }
        entry->execRunsProgramAlone();
    }
    return 0;
}
