// The bundle the build makes: laid out and described the way it is installed.
#include <gtest/gtest.h>
#include <unistd.h>

#include <QImage>

#include <filesystem>

#include "BundleResolver.hpp"
#include "ModelFixture.hpp"
#include "TestSupport.hpp"

namespace orvix {
namespace {

namespace fs = std::filesystem;

// Path of the bundle under test, taken from the ORVIX_BUNDLE macro. Every test in this file reads
// from it.
const fs::path bundle = ORVIX_BUNDLE;

TEST(Bundle, DescribesItselfAsZorvane) {
    // BundleResolver supplies the identifier, executable name and display name. The version key is
    // only checked to appear somewhere in the plist text.
    const auto info = BundleResolver::info(bundle);
    ASSERT_TRUE(info);
    EXPECT_EQ(info->identifier, "org.zorvane.app");
    EXPECT_EQ(info->executableName, "Zorvane");
    EXPECT_EQ(info->name, "Zorvane");
    EXPECT_NE(testing::readFile(bundle / "Contents/Info.plist").find("CFBundleShortVersionString"),
              std::string::npos);
}

TEST(Bundle, HoldsEveryExecutableWhereTheOthersLookForIt) {
    for (const char *executable :
         {"Contents/MacOS/Zorvane", "Contents/MacOS/OrvixGuardian",
          "Contents/Library/Helpers/OrvixWeb", "Contents/Library/Helpers/OrvixBoot",
          "Contents/Library/Helpers/org.zorvane.dnscrypt", "Contents/Resources/ZorvaneSetup.pkg",
          "Contents/Resources/ZorvaneRemove.pkg"}) {
        // Each path must be a regular file that the running user may execute, and the two
        // installer packages are held to the same rule.
        EXPECT_TRUE(fs::is_regular_file(bundle / executable)) << executable;
        EXPECT_EQ(::access((bundle / executable).c_str(), X_OK), 0) << executable;
    }
}

TEST(Bundle, CarriesTheNoticePageTheAutostartEntryAndTheIcons) {
    const auto page = testing::readFile(bundle / "Contents/Resources/Blocked.html");
    EXPECT_NE(page.find("<html"), std::string::npos);

    const auto entry =
        testing::readFile(bundle / "Contents/Resources/org.zorvane.guardian.desktop");
    // rfind from position 0 can only match at the start, so the entry must begin with the group
    // header.
    EXPECT_EQ(entry.rfind("[Desktop Entry]\n", 0), 0u);
    // The surrounding newlines make Type=Application count only as a whole line.
    EXPECT_NE(entry.find("\nType=Application\n"), std::string::npos);

    const fs::path hicolor = bundle / "Contents/Resources/icons/hicolor";
    EXPECT_TRUE(fs::is_regular_file(hicolor / "scalable/apps/org.zorvane.app.svg"));
    for (int size : {16, 24, 32, 48, 64, 128, 256, 512}) {
        const auto file = hicolor / (std::to_string(size) + "x" + std::to_string(size)) /
                          "apps/org.zorvane.app.png";
        // A missing or unreadable PNG gives a null image whose size cannot equal the expected
        // square. One comparison therefore checks both that the file exists and that it has the
        // right dimensions.
        const QImage icon(QString::fromStdString(file.string()));
        EXPECT_EQ(icon.size(), QSize(size, size)) << file;
    }
}

TEST(Bundle, CarriesTheBrowserHelpPage) {
    const auto page = testing::readFile(bundle / "Contents/Resources/BrowserAccess.html");
    EXPECT_NE(page.find("<title>Let Zorvane reach your browser</title>"), std::string::npos);
    // What the page is there to say: the switch, the entries it goes into, and that DNS
    // filtering does not depend on it.
    for (const char *told : {"--remote-debugging-port=0", "~/.local/share/applications",
                             "brave-browser.desktop", "google-chrome.desktop", "chromium.desktop",
                             "microsoft-edge.desktop", "Safari", "DNS filtering"})
        EXPECT_NE(page.find(told), std::string::npos) << told;
}

// The controller on the bundle the build made, its seams faked.
class BuiltBundleModel : public testing::ModelTest {};

TEST_F(BuiltBundleModel, OpensTheBrowserHelpPageTheBundleCarries) {
    // Set before start() so the model resolves the help page inside the real bundle. The faked
    // workspace records each path it is asked to open.
    locations.bundle = bundle;
    auto &model = start();
    model.openBrowserAutomationSettings();
    // Exactly one open request is expected, for a file that exists and can be read.
    ASSERT_EQ(workspace->opened.size(), 1u);
    const fs::path opened = workspace->opened[0];
    EXPECT_EQ(opened, bundle / "Contents/Resources/BrowserAccess.html");
    EXPECT_TRUE(fs::is_regular_file(opened));
    EXPECT_EQ(::access(opened.c_str(), R_OK), 0);
}

}  // namespace
}  // namespace orvix
