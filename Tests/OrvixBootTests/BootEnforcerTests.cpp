/*
 * Runs single BootEnforcer passes against a fake process table and temporary files, then checks
 * which pids it tried to kill and what it reported. Each test writes settings, and sometimes an
 * access lease, into a support folder and registers fake processes. It then checks the kills, the
 * held message and the status file. The fixture builds a blocked and an allowed bundle and a
 * session whose only group blocks the first. Hooks on the fake table run code between the
 * enforcer's steps to probe ordering and races. A derived fixture mounts a file system whose reads
 * never return, to show that enforcement goes on while files stall.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <thread>

#include "BootEnforcement.hpp"
#include "BootEnforcer.hpp"
#include "BootFiles.hpp"
#include "FakeProcessTable.hpp"
#include "HangingFileSystem.hpp"
#include "TestSupport.hpp"

using namespace orvix;
using namespace orvix::testing;

namespace {

// Boot identity given to every enforcer and lease here; a lease written with any other identity,
// the empty one included, grants nothing.
const std::string boot = "boot-1";

// Clock that reports one fixed uptime, so a pass sees exactly the time the test picks; since pass
// takes a callable, a test can also run code at the moment the time is read.
std::function<double()> at(double uptime) {
    return [uptime] { return uptime; };
}
// Wall-clock instant used for every pass; the session ends 3600 s after it.
const Instant now{800000000};

// Fixture giving each test a fresh temporary home; members initialize in declaration order, so
// apps, userHome and machine must stay above the members that use them.
class BootEnforcerPass : public ::testing::Test {
protected:
    TemporaryDirectory home;
    // Folder holding settings.json and boot-access.json for the enforcer to read, and
    // boot-status.json for it to write.
    std::filesystem::path support = home.path() / "support";
    std::filesystem::path apps = home.path() / "Applications";
    // Tests fill processes, cgroups and the result fields, then read back killed, attempted and
    // listedCapacities.
    FakeProcessTable table;
    // Folders of an account and a machine with no applications installed, unless a test adds some.
    std::filesystem::path userHome = home.path() / "home";
    std::filesystem::path machine = home.path() / "machine";
    // Built from userHome and machine, which are declared earlier and so already initialized.
    ApplicationSources sources = ApplicationSources::forAccount(userHome, machine);
    // Both bundles exist on disk from construction on; the ID recorded in a bundle is what the
    // groups are matched against.
    std::string blockedPath = makeBundle(apps, "Blocked", "com.example.blocked").string();
    std::string allowedPath = makeBundle(apps, "Allowed", "com.example.allowed").string();

    // A running session whose only group blocks com.example.blocked (budget 10 minutes).
    OrvixConfiguration session() const {
        OrvixConfiguration configuration;
        configuration.timeZoneIdentifier = "UTC";
        configuration.blockingEnabled = true;
        configuration.sessionEndsAt = now.advanced(3600);
        configuration.groups.emplace_back(
            "G", "Group", std::vector<BlockedApp>{{"com.example.blocked", "Blocked"}},
            Allowance(10, 0, "d"), 2);
        return configuration;
    }

    void writeSettings(const OrvixConfiguration &configuration) {
        // writeBytes puts raw text at the path, which lets other tests overwrite the same file
        // with broken bytes.
        BootFiles::writeBytes(support / "settings.json", configuration.toJSON());
    }

    void addProcess(std::int32_t pid, const std::string &path, std::uint32_t uid = 1000) {
        // Owner uid defaults to 1000, the test's user; the second identity value is pid ×
        // 1,000,000 (101 gives 101000000), so each pid gets a distinct identity; re-adding a pid
        // brings it back after a kill removed it.
        table.processes[pid] = {{uid, 1000000ull * static_cast<std::uint64_t>(pid)}, path};
    }

    BootServiceStatus status() {
        // Reads back the last status the enforcer wrote.
        return BootFiles::read<BootServiceStatus>(support / "boot-status.json");
    }
};

}  // namespace

// Only 101 qualifies: 102 runs an allowed bundle, 103 belongs to uid 1001, 104 lies in no bundle,
// pid 1 and the enforcer's own pid are spared despite the blocked bundle, and 105 has no readable
// path.
TEST_F(BootEnforcerPass, KillsOnlyTheUsersBlockedProcesses) {
    writeSettings(session());
    addProcess(101, blockedPath);
    addProcess(102, allowedPath);
    addProcess(103, blockedPath, /*uid=*/1001);  // another user's
    addProcess(104, "/usr/bin/sleep");
    addProcess(1, blockedPath);
    addProcess(table.self, blockedPath);
    table.processes[105] = {{1000, 5}, std::nullopt};  // path unreadable

    BootEnforcer enforcer(support, boot, table, sources);
    // Uptime 10 ends up in the status; nothing failed, so no message is held or written.
    enforcer.pass(at(10), now);
    EXPECT_EQ(table.killed, std::vector<std::int32_t>{101});
    EXPECT_EQ(enforcer.lastMessage(), std::nullopt);
    auto written = status();
    EXPECT_EQ(written.serviceVersion, std::optional<std::string>("0.8.0"));
    EXPECT_EQ(written.message, std::nullopt);
    EXPECT_EQ(written.bootID, boot);
    EXPECT_EQ(written.uptime, 10);
}

