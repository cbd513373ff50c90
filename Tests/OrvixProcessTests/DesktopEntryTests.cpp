/*
 * Tests DesktopEntry and ApplicationSources against files written in temporary directories. The
 * DesktopEntry tests cover reading a single entry: picking the localized Name, splitting Exec into
 * words, and finding the program word and whether it runs with only field codes. They also cover
 * refusing files that are not readable application entries, keeping what can be used from odd
 * entries, naming files by relative path, and reading a folder tree in order. The
 * ApplicationSources test checks how forAccount's search folders under a home and a machine root
 * resolve program words and which folders count as shared.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>

#include "ApplicationSources.hpp"
#include "DesktopEntry.hpp"
#include "TestSupport.hpp"

namespace orvix {
namespace {

namespace fs = std::filesystem;

// Every test entry starts with the group header and Type=Application, which read requires; the
// refusal test shows that an entry without a Type, or with Type=Link, is rejected.
std::string entry(const std::string &lines) {
    return "[Desktop Entry]\nType=Application\n" + lines;
}

TEST(DesktopEntry, ReadsWhatAnApplicationsEntrySays) {
    testing::TemporaryDirectory root;
    const fs::path file = root.path() / "org.example.Editor.desktop";
    testing::writeFile(file, entry("Name=Editor\nName[de]=Bearbeiter\nName[fr_FR]=Éditeur\n"
                                   "Icon=org.example.Editor\nTryExec=editor\n"
                                   "Exec=editor --new-window %U\nNoDisplay=true\n"
                                   "[Desktop Action new]\nName=New\nExec=other\n"));
    // The ID passed in is stored as given rather than taken from the file name. Locale
    // "de_DE.UTF-8" finds no Name[de_DE], drops encoding and country, and uses Name[de]. Exec
    // words keep field codes such as %U, and keys under [Desktop Action new] are ignored, so the
    // name is "Bearbeiter", not "New".
    const auto read = DesktopEntry::read(file, "org.example.Editor", "de_DE.UTF-8");
    ASSERT_TRUE(read);
    EXPECT_EQ(read->id, "org.example.Editor");
    EXPECT_EQ(read->file, file);
    EXPECT_EQ(read->name, "Bearbeiter");
    EXPECT_EQ(read->icon, "org.example.Editor");
    EXPECT_EQ(read->tryExec, std::optional<std::string>("editor"));
    EXPECT_EQ(read->exec, (std::vector<std::string>{"editor", "--new-window", "%U"}));
    EXPECT_TRUE(read->noDisplay);
    EXPECT_FALSE(read->hidden);
    EXPECT_EQ(read->programWord(), std::optional<std::string>("editor"));
    // "fr_FR" matches Name[fr_FR] exactly, while "C" has no translation and falls back to the
    // plain Name.
    EXPECT_EQ(DesktopEntry::read(file, "x", "fr_FR")->name, "Éditeur");
    EXPECT_EQ(DesktopEntry::read(file, "x", "C")->name, "Editor");
}

// Quotes are removed and %% becomes %, and leading env words with VAR=value assignments are
// skipped. env with options, a bare field code, %k inside the word, or an unterminated quote gives
// no program word. The program is run alone when every other word is a field code, so --flag, an
// interpreter's script argument and "sh -c" make it false. "/opt/%k/run" counts as alone even
// though it has no program word.
TEST(DesktopEntry, FindsTheProgramWordInExec) {
    struct Case {
        const char *exec;
        std::optional<std::string> program;
        bool alone;
    } cases[] = {
        {"/usr/lib/firefox-esr/firefox-esr %u", "/usr/lib/firefox-esr/firefox-esr", true},
        {"\"/opt/My App/run\" --flag %U", "/opt/My App/run", false},
        {"'/opt/single quoted/run'", "/opt/single quoted/run", true},
        {"/opt/100%%/run %f %F", "/opt/100%/run", true},
        {"env GDK_BACKEND=x11 LANG=C /opt/tool/tool %u", "/opt/tool/tool", true},
        {"/usr/bin/env A=1 tool", "tool", true},
        {"env -u HOME tool", std::nullopt, false},
        {"env", std::nullopt, false},
        {"%U", std::nullopt, false},
        {"/opt/%k/run", std::nullopt, true},
        {"\"unterminated", std::nullopt, false},
        {"sh -c \"exec /opt/x/x\"", "sh", false},
        {"python3 /usr/share/tool/tool.py", "python3", false},
        {"", std::nullopt, false},
    };
    for (const auto &c : cases) {
        DesktopEntry desktop;
        desktop.id = "t";
        // A new temporary directory for each case keeps one case's file from affecting the next.
        testing::TemporaryDirectory root;
        testing::writeFile(root.path() / "t.desktop",
                           entry(std::string("Name=T\nExec=") + c.exec + "\n"));
        // Called without a locale, so only the untranslated Name applies.
        const auto read = DesktopEntry::read(root.path() / "t.desktop", "t");
        ASSERT_TRUE(read) << c.exec;
        EXPECT_EQ(read->programWord(), c.program) << c.exec;
        EXPECT_EQ(read->execRunsProgramAlone(), c.alone) << c.exec;
    }
}

TEST(DesktopEntry, RefusesWhatIsNoReadableApplicationEntry) {
    testing::TemporaryDirectory root;
    const fs::path folder = root.path();
    struct Case {
        const char *name;
        // Each case creates, or leaves absent, the file at the path it is given.
        std::function<void(const fs::path &)> make;
    } cases[] = {
        {"link type",
         [](const fs::path &f) {
             testing::writeFile(f,
                                "[Desktop Entry]\nType=Link\n"
                                "Name=L\nURL=http://x\n");
         }},
        {"no type", [](const fs::path &f) { testing::writeFile(f, "[Desktop Entry]\nName=N\n"); }},
        {"no group", [](const fs::path &f) { testing::writeFile(f, "Type=Application\n"); }},
        {"not a key file", [](const fs::path &f) { testing::writeFile(f, "\x01\x02garbage\n"); }},
        {"over 1 MiB",
         [](const fs::path &f) {
             // A single 1 MiB value puts the file over the size limit, so the whole entry is
             // refused rather than cut short.
             testing::writeFile(
                 f, entry("Name=Big\nExec=big\nX-Pad=" + std::string(1024 * 1024, 'x') + "\n"));
         }},
        {"more lines than an entry has",
         [](const fs::path &f) {
             std::string actions;
             // maximumLines group headers plus the entry's own lines go past the line limit by a
             // few.
             for (std::size_t line = 0; line < DesktopEntry::maximumLines; line++)
                 actions += "[Desktop Action a" + std::to_string(line) + "]\n";
             testing::writeFile(f, entry("Name=Many\nExec=many\n") + actions);
         }},
        {"a directory", [](const fs::path &f) { fs::create_directories(f); }},
        {"a link loop", [](const fs::path &f) { fs::create_symlink(f.filename(), f); }},
        {"a link to a device", [](const fs::path &f) { fs::create_symlink("/dev/zero", f); }},
        {"a fifo", [](const fs::path &f) { ASSERT_EQ(::mkfifo(f.c_str(), 0600), 0); }},
        {"missing", [](const fs::path &) {}},
    };
    int index = 0;
    for (const auto &c : cases) {
        // A distinct file name per case means no earlier case's file is read again.
        const fs::path file = folder / ("case" + std::to_string(index++) + ".desktop");
        c.make(file);
        EXPECT_FALSE(DesktopEntry::read(file, "x")) << c.name;
    }
}

TEST(DesktopEntry, KeepsWhatItCanOfOddButReadableEntries) {
    testing::TemporaryDirectory root;
    const fs::path file = root.path() / "odd.desktop";
    // A Latin-1 name is no UTF-8: the ID stands in for it. A huge Exec and icon are dropped
    // rather than kept; there is no Exec to split at all in the second.
    testing::writeFile(file, entry("Name=Caf\xe9\nIcon=" + std::string(10000, 'i') +
                                   "\nExec=/opt/x/run " + std::string(70000, 'a') + "\n"));
    // The invalid name falls back to the ID "odd", the 10000-character icon becomes empty, and the
    // oversized Exec leaves no words, so no program word is found.
    auto read = DesktopEntry::read(file, "odd");
    ASSERT_TRUE(read);
    EXPECT_EQ(read->name, "odd");
    EXPECT_EQ(read->icon, "");
    EXPECT_TRUE(read->exec.empty());
    EXPECT_EQ(read->programWord(), std::nullopt);

    // Translated into every language there is, an entry still reads.
    std::string names;
    // A thousand translated Names stay within the limits, and with no locale given the plain Name
    // still wins.
    for (int language = 0; language < 1000; language++)
        names += "Name[l" + std::to_string(language) + "]=N\n";
    testing::writeFile(file, entry("Name=Wide\n" + names));
    read = DesktopEntry::read(file, "odd");
    ASSERT_TRUE(read);
    EXPECT_EQ(read->name, "Wide");

    // "yes-ish" is no valid boolean, and it reads as false instead of failing the entry.
    testing::writeFile(file, entry("Name=NoExec\nHidden=yes-ish\n"));
    read = DesktopEntry::read(file, "odd");
    ASSERT_TRUE(read);
    EXPECT_EQ(read->programWord(), std::nullopt);
    EXPECT_FALSE(read->hidden);
}

TEST(DesktopEntry, NamesFilesAsTheDesktopsDo) {
    // fileID turns a path relative to an applications folder into an ID by dropping ".desktop" and
    // turning each "/" into "-".
    EXPECT_EQ(DesktopEntry::fileID("firefox-esr.desktop"),
              std::optional<std::string>("firefox-esr"));
    EXPECT_EQ(DesktopEntry::fileID("kde4/kate.desktop"), std::optional<std::string>("kde4-kate"));
    EXPECT_EQ(DesktopEntry::fileID("a/b/c.desktop"), std::optional<std::string>("a-b-c"));
    // An empty base name, another suffix or an absolute path gives no ID.
    EXPECT_EQ(DesktopEntry::fileID(".desktop"), std::nullopt);
    EXPECT_EQ(DesktopEntry::fileID("notes.txt"), std::nullopt);
    EXPECT_EQ(DesktopEntry::fileID("/abs/x.desktop"), std::nullopt);
}

// The result is sorted by ID ("a" before "b" although "b" was written first). Non-entries, a
// broken entry and a folder named like an entry are skipped. The link back to the folder is not
// followed, and "deep" four folders down is not read, while "kde4/kate" one level down is.
TEST(DesktopEntry, ReadsAFolderAndItsSubfoldersInFileOrder) {
    testing::TemporaryDirectory root;
    const fs::path folder = root.path() / "applications";
    testing::writeFile(folder / "b.desktop", entry("Name=B\nExec=b\n"));
    testing::writeFile(folder / "a.desktop", entry("Name=A\nExec=a\n"));
    testing::writeFile(folder / "kde4" / "kate.desktop", entry("Name=Kate\nExec=kate\n"));
    testing::writeFile(folder / "1/2/3/4/deep.desktop", entry("Name=Deep\nExec=deep\n"));
    testing::writeFile(folder / "readme.txt", "not an entry");
    testing::writeFile(folder / "broken.desktop", "[Desktop Entry]\n");
    fs::create_directories(folder / "dir.desktop");
    fs::create_directory_symlink(folder, folder / "loop");

    std::vector<std::string> ids;
    for (const auto &read : DesktopEntry::readFolder(folder)) ids.push_back(read.id);
    EXPECT_EQ(ids, (std::vector<std::string>{"a", "b", "kde4-kate"}));
    EXPECT_TRUE(DesktopEntry::readFolder(root.path() / "missing").empty());
}

TEST(ApplicationSources, FindsProgramsTheWayALoginShellWould) {
    testing::TemporaryDirectory root;
    const fs::path home = root.path() / "home";
    const fs::path machine = root.path() / "machine";
    // The search folders are derived from the given home and machine roots, so the test never
    // touches the real system.
    const auto sources = ApplicationSources::forAccount(home, machine);
    const auto program = [](const fs::path &path) {
        testing::writeFile(path, "#!/bin/sh\n");
        fs::permissions(path, fs::perms(0755));
    };
    program(machine / "usr/bin/tool");
    program(home / ".local/bin/tool");  // the user's own comes first
    program(machine / "opt/app/app");
    fs::create_directories(machine / "usr/bin");
    fs::create_symlink(machine / "opt/app/app", machine / "usr/bin/app");
    testing::writeFile(machine / "usr/bin/plain", "not runnable");
    fs::create_directories(machine / "usr/bin/folder");
    fs::create_symlink("loop", machine / "usr/bin/loop");

    // The home's .local/bin is searched before the machine's usr/bin.
    EXPECT_EQ(sources.findProgram("tool"), home / ".local/bin/tool");
    // A symlink found on the search path is resolved to the file it points to, and an absolute
    // path is resolved the same way.
    EXPECT_EQ(sources.findProgram("app"), machine / "opt/app/app");
    EXPECT_EQ(sources.findProgram((machine / "usr/bin/app").string()), machine / "opt/app/app");
    // A file without execute permission, a folder, a link loop, a missing name, a relative path
    // with a slash, an empty word, "." and ".." all give no program.
    for (const char *word : {"plain", "folder", "loop", "missing", "usr/bin/tool", "", ".", ".."})
        EXPECT_EQ(sources.findProgram(word), std::nullopt) << word;

    // The search folders and the home itself count as shared, while a program's own folder under
    // opt and usr/lib/chromium do not.
    EXPECT_TRUE(sources.isShared(machine / "usr/bin"));
    EXPECT_TRUE(sources.isShared(machine / "opt"));
    EXPECT_TRUE(sources.isShared(home / ".local/bin"));
    EXPECT_TRUE(sources.isShared(home));
    EXPECT_FALSE(sources.isShared(machine / "opt/app"));
    EXPECT_FALSE(sources.isShared(machine / "usr/lib/chromium"));
}

}  // namespace
}  // namespace orvix
