/*
 * Tests ApplicationLauncher against application bundles built in temporary directories. A helper
 * writes an Info.plist naming the executable, and another turns the std::system_error that
 * openHidden throws into its errno value, with 0 standing for a launch that threw nothing. The
 * tests check three things. Executable names that would leave Contents/MacOS are refused. Missing
 * and non-executable programs are reported by errno, and tryOpenHidden hands back the same failure
 * as text. A started program sees only the given arguments, "/" as its working directory, the
 * environment minus DESKTOP_AUTOSTART_ID, and none of the test's open descriptors.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <system_error>
#include <thread>

#include "ApplicationLauncher.hpp"
#include "TestSupport.hpp"

namespace orvix {
namespace {

namespace fs = std::filesystem;

// Overwrites the bundle's Info.plist on each call, so one bundle can be tried with several names
// in turn; the name is pasted into the XML without escaping.
void writeInfo(const fs::path &bundle, const std::string &executable) {
    testing::writeFile(bundle / "Contents" / "Info.plist",
                       "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>"
                       "<key>CFBundleExecutable</key><string>" +
                           executable + "</string></dict></plist>\n");
}

// Only std::system_error is caught, so any other exception from openHidden fails the calling test
// instead of being turned into a number.
int launchError(const fs::path &bundle) {
    try {
        ApplicationLauncher::openHidden(bundle, {"--supervised"});
    } catch (const std::system_error &error) {
        return error.code().value();
    }
    return 0;
}

TEST(ApplicationLauncher, RefusesExecutableNamesThatLeaveTheBundle) {
    testing::TemporaryDirectory root;
    const fs::path bundle = root.path() / "Sample.app";
    struct Case {
        std::string name;
        int error;
    };
    // Names with a separator, "." or ".." fail with ENOEXEC before any file is looked for; only a
    // plain name that does not exist reaches the ENOENT check.
    const Case cases[] = {
        {"../../../../bin/true", ENOEXEC},
        {"MacOS/Sample", ENOEXEC},
        {"..", ENOEXEC},
        {".", ENOEXEC},
        {"Missing", ENOENT},
    };
    for (const auto &c : cases) {
        writeInfo(bundle, c.name);
        EXPECT_EQ(launchError(bundle), c.error) << c.name;
    }
    // executable resolves the last name written ("Missing") under Contents/MacOS even though no
    // such file exists, so it does not check existence.
    EXPECT_EQ(ApplicationLauncher::executable(bundle), bundle / "Contents" / "MacOS" / "Missing");
}

TEST(ApplicationLauncher, ReportsWhyTheProgramDidNotStart) {
    testing::TemporaryDirectory root;
    const fs::path bundle = root.path() / "Sample.app";
    // A bundle folder with no Info.plist at all fails with ENOEXEC, the same code as a refused
    // name.
    EXPECT_EQ(launchError(bundle), ENOEXEC) << "no Info.plist";

    writeInfo(bundle, "Sample");
    testing::writeFile(bundle / "Contents" / "MacOS" / "Sample", "#!/bin/sh\nexit 0\n");
    // Mode 0644 leaves the script without execute permission, which the launcher reports as
    // EACCES.
    fs::permissions(bundle / "Contents" / "MacOS" / "Sample", fs::perms(0644));
    EXPECT_EQ(launchError(bundle), EACCES) << "not executable";
    // The same failure, handed back as its message.
    const auto message = ApplicationLauncher::tryOpenHidden(bundle, {});
    ASSERT_TRUE(message);
    // The message is exactly what() of a generic-category error carrying the full executable path,
    // so it can be shown to a user without further formatting.
    EXPECT_EQ(*message, std::system_error(EACCES, std::generic_category(),
                                          (bundle / "Contents/MacOS/Sample").string())
                            .what());

    fs::permissions(bundle / "Contents" / "MacOS" / "Sample", fs::perms(0755));
    EXPECT_EQ(launchError(bundle), 0);
    EXPECT_EQ(ApplicationLauncher::tryOpenHidden(bundle, {}), std::nullopt);
}

TEST(ApplicationLauncher, StartsTheProgramDetachedWithExactlyTheGivenArguments) {
    testing::TemporaryDirectory root;
    const fs::path bundle = root.path() / "Sample.app";
    const fs::path report = root.path() / "report.txt";
    writeInfo(bundle, "Sample");
    // A descriptor a careless launch would hand on.
    const int open = ::open("/dev/null", O_RDONLY);
    // Requiring a number of at least 3 keeps the descriptor clear of stdin, stdout and stderr, so
    // finding it in the child points at the launcher.
    ASSERT_GE(open, 3);
    // "$$" is expanded by the child's own shell to its process ID, so the path looks into the
    // child's descriptor table, not the test's.
    const std::string descriptor = "/proc/$$/fd/" + std::to_string(open);

    const fs::path program = bundle / "Contents" / "MacOS" / "Sample";
    // Writes to a temporary name first, so the test never reads a half-written report.
    testing::writeFile(program,
                       "#!/bin/sh\n"
                       "{ printf '%s|' \"$#\" \"$1\" \"$PWD\" \"${DESKTOP_AUTOSTART_ID-unset}\" "
                       "\"$ZORVANE_KEPT\"; if [ -e " +
                           descriptor + " ]; then echo leaked; else echo closed; fi; } > " +
                           report.string() + ".part && mv " + report.string() + ".part " +
                           report.string() + "\n");
    fs::permissions(program, fs::perms(0755));

    ::setenv("DESKTOP_AUTOSTART_ID", "guardian-start-id", 1);
    ::setenv("ZORVANE_KEPT", "kept", 1);
    // The variables exist only around this call, so "kept" in the report shows that the child got
    // the environment as it stood at launch.
    ApplicationLauncher::openHidden(bundle, {"--supervised"});
    ::unsetenv("DESKTOP_AUTOSTART_ID");
    ::unsetenv("ZORVANE_KEPT");
    ::close(open);

    // The child runs detached and nothing waits for it, so the test polls every 20 ms for up to 10
    // seconds; the rename makes the report appear whole.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!fs::exists(report) && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ASSERT_TRUE(fs::exists(report));
    // One argument, started in "/", the start-up id gone, the rest of the environment kept,
    // and none of our descriptors.
    EXPECT_EQ(testing::readFile(report), "1|--supervised|/|unset|kept|closed\n");
}

}  // namespace
}  // namespace orvix