// The swap changes both the identity value (to 99) and the path; nothing is killed, so the verdict
// is tied to the identity read, and the race itself is not reported as a problem.
TEST_F(BootEnforcerPass, NeverKillsAProcessThatTookOverTheInspectedPid) {
    writeSettings(session());
    addProcess(101, blockedPath);
    // Between reading the blocked executable and reading the owner, pid 101 passes to a new
    // process of the same user running something else.
    table.beforeIdentity = [&](std::int32_t pid) {
        if (pid == 101) table.processes[101] = {{1000, 99}, allowedPath};
    };
    BootEnforcer enforcer(support, boot, table, sources);
    enforcer.pass(at(1), now);
    EXPECT_TRUE(table.killed.empty());
    EXPECT_EQ(enforcer.lastMessage(), std::nullopt);
}

// Lease for group G taken at uptime 10: at 11.5, 1.5 s later, it is fresh and 101 survives; at
// 11.6 it is stale and the same process is killed.
TEST_F(BootEnforcerPass, AFreshLeaseSparesAGrantedGroupUntilItGoesStale) {
    writeSettings(session());
    addProcess(101, blockedPath);
    BootFiles::write(BootAccessLease{boot, 10, session().sessionEndsAt, {"G"}, false},
                     support / "boot-access.json");
    BootEnforcer enforcer(support, boot, table, sources);
    enforcer.pass(at(11.5), now);
    EXPECT_TRUE(table.killed.empty());
    enforcer.pass(at(11.6), now);
    EXPECT_EQ(table.killed, std::vector<std::int32_t>{101});
}

TEST_F(BootEnforcerPass, JudgesTheLeaseByTheUptimeAfterReadingIt) {
    writeSettings(session());
    addProcess(101, blockedPath);
    const auto leaseURL = support / "boot-access.json";
    BootFiles::write(BootAccessLease{boot, 10, session().sessionEndsAt, {"G"}, false}, leaseURL);
    // The application renews the lease in the middle of the pass, just as the enforcer takes
    // the time: the lease it has read is fresh at that time, the renewed one would not be.
    auto renewingClock = [&] {
        BootFiles::write(BootAccessLease{boot, 10.3, session().sessionEndsAt, {"G"}, false},
                         leaseURL);
        return 10.2;
    };
    BootEnforcer enforcer(support, boot, table, sources);
    enforcer.pass(renewingClock, now);
    EXPECT_TRUE(table.killed.empty());
}

