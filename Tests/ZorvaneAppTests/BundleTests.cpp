// The bundle the build makes: laid out and described the way it is installed.
#include <gtest/gtest.h>
#include <unistd.h>

#include <QImage>

#include <filesystem>

#include "BundleResolver.hpp"
#include "TestSupport.hpp"

namespace orvix {
namespace {

namespace fs = std::filesystem;

const fs::path bundle = ORVIX_BUNDLE;

TEST(Bundle, DescribesItselfAsZorvane) {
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
        EXPECT_TRUE(fs::is_regular_file(bundle / executable)) << executable;
        EXPECT_EQ(::access((bundle / executable).c_str(), X_OK), 0) << executable;
    }
}

TEST(Bundle, CarriesTheNoticePageTheAutostartEntryAndTheIcons) {
    const auto page = testing::readFile(bundle / "Contents/Resources/Blocked.html");
    EXPECT_NE(page.find("<html"), std::string::npos);

    const auto entry =
        testing::readFile(bundle / "Contents/Resources/org.zorvane.guardian.desktop");
    EXPECT_EQ(entry.rfind("[Desktop Entry]\n", 0), 0u);
    EXPECT_NE(entry.find("\nType=Application\n"), std::string::npos);

    const fs::path hicolor = bundle / "Contents/Resources/icons/hicolor";
    EXPECT_TRUE(fs::is_regular_file(hicolor / "scalable/apps/org.zorvane.app.svg"));
    for (int size : {16, 24, 32, 48, 64, 128, 256, 512}) {
        const auto file = hicolor / (std::to_string(size) + "x" + std::to_string(size)) /
                          "apps/org.zorvane.app.png";
        const QImage icon(QString::fromStdString(file.string()));
        EXPECT_EQ(icon.size(), QSize(size, size)) << file;
    }
}

}  // namespace
}  // namespace orvix
