/*
 * Tests ApplicationScope::candidates, which reads the text of a process's cgroup file and returns,
 * in a fixed order, the application IDs its systemd unit name may stand for. The first test checks
 * exact candidate lists for GNOME, KDE, Flatpak, autostart, service and Snap unit names, and for
 * legacy and mixed hierarchies. The second checks that other units, slices, empty or malformed
 * names and bad escapes give no candidates at all. The last feeds oversized and binary input and
 * expects no exception and correct results. The fixed order is part of what the tests check.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ApplicationScope.hpp"

namespace orvix {
namespace {

using IDs = std::vector<std::string>;

// Builds a cgroup v2 line (hierarchy "0::") for a unit in user 1000's app.slice, with the trailing
// newline the kernel writes.
std::string unified(const std::string &leaf) {
    return "0::/user.slice/user-1000.slice/user@1000.service/app.slice/" + leaf + "\n";
}

// Each list is compared whole, order included: with a gnome- or flatpak- launcher segment the bare
// ID comes first and the launcher-prefixed one second. A trailing random suffix or "@autostart" is
// dropped, and "\x2d" is unescaped to "-". Snap units join snap and app with "_" and keep the
// suffix, then offer shorter forms by cutting one dash-separated piece at a time. The cutting goes
// into the app name but never past the "_", so "gnome-calculator_gnome" is the last form.
TEST(ApplicationScope, ReadsTheScopesDesktopsAndSandboxesName) {
    const std::string uuid = "2e1ea7d3-ba2a-4bb3-8c8e-0a2d9a7b5c6d";
    struct Case {
        std::string cgroup;
        IDs candidates;
    } cases[] = {
        // GNOME Shell: launcher "gnome", dashes in the ID escaped.
        {unified("app-gnome-firefox\\x2desr-4567.scope"), {"firefox-esr", "gnome-firefox-esr"}},
        // KDE: no launcher, a random suffix.
        {unified("app-org.kde.konsole-a1b2c3.scope"), {"org.kde.konsole"}},
        {unified("app-flatpak-org.example.Game-12345.scope"),
         {"org.example.Game", "flatpak-org.example.Game"}},
        {unified("app-gnome-org.gnome.Evolution\\x2dalarm\\x2dnotify@autostart.service"),
         {"org.gnome.Evolution-alarm-notify", "gnome-org.gnome.Evolution-alarm-notify"}},
        {unified("app-org.kde.kalendarac@autostart.service"), {"org.kde.kalendarac"}},
        {unified("app-org.example.Daemon.service"), {"org.example.Daemon"}},
        // A launcher that left the ID's dashes alone.
        {unified("app-gnome-google-chrome-1234.scope"), {"google-chrome", "gnome-google-chrome"}},
        {unified("snap.editor.editor-" + uuid + ".scope"),
         {"editor_editor-2e1ea7d3-ba2a-4bb3-8c8e-0a2d9a7b5c6d",
          "editor_editor-2e1ea7d3-ba2a-4bb3-8c8e", "editor_editor-2e1ea7d3-ba2a-4bb3",
          "editor_editor-2e1ea7d3-ba2a", "editor_editor-2e1ea7d3", "editor_editor"}},
        {unified("snap.gnome-calculator.gnome-calculator-" + uuid + ".scope"),
         {"gnome-calculator_gnome-calculator-2e1ea7d3-ba2a-4bb3-8c8e-0a2d9a7b5c6d",
          "gnome-calculator_gnome-calculator-2e1ea7d3-ba2a-4bb3-8c8e",
          "gnome-calculator_gnome-calculator-2e1ea7d3-ba2a-4bb3",
          "gnome-calculator_gnome-calculator-2e1ea7d3-ba2a",
          "gnome-calculator_gnome-calculator-2e1ea7d3", "gnome-calculator_gnome-calculator",
          "gnome-calculator_gnome"}},
        {unified("snap.tool.run.service"), {"tool_run"}},
        // A legacy hierarchy: systemd's own line counts.
        {"12:pids:/user.slice\n1:name=systemd:/user.slice/app-org.example.Old-9.scope\n",
         {"org.example.Old"}},
        // The unified line wins over systemd's legacy one.
        {"1:name=systemd:/app-org.example.Old-9.scope\n0::/app-org.example.New-9.scope\n",
         {"org.example.New"}},
    };
    // The cgroup text is added to each failure message so the failing case can be identified.
    for (const auto &c : cases)
        EXPECT_EQ(ApplicationScope::candidates(c.cgroup), c.candidates) << c.cgroup;
}

// Every case must give an empty list. This covers an empty or root path, init and session scopes,
// a plain service outside the app- scheme, and a slice, since only the last path component counts.
// It also covers an empty or purely numeric ID, and a snap name with a missing or empty app part.
TEST(ApplicationScope, FindsNoApplicationInOtherOrBrokenNames) {
    const char *cases[] = {
        "",
        "\n\n",
        "0::/",
        "0::",
        "0::/init.scope",
        "0::/user.slice/user-1000.slice/session-3.scope",
        "0::/user.slice/user-1000.slice/user@1000.service/app.slice/pipewire.service",
        // Only the process's own cgroup counts, not the terminal's slice around it.
        "0::/user.slice/app-org.gnome.Terminal.slice/vte-spawn-0f1e.scope",
        "0::/app-org.example.Game.slice",
        "0::/app-.scope",
        "0::/app--1.scope",
        "0::/app-1.scope",
        "0::/snap..scope",
        "0::/snap.tool.scope",
        "0::/snap.tool..scope",
        // Escapes that are cut short, not hexadecimal, or make a NUL, a slash or no UTF-8.
        "0::/app-gnome-foo\\x2-1.scope",
        "0::/app-gnome-foo\\xzz-1.scope",
        "0::/app-gnome-foo\\-1.scope",
        "0::/app-gnome-foo\\x00bar-1.scope",
        "0::/app-gnome-foo\\x2fbar-1.scope",
        "0::/app-gnome-foo\\xffbar-1.scope",
        "no colons at all",
        "garbage:garbage",
    };
    for (const char *cgroup : cases) {
        const auto found = ApplicationScope::candidates(cgroup);
        // The first candidate is printed only when the list is not empty, so a correct result
        // never reads past the end.
        EXPECT_TRUE(found.empty()) << cgroup << " gave " << (found.empty() ? "" : found.front());
    }
}

TEST(ApplicationScope, ToleratesHugeAndBinaryText) {
    // No unit name is longer than 255 characters.
    const std::string longID(300, 'a');
    // "0::/app-" plus 300 characters plus "-1.scope" makes a unit name longer than 255 characters,
    // so it is refused, while 240 characters stay under the limit.
    EXPECT_TRUE(ApplicationScope::candidates("0::/app-" + longID + "-1.scope").empty());
    EXPECT_EQ(ApplicationScope::candidates("0::/app-" + std::string(240, 'a') + "-1.scope"),
              IDs{std::string(240, 'a')});
    std::string noise;
    // Multiplying by 31 cycles the low byte through all 256 values, so the megabyte of noise has
    // every byte, including NULs, newlines and colons.
    for (int index = 0; index < 1 << 20; index++) noise.push_back(static_cast<char>(index * 31));
    EXPECT_NO_THROW(ApplicationScope::candidates(noise));
    // A megabyte of empty lines before the only real line shows that scanning goes on past blank
    // lines instead of stopping at the first one.
    EXPECT_EQ(ApplicationScope::candidates(std::string(1 << 20, '\n') +
                                           "0::/app-org.example.Late-1.scope"),
              IDs{"org.example.Late"});
}

}  // namespace
}  // namespace orvix