// Each broken lease must grant nothing yet leave ordinary blocking intact: 101 is still killed,
// 102 spared, and none of these cases is reported as a problem.
TEST_F(BootEnforcerPass, ABrokenLeaseGrantsNothingAndKillsNothingElse) {
    writeSettings(session());
    const auto leaseURL = support / "boot-access.json";
    const std::string good =
        BootAccessLease{boot, 10, session().sessionEndsAt, {"G"}, false}.toJSON();
    struct Case {
        const char *what;
        std::function<void()> make;
    } cases[] = {
        {"truncated", [&] { BootFiles::writeBytes(leaseURL, good.substr(0, good.size() / 2)); }},
        {"oversized",
         [&] { BootFiles::writeBytes(leaseURL, good + std::string(1024 * 1024, ' ')); }},
        {"wrong types", [&] { BootFiles::writeBytes(leaseURL, R"({"bootID":1,"uptime":"x"})"); }},
        {"a directory", [&] { std::filesystem::create_directory(leaseURL); }},
        {"a link to a device", [&] { std::filesystem::create_symlink("/dev/urandom", leaseURL); }},
        {"a link to nowhere",
         [&] { std::filesystem::create_symlink("/nonexistent/lease", leaseURL); }},
    };
    for (const auto &c : cases) {
        // remove_all, since the directory case leaves a folder at the path.
        std::filesystem::remove_all(leaseURL);
        c.make();
        // Clears kills and re-adds both processes so each case starts from the same table.
        table.killed.clear();
        addProcess(101, blockedPath);
        addProcess(102, allowedPath);
        BootEnforcer enforcer(support, boot, table, sources);
        enforcer.pass(at(10.5), now);
        EXPECT_EQ(table.killed, std::vector<std::int32_t>{101}) << c.what;
        EXPECT_EQ(enforcer.lastMessage(), std::nullopt) << c.what;
    }
}

// With blocking disabled the process list is never requested, not even after the session end at
// now + 7200 s; listedCapacities records every listing request.
TEST_F(BootEnforcerPass, ListsNothingWhileNothingIsBlocked) {
    auto configuration = session();
    configuration.blockingEnabled = false;
    writeSettings(configuration);
    addProcess(101, blockedPath);
    BootEnforcer enforcer(support, boot, table, sources);
    enforcer.pass(at(1), now);
    enforcer.pass(at(2), now.advanced(7200));
    EXPECT_TRUE(table.listedCapacities.empty());
    EXPECT_TRUE(table.killed.empty());
}

// Without a settings file nothing is listed, the status carries settingsUnavailable and no
// configuration is held.
TEST_F(BootEnforcerPass, WithoutSettingsNothingIsBlockedAndTheStatusSaysSo) {
    addProcess(101, blockedPath);
    BootEnforcer enforcer(support, boot, table, sources);
    enforcer.pass(at(1), now);
    EXPECT_TRUE(table.listedCapacities.empty());
    EXPECT_EQ(status().message, std::optional<std::string>(BootEnforcer::settingsUnavailable));
    EXPECT_FALSE(enforcer.configuration());
}

// After one good read, each broken file (cut JSON, empty, 2 MiB of spaces) leaves the old settings
// in force: 101 is still killed, while the message reports the settings as unavailable.
TEST_F(BootEnforcerPass, KeepsTheLastReadableSettingsWhenTheFileBreaks) {
    writeSettings(session());
    BootEnforcer enforcer(support, boot, table, sources);
    enforcer.pass(at(1), now);
    for (const std::string &broken :
         {std::string("{\"groups\":[tru"), std::string(""), std::string(2 * 1024 * 1024, ' ')}) {
        BootFiles::writeBytes(support / "settings.json", broken);
        addProcess(101, blockedPath);
        enforcer.pass(at(enforcer.configuration() ? 2 : 0), now);
        EXPECT_EQ(table.processes.count(101), 0u)
            << "still blocking after: " << broken.substr(0, 20);
        EXPECT_EQ(enforcer.lastMessage(),
                  std::optional<std::string>(BootEnforcer::settingsUnavailable));
    }
    // A symbolic link to a device is refused like any broken file.
    std::filesystem::remove(support / "settings.json");
    // A link to a device that yields endless zeros is refused like a broken file, and the old
    // settings keep blocking.
    std::filesystem::create_symlink("/dev/zero", support / "settings.json");
    addProcess(101, blockedPath);
    enforcer.pass(at(3), now);
    EXPECT_EQ(table.processes.count(101), 0u);
    EXPECT_EQ(status().message, std::optional<std::string>(BootEnforcer::settingsUnavailable));
}

