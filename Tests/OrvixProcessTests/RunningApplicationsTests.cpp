/*
 * Tests how RunningApplications turns a process table into a list of applications. A process is
 * listed when its executable lies inside a bundle with an identifier, is a desktop entry's Exec
 * program or lies in that program's folder, or when its cgroup names a scope of an installed
 * entry. Tests on real processes spawn programs and read them through SystemProcessTable; the
 * fixture instead fills a FakeProcessTable with identities, paths and cgroup text, and counts
 * cgroup reads. The checks cover the main identifier, the set of related identifiers, the name,
 * the scope identifier, the protected flag, how often scopes are read, and which processes the
 * caller's filter lets through to an identity lookup.
 */
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <thread>

#include "FakeProcessTable.hpp"
#include "RunningApplications.hpp"
#include "SupportedBrowser.hpp"
#include "TestSupport.hpp"

namespace orvix {
namespace {

namespace fs = std::filesystem;
using IDs = std::set<std::string>;

// Returns the listed entry for pid, or null when that pid is not listed; the pointer points into
// the vector passed in and is valid only while it lives.
const RunningApplication *find(const std::vector<RunningApplication> &applications, pid_t pid) {
    auto found =
        std::find_if(applications.begin(), applications.end(),
                     [&](const RunningApplication &application) { return application.pid == pid; });
    return found == applications.end() ? nullptr : &*found;
}

// Builds a cgroup v2 line ("0::" followed by the path) that puts a process in the given unit under
// user 1000's app.slice, ending in a line feed as the kernel's file does.
std::string scope(const std::string &leaf) {
    return "0::/user.slice/user-1000.slice/user@1000.service/app.slice/" + leaf + "\n";
}

TEST(RunningApplications, ListsTheUsersProcessesInsideBundles) {
    testing::TemporaryDirectory root;
    // Resolved to its canonical form because the expected paths are compared with the executable
    // paths the kernel reports, which are resolved.
    const fs::path base = fs::canonical(root.path());
    const fs::path plain = testing::makeBundle(base, "Plain", "com.example.plain", true);
    // A helper application nested in another one.
    testing::makeBundle(base, "Outer", "com.example.outer");
    // The inner bundle sits inside Outer.app, so its process is expected to carry both
    // identifiers.
    const fs::path inner = testing::makeBundle(base / "Outer.app" / "Contents" / "Helpers", "Inner",
                                               "com.example.inner");
    // An executable in a directory that only looks like a bundle.
    fs::create_directories(base / "Fake.application" / "Contents" / "MacOS");
    // The folder ends in ".application", not ".app", and the process running from it must not be
    // listed.
    fs::copy_file("/bin/sleep", base / "Fake.application" / "Contents" / "MacOS" / "Fake");

    const pid_t plainPID = testing::spawn({plain.string(), "30"}, std::nullopt);
    const pid_t innerPID = testing::spawn({inner.string(), "30"}, std::nullopt);
    const pid_t fakePID = testing::spawn(
        {(base / "Fake.application/Contents/MacOS/Fake").string(), "30"}, std::nullopt);
    // Give exec a moment to replace the forked test process.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));

    SystemProcessTable table;
    RunningApplications running(table);
    const auto applications = running.list();
    EXPECT_FALSE(running.listingFailed());
    // The test process is not inside any bundle, so it must not be listed.
    EXPECT_EQ(find(applications, ::getpid()), nullptr);
    EXPECT_EQ(find(applications, fakePID), nullptr);

    const auto *first = find(applications, plainPID);
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(first->bundleIdentifier, "com.example.plain");
    EXPECT_EQ(first->bundleIDs, std::set<std::string>{"com.example.plain"});
    // bundleURL is the .app folder, while executablePath is the file inside it that the process
    // runs.
    EXPECT_EQ(first->bundleURL, base / "Plain.app");
    EXPECT_EQ(first->executablePath, plain.string());
    EXPECT_EQ(first->name, "Plain");
    EXPECT_FALSE(first->terminated);

    const auto *helper = find(applications, innerPID);
    ASSERT_NE(helper, nullptr);
    EXPECT_EQ(helper->bundleIdentifier, "com.example.inner");
    EXPECT_EQ(helper->bundleIDs, (std::set<std::string>{"com.example.inner", "com.example.outer"}));
    EXPECT_EQ(helper->name, "Inner");

    // One process alone reads exactly as the listing reports it.
    const auto alone = running.application(innerPID);
    ASSERT_TRUE(alone);
    EXPECT_EQ(alone->bundleIDs, helper->bundleIDs);
    EXPECT_EQ(alone->identity.startMicroseconds, helper->identity.startMicroseconds);
    EXPECT_EQ(alone->executablePath, helper->executablePath);
    // Looking up a single process gives nothing for the same pids the listing leaves out, pid 1
    // among them.
    EXPECT_FALSE(running.application(fakePID));
    EXPECT_FALSE(running.application(::getpid()));
    EXPECT_FALSE(running.application(1));

    // The owned kill never acts for root (tests run as root), and that guard holds here too.
    EXPECT_EQ(running.forceTerminate(*first), 1);
    EXPECT_TRUE(testing::isRunning(plainPID));
    testing::stop(plainPID);
    // Each list call reads the table again, so the stopped process is gone from the next listing.
    EXPECT_EQ(find(running.list(), plainPID), nullptr);

    testing::stop(innerPID);
    testing::stop(fakePID);
}

TEST(RunningApplications, ListsBundlesWhateverTheirPathsBytesAndLength) {
    testing::TemporaryDirectory root;
    const fs::path base = fs::canonical(root.path());
    // The 0xfc and 0xff bytes are not valid UTF-8 on their own: bundleURL keeps the raw bytes,
    // while the shown executablePath and name put U+FFFD in place of each one.
    const fs::path odd = testing::makeBundle(base / "Gr\xfcn", "Odd\xff", "com.example.odd");
    fs::path deep = base;
    // 20 steps of 250 bytes make the path about 5000 bytes long, longer than readlink can return.
    for (int level = 0; level < 20; level++) deep /= std::string(250, 'd');
    const fs::path hidden = testing::makeBundle(deep, "Hidden", "com.example.hidden");
    const pid_t oddPID = testing::spawn({odd.string(), "30"}, std::nullopt);
    const pid_t hiddenPID = testing::spawn({hidden.string(), "30"}, std::nullopt);
    std::this_thread::sleep_for(std::chrono::milliseconds(200));

    SystemProcessTable table;
    RunningApplications running(table);
    const auto applications = running.list();
    const auto *first = find(applications, oddPID);
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(first->bundleIDs, IDs{"com.example.odd"});
    EXPECT_EQ(first->bundleURL, base / "Gr\xfcn" / "Odd\xff.app");
    // What is shown is valid UTF-8.
    EXPECT_EQ(first->executablePath,
              base.string() + "/Gr\uFFFDn/Odd\uFFFD.app/Contents/MacOS/Odd\uFFFD");
    EXPECT_EQ(first->name, "Odd\uFFFD");
    const auto *second = find(applications, hiddenPID);
    ASSERT_NE(second, nullptr);
    EXPECT_EQ(second->bundleIDs, IDs{"com.example.hidden"});
    testing::stop(oddPID);
    testing::stop(hiddenPID);
}

TEST(RunningApplications, ListsARealProcessByItsDesktopEntry) {
    testing::TemporaryDirectory root;
    const fs::path home = fs::canonical(root.path()) / "home";
    const fs::path machine = fs::canonical(root.path()) / "machine";
    const fs::path program = testing::copyProgram("/bin/sleep", machine / "opt/tool/tool");
    // The entry's Exec names the copied program followed by a %U field code; the process is
    // expected to be matched to it by path, and the name expected is the plain Name, not the
    // German one.
    testing::writeDesktopEntry(machine / "usr/share/applications/org.example.Tool.desktop", "Tool",
                               "Name[de]=Werkzeug\nExec=" + program.string() + " %U\n");
    const pid_t pid = testing::spawn({program.string(), "30"}, std::nullopt);
    std::this_thread::sleep_for(std::chrono::milliseconds(200));

    SystemProcessTable table;
    RunningApplications running(table, ApplicationSources::forAccount(home, machine));
    const auto applications = running.list();
    const auto *tool = find(applications, pid);
    ASSERT_NE(tool, nullptr);
    EXPECT_EQ(tool->bundleIdentifier, "org.example.Tool");
    EXPECT_EQ(tool->bundleIDs, IDs{"org.example.Tool"});
    EXPECT_EQ(tool->name, "Tool");
    // The program is known only through a desktop entry, so there is no bundle folder.
    EXPECT_EQ(tool->bundleURL, fs::path());
    EXPECT_EQ(tool->executablePath, program.string());
    EXPECT_FALSE(tool->terminated);
    testing::stop(pid);
}

TEST(RunningApplications, KnowsDebiansChromiumHoweverItWasStarted) {
    // The real browser, started through /usr/bin/chromium, a script (not a link) that starts
    // /usr/lib/chromium/chromium and its helpers.
    if (!fs::exists("/usr/share/applications/chromium.desktop") || !fs::exists("/usr/bin/chromium"))
        GTEST_SKIP() << "Debian's chromium package is not installed";
    testing::TemporaryDirectory profile;
    const pid_t pid = testing::spawn({"/usr/bin/chromium", "--headless", "--no-sandbox",
                                      "--user-data-dir=" + profile.path().string(), "about:blank"},
                                     std::nullopt);
    SystemProcessTable table;
    RunningApplications running(table, ApplicationSources::forAccount(profile.path() / "home"));
    std::vector<RunningApplication> applications;
    // Polls up to 100 times, 50 ms apart, until the spawned pid runs the real browser binary
    // instead of the script.
    for (int attempt = 0; attempt < 100; attempt++) {
        applications = running.list();
        const auto *browser = find(applications, pid);
        if (browser && browser->executablePath == "/usr/lib/chromium/chromium") break;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    const auto *browser = find(applications, pid);
    ::kill(-pid, SIGKILL);  // the browser and its helpers, in the session spawn gave them
    testing::stop(pid);
    // The assertions come after the kill and the stop, so a failure still leaves no browser
    // running.
    ASSERT_NE(browser, nullptr);
    EXPECT_EQ(browser->executablePath, "/usr/lib/chromium/chromium");
    EXPECT_EQ(browser->bundleIdentifier, "chromium");
    EXPECT_TRUE(browser->bundleIDs.contains("chromium"));
    // The plain "chromium" identifier maps to the chrome entry of the supported browsers.
    EXPECT_EQ(SupportedBrowsers::fromIdentifier(*browser->bundleIdentifier),
              SupportedBrowser::chrome);
}

// Processes played out in a fake table against applications installed in a temporary root.
class RunningApplicationsFake : public ::testing::Test {
protected:
    // Declared first because home, machine and entries are built from its path, and members are
    // initialised in the order they are declared.
    testing::TemporaryDirectory root;
    fs::path home = root.path() / "home";
    fs::path machine = root.path() / "machine";
    fs::path entries = machine / "usr/share/applications";
    testing::FakeProcessTable table;

    // home and machine are both inside the temporary root, so entries written by install are the
    // ones the listing reads.
    ApplicationSources sources() const { return ApplicationSources::forAccount(home, machine); }

    // Writes id.desktop with the given name; with a program it creates the program file if it does
    // not exist yet and adds an Exec line, and without one the entry has no Exec. Returns the
    // program so it can be handed to add.
    std::string install(const std::string &id, const std::string &name,
                        const std::string &program = "") {
        if (!program.empty() && !fs::exists(program)) testing::makeProgram(program);
        testing::writeDesktopEntry(entries / (id + ".desktop"), name,
                                   program.empty() ? "" : "Exec=" + program + "\n");
        return program;
    }

    void add(std::int32_t pid, const std::string &path,
             const std::optional<std::string> &cgroup = std::nullopt) {
        // Every fake process runs as uid 1000 and starts at its pid times 1,000,000 microseconds,
        // e.g. pid 103 starts at 103000000, so each start is distinct and can be checked.
        table.processes[pid] = {{1000, 1000000ull * static_cast<std::uint64_t>(pid)}, path};
        // With no cgroup given the pid has none in the fake, which stands for an unreadable cgroup
        // file.
        if (cgroup) table.cgroups[pid] = *cgroup;
    }
};

TEST_F(RunningApplicationsFake, KnowsEachProcessByItsBundlesEntriesAndScope) {
    const fs::path notes =
        testing::makeBundle(machine / "Applications", "Notes", "com.example.notes");
    const auto editor =
        install("org.example.Editor", "Editor", (machine / "opt/editor/editor").string());
    // Game has no Exec line, so only a scope naming it can identify its process.
    install("org.example.Game", "Game");
    const auto browser = install("browser", "Browser", (machine / "opt/browser/browser").string());
    install("mail", "Mail", (machine / "opt/mail/mail").string());
    const auto office =
        install("office-writer", "Writer", (machine / "opt/office/soffice").string());
    // Calc shares Writer's program, so only the scope can tell which of the two is running.
    install("office-calc", "Calc", office);
    install("org.gnome.Nautilus", "Files", (machine / "opt/nautilus/nautilus").string());
    const auto shell =
        install("org.gnome.Shell", "Shell", (machine / "opt/shell/gnome-shell").string());

    // One row per process: whether it is listed, its main identifier, all its identifiers, its
    // name, the scope identifier and whether it is protected. In the scope names, "\x2d" is
    // systemd's escape for '-', so office\x2dcalc stands for office-calc. A scope whose
    // application differs from the program's entry adds that application to the identifiers and
    // becomes the scope identifier, while the main identifier stays with the program, except where
    // the scope picks between entries that share a program.
    struct Case {
        const char *label;
        std::string path;
        std::optional<std::string> cgroup;
        bool listed;
        std::optional<std::string> main;
        IDs ids;
        std::string name;
        std::optional<std::string> scope;
        bool isProtected;
    } cases[] = {
        {"a bundle",
         notes.string(),
         std::nullopt,
         true,
         "com.example.notes",
         {"com.example.notes"},
         "Notes",
         std::nullopt,
         false},
        {"an entry's program",
         editor,
         std::nullopt,
         true,
         "org.example.Editor",
         {"org.example.Editor"},
         "Editor",
         std::nullopt,
         false},
        {"inside its folder",
         (machine / "opt/editor/crash-reporter").string(),
         std::nullopt,
         true,
         "org.example.Editor",
         {"org.example.Editor"},
         "Editor",
         std::nullopt,
         false},
        {"a sandbox's program",
         "/app/bin/game",
         scope("app-flatpak-org.example.Game-12.scope"),
         true,
         "org.example.Game",
         {"org.example.Game"},
         "Game",
         "org.example.Game",
         false},
        {"a scope of nothing installed",
         "/app/bin/other",
         scope("app-flatpak-org.example.Missing-1.scope"),
         false,
         std::nullopt,
         {},
         "",
         std::nullopt,
         false},
        {"a browser the mail reader started",
         browser,
         scope("app-gnome-mail-5.scope"),
         true,
         "browser",
         {"browser", "mail"},
         "Browser",
         "mail",
         false},
        {"one of two entries, told apart by the scope",
         office,
         scope("app-gnome-office\\x2dcalc-3.scope"),
         true,
         "office-calc",
         {"office-calc", "office-writer"},
         "Calc",
         "office-calc",
         false},
        {"started from the file manager",
         editor,
         scope("app-gnome-org.gnome.Nautilus-9.scope"),
         true,
         "org.example.Editor",
         {"org.example.Editor", "org.gnome.Nautilus"},
         "Editor",
         "org.gnome.Nautilus",
         false},
        {"the desktop's shell",
         shell,
         std::nullopt,
         true,
         "org.gnome.Shell",
         {"org.gnome.Shell"},
         "Shell",
         std::nullopt,
         true},
        {"no application",
         (machine / "usr/bin/sleep").string(),
         scope("session-3.scope"),
         false,
         std::nullopt,
         {},
         "",
         std::nullopt,
         false},
        {"an unreadable cgroup",
         (machine / "usr/bin/sleep").string(),
         std::nullopt,
         false,
         std::nullopt,
         {},
         "",
         std::nullopt,
         false},
    };
    // Pids are handed out from 100 in row order, so the second loop finds each row under the same
    // pid.
    std::int32_t pid = 100;
    for (const auto &c : cases) add(pid++, c.path, c.cgroup);
    RunningApplications running(table, sources());
    const auto applications = running.list();
    pid = 100;
    for (const auto &c : cases) {
        const auto *found = find(applications, pid++);
        ASSERT_EQ(found != nullptr, c.listed) << c.label;
        if (!found) continue;
        EXPECT_EQ(found->bundleIdentifier, c.main) << c.label;
        EXPECT_EQ(found->bundleIDs, c.ids) << c.label;
        EXPECT_EQ(found->name, c.name) << c.label;
        EXPECT_EQ(found->scopeIdentifier, c.scope) << c.label;
        EXPECT_EQ(found->isProtected, c.isProtected) << c.label;
        // The start time comes through from the table unchanged.
        EXPECT_EQ(found->identity.startMicroseconds,
                  1000000ull * static_cast<std::uint64_t>(found->pid));
    }
}

TEST_F(RunningApplicationsFake, ReadsAScopeOnlyWhileTheProcessIsNew) {
    install("org.example.Game", "Game");
    add(100, "/app/bin/game", scope("app-flatpak-org.example.Game-12.scope"));
    // A launcher that moves its program into the scope a moment after starting it.
    add(101, "/app/bin/late", scope("app-gnome-launcher-1.scope"));
    RunningApplications running(table, sources());
    std::size_t listed101 = 0;
    // Runs three times as many listings as the number of times a process's scope is read.
    for (unsigned listing = 0; listing < 3 * RunningApplications::scopeReadings; listing++) {
        // From the third listing on, pid 101 sits in the Game scope; being listed in every one of
        // those, 3 × scopeReadings − 2 times in all, shows the move was caught while its scope was
        // still being read.
        if (listing == 2) table.cgroups[101] = scope("app-flatpak-org.example.Game-13.scope");
        listed101 += find(running.list(), 101) != nullptr;
    }
    // Each pid's cgroup is read exactly scopeReadings times, however many listings follow.
    EXPECT_EQ(table.cgroupReads[100], static_cast<int>(RunningApplications::scopeReadings));
    EXPECT_EQ(table.cgroupReads[101], static_cast<int>(RunningApplications::scopeReadings));
    EXPECT_EQ(listed101, 3 * RunningApplications::scopeReadings - 2);

    // The pid now runs another program: it is a new process, looked at afresh.
    add(100, "/usr/bin/other", scope("session-3.scope"));
    EXPECT_EQ(find(running.list(), 100), nullptr);
    // The new process costs exactly one more cgroup read, and its session scope gives no
    // application.
    EXPECT_EQ(table.cgroupReads[100], static_cast<int>(RunningApplications::scopeReadings) + 1);
    // A process that ended and another that took its pid later is looked at afresh too.
    table.processes.erase(100);
    // A listing in which pid 100 is absent drops what was known about it, so the process that
    // later takes the pid, with the same path and start, is read afresh.
    running.list();
    add(100, "/app/bin/game", scope("app-flatpak-org.example.Game-14.scope"));
    EXPECT_NE(find(running.list(), 100), nullptr);
    EXPECT_EQ(table.cgroupReads[100], static_cast<int>(RunningApplications::scopeReadings) + 2);
}

TEST_F(RunningApplicationsFake, SeesAnApplicationInstalledWhileItRuns) {
    const fs::path program = machine / "opt/late/late";
    testing::makeProgram(program);
    add(100, program.string());
    RunningApplications running(table, sources());
    // With no entry yet, the program matches nothing and is not listed.
    EXPECT_EQ(find(running.list(), 100), nullptr);
    // Installed after the first listing: the same RunningApplications must pick up the new entry
    // on its next listing.
    install("late", "Late", program.string());
    const auto applications = running.list();
    ASSERT_NE(find(applications, 100), nullptr);
    EXPECT_EQ(find(applications, 100)->name, "Late");
}

TEST_F(RunningApplicationsFake, AsksWhoAProcessIsOnlyWhenTheCallerWantsIt) {
    const auto wanted = install("wanted", "Wanted", (machine / "opt/wanted/wanted").string());
    const auto other = install("other", "Other", (machine / "opt/other/other").string());
    add(100, wanted);
    add(101, other);
    add(102, wanted);
    // The third process runs the wanted program but belongs to uid 1001.
    table.processes[102].identity.uid = 1001;  // another user's
    std::vector<std::int32_t> asked;
    // Records each pid whose identity the table is asked for.
    table.beforeIdentity = [&](std::int32_t pid) { asked.push_back(pid); };
    RunningApplications running(table, sources());
    std::vector<std::string> offered;
    // The filter is offered every matched process in pid order, before its identity is read; only
    // the accepted ones, 100 and 102, are asked about, and 102 is then dropped because it belongs
    // to another user, leaving pid 100 alone.
    const auto applications = running.list([&](const RunningApplication &application) {
        offered.push_back(*application.bundleIdentifier);
        return application.bundleIDs.contains("wanted");
    });
    EXPECT_EQ(offered, (std::vector<std::string>{"wanted", "other", "wanted"}));
    EXPECT_EQ(asked, (std::vector<std::int32_t>{100, 102}));
    ASSERT_EQ(applications.size(), 1u);
    EXPECT_EQ(applications[0].pid, 100);
}

}  // namespace
}  // namespace orvix
