/*
 * Tests how the enforcer decides which applications to block after a restart. It checks when a
 * saved access lease and the service status are still believed for the running boot, and the fixed
 * JSON layout of both. It also checks how blockedIDs combines the session end, the blocking flag,
 * fresh lease grants, each group's remaining budget, pending additions and the never-blocked
 * protected identifiers. The shared fixture is sessionConfiguration, with three groups and one
 * pending app, plus leases from lease() stamped at uptime 100 on the current boot. The terminal
 * and protected identifier lists are checked for how they treat letter case.
 */
#include <gtest/gtest.h>

#include <set>
#include <string>

#include "BootEnforcement.hpp"

using namespace orvix;

namespace {

// The boot identity every lease and status is stamped with. duringSession lies 1000 seconds before
// sessionEnd, so blocking is active for the calls that use it.
const std::string boot = "8d2b1e0c-boot";
const Instant sessionEnd{800000000};
const Instant duringSession{799999000};

// Two groups with budget left ("social" 10 min, "games" 5 min), one spent group ("news") and
// one pending app, in a running session.
OrvixConfiguration sessionConfiguration() {
    OrvixConfiguration configuration;
    configuration.timeZoneIdentifier = "UTC";
    configuration.blockingEnabled = true;
    configuration.sessionEndsAt = sessionEnd;
    // Allowance takes the daily minutes, then the seconds already used. Social has 600 seconds
    // with none used, and games has 300 with 120 used, leaving 180. News has 60 with 60 used, so
    // news counts as spent.
    configuration.groups.emplace_back("social", "Social",
                                      std::vector<BlockedApp>{{"com.social", "Social"}},
                                      Allowance(10, 0, "d"), 2);
    configuration.groups.emplace_back(
        "games", "Games", std::vector<BlockedApp>{{"com.game", "Game"}}, Allowance(5, 120, "d"), 2);
    configuration.groups.emplace_back("news", "News", std::vector<BlockedApp>{{"com.news", "News"}},
                                      Allowance(1, 60, "d"), 2);
    // The pending app is queued for the games group. It stays blocked even when games is granted,
    // and only an open editing window spares it.
    configuration.pendingAdditions.push_back({"games", {"com.pending", "Pending"}});
    return configuration;
}

// Every lease from this helper is bound to `boot` and to sessionEnd. Its stamp defaults to uptime
// 100, so callers pick freshness through the uptime they check it against.
BootAccessLease lease(std::set<std::string> groups, bool editing = false, double uptime = 100) {
    return BootAccessLease{boot, uptime, sessionEnd, std::move(groups), editing};
}

using IDs = std::set<std::string>;

}  // namespace

// A lease stamped at uptime 100 is fresh from 100 through 101.5 inclusive. At 101.6 it is stale,
// and so is an earlier uptime such as 99.9. The boot must match and be non-empty, and the session
// end must match exactly, so 800000000.001 or a missing end is refused. Infinite or NaN uptimes
// are never fresh.
TEST(BootAccessLease, IsBelievedForOneAndAHalfSecondsOfTheSameBootAndSession) {
    const auto made = lease({});
    struct Case {
        std::string bootID;
        double uptime;
        std::optional<Instant> sessionEndsAt;
        bool fresh;
    } cases[] = {
        {boot, 100.0, sessionEnd, true},
        {boot, 101.5, sessionEnd, true},
        {boot, 101.6, sessionEnd, false},
        {boot, 99.9, sessionEnd, false},
        {"other-boot", 100.5, sessionEnd, false},
        {"", 100.5, sessionEnd, false},
        {boot, 100.5, Instant{800000000.001}, false},
        {boot, 100.5, std::nullopt, false},
        {boot, std::numeric_limits<double>::infinity(), sessionEnd, false},
        {boot, std::numeric_limits<double>::quiet_NaN(), sessionEnd, false},
    };
    for (const auto &c : cases)
        EXPECT_EQ(made.isFresh(c.bootID, c.uptime, c.sessionEndsAt), c.fresh)
            << c.bootID << " " << c.uptime;

    // A lease without a session end matches only a caller that also has none. A lease stamped with
    // a negative, infinite or NaN uptime is never believed.
    BootAccessLease withoutEnd{boot, 0, std::nullopt, {}, false};
    EXPECT_TRUE(withoutEnd.isFresh(boot, 1.0, std::nullopt));
    EXPECT_FALSE(withoutEnd.isFresh(boot, 1.0, sessionEnd));
    for (double bad : {-1.0, std::numeric_limits<double>::infinity(),
                       std::numeric_limits<double>::quiet_NaN()}) {
        BootAccessLease broken{boot, bad, std::nullopt, {}, false};
        EXPECT_FALSE(broken.isFresh(boot, 1.0, std::nullopt)) << bad;
    }
}