TEST_F(BootEnforcerPass, ReportsEveryProblemOfThePass) {
    writeSettings(session());
    addProcess(101, blockedPath);

    {
        // With an empty boot identity the enforcer reports it, and a lease whose bootID is also
        // empty still grants nothing, so 101 is killed.
        BootEnforcer enforcer(support, "", table, sources);  // no boot identity
        BootFiles::write(BootAccessLease{"", 1, session().sessionEndsAt, {"G"}, false},
                         support / "boot-access.json");
        enforcer.pass(at(1), now);
        EXPECT_EQ(enforcer.lastMessage(),
                  std::optional<std::string>(BootEnforcer::bootIdentityUnavailable));
        EXPECT_EQ(table.killed, std::vector<std::int32_t>{101});  // the grant did not count
    }
    {
        addProcess(101, blockedPath);
        // A listing that fails with -1 is reported and leaves the pid capacity at its initial
        // value instead of growing it.
        table.failListing = true;
        table.listResult = -1;
        BootEnforcer enforcer(support, boot, table, sources);
        enforcer.pass(at(1), now);
        EXPECT_EQ(enforcer.lastMessage(),
                  std::optional<std::string>(BootEnforcer::processesUnavailable));
        EXPECT_EQ(enforcer.pidCapacity(), BootEnforcer::initialPIDCapacity);
        table.failListing = false;
    }
    // Expected message per kill result: 0 and 3 report nothing, 1 gives killRefused, both as the
    // held message and in the status file.
    struct Case {
        std::int32_t killResult;
        std::optional<std::string> message;
    } cases[] = {{0, std::nullopt},
                 {3, std::nullopt},
                 {1, BootEnforcer::killRefused},
                 {1 /*EPERM*/, BootEnforcer::killRefused}};
    for (const auto &c : cases) {
        table.killResult = c.killResult;
        // Each round re-adds 101 so every new enforcer has the blocked process to act on.
        addProcess(101, blockedPath);
        BootEnforcer enforcer(support, boot, table, sources);
        enforcer.pass(at(1), now);
        EXPECT_EQ(enforcer.lastMessage(), c.message) << c.killResult;
        EXPECT_EQ(status().message, c.message) << c.killResult;
    }
}

TEST_F(BootEnforcerPass, ComparesBundleIDsExactlyAndSparesProtectedBundles) {
    auto configuration = session();
    configuration.groups[0].apps.push_back({"com.example.shout", "Shout"});
    configuration.groups[0].apps.push_back({"com.example.inner", "Inner"});
    writeSettings(configuration);
    // This bundle's ID is com.example.SHOUT while the group lists com.example.shout; 201 survives,
    // because IDs compare exactly.
    const auto shout = makeBundle(apps, "Shout", "com.example.SHOUT");
    // A blocked helper inside a protected application is spared; the protected test on the
    // process is exact, so an upper-case variant of a protected ID protects nothing.
    const auto zorvane = apps / "Zorvane.app";
    makeBundle(apps, "Zorvane", "org.zorvane.app");
    const auto inner = makeBundle(zorvane / "Contents" / "Library", "Inner", "com.example.inner");
    // Fake.app only supplies an upper-case variant of the protected ID; 202, the helper inside
    // Zorvane.app, is spared, while 203, the helper inside Fake.app, is killed.
    const auto fake = makeBundle(apps, "Fake", "ORG.ZORVANE.APP");
    const auto fakeInner =
        makeBundle(apps / "Fake.app" / "Contents" / "Library", "Inner", "com.example.inner");
    addProcess(201, shout.string());
    addProcess(202, inner.string());
    addProcess(203, fakeInner.string());
    BootEnforcer enforcer(support, boot, table, sources);
    enforcer.pass(at(1), now);
    EXPECT_EQ(table.killed, std::vector<std::int32_t>{203});
    (void)fake;
}

