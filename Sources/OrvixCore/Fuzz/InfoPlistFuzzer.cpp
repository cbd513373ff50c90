// libFuzzer target for an application's Info.plist as the enforcer resolves it: arbitrary
// bytes through the property-list limits into libplist and out as what the bundle says.
// Besides crashes (a stack overflow inside libplist first of all) it traps on a list beyond
// the limits that was parsed anyway.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "BundleResolver.hpp"
#include "PropertyList.hpp"

using namespace orvix;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    const std::string_view bytes(reinterpret_cast<const char *>(data), size);
    const auto info = BundleResolver::parseInfo(bytes, "/Applications/Fuzz.app");
    if (info && !PropertyList::isReadable(bytes)) __builtin_trap();
    if (info && (info->name.empty() || info->executableName.empty())) __builtin_trap();
    return 0;
}
