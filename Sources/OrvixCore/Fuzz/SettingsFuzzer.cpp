// libFuzzer target for the settings file as the enforcer and the website service read it:
// arbitrary bytes through the reader, and what reads is put through the rules both daemons
// apply to it. Besides crashes it traps on broken promises: a refusal other than the reader's
// own error, or settings that read differently once written back.
#include <cstddef>
#include <cstdint>
#include <exception>
#include <string_view>

#include "AppGroups.hpp"
#include "BootEnforcement.hpp"
#include "JSONCoding.hpp"
#include "WebSessionPlan.hpp"

using namespace orvix;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    const std::string_view bytes(reinterpret_cast<const char *>(data), size);
    OrvixConfiguration configuration;
    try {
        configuration = OrvixConfiguration::fromJSON(bytes);
    } catch (const DecodingError &) {
        return 0;
    } catch (...) {
        __builtin_trap();
    }
    try {
        if (OrvixConfiguration::fromJSON(configuration.toJSON()) != configuration) __builtin_trap();
    } catch (const DecodingError &) {
        __builtin_trap();
    }

    const Instant now{7.5e8};
    const BootAccessLease lease{"boot", 10.0, configuration.sessionEndsAt, {"G", "H"}, true};
    BootEnforcement::blockedIDs(configuration, lease, "boot", 10.5, now);
    BootEnforcement::blockedIDs(configuration, std::nullopt, "", 10.5, now);
    try {
        WebSessionPlan::desired(configuration, now);
    } catch (const std::exception &) {
        // A session the service cannot enforce is its own error, reported in its status.
    }
    return 0;
}