// Capacity starts at 4096; a listing that fills it doubles the next one. With 5000 processes the
// first pass asks for 4096, 101 is among them, and the next capacity is 8192.
TEST_F(BootEnforcerPass, OffersMoreProcessSlotsOnlyWhenTheListWasFull) {
    writeSettings(session());
    addProcess(101, blockedPath);
    table.extraListed = 5000;
    BootEnforcer enforcer(support, boot, table, sources);
    enforcer.pass(at(1), now);
    EXPECT_EQ(table.listedCapacities.back(), 4096);
    EXPECT_EQ(enforcer.pidCapacity(), 8192);
    EXPECT_EQ(table.killed, std::vector<std::int32_t>{101});  // it was among the first 4096

    table.extraListed = 100000;
    std::vector<std::int32_t> capacities;
    // Doubling goes 8192, 16384, 32768, 65536 and then stays at 65536.
    for (int pass = 0; pass < 6; pass++) {
        enforcer.pass(at(2 + pass), now);
        capacities.push_back(table.listedCapacities.back());
    }
    EXPECT_EQ(capacities, (std::vector<std::int32_t>{8192, 16384, 32768, 65536, 65536, 65536}));

    // A list that fits exactly is full too; one that fits with room to spare is not.
    FakeProcessTable exact;
    exact.extraListed = 4096;
    BootEnforcer fits(support, boot, exact, sources);
    fits.pass(at(1), now);
    EXPECT_EQ(fits.pidCapacity(), 8192);
    exact.extraListed = 4095;
    BootEnforcer room(support, boot, exact, sources);
    room.pass(at(1), now);
    EXPECT_EQ(room.pidCapacity(), 4096);
}

// Passes every 0.25 s from 5.0 to 7.75 write the status only at 5.0, 6.0 and 7.0, a second apart.
TEST_F(BootEnforcerPass, WritesTheStatusAboutOnceASecond) {
    writeSettings(session());
    BootEnforcer enforcer(support, boot, table, sources);
    std::vector<double> written;
    for (double uptime = 5.0; uptime < 8.0; uptime += 0.25) {
        enforcer.pass(at(uptime), now);
        const double seen = status().uptime;
        if (written.empty() || written.back() != seen) written.push_back(seen);
    }
    EXPECT_EQ(written, (std::vector<double>{5.0, 6.0, 7.0}));

    // A status that cannot be written is tried again a second later.
    std::filesystem::remove(support / "boot-status.json");
    // A directory in its place makes the write at 8.0 fail; at 8.5, with the path free again,
    // nothing is written; at 9.0, a second after the failure, the write is tried again and
    // succeeds.
    std::filesystem::create_directory(support / "boot-status.json");
    enforcer.pass(at(8.0), now);
    std::filesystem::remove(support / "boot-status.json");
    enforcer.pass(at(8.5), now);
    EXPECT_FALSE(std::filesystem::exists(support / "boot-status.json"));
    enforcer.pass(at(9.0), now);
    EXPECT_EQ(status().uptime, 9.0);
}

TEST_F(BootEnforcerPass, ClosesACopyRenamedWithBytesThatAreNoUTF8) {
    writeSettings(session());
    // The path as the kernel hands it back, bytes and all; its repaired text names no folder.
    const auto odd = makeBundle(apps / "Caf\xE9", "Blocked\xFF", "com.example.blocked");
    addProcess(301, odd.string());
    BootEnforcer enforcer(support, boot, table, sources);
    enforcer.pass(at(1), now);
    EXPECT_EQ(table.killed, std::vector<std::int32_t>{301});
}

