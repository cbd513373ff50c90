#pragma once

#include <optional>
#include <string>

#include "Instant.hpp"

namespace date {
class time_zone;
}

namespace orvix {

// The Gregorian calendar of one time zone, in which day keys ("2024-03-07") are made. Zones
// come from the machine's own zone database under /usr/share/zoneinfo, so days follow the rules
// the system was last updated with. A name the database does not know falls back to UTC.
class Calendar {
public:
    explicit Calendar(const std::string &timeZoneIdentifier);

    // The identifier of the zone actually in use ("UTC" after a fallback).
    const std::string &timeZoneIdentifier() const { return identifier_; }

    // The day key of an instant: year, month and day in this zone as "%04d-%02d-%02d";
    // "0000-00-00" for an instant that has no day (not a number, or beyond the years 1 to 9999).
    std::string dayKey(Instant instant) const;

    // The first instant of the local day that `instant` lies in: its midnight, or, where the
    // clocks skipped midnight, the moment they jumped past it. None for an instant with no day.
    std::optional<Instant> startOfDay(Instant instant) const;

    // The identifier of the machine's current time zone: TZ when it names a known zone, else
    // the zone /etc/localtime or /etc/timezone names, else "UTC".
    static std::string currentTimeZoneIdentifier();

private:
    std::string identifier_;
    const date::time_zone *zone_ = nullptr;  // none: UTC
};

}  // namespace orvix