// The constructor fills in the service version. A status stamped at 10 is believed through 14
// inclusive, but not at 14.1 or before its stamp. An empty boot ID is never believed, even when
// both sides are empty.
TEST(BootServiceStatus, IsBelievedForFourSeconds) {
    BootServiceStatus status(boot, 10.0, std::nullopt);
    EXPECT_EQ(status.serviceVersion, std::optional<std::string>("0.8.0"));
    for (double uptime : {10.0, 12.0, 14.0}) EXPECT_TRUE(status.isFresh(boot, uptime)) << uptime;
    for (double uptime : {14.1, 9.9}) EXPECT_FALSE(status.isFresh(boot, uptime)) << uptime;
    EXPECT_FALSE(status.isFresh("other", 11.0));
    EXPECT_FALSE(BootServiceStatus("", 10.0, std::nullopt).isFresh("", 11.0));
}

// The group set {"b","a"} is written as the sorted array ["a","b"], and decoding gives back an
// equal lease, with or without a session end.
TEST(BootFilesFormat, LeaseAndStatusWriteTheirKeysInOrderAndReadBack) {
    BootAccessLease written{boot, 12.75, Instant{700.5}, {"b", "a"}, true};
    EXPECT_EQ(written.toJSON(), R"({"bootID":"8d2b1e0c-boot","uptime":12.75,"sessionEndsAt":700.5,)"
                                R"("activeGroupIDs":["a","b"],"editingWindowOpen":true})");
    EXPECT_EQ(BootAccessLease::fromJSON(written.toJSON()), written);
    written.sessionEndsAt.reset();
    EXPECT_EQ(BootAccessLease::fromJSON(written.toJSON()), written);

    BootServiceStatus clean(boot, 3.5, std::nullopt);
    EXPECT_EQ(clean.toJSON(),
              R"({"bootID":"8d2b1e0c-boot","uptime":3.5,"serviceVersion":"0.8.0"})");
    // The message key, when present, comes before serviceVersion. The clean status above shows the
    // key left out when there is no message.
    BootServiceStatus troubled(boot, 3.5, "Could not inspect processes.");
    EXPECT_EQ(troubled.toJSON(),
              R"({"bootID":"8d2b1e0c-boot","uptime":3.5,)"
              R"("message":"Could not inspect processes.","serviceVersion":"0.8.0"})");
    EXPECT_EQ(BootServiceStatus::fromJSON(troubled.toJSON()), troubled);
    // A status without serviceVersion or message still decodes, with both left empty.
    auto old = BootServiceStatus::fromJSON(R"({"bootID":"x","uptime":1})");
    EXPECT_FALSE(old.serviceVersion);
    EXPECT_FALSE(old.message);

    // Each input lacks a required key, has a wrong type (a string uptime or a numeric group ID) or
    // is not a JSON object, and each must raise DecodingError.
    for (const char *broken :
         {R"({"bootID":"x","uptime":1,"activeGroupIDs":[]})",
          R"({"bootID":"x","uptime":"1","activeGroupIDs":[],"editingWindowOpen":false})",
          R"({"bootID":"x","uptime":1,"activeGroupIDs":[3],"editingWindowOpen":false})", "",
          "null"})
        EXPECT_THROW(BootAccessLease::fromJSON(broken), DecodingError) << broken;
}