TEST_F(BootEnforcerPass, ClosesApplicationsByTheirDesktopEntriesAndScopes) {
    const auto entries = machine / "usr/share/applications";
    // Writes the program file if one is named and a desktop entry in the machine's applications
    // folder; an empty program gives an entry without Exec, as for the Flatpak and Snap IDs, which
    // only cgroup scopes can match.
    const auto install = [&](const std::string &id, const std::string &program) {
        if (!program.empty()) makeProgram(program);
        writeDesktopEntry(entries / (id + ".desktop"), id,
                          program.empty() ? "" : "Exec=" + program + "\n");
        return program;
    };
    const auto editor = install("org.example.Editor", (machine / "opt/editor/editor").string());
    install("org.example.Game", "");
    install("chess_chess", "");
    install("mail", (machine / "opt/mail/mail").string());
    const auto browser = install("browser", (machine / "opt/browser/browser").string());
    // The file manager is installed but not blocked; it only appears as the scope a blocked
    // program was started from.
    install("org.gnome.Nautilus", (machine / "opt/nautilus/nautilus").string());
    const auto shell = install("org.gnome.Shell", (machine / "opt/shell/gnome-shell").string());
    auto configuration = session();
    configuration.groups[0].apps = {{"org.example.Editor", "Editor"},
                                    {"org.example.Game", "Game"},
                                    {"chess_chess", "Chess"},
                                    {"mail", "Mail"},
                                    {"org.gnome.Shell", "Shell"}};
    writeSettings(configuration);
    // Builds a cgroup v2 line, "0::" followed by the path, placing the process in a user.slice
    // scope named leaf.
    const auto scope = [](const std::string &leaf) { return "0::/user.slice/" + leaf + "\n"; };
    // Each case gives a process path, its cgroup file content if any, and whether the pass should
    // kill it. The shell is spared even when listed or inside a blocked scope. A cut escape, an
    // escape that decodes to a slash, and a 100000-digit line all fail to name the blocked mail
    // application.
    struct Case {
        const char *label;
        std::string path;
        std::optional<std::string> cgroup;
        bool closed;
    } cases[] = {
        {"a blocked entry's program", editor, std::nullopt, true},
        {"in its application folder", (machine / "opt/editor/helper").string(), std::nullopt, true},
        {"a blocked Flatpak", "/app/bin/game", scope("app-flatpak-org.example.Game-1.scope"), true},
        {"a blocked Snap", "/snap/chess/1/bin/chess",
         scope("snap.chess.chess-2e1ea7d3-ba2a-4bb3-8c8e-0a2d9a7b5c6d.scope"), true},
        {"started by a blocked application", browser, scope("app-gnome-mail-7.scope"), true},
        {"a blocked program started from the file manager", editor,
         scope("app-gnome-org.gnome.Nautilus-8.scope"), true},
        {"the shell, listed in the group", shell, std::nullopt, false},
        {"the shell, in a blocked application's scope", shell, scope("app-gnome-mail-9.scope"),
         false},
        {"an allowed program", browser, std::nullopt, false},
        {"an unrelated scope", "/app/bin/other", scope("app-flatpak-org.example.Other-1.scope"),
         false},
        {"an empty cgroup file", browser, std::string(), false},
        {"a cut escape next to a blocked name", browser, scope("app-gnome-mail\\x2-1.scope"),
         false},
        {"an escape that hides a slash", browser, scope("app-gnome-mail\\x2fx-1.scope"), false},
        {"a very long cgroup line", browser,
         "0::/app-gnome-mail-" + std::string(100000, '1') + ".scope", false},
    };
    // Pids go 200, 201 and so on in case order, and the check walks the cases in the same order.
    std::int32_t pid = 200;
    for (const auto &c : cases) {
        addProcess(pid, c.path);
        // Cases without a cgroup leave the fake with no entry; an empty string gives an empty
        // file.
        if (c.cgroup) table.cgroups[pid] = *c.cgroup;
        pid++;
    }
    BootEnforcer enforcer(support, boot, table, sources);
    enforcer.pass(at(1), now);
    pid = 200;
    for (const auto &c : cases) {
        const bool killed =
            std::find(table.killed.begin(), table.killed.end(), pid++) != table.killed.end();
        EXPECT_EQ(killed, c.closed) << c.label;
    }
    EXPECT_EQ(enforcer.lastMessage(), std::nullopt);
}

