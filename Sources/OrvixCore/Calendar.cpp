#include "Calendar.hpp"

#include <date/tz.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>

namespace orvix {

namespace {

using std::chrono::seconds;

// The zone of `identifier` in the machine's database, or none when the database does not know
// it. The database only holds the names of its own zone files, so a path or a POSIX rule
// string never reaches a file outside it.
const date::time_zone *knownZone(const std::string &identifier) {
    // Debian's database also holds "localtime", a link to whatever zone the machine is set to;
    // days of a settings file must not move when the machine's zone changes.
    if (identifier.empty() || identifier == "localtime") return nullptr;
    try {
        const date::time_zone *zone = date::locate_zone(identifier);
        // Reads the zone file now, so a damaged one counts as unknown rather than failing later.
        zone->get_info(date::sys_seconds{});
        return zone;
    } catch (const std::exception &) {
        // Not in the database, or no database at all.
        return nullptr;
    }
}

// 0001-01-01 and 10000-01-01, 00:00 UTC: the span in which day keys have four-digit years
// that sort in calendar order.
constexpr double firstUnixSecond = -62135596800.0;
constexpr double endUnixSecond = 253402300800.0;

std::optional<date::sys_seconds> systemTime(Instant instant) {
    const double second = std::floor(instant.unixSeconds());
    if (!(second >= firstUnixSecond && second < endUnixSecond)) return std::nullopt;
    return date::sys_seconds{seconds{static_cast<long long>(second)}};
}

}  // namespace

Calendar::Calendar(const std::string &timeZoneIdentifier)
    : identifier_("UTC"), zone_(knownZone(timeZoneIdentifier)) {
    if (zone_ != nullptr) identifier_ = timeZoneIdentifier;
}

std::string Calendar::dayKey(Instant instant) const {
    int year = 0;
    unsigned month = 0, day = 0;
    if (const auto time = systemTime(instant)) {
        const date::local_seconds local = zone_ != nullptr
                                              ? zone_->to_local(*time)
                                              : date::local_seconds{time->time_since_epoch()};
        const date::year_month_day date{date::floor<date::days>(local)};
        year = static_cast<int>(date.year());
        month = static_cast<unsigned>(date.month());
        day = static_cast<unsigned>(date.day());
    }
    char text[48];
    std::snprintf(text, sizeof text, "%04d-%02u-%02u", year, month, day);
    return text;
}

std::optional<Instant> Calendar::startOfDay(Instant instant) const {
    const auto time = systemTime(instant);
    if (!time) return std::nullopt;
    date::sys_seconds start;
    if (zone_ == nullptr) {
        start = date::floor<date::days>(*time);
    } else {
        const date::local_days day = date::floor<date::days>(zone_->to_local(*time));
        // A midnight the clocks skipped starts the day where they landed; one they passed twice
        // starts it the first time.
        start = zone_->to_sys(day, date::choose::earliest);
    }
    return Instant::fromUnixSeconds(static_cast<double>(start.time_since_epoch().count()));
}

std::string Calendar::currentTimeZoneIdentifier() {
    const auto known = [](std::string identifier) -> std::optional<std::string> {
        // "TZ=:Europe/Berlin" and "TZ=Europe/Berlin" both name a zone file.
        if (!identifier.empty() && identifier.front() == ':') identifier.erase(0, 1);
        if (knownZone(identifier) == nullptr) return std::nullopt;
        return identifier;
    };
    if (const char *tz = std::getenv("TZ"))
        if (auto zone = known(tz)) return *zone;

    // /etc/localtime links to the zone file; its name is the path below "zoneinfo/".
    std::error_code error;
    const std::string target = std::filesystem::read_symlink("/etc/localtime", error).string();
    constexpr std::string_view marker = "zoneinfo/";
    if (const auto at = target.find(marker); !error && at != std::string::npos)
        if (auto zone = known(target.substr(at + marker.size()))) return *zone;

    std::ifstream timezone("/etc/timezone");
    std::string line;
    if (std::getline(timezone, line))
        if (auto zone = known(line)) return *zone;
    return "UTC";
}

}  // namespace orvix