// All cases use the shared configuration at duringSession. A fresh grant spares a group's apps
// only if its budget has seconds left. For example, social at 100.5 spares com.social, and at
// 101.5 social and games together spare both of their apps. The news grant is ignored because 60
// of 60 seconds are used. The pending app is blocked unless a fresh editing window is open.
TEST(BlockedIDs, FollowsTheSessionTheLeaseAndTheBudgets) {
    const auto all = IDs{"com.social", "com.game", "com.news", "com.pending"};
    struct Case {
        const char *what;
        std::optional<BootAccessLease> lease;
        double uptime;
        IDs blocked;
    } cases[] = {
        {"no lease: everything", std::nullopt, 100, all},
        {"fresh grant spares a group with budget",
         lease({"social"}),
         100.5,
         {"com.game", "com.news", "com.pending"}},
        {"two grants", lease({"social", "games"}), 101.5, {"com.news", "com.pending"}},
        {"a grant of a spent group does not count", lease({"news"}), 100.5, all},
        {"a stale grant does not count", lease({"social"}), 101.6, all},
        {"open editing window spares pending apps",
         lease({}, true),
         100,
         {"com.social", "com.game", "com.news"}},
        {"a stale editing window does not", lease({}, true), 102, all},
        {"unknown group ids change nothing", lease({"ghost"}), 100, all},
    };
    const auto configuration = sessionConfiguration();
    for (const auto &c : cases)
        EXPECT_EQ(
            BootEnforcement::blockedIDs(configuration, c.lease, boot, c.uptime, duringSession),
            c.blocked)
            << c.what;

    // With no boot identity no lease is ever believed.
    EXPECT_EQ(BootEnforcement::blockedIDs(configuration, lease({"social"}), "", 100, duringSession),
              all);
}

// The session counts as over at the exact instant sessionEndsAt, not just after it.
TEST(BlockedIDs, NothingOutsideASession) {
    auto configuration = sessionConfiguration();
    EXPECT_EQ(BootEnforcement::blockedIDs(configuration, std::nullopt, boot, 1, sessionEnd), IDs{});
    EXPECT_EQ(BootEnforcement::blockedIDs(configuration, std::nullopt, boot, 1, Instant{900000000}),
              IDs{});

    configuration.sessionEndsAt.reset();  // a running flag without an end keeps blocking
    EXPECT_EQ(BootEnforcement::blockedIDs(configuration, std::nullopt, boot, 1, Instant{900000000})
                  .size(),
              4u);

    configuration.blockingEnabled = false;
    EXPECT_EQ(BootEnforcement::blockedIDs(configuration, std::nullopt, boot, 1, duringSession),
              IDs{});
}

TEST(BlockedIDs, TakesTheStoredAllowanceAsItIs) {
    auto configuration = sessionConfiguration();
    // A budget used up to the second is spent; out-of-range minutes count as 1440 at most.
    configuration.groups[0].allowance = Allowance(10, 600, "yesterday");
    // 600 of 600 seconds used leaves nothing, so the grant is ignored. The "yesterday" label does
    // not reset the usage here.
    EXPECT_TRUE(
        BootEnforcement::blockedIDs(configuration, lease({"social"}), boot, 100, duringSession)
            .contains("com.social"));
    // Half a second left is enough for the grant to count.
    configuration.groups[0].allowance.usedSeconds = 599.5;
    EXPECT_FALSE(
        BootEnforcement::blockedIDs(configuration, lease({"social"}), boot, 100, duringSession)
            .contains("com.social"));
    // The 100000 minutes are capped at 1440, which is 86400 seconds, so 86400 seconds used makes
    // the group spent.
    configuration.groups[0].allowance.dailyMinutes = 100000;
    configuration.groups[0].allowance.usedSeconds = 86400;
    EXPECT_TRUE(
        BootEnforcement::blockedIDs(configuration, lease({"social"}), boot, 100, duringSession)
            .contains("com.social"));
}

