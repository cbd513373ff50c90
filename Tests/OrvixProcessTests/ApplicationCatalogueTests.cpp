/*
 * Checks ApplicationCatalogue::installed() against a made-up account and machine under one
 * temporary directory. The first test fills the system, user, flatpak and snap entry folders and
 * both Applications folders with entries and bundles, some of which must be left out. It expects
 * the shown ones in a fixed order with the locale's names, then reads the same sources again in
 * the C locale. The second test expects an empty list when no folder exists.
 */
#include <gtest/gtest.h>
#include <plist/plist.h>

#include <filesystem>
#include <string>

#include "ApplicationCatalogue.hpp"
#include "TestSupport.hpp"

namespace orvix {
namespace {

namespace fs = std::filesystem;

// Writes the bundle's Contents/Info.plist as XML with string values only; the folder need not end
// in .app, which the NotABundle case relies on. plist_to_xml allocates the text, which is freed
// along with the dict.
void writeInfo(const fs::path &bundle,
               const std::vector<std::pair<const char *, std::string>> &keys) {
    plist_t info = plist_new_dict();
    for (const auto &[key, value] : keys)
        plist_dict_set_item(info, key, plist_new_string(value.c_str()));
    char *bytes = nullptr;
    uint32_t length = 0;
    plist_to_xml(info, &bytes, &length);
    testing::writeFile(bundle / "Contents" / "Info.plist", std::string(bytes, length));
    std::free(bytes);
    plist_free(info);
}

TEST(ApplicationCatalogue, ListsWhatTheMenusShowAndTheBundles) {
    testing::TemporaryDirectory root;
    const fs::path home = root.path() / "home";
    const fs::path machine = root.path() / "machine";
    const fs::path system = machine / "usr/share/applications";
    const fs::path user = home / ".local/share/applications";
    const fs::path flatpak = home / ".local/share/flatpak/exports/share/applications";
    const fs::path systemFlatpak = machine / "var/lib/flatpak/exports/share/applications";
    const fs::path snap = machine / "var/lib/snapd/desktop/applications";
    const fs::path present = testing::makeProgram(machine / "opt/present/present");
    // Writes a desktop entry and returns its path for the expected list.
    const auto entry = [](const fs::path &file, const std::string &name, const std::string &lines) {
        testing::writeDesktopEntry(file, name, lines);
        return file;
    };

    const auto editor = entry(system / "org.example.Editor.desktop", "Editor",
                              "Name[de]=Bearbeiter\nIcon=org.example.Editor\nExec=editor\n");
    // These must not be listed: Hidden, NoDisplay, a TryExec that does not exist, the masked
    // entry, the Link entry, the bundle without an identifier, the Editor bundle whose identifier
    // an entry already uses, and NotABundle.
    entry(system / "hidden.desktop", "Hidden", "Hidden=true\nExec=x\n");
    entry(system / "nodisplay.desktop", "No Display", "NoDisplay=true\nExec=x\n");
    entry(system / "tryexec-missing.desktop", "Missing", "TryExec=/nonexistent/thing\nExec=x\n");
    const auto tried = entry(system / "tryexec-present.desktop", "Present",
                             "TryExec=" + present.string() + "\nExec=x\n");
    // The user's own entry of an ID decides: it hides one and renames another.
    entry(system / "masked.desktop", "Masked", "Exec=x\n");
    // This user entry has no Exec, yet its Hidden=true still removes the system entry of the same
    // ID.
    entry(user / "masked.desktop", "Masked", "Hidden=true\n");
    entry(system / "renamed.desktop", "Old", "Exec=x\n");
    const auto renamed = entry(user / "renamed.desktop", "New", "Exec=x\n");
    const auto nine = entry(system / "app9.desktop", "App 9", "Exec=x\n");
    const auto ten = entry(system / "app10.desktop", "App 10", "Exec=x\n");
    // An entry in a subfolder gets an ID with the folder joined by a dash, kde4-eclair.
    const auto eclair = entry(system / "kde4/eclair.desktop", "Éclair", "Exec=x\n");
    const auto dart = entry(system / "dart.desktop", "Dart", "Exec=x\n");
    const auto fig = entry(system / "fig.desktop", "fig", "Exec=x\n");
    const auto game =
        entry(flatpak / "org.example.Game.desktop", "Game", "Icon=org.example.Game\nExec=x\n");
    const auto puzzle = entry(systemFlatpak / "org.example.Puzzle.desktop", "Puzzle", "Exec=x\n");
    const auto chess = entry(snap / "chess_chess.desktop", "Chess",
                             "Icon=/snap/chess/1/meta/gui/icon.png\nExec=x\n");
    testing::writeFile(system / "link.desktop", "[Desktop Entry]\nType=Link\nName=Link\nURL=x\n");

    const fs::path notes = machine / "Applications" / "Notes.app";
    writeInfo(notes, {{"CFBundleIdentifier", "com.example.notes"},
                      {"CFBundleName", "Notes"},
                      {"CFBundleIconFile", "AppIcon"}});
    testing::writeFile(notes / "Contents/Resources/AppIcon.icns", "icon");
    testing::makeBundle(home / "Applications", "Mine", "com.example.mine");
    writeInfo(machine / "Applications" / "Nameless.app", {{"CFBundleName", "Nameless"}});
    writeInfo(machine / "Applications" / "Editor.app",
              {{"CFBundleIdentifier", "org.example.Editor"}, {"CFBundleName", "Editor bundle"}});
    writeInfo(machine / "Applications" / "NotABundle", {{"CFBundleIdentifier", "com.example.not"}});

    using Source = ApplicationSource;
    // Sorted by shown name, ignoring case and accents and comparing numbers by value: App 9 before
    // App 10, Éclair after Dart, fig before Game. Each entry is identifier, name, icon, source and
    // location. The Notes icon is resolved to its .icns file.
    const std::vector<InstalledApplication> expected = {
        {"app9", "App 9", "", Source::desktopEntry, nine},
        {"app10", "App 10", "", Source::desktopEntry, ten},
        {"org.example.Editor", "Bearbeiter", "org.example.Editor", Source::desktopEntry, editor},
        {"chess_chess", "Chess", "/snap/chess/1/meta/gui/icon.png", Source::snap, chess},
        {"dart", "Dart", "", Source::desktopEntry, dart},
        {"kde4-eclair", "Éclair", "", Source::desktopEntry, eclair},
        {"fig", "fig", "", Source::desktopEntry, fig},
        {"org.example.Game", "Game", "org.example.Game", Source::flatpak, game},
        {"com.example.mine", "Mine", "", Source::bundle, home / "Applications" / "Mine.app"},
        {"renamed", "New", "", Source::desktopEntry, renamed},
        {"com.example.notes", "Notes", (notes / "Contents/Resources/AppIcon.icns").string(),
         Source::bundle, notes},
        {"tryexec-present", "Present", "", Source::desktopEntry, tried},
        {"org.example.Puzzle", "Puzzle", "", Source::flatpak, puzzle},
    };
    const auto sources = ApplicationSources::forAccount(home, machine);
    // Bearbeiter comes from Name[de] under the de_DE.UTF-8 locale.
    const auto listed = ApplicationCatalogue::installed(sources, "de_DE.UTF-8");
    ASSERT_EQ(listed.size(), expected.size());
    for (std::size_t index = 0; index < expected.size(); index++) {
        EXPECT_EQ(listed[index].identifier, expected[index].identifier) << index;
        EXPECT_EQ(listed[index].name, expected[index].name) << index;
        EXPECT_EQ(listed[index].icon, expected[index].icon) << index;
        EXPECT_EQ(listed[index].source, expected[index].source) << index;
        EXPECT_EQ(listed[index].location, expected[index].location) << index;
    }

    // In the C locale the untranslated Name applies.
    const auto english = ApplicationCatalogue::installed(sources, "C");
    const auto found = std::find_if(english.begin(), english.end(), [](const auto &application) {
        return application.identifier == "org.example.Editor";
    });
    ASSERT_NE(found, english.end());
    EXPECT_EQ(found->name, "Editor");
}

// Neither home nor machine exists, and installed() with its default locale must return an empty
// list.
TEST(ApplicationCatalogue, IsEmptyWithoutAnyFolder) {
    testing::TemporaryDirectory root;
    EXPECT_TRUE(ApplicationCatalogue::installed(
                    ApplicationSources::forAccount(root.path() / "home", root.path() / "machine"))
                    .empty());
}

}  // namespace
}  // namespace orvix
