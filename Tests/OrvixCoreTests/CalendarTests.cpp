/*
 * Checks Calendar, which maps an Instant to a local day key and to the first instant of that day,
 * against the C library reading the same zone files under /usr/share/zoneinfo. ScopedTZ switches
 * the process TZ for a scope, and MachineZone relies on it while computing day keys with
 * localtime_r. dayStarts walks a span to collect every real day boundary, and the first test then
 * probes each boundary from both sides. Other tests cover the zone names Calendar accepts, its UTC
 * fallback, instants with no day, and how the machine's zone is found.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "Calendar.hpp"

namespace orvix {
namespace {

const std::filesystem::path zoneDirectory = "/usr/share/zoneinfo";

// Sets TZ for the C library for as long as it lives, and restores it afterwards.
class ScopedTZ {
public:
    // Saves the previous TZ before overwriting it. tzset makes the C library re-read TZ at once,
    // so later localtime_r calls see the change. An empty optional unsets TZ.
    explicit ScopedTZ(const std::optional<std::string> &value) {
        if (const char *old = std::getenv("TZ")) saved_ = old;
        if (value)
            ::setenv("TZ", value->c_str(), 1);
        else
            ::unsetenv("TZ");
        ::tzset();
    }
    // Restores the saved value, or removes TZ when there was none, and calls tzset again so later
    // tests run under the original zone.
    ~ScopedTZ() {
        if (saved_)
            ::setenv("TZ", saved_->c_str(), 1);
        else
            ::unsetenv("TZ");
        ::tzset();
    }
    // Copying is removed so that only one object restores a given saved value.
    ScopedTZ(const ScopedTZ &) = delete;
    ScopedTZ &operator=(const ScopedTZ &) = delete;

private:
    std::optional<std::string> saved_;
};

// The machine's C library reads the same zone files on its own, so the days the calendar must
// give are taken from it rather than written into the test.
class MachineZone {
public:
    // The leading colon makes the C library read the value as a zone file name rather than a POSIX
    // rule string. The ScopedTZ lives as long as this object, so dayKey reads this zone only while
    // no other TZ change is in effect.
    explicit MachineZone(const std::string &zone) : tz_(":" + zone) {}

    // Formats the local date as YYYY-MM-DD, the same form Calendar::dayKey uses, so the two
    // compare as strings. tm_year counts from 1900 and tm_mon from 0.
    std::string dayKey(std::int64_t unixSeconds) const {
        const std::time_t time = unixSeconds;
        std::tm fields{};
        ::localtime_r(&time, &fields);
        char text[32];
        std::snprintf(text, sizeof text, "%04d-%02d-%02d", fields.tm_year + 1900, fields.tm_mon + 1,
                      fields.tm_mday);
        return text;
    }

private:
    ScopedTZ tz_;
};

// timegm ignores TZ, so the result is midnight UTC: 2024-03-08 gives 1709856000.
std::int64_t utcMidnight(int year, int month, int day) {
    std::tm fields{};
    fields.tm_year = year - 1900;
    fields.tm_mon = month - 1;
    fields.tm_mday = day;
    return ::timegm(&fields);
}

Instant instant(std::int64_t unixSeconds) {
    return Instant::fromUnixSeconds(static_cast<double>(unixSeconds));
}

// Every first second of a local day between `from` and `to`, found in the machine's own zone
// data: an hourly walk, then a search down to the second where the day changes.
std::vector<std::int64_t> dayStarts(const MachineZone &zone, std::int64_t from, std::int64_t to) {
    std::vector<std::int64_t> starts;
    std::string previous = zone.dayKey(from);
    // The first day starts before from and is not collected; only days that begin after from
    // appear.
    for (std::int64_t hour = from + 3600; hour <= to; hour += 3600) {
        std::string current = zone.dayKey(hour);
        if (current == previous) continue;
        // Invariant: before is still in the previous day and after is not. Halving the gap keeps
        // this true, so the loop ends with after one second past before, at the first second of
        // the new day.
        std::int64_t before = hour - 3600, after = hour;
        while (after - before > 1) {
            const std::int64_t middle = before + (after - before) / 2;
            (zone.dayKey(middle) == previous ? before : after) = middle;
        }
        starts.push_back(after);
        previous = std::move(current);
    }
    return starts;
}

TEST(Calendar, DaysBeginAtLocalMidnightUnderTheRulesOfTheMachineZoneFiles) {
    struct Case {
        const char *zone;
        int from[3];
        int to[3];
        const char *why;
    };
    const Case cases[] = {
        {"America/Mexico_City", {2022, 3, 1}, {2024, 1, 1}, "no summer time since October 2022"},
        {"Asia/Almaty", {2023, 6, 1}, {2025, 1, 1}, "UTC+5 since March 2024"},
        {"America/Asuncion", {2024, 1, 1}, {2026, 1, 1}, "UTC-3 all year since October 2024"},
        {"America/Ciudad_Juarez", {2022, 9, 1}, {2024, 6, 1}, "a zone of its own since 2022"},
        {"America/Scoresbysund", {2023, 9, 1}, {2025, 1, 1}, "moved to UTC-2 in 2024"},
        {"America/Sao_Paulo", {2017, 10, 1}, {2019, 3, 1}, "summer time began at midnight"},
        {"America/Havana", {2024, 1, 1}, {2025, 12, 1}, "clocks change at midnight"},
        {"America/Santiago", {2024, 1, 1}, {2025, 12, 1}, "clocks go back at 24:00"},
        {"Africa/Cairo", {2023, 4, 1}, {2024, 12, 1}, "summer time from 00:00 to 24:00"},
        {"Asia/Beirut", {2024, 3, 1}, {2024, 11, 1}, "clocks change at midnight"},
        {"Asia/Tehran", {2021, 3, 1}, {2022, 10, 1}, "the last summers that began at 00:00"},
        {"Pacific/Apia", {2011, 12, 1}, {2012, 1, 15}, "30 December 2011 never happened"},
        {"Europe/Berlin", {2024, 3, 1}, {2024, 11, 1}, "an ordinary zone"},
    };
    for (const auto &c : cases) {
        // Attaches the zone and the reason it was chosen to every failure inside the loop.
        SCOPED_TRACE(std::string(c.zone) + ": " + c.why);
        // Fails with a clear message rather than comparing against a zone the machine lacks.
        ASSERT_TRUE(std::filesystem::is_regular_file(zoneDirectory / c.zone))
            << "the machine's zone database has no " << c.zone;
        const Calendar calendar(c.zone);
        ASSERT_EQ(calendar.timeZoneIdentifier(), c.zone);
        const MachineZone machine(c.zone);

        const std::int64_t from = utcMidnight(c.from[0], c.from[1], c.from[2]);
        const std::int64_t to = utcMidnight(c.to[0], c.to[1], c.to[2]);
        const auto starts = dayStarts(machine, from, to);
        // Every day of the span was found (Apia lost one).
        ASSERT_GE(starts.size(), static_cast<std::size_t>((to - from) / 86400 - 2));

        for (std::size_t index = 0; index < starts.size(); ++index) {
            const std::int64_t start = starts[index];
            // The offsets probe both sides of each boundary, from an hour before it to twelve
            // hours after.
            for (std::int64_t offset : {-3600, -1800, -1, 0, 1, 1800, 3600, 43200}) {
                const std::int64_t when = start + offset;
                EXPECT_EQ(calendar.dayKey(instant(when)), machine.dayKey(when))
                    << "at " << when << " (" << offset << " s from the day's start)";
                // Before the first collected start, the previous day's start is unknown, so only
                // the day key is checked there.
                if (offset < 0 && index == 0) continue;
                // An instant just before a start belongs to the previous day, whose start is the
                // previous entry.
                const std::int64_t expected = offset < 0 ? starts[index - 1] : start;
                const auto begun = calendar.startOfDay(instant(when));
                ASSERT_TRUE(begun.has_value()) << "at " << when;
                EXPECT_EQ(begun->unixSeconds(), static_cast<double>(expected))
                    << "start of the day of " << when;
            }
        }
    }
}

TEST(Calendar, KnowsEveryZoneAndLinkOfTheMachineDatabase) {
    std::ifstream source(zoneDirectory / "tzdata.zi");
    ASSERT_TRUE(source) << "the machine's zone database has no tzdata.zi";
    std::vector<std::string> names;
    std::string line;
    while (std::getline(source, line)) {
        std::istringstream fields(line);
        std::string kind, first, second;
        fields >> kind >> first >> second;
        if (kind == "Z") names.push_back(first);   // Z name offset ...
        if (kind == "L") names.push_back(second);  // L target name
    }
    // The lower bound catches an empty or truncated file, which would otherwise let the loop pass
    // with nothing checked.
    ASSERT_GT(names.size(), 300u);
    for (const auto &name : names) {
        // "Factory" is the database's placeholder for a machine whose zone was never set: UTC
        // without rules, which is what the calendar falls back to anyway.
        if (name == "Factory") continue;
        // Every listed name, whether zone or link, must be kept exactly as given rather than
        // mapped to UTC.
        EXPECT_EQ(Calendar(name).timeZoneIdentifier(), name);
    }
}

TEST(Calendar, NamesOutsideTheDatabaseCountDaysInUTC) {
    // 2024-03-07 23:59:59 and 2024-03-08 00:00:00 UTC.
    const Instant lastSecond = instant(1709855999), nextDay = instant(1709856000);
    // Wrong case, a trailing space, file paths, path traversal, database files that are not zones,
    // a POSIX rule string and "localtime" must each be refused and counted in UTC.
    for (const char *name :
         {"Mars/Olympus_Mons", "", "europe/berlin", "Europe/Berlin ",
          "/usr/share/zoneinfo/Europe/Berlin", "../zoneinfo/Europe/Berlin", "Europe/../Asia/Tokyo",
          "zone.tab", "tzdata.zi", "posixrules", "CET-1CEST,M3.5.0,M10.5.0/3", "localtime"}) {
        const Calendar calendar(name);
        EXPECT_EQ(calendar.timeZoneIdentifier(), "UTC") << '"' << name << '"';
        EXPECT_EQ(calendar.dayKey(lastSecond), "2024-03-07") << name;
        EXPECT_EQ(calendar.dayKey(nextDay), "2024-03-08") << name;
        const auto begun = calendar.startOfDay(lastSecond);
        ASSERT_TRUE(begun.has_value()) << name;
        // 1709769600 is 2024-03-07 00:00 UTC, one day of 86400 seconds before 1709856000.
        EXPECT_EQ(begun->unixSeconds(), 1709769600) << name;
    }
}

TEST(Calendar, InstantsWithoutADayHaveNoComponents) {
    const Calendar calendar("Europe/Berlin");
    // Not-a-number, both infinities, and values far beyond any calendar year all give the
    // placeholder key and no start of day.
    for (double seconds : {std::nan(""), HUGE_VAL, -HUGE_VAL, 1e300, -1e300}) {
        // Instant{seconds} stores the value directly, without going through fromUnixSeconds.
        EXPECT_EQ(calendar.dayKey(Instant{seconds}), "0000-00-00") << seconds;
        EXPECT_FALSE(calendar.startOfDay(Instant{seconds}).has_value()) << seconds;
    }
    // Fractions of a second belong to the second they are in, also before 1970.
    EXPECT_EQ(Calendar("UTC").dayKey(Instant::fromUnixSeconds(-0.5)), "1969-12-31");
    EXPECT_EQ(calendar.dayKey(Instant::fromUnixSeconds(1709852399.999)), "2024-03-07");
    // 1709852400 is 2024-03-07 23:00 UTC, which is midnight in Berlin at UTC+1, so a thousandth of
    // a second earlier is still 7 March.
    EXPECT_EQ(calendar.dayKey(Instant::fromUnixSeconds(1709852400)), "2024-03-08");
}

TEST(Calendar, TheMachineZoneIsTakenFromTZOrElseFromTheSystemSetting) {
    {
        // TZ yields the bare zone name both with the colon prefix and without it.
        const ScopedTZ tz(":America/Ciudad_Juarez");
        EXPECT_EQ(Calendar::currentTimeZoneIdentifier(), "America/Ciudad_Juarez");
    }
    {
        const ScopedTZ tz("Asia/Almaty");
        EXPECT_EQ(Calendar::currentTimeZoneIdentifier(), "Asia/Almaty");
    }
    // Without TZ, or with a TZ that names no zone, the system setting holds.
    std::optional<std::string> system;
    std::error_code error;
    // The system setting is the part of the /etc/localtime link target after "zoneinfo/". When the
    // link cannot be read, the comparison with it is skipped.
    const auto target = std::filesystem::read_symlink("/etc/localtime", error);
    const auto marker = target.string().find("zoneinfo/");
    if (!error && marker != std::string::npos)
        system = target.string().substr(marker + std::string("zoneinfo/").size());
    for (const std::optional<std::string> &value :
         {std::optional<std::string>(), std::optional<std::string>("Mars/Olympus_Mons")}) {
        const ScopedTZ tz(value);
        const std::string current = Calendar::currentTimeZoneIdentifier();
        // Whatever name is found, Calendar must accept it unchanged.
        EXPECT_EQ(Calendar(current).timeZoneIdentifier(), current);
        if (system) {
            EXPECT_EQ(current, *system);
        }
    }
}

}  // namespace
}  // namespace orvix