// Protected identifiers match whatever the letter case, so com.Apple.FINDER is spared. The match
// is on the whole identifier, so an identifier that only starts with a protected one is still
// blocked.
TEST(BlockedIDs, NeverBlocksProtectedApplications) {
    auto configuration = sessionConfiguration();
    configuration.groups[0].apps = {{"com.Apple.FINDER", "Finder"},
                                    {"org.zorvane.app", "Zorvane"},
                                    {"com.apple.Dock", "Dock"},
                                    {"com.apple.finder.helper", "Helper"}};
    auto blocked = BootEnforcement::blockedIDs(configuration, std::nullopt, boot, 1, duringSession);
    EXPECT_FALSE(blocked.contains("com.Apple.FINDER"));
    EXPECT_FALSE(blocked.contains("org.zorvane.app"));
    EXPECT_FALSE(blocked.contains("com.apple.Dock"));
    EXPECT_TRUE(blocked.contains("com.apple.finder.helper"));
}

// Each desktop shell, panel and file manager listed here is spared in any letter case. The
// terminal in the same group is blocked, because terminals are not protected.
TEST(BlockedIDs, NeverBlocksTheLinuxDesktopsShellOrFileManager) {
    auto configuration = sessionConfiguration();
    configuration.groups[0].apps = {{"org.gnome.Shell", "Shell"},
                                    {"ORG.GNOME.NAUTILUS", "Files"},
                                    {"org.kde.plasmashell", "Plasma"},
                                    {"org.kde.dolphin", "Dolphin"},
                                    {"org.kde.kwin", "KWin"},
                                    {"xfce4-panel", "Panel"},
                                    {"Thunar", "Thunar"},
                                    {"org.gnome.Terminal", "Terminal"}};
    auto blocked = BootEnforcement::blockedIDs(configuration, std::nullopt, boot, 1, duringSession);
    for (const auto &app : configuration.groups[0].apps)
        EXPECT_EQ(blocked.contains(app.bundleID), app.bundleID == "org.gnome.Terminal")
            << app.bundleID;
}

// Matching ignores case but needs the full identifier, so the bare "konsole" and the empty string
// are not terminals.
TEST(TerminalApplications, KnowsTheLinuxTerminalsInAnyLetterCase) {
    for (const char *id : {"com.apple.Terminal", "org.gnome.Terminal", "org.gnome.Console",
                           "org.kde.konsole", "XFCE4-terminal"})
        EXPECT_TRUE(TerminalApplications::containsIgnoringCase(id)) << id;
    for (const char *id : {"org.gnome.Shell", "org.gnome.TextEditor", "", "konsole"})
        EXPECT_FALSE(TerminalApplications::containsIgnoringCase(id)) << id;
}

// identifiers() keeps each identifier's own spelling, while bundleIDs() holds the lower-cased
// forms. Lower-casing the first set must give exactly the second, so both name the same
// applications.
TEST(ProtectedApplications, SpellsEachIdentifierAsTheApplicationCarriesIt) {
    // The exact spellings are the same applications as the lower-cased list.
    std::set<std::string> lowered;
    for (const auto &id : ProtectedApplications::identifiers()) lowered.insert(lowercased(id));
    EXPECT_EQ(lowered, ProtectedApplications::bundleIDs());
    EXPECT_TRUE(ProtectedApplications::identifiers().contains("org.gnome.Shell"));
    EXPECT_TRUE(ProtectedApplications::identifiers().contains("org.gnome.Nautilus"));
    EXPECT_FALSE(ProtectedApplications::identifiers().contains("org.gnome.shell"));
}