TEST_F(BootEnforcerPass, KillsEachBlockedProcessAsSoonAsItIsKnown) {
    writeSettings(session());
    addProcess(30, blockedPath);
    addProcess(31, blockedPath);
    BootEnforcer enforcer(support, boot, table, sources);
    // Nothing waits for the whole listing: the first is gone before the second is looked at.
    std::vector<std::int32_t> killedBefore31;
    // The hook fires just before 31's identity is read; the copy of attempted taken then shows 30
    // already tried, so kills happen during the walk, not after it.
    table.beforeIdentity = [&](std::int32_t pid) {
        if (pid == 31) killedBefore31 = table.attempted;
    };
    enforcer.pass(at(1), now);
    EXPECT_EQ(killedBefore31, std::vector<std::int32_t>{30});
    EXPECT_EQ(table.killed, (std::vector<std::int32_t>{30, 31}));
}

TEST_F(BootEnforcerPass, KillsWhatItKnowsBeforeWorkingOutNewProcesses) {
    writeSettings(session());
    // A process that is not closed (as if it had just ended), so it stays known.
    table.killResult = 3;
    addProcess(20, blockedPath);
    BootEnforcer enforcer(support, boot, table, sources);
    enforcer.pass(at(1), now);
    ASSERT_EQ(table.attempted, std::vector<std::int32_t>{20});

    // A new process listed before it, whose bundle has to be read first, waits its turn.
    const auto other = makeBundle(apps, "Other", "com.example.blocked");
    addProcess(10, other.string());
    std::vector<std::int32_t> attemptedBefore10;
    table.beforeIdentity = [&](std::int32_t pid) {
        if (pid == 10) attemptedBefore10 = table.attempted;
    };
    enforcer.pass(at(2), now);
    // On the second pass the known 20 is tried again before new pid 10 is inspected, though 10 is
    // listed first; 10 follows afterwards, and result 3 again produces no message.
    EXPECT_EQ(attemptedBefore10, (std::vector<std::int32_t>{20, 20}));
    EXPECT_EQ(table.attempted, (std::vector<std::int32_t>{20, 20, 10}));
    EXPECT_EQ(enforcer.lastMessage(), std::nullopt);
}

// The user's files on a file system whose reads never return.
class BootEnforcerHangingFiles : public BootEnforcerPass {
protected:
    void SetUp() override {
        // Skipped without root and /dev/fuse; the mount serves a single file named "file".
        if (!HangingFileSystem::available()) GTEST_SKIP() << "needs root and /dev/fuse";
        hanging = std::make_unique<HangingFileSystem>(home.path() / "hanging",
                                                      std::vector<std::string>{"file"}, 0, 0);
    }
    void TearDown() override {
        // hanging is null when SetUp skipped, so the check avoids stopping a mount that never
        // existed.
        if (hanging) hanging->stop();
    }

    // `path` becomes a link to the file that never answers.
    void hang(const std::filesystem::path &path) {
        // Clears whatever is at the path first, since create_symlink does not overwrite.
        std::filesystem::remove(path);
        std::filesystem::create_directories(path.parent_path());
        std::filesystem::create_symlink(hanging->file("file"), path);
    }

    std::unique_ptr<HangingFileSystem> hanging;
};

TEST_F(BootEnforcerHangingFiles, KeepsClosingWithTheLastSettingsWhileTheyNeverAnswer) {
    writeSettings(session());
    addProcess(101, blockedPath);
    BootEnforcer enforcer(support, boot, table, sources);
    enforcer.pass(at(1), now);
    ASSERT_EQ(table.killed, std::vector<std::int32_t>{101});

    // Settings now lead into the hung mount; the pass does not wait on them: 102 is killed under
    // the old settings, settingsStalled is reported, and the configuration is kept.
    hang(support / "settings.json");
    addProcess(102, blockedPath);
    enforcer.pass(at(2), now);
    EXPECT_EQ(table.killed, (std::vector<std::int32_t>{101, 102}));
    EXPECT_EQ(enforcer.lastMessage(), std::optional<std::string>(BootEnforcer::settingsStalled));
    EXPECT_EQ(status().message, std::optional<std::string>(BootEnforcer::settingsStalled));
    EXPECT_TRUE(enforcer.configuration());

    // Not asked again on every pass while it hangs.
    for (int pass = 3; pass < 8; pass++) {
        addProcess(100 + pass, blockedPath);
        enforcer.pass(at(pass), now);
    }
    EXPECT_EQ(table.killed.size(), 7u);
    EXPECT_EQ(hanging->hungReads(), 1);

    // Once the mount is gone, the file is read again (and now simply fails).
    hanging->stop();
    // Waits up to 200 × 10 ms, 2 s, for the worker to see the stalled read end; the next read then
    // fails like any missing file.
    for (int attempt = 0; attempt < 200 && enforcer.worker().recoveries() == 0; attempt++)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    enforcer.pass(at(9), now);
    EXPECT_EQ(enforcer.lastMessage(),
              std::optional<std::string>(BootEnforcer::settingsUnavailable));
}

