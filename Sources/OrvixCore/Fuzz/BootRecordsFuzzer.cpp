// libFuzzer target for the boot lease and the boot status as the enforcer and the application
// read them: arbitrary bytes through both readers, each record that reads written back and
// read again, and judged for freshness the way the readers judge it.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "BootEnforcement.hpp"
#include "JSONCoding.hpp"

using namespace orvix;

namespace {

template <typename Record>
void roundTrip(const Record &record) {
    // A record that holds a number JSON cannot write (1e999 reads as infinity) is written as
    // null and refused when read back; the application never writes one.
    try {
        if (Record::fromJSON(record.toJSON()) != record) __builtin_trap();
    } catch (const DecodingError &) {
        if (std::isfinite(record.uptime)) __builtin_trap();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    const std::string_view bytes(reinterpret_cast<const char *>(data), size);
    try {
        const auto lease = BootAccessLease::fromJSON(bytes);
        roundTrip(lease);
        lease.isFresh(lease.bootID, lease.uptime + 1.0, lease.sessionEndsAt);
        lease.isFresh("boot", 100.0, Instant{0});
    } catch (const DecodingError &) {
    } catch (...) {
        __builtin_trap();
    }
    try {
        const auto status = BootServiceStatus::fromJSON(bytes);
        roundTrip(status);
        status.isFresh(status.bootID, status.uptime + 4.0);
    } catch (const DecodingError &) {
    } catch (...) {
        __builtin_trap();
    }
    return 0;
}
