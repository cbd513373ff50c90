/*
 * Tests ApplicationIndex, which reads the desktop entries and flatpak folders of
 * ApplicationSources. For an executable path, it answers which application IDs have that path as
 * their program (programOf) and which own its folder (folderOf). The fixture puts a home and a
 * machine under one temporary root; each test writes programs, links and entries, calls refresh()
 * and checks the answers. Tests with an injected uptime clock check that refresh() rereads only
 * what changed and retries lookups at most every two seconds. Others cover broken, hanging and
 * unreadable entries, and a package installed on the machine itself.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>

#include "ApplicationIndex.hpp"
#include "HangingFileSystem.hpp"
#include "TestSupport.hpp"

namespace orvix {
namespace {

namespace fs = std::filesystem;
using IDs = std::vector<std::string>;

// An account's home and a machine of its own, both under one temporary root.
class ApplicationIndexTest : public ::testing::Test {
protected:
    // Declared first, so the paths below that are built from it are initialised after it.
    testing::TemporaryDirectory root;
    fs::path home = root.path() / "home";
    fs::path machine = root.path() / "machine";
    fs::path userEntries = home / ".local/share/applications";
    fs::path systemEntries = machine / "usr/share/applications";

    ApplicationSources sources() const { return ApplicationSources::forAccount(home, machine); }

    // script chooses a script file instead of a compiled program; the library-folder test depends
    // on that difference.
    static fs::path program(const fs::path &path, bool script = false) {
        return testing::makeProgram(path, script);
    }

    static void link(const fs::path &target, const fs::path &at) {
        fs::create_directories(at.parent_path());
        fs::create_symlink(target, at);
    }

    static void entry(const fs::path &file, const std::string &name, const std::string &lines) {
        testing::writeDesktopEntry(file, name, lines);
    }

    // Both helpers pass the path as a string and pick one list from applicationsOf().
    static IDs programOf(const ApplicationIndex &index, const fs::path &executable) {
        return index.applicationsOf(executable.string()).programOf;
    }
    static IDs folderOf(const ApplicationIndex &index, const fs::path &executable) {
        return index.applicationsOf(executable.string()).folderOf;
    }
};

TEST_F(ApplicationIndexTest, KnowsAProgramAndEverythingInItsOwnFolder) {
    const fs::path editor = program(machine / "opt/editor/bin/editor");
    entry(systemEntries / "org.example.Editor.desktop", "Editor",
          "Exec=" + editor.string() + " %U\n");
    const fs::path tool = program(machine / "usr/bin/tool");
    entry(systemEntries / "tool.desktop", "Tool", "Exec=tool\n");
    ApplicationIndex index(sources());
    // The first refresh reads everything and reports a change.
    ASSERT_TRUE(index.refresh());

    EXPECT_EQ(programOf(index, editor), IDs{"org.example.Editor"});
    EXPECT_EQ(folderOf(index, editor), IDs{"org.example.Editor"});
    // folderOf covers the program's folder and everything below it, but not a sibling such as
    // opt/editor/other.
    EXPECT_EQ(folderOf(index, machine / "opt/editor/bin/helpers/crash-reporter"),
              IDs{"org.example.Editor"});
    EXPECT_EQ(folderOf(index, machine / "opt/editor/other"), IDs{});
    // /usr/bin holds every package's programs: only the program itself is the application.
    EXPECT_EQ(programOf(index, tool), IDs{"tool"});
    EXPECT_EQ(folderOf(index, tool), IDs{});
    // Exec=tool is found through the machine's search path, yet a neighbour in usr/bin belongs to
    // no one.
    EXPECT_EQ(index.applicationsOf((machine / "usr/bin/other").string()).programOf, IDs{});
    EXPECT_EQ(folderOf(index, machine / "usr/bin/other"), IDs{});
    // The root path and an empty path match nothing.
    EXPECT_EQ(programOf(index, "/"), IDs{});
    EXPECT_EQ(programOf(index, ""), IDs{});
}

TEST_F(ApplicationIndexTest, FollowsAWrapperLinkIntoTheApplicationsFolder) {
    // Google Chrome: /usr/bin/google-chrome links to a script in /opt/google/chrome that starts
    // the browser beside it.
    const fs::path wrapper = program(machine / "opt/google/chrome/google-chrome", true);
    // The entry gives a bare command. The link in usr/bin resolves to the script, whose folder
    // then covers the binary beside it.
    link(wrapper, machine / "usr/bin/google-chrome");
    entry(systemEntries / "google-chrome.desktop", "Google Chrome", "Exec=google-chrome %U\n");
    ApplicationIndex index(sources());
    index.refresh();
    EXPECT_EQ(folderOf(index, machine / "opt/google/chrome/chrome"), IDs{"google-chrome"});
    EXPECT_EQ(programOf(index, wrapper), IDs{"google-chrome"});
}

TEST_F(ApplicationIndexTest, TakesDebiansLibraryFolderForAScriptInASharedFolder) {
    // Debian's Chromium: /usr/bin/chromium is a script, not a link, and starts
    // /usr/lib/chromium/chromium.
    struct Case {
        const char *label;
        fs::path program;
        bool script;
        fs::path library;
        bool belongs;
    } cases[] = {
        {"script with its library folder", machine / "usr/bin/chromium", true,
         machine / "usr/lib/chromium", true},
        {"the user's own", home / ".local/bin/browser", true, home / ".local/lib/browser", true},
        {"a compiled program", machine / "usr/bin/python3.11", false,
         machine / "usr/lib/python3.11", false},
        {"no library folder", machine / "usr/bin/lonely", true, machine / "usr/lib/elsewhere",
         false},
        {"a folder outside the search path", machine / "opt/runner", true, machine / "lib/runner",
         false},
    };
    // Each case makes the program, a file of the same name in its library folder, and an entry
    // whose ID is that file name.
    for (const auto &c : cases) {
        program(c.program, c.script);
        program(c.library / c.program.filename());
        entry(systemEntries / (c.program.filename().string() + ".desktop"), "X",
              "Exec=" + c.program.string() + "\n");
    }
    ApplicationIndex index(sources());
    index.refresh();
    for (const auto &c : cases) {
        const std::string id = c.program.filename().string();
        // The library folder belongs only when the program is a script in a bin folder of the
        // search path and a folder of its own name sits in the sibling lib folder.
        EXPECT_EQ(folderOf(index, c.library / c.program.filename()), c.belongs ? IDs{id} : IDs{})
            << c.label;
        // programOf gives the ID in every case, whatever happens with the library folder.
        EXPECT_EQ(programOf(index, c.program), IDs{id}) << c.label;
    }
}

TEST_F(ApplicationIndexTest, CountsLaunchersOnlyForEntriesThatAreTheirOwn) {
    const fs::path dash = program(machine / "usr/bin/dash");
    link(dash, machine / "usr/bin/sh");
    const fs::path python = program(machine / "usr/bin/python3.11");
    link(python, machine / "usr/bin/python3");
    const fs::path snap = program(machine / "usr/bin/snap");
    link(snap, machine / "snap/bin/firefox");
    const fs::path flatpak = program(machine / "usr/bin/flatpak");
    const fs::path env = program(machine / "usr/bin/env");
    const fs::path game = program(machine / "opt/game/game");
    entry(systemEntries / "shell-command.desktop", "S", "Exec=sh -c \"exec /opt/x/x\"\n");
    entry(systemEntries / "script.desktop", "P", "Exec=python3 /usr/share/tool/tool.py\n");
    entry(systemEntries / "python3.11.desktop", "Python (v3.11)", "Exec=python3\n");
    entry(systemEntries / "firefox_firefox.desktop", "Firefox",
          "Exec=" + (machine / "snap/bin/firefox").string() + " %u\n");
    entry(systemEntries / "org.example.Flat.desktop", "Flat",
          "Exec=/usr/bin/flatpak run --command=flat org.example.Flat @@u %u @@\n");
    entry(systemEntries / "game.desktop", "Game",
          "Exec=env SDL_VIDEODRIVER=x11 " + game.string() + " %f\n");
    ApplicationIndex index(sources());
    index.refresh();
    // Programs that only start others (sh resolving to dash, snap, flatpak, env) do not count as
    // the application. The program after env's variable assignments does.
    EXPECT_EQ(programOf(index, dash), IDs{});
    // python3 resolves to python3.11, whose entry has that same name as its ID, so the launcher
    // counts for its own entry.
    EXPECT_EQ(programOf(index, python), IDs{"python3.11"});
    EXPECT_EQ(programOf(index, snap), IDs{});
    EXPECT_EQ(programOf(index, flatpak), IDs{});
    EXPECT_EQ(programOf(index, env), IDs{});
    EXPECT_EQ(programOf(index, game), IDs{"game"});
    // isLauncher() matches by name, also when a version number is attached; an empty name is not a
    // launcher.
    for (const char *name : {"env", "sh", "bash", "python3.11", "python", "perl5.36", "wine64",
                             "flatpak", "snap", "xdg-open", "java", "node"})
        EXPECT_TRUE(ApplicationIndex::isLauncher(name)) << name;
    for (const char *name : {"firefox-esr", "chromium", "vim", "shotwell", "x264", ""})
        EXPECT_FALSE(ApplicationIndex::isLauncher(name)) << name;
}

TEST_F(ApplicationIndexTest, EveryEntryOfAnIDCountsAndTheFirstNamesIt) {
    const fs::path real = program(machine / "opt/reader/reader");
    const fs::path tried = program(machine / "opt/tried/tried");
    const fs::path started = program(machine / "opt/started/started");
    entry(systemEntries / "reader.desktop", "Reader", "Exec=" + real.string() + "\n");
    // The user's entry of the same ID takes precedence for the name, but hiding it or naming
    // another program must not take the installed program out of the application.
    entry(userEntries / "reader.desktop", "My Reader",
          "Hidden=true\nExec=" + started.string() + "\n");
    // With TryExec, the tried program stands for this entry, and its Exec program is not
    // attributed to tried.
    entry(systemEntries / "tried.desktop", "Tried",
          "TryExec=" + tried.string() + "\nExec=" + started.string() + "\n");
    ApplicationIndex index(sources());
    index.refresh();
    // The hidden user entry still adds its Exec program to reader, and its Name wins over the
    // system entry's.
    EXPECT_EQ(programOf(index, real), IDs{"reader"});
    EXPECT_EQ(programOf(index, started), IDs{"reader"});
    EXPECT_EQ(programOf(index, tried), IDs{"tried"});
    ASSERT_NE(index.name("reader"), nullptr);
    EXPECT_EQ(*index.name("reader"), "My Reader");
    // An unknown ID gives a null pointer, not an empty name.
    EXPECT_EQ(index.name("nothing"), nullptr);
}

TEST_F(ApplicationIndexTest, KnowsWhatIsInstalled) {
    entry(systemEntries / "shown.desktop", "Shown", "Exec=/nowhere\n");
    entry(systemEntries / "kde4/kate.desktop", "Kate", "Exec=kate\n");
    entry(machine / "var/lib/snapd/desktop/applications/editor_editor.desktop", "Editor",
          "NoDisplay=true\n");
    fs::create_directories(machine / "var/lib/flatpak/app/org.example.Game/current");
    fs::create_directories(home / ".local/share/flatpak/app/org.example.Mine");
    testing::writeFile(systemEntries / "link.desktop", "[Desktop Entry]\nType=Link\nURL=x\n");
    ApplicationIndex index(sources());
    index.refresh();
    // Installed IDs come from entries, NoDisplay ones included, with kde4/ giving kde4-kate. They
    // also come from the flatpak app folders of both the machine and the home.
    for (const char *id :
         {"shown", "kde4-kate", "editor_editor", "org.example.Game", "org.example.Mine"})
        EXPECT_TRUE(index.isInstalled(id)) << id;
    // Not installed: a Link entry, kate without its folder prefix, the flatpak current folder, the
    // empty ID and a partial ID.
    for (const char *id : {"link", "kate", "current", "", "org.example"})
        EXPECT_FALSE(index.isInstalled(id)) << id;
}

TEST_F(ApplicationIndexTest, ReadsAgainOnlyWhatChanged) {
    const fs::path first = program(machine / "opt/first/first");
    entry(systemEntries / "first.desktop", "First", "Exec=" + first.string() + "\n");
    double uptime = 10;
    ApplicationIndex index(sources(), [&] { return uptime; });
    // A second refresh with nothing changed returns false and keeps generation().
    EXPECT_TRUE(index.refresh());
    const auto generation = index.generation();
    EXPECT_FALSE(index.refresh());
    EXPECT_EQ(index.generation(), generation);

    // A user's entry folder that did not exist yet.
    const fs::path second = program(machine / "opt/second/second");
    entry(userEntries / "second.desktop", "Second", "Exec=" + second.string() + "\n");
    EXPECT_TRUE(index.refresh());
    EXPECT_GT(index.generation(), generation);
    EXPECT_EQ(programOf(index, second), IDs{"second"});

    // Rewritten in place, to name another program.
    const int fd = ::open((systemEntries / "first.desktop").c_str(), O_WRONLY | O_TRUNC);
    const std::string text =
        "[Desktop Entry]\nType=Application\nName=First\nExec=" + second.string() + "\n";
    ASSERT_EQ(::write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
    ::close(fd);
    EXPECT_TRUE(index.refresh());
    EXPECT_EQ(programOf(index, first), IDs{});
    // The rewritten entry moves first's ID onto second, listed after second's own ID.
    EXPECT_EQ(programOf(index, second), (IDs{"second", "first"}));

    // A new link in the search path: the programs are looked up again, but while packages are
    // being installed at most every two seconds.
    const fs::path third = program(machine / "opt/third/third");
    entry(systemEntries / "third.desktop", "Third", "Exec=third\n");
    EXPECT_TRUE(index.refresh());
    // Exec=third cannot be found yet.
    EXPECT_EQ(programOf(index, third), IDs{});
    link(third, machine / "usr/bin/third");
    // 1.9 seconds after the last lookup is too soon; at 2.0 the search path is read again.
    uptime += 1.9;
    EXPECT_FALSE(index.refresh());
    uptime += 0.1;
    EXPECT_TRUE(index.refresh());
    EXPECT_EQ(programOf(index, third), IDs{"third"});
    // Once third is found, nothing further has changed.
    EXPECT_FALSE(index.refresh());
}

TEST_F(ApplicationIndexTest, ReadsNoEntryWhileNoFolderChanged) {
    const fs::path app = program(machine / "opt/app/app");
    entry(systemEntries / "app.desktop", "App", "Exec=" + app.string() + "\n");
    ApplicationIndex index(sources());
    index.refresh();
    // The kernel tells this test whenever anything opens the folder or a file in it.
    const int opened = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    ASSERT_GE(opened, 0);
    ASSERT_GE(::inotify_add_watch(opened, systemEntries.c_str(), IN_OPEN | IN_ACCESS), 0);
    const auto openings = [opened] {
        alignas(inotify_event) char buffer[4096];
        ssize_t total = 0;
        for (ssize_t length; (length = ::read(opened, buffer, sizeof buffer)) > 0;) total += length;
        return total;
    };
    // Five unchanged passes must open neither the folder nor any entry in it.
    for (int pass = 0; pass < 5; pass++) EXPECT_FALSE(index.refresh());
    EXPECT_EQ(openings(), 0);
    entry(systemEntries / "new.desktop", "New", "Exec=" + app.string() + "\n");
    openings();  // this test's own writing
    EXPECT_TRUE(index.refresh());
    EXPECT_GT(openings(), 0);
    ::close(opened);
}

TEST_F(ApplicationIndexTest, LooksAgainForProgramsThatWereMissing) {
    double uptime = 100;
    const fs::path late = machine / "opt/late/late";
    entry(systemEntries / "late.desktop", "Late", "Exec=" + late.string() + "\n");
    ApplicationIndex index(sources(), [&] { return uptime; });
    index.refresh();
    // Nothing exists at the Exec path yet.
    EXPECT_EQ(programOf(index, late), IDs{});
    program(late);  // arrives in a folder no one watches
    // A missing program is looked up again two seconds after the last try: 101.9 is too soon,
    // 102.0 is not.
    uptime = 101.9;
    EXPECT_FALSE(index.refresh());
    uptime = 102.0;
    EXPECT_TRUE(index.refresh());
    EXPECT_EQ(programOf(index, late), IDs{"late"});
}

TEST_F(ApplicationIndexTest, SurvivesBadEntries) {
    const fs::path good = program(machine / "opt/good/good");
    const std::string exec = "Exec=" + good.string() + "\n";
    entry(systemEntries / "good.desktop", "Good", exec);
    // Over 2 MiB, so the test expects this entry to be left out entirely.
    testing::writeFile(systemEntries / "huge.desktop",
                       "[Desktop Entry]\nType=Application\nName=Huge\n" + exec +
                           "X-Pad=" + std::string(2 * 1024 * 1024, 'x') + "\n");
    // A name that is not valid UTF-8; the test expects the ID to be used as the name.
    entry(systemEntries / "latin1.desktop", "Caf\xe9", exec);
    entry(systemEntries / "noexec.desktop", "No Exec", "");
    // The unbalanced quote means this entry names no program, so good belongs only to good and
    // latin1.
    entry(systemEntries / "quotes.desktop", "Quotes", "Exec=\"" + good.string() + "\" \"%U\n");
    entry(systemEntries / "codes.desktop", "Codes", "Exec=%k %U\n");
    entry(systemEntries / "directory.desktop", "Dir", "Exec=" + machine.string() + "/opt\n");
    // A link to itself, then two entry links pointing at each other, and a folder whose name ends
    // in .desktop.
    link(machine / "opt/loop", machine / "opt/loop");
    entry(systemEntries / "loop.desktop", "Loop", "Exec=" + (machine / "opt/loop").string() + "\n");
    link("loop2.desktop", systemEntries / "loop1.desktop");
    link("loop1.desktop", systemEntries / "loop2.desktop");
    fs::create_directories(systemEntries / "folder.desktop");
    // 10000 entries in a further entry folder.
    for (int number = 0; number < 10000; number++)
        entry(machine / "usr/local/share/applications" /
                  ("many" + std::to_string(number) + ".desktop"),
              "Many", "Exec=/opt/many/" + std::to_string(number) + "\n");

    ApplicationIndex index(sources());
    EXPECT_TRUE(index.refresh());
    EXPECT_EQ(programOf(index, good), (IDs{"good", "latin1"}));
    for (const char *id :
         {"good", "latin1", "noexec", "quotes", "codes", "directory", "loop", "many0", "many9999"})
        EXPECT_TRUE(index.isInstalled(id)) << id;
    for (const char *id : {"huge", "loop1", "loop2", "folder"})
        EXPECT_FALSE(index.isInstalled(id)) << id;
    EXPECT_EQ(*index.name("latin1"), "latin1");
    // Neither the directory given as Exec nor the missing /opt/many programs make any folder an
    // application's.
    EXPECT_EQ(folderOf(index, machine / "opt/x"), IDs{});
}

TEST_F(ApplicationIndexTest, ReadsOnWithoutAFolderThatNeverAnswersAndAgainOnceItDoes) {
    if (!testing::HangingFileSystem::available()) GTEST_SKIP() << "needs root and /dev/fuse";
    // A file system whose file does not answer reads until stop().
    testing::HangingFileSystem hanging(root.path() / "hanging", {"file"}, 0, 0);
    entry(systemEntries / "theirs.desktop", "Theirs",
          "Exec=" + program(machine / "opt/t/t").string());
    entry(userEntries / "mine.desktop", "Mine", "Exec=" + program(home / "apps/m/m").string());
    link(hanging.file("file"), userEntries / "stuck.desktop");
    FileWorker worker(std::chrono::milliseconds(50));
    ApplicationIndex index(sources(), nullptr, true, &worker);
    // As passes of a loop would.
    const auto refreshUntil = [&](const std::function<bool()> &done) {
        // Up to 100 passes 20 ms apart, about two seconds, stopping as soon as done() holds.
        for (int attempt = 0; attempt < 100 && !done(); attempt++) {
            index.refresh();
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return done();
    };
    ASSERT_TRUE(refreshUntil([&] { return index.isInstalled("theirs"); }));
    // The whole folder counts as unreadable while it hangs, and is not read again meanwhile.
    EXPECT_FALSE(index.isInstalled("mine"));
    EXPECT_TRUE(worker.isStuck(userEntries.native()));
    for (int pass = 0; pass < 5; pass++) index.refresh();
    // Five more passes start no second read of the hanging file.
    EXPECT_EQ(hanging.hungReads(), 1);

    hanging.stop();
    // After stop(), the folder is read again and mine appears.
    EXPECT_TRUE(refreshUntil([&] { return index.isInstalled("mine"); }));
    EXPECT_TRUE(index.isInstalled("theirs"));
}

TEST_F(ApplicationIndexTest, SkipsAnUnreadableFolderWithoutAMessage) {
    // Makes or reuses an ordinary account, which is only possible as root.
    const auto account = testing::TestAccount::ensure("zorvane-listing");
    if (!account) GTEST_SKIP() << "needs root to read as an ordinary account";
    const fs::path mine = program(machine / "opt/mine/mine");
    const fs::path theirs = program(machine / "opt/theirs/theirs");
    entry(userEntries / "mine.desktop", "Mine", "Exec=" + mine.string() + "\n");
    entry(systemEntries / "theirs.desktop", "Theirs", "Exec=" + theirs.string() + "\n");
    testing::chownTree(root.path(), account->uid, account->gid);
    // The account owns the whole tree, but with no permissions on the user folder it cannot read
    // it.
    fs::permissions(userEntries, fs::perms::none);
    const fs::path log = root.path() / "stderr.log";

    // Inside the account, stderr goes to the log. The child returns 1 if the first pass was wrong
    // and 2 if the folder was not read again once it became readable.
    const int result = testing::runAs(*account, [&] {
        const int output = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        ::dup2(output, STDERR_FILENO);
        ApplicationIndex index(sources());
        index.refresh();
        if (!index.isInstalled("theirs") || index.isInstalled("mine")) return 1;
        fs::permissions(userEntries, fs::perms::owner_all);
        if (!index.refresh() || !index.isInstalled("mine")) return 2;
        return 0;
    });
    EXPECT_EQ(result, 0);
    // The unreadable folder must not cause anything to be written to stderr.
    EXPECT_EQ(testing::readFile(log), "");
}

}  // namespace
}  // namespace orvix

namespace orvix {
namespace {

// Runs against the machine itself and skips unless the package's entry and its library folder are
// both present.
TEST(ApplicationIndexOnThisMachine, KnowsDebiansChromiumByItsEntry) {
    // Debian's own layout, installed with the tests' dependencies: /usr/bin/chromium is a
    // script that starts /usr/lib/chromium/chromium.
    if (!std::filesystem::exists("/usr/share/applications/chromium.desktop") ||
        !std::filesystem::is_directory("/usr/lib/chromium"))
        GTEST_SKIP() << "Debian's chromium package is not installed";
    testing::TemporaryDirectory home;
    // The home is an empty temporary folder.
    ApplicationIndex index(ApplicationSources::forAccount(home.path()));
    index.refresh();
    const auto browser = index.applicationsOf("/usr/lib/chromium/chromium");
    EXPECT_NE(std::find(browser.folderOf.begin(), browser.folderOf.end(), "chromium"),
              browser.folderOf.end());
    // A helper beside the browser in its library folder belongs to it too.
    const auto helper = index.applicationsOf("/usr/lib/chromium/chrome_crashpad_handler");
    EXPECT_NE(std::find(helper.folderOf.begin(), helper.folderOf.end(), "chromium"),
              helper.folderOf.end());
    // An ordinary program in /usr/bin lies in no application's folder.
    EXPECT_TRUE(index.applicationsOf("/usr/bin/sleep").folderOf.empty());
}

}  // namespace
}  // namespace orvix