TEST_F(BootEnforcerHangingFiles, KeepsClosingWhileAnInfoPlistNeverAnswersAndSaysWhichBundle) {
    writeSettings(session());
    const auto stuck = makeBundle(apps, "Stuck", "com.example.stuck");
    // The Info.plist of Stuck.app hangs; 201 is left alone, 202 is still killed, and the message
    // names the bundle folder.
    hang(apps / "Stuck.app/Contents/Info.plist");
    addProcess(201, stuck.string());
    addProcess(202, blockedPath);
    BootEnforcer enforcer(support, boot, table, sources);
    enforcer.pass(at(1), now);
    EXPECT_EQ(table.killed, std::vector<std::int32_t>{202});
    EXPECT_EQ(enforcer.lastMessage(), std::optional<std::string>(BootEnforcer::fileStalled +
                                                                 (apps / "Stuck.app").string()));
    EXPECT_EQ(status().message, enforcer.lastMessage());

    // Passes 2 to 5 each add a blocked process (220, 230 and so on) and a stuck one (221, 231 and
    // so on): four more kills, five in all, and still a single hung read.
    for (int pass = 2; pass < 6; pass++) {
        addProcess(200 + pass * 10, blockedPath);
        addProcess(201 + pass * 10, stuck.string());
        enforcer.pass(at(pass), now);
    }
    EXPECT_EQ(table.killed.size(), 5u);
    EXPECT_EQ(hanging->hungReads(), 1);
}

TEST_F(BootEnforcerHangingFiles, KeepsClosingWhileADesktopFolderNeverAnswers) {
    // A program the machine's entry names, and the user's entry that never answers.
    const auto editor = machine / "opt/editor/editor";
    makeProgram(editor);
    writeDesktopEntry(machine / "usr/share/applications/org.example.Editor.desktop", "Editor",
                      "Exec=" + editor.string() + "\n");
    // Only the user's mine.desktop hangs; the machine's entry naming the editor stays readable.
    hang(userHome / ".local/share/applications/mine.desktop");
    auto configuration = session();
    configuration.groups[0].apps.push_back({"org.example.Editor", "Editor"});
    writeSettings(configuration);
    addProcess(301, editor.string());
    addProcess(302, blockedPath);
    BootEnforcer enforcer(support, boot, table, sources);
    // The first pass leaves the reading of the index that hangs; the next gives it up and reads
    // the index again without the stuck folder. On a busy machine that reading may itself
    // outlast the shortened wait of a pass: it goes on meanwhile, and a later pass has it (the
    // real enforcer's passes come every 250 ms; these every 10 ms, for at most 5 s).
    enforcer.pass(at(1), now);
    enforcer.pass(at(2), now);
    for (int pass = 3; pass < 500 && !enforcer.index().isInstalled("org.example.Editor"); pass++) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        enforcer.pass(at(pass), now);
    }
    // 302 goes in the first pass; 301 only once the index rebuilt without the stuck folder knows
    // the editor, hence this order, with the user's applications folder named as stalled.
    EXPECT_EQ(table.killed, (std::vector<std::int32_t>{302, 301}));
    EXPECT_TRUE(enforcer.index().isInstalled("org.example.Editor"));
    EXPECT_EQ(enforcer.lastMessage(),
              std::optional<std::string>(BootEnforcer::fileStalled +
                                         (userHome / ".local/share/applications").string()));
}
