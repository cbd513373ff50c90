// The restart helper, the boot enforcer and the website service as the controller sees them;
// setup, removal and the copy into the applications folder.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "ModelFixture.hpp"

namespace orvix::testing {
namespace {

using Phase = WebServiceStatus::Phase;

// Each login item state maps to the text shown in settings. Only enabled and requiresApproval
// count as registered.
TEST_F(ModelTest, TheRestartHelpersStateReadsAsTheSettingsShowIt) {
    auto &model = start();
    struct Case {
        LoginItemService::Status status;
        const char *text;
        bool registered;
    };
    const Case cases[] = {
        {LoginItemService::Status::notRegistered, "Off", false},
        {LoginItemService::Status::enabled, "Approved by macOS", true},
        {LoginItemService::Status::requiresApproval, "Needs macOS approval", true},
        {LoginItemService::Status::notFound, "Not found — install in Applications", false},
        {LoginItemService::Status::unavailable, "Status unavailable", false},
    };
    for (const auto &[status, text, registered] : cases) {
        loginItems->current = status;
        model.refreshRestartStatus();
        EXPECT_EQ(model.restartStatus(), text);
        EXPECT_EQ(model.restartRegistered(), registered) << text;
    }
}

// The controller stays running through all cases and is only refreshed. Because of this, the last
// enforcer message can carry into the next case.
TEST_F(ModelTest, TheBootEnforcersStateComesFromItsUnitAndItsStatusFile) {
    auto &model = start();
    const fs::path status = locations.supportDirectory / "boot-status.json";
    struct Case {
        const char *name;
        std::function<void()> make;
        const char *text;
        bool current;
        std::optional<std::string> error;
    };
    const Case cases[] = {
        {"no unit", [] {}, "Not installed", false, std::nullopt},
        {"fresh and current",
         [&] {
             writeFile(bootUnit(), "[Service]\n");
             writeBootStatus("0.8.0");
         },
         "Installed", true, std::nullopt},
        {"fresh with a problem",
         [&] {
             writeFile(bootUnit(), "[Service]\n");
             writeBootStatus("0.8.0", 0, "Could not inspect processes.");
         },
         "Installed", true, "Could not inspect processes."},
        // The enforcer's message stays shown while nothing newer is known.
        {"unit removed", [] {}, "Not installed", false, "Could not inspect processes."},
        {"unit through a link",
         [&] {
             // A unit reached through a link to a regular file counts as installed.
             writeFile(root / "real.service", "[Service]\n");
             fs::create_symlink(root / "real.service", bootUnit());
             writeBootStatus("0.8.0");
         },
         "Installed", true, std::nullopt},
        {"unit is a directory", [&] { fs::create_directories(bootUnit()); }, "Not installed", false,
         std::nullopt},
        {"unit is a dangling link", [&] { fs::create_symlink(root / "gone", bootUnit()); },
         "Not installed", false, std::nullopt},
        {"five seconds old",
         [&] {
             writeFile(bootUnit(), "");
             // Written with 5 instead of 0, this status reads as not responding, and its message
             // is not taken as the error.
             writeBootStatus("0.8.0", 5, "old news");
         },
         "Installed · not responding", false, std::nullopt},
        {"another version",
         [&] {
             writeFile(bootUnit(), "");
             // A status reporting 0.7.0 instead of the 0.8.0 used elsewhere needs an update, and
             // so does one with no version.
             writeBootStatus("0.7.0");
         },
         "Update needed", false, std::nullopt},
        {"no version",
         [&] {
             writeFile(bootUnit(), "");
             writeBootStatus(std::nullopt);
         },
         "Update needed", false, std::nullopt},
        {"status is a link",
         [&] {
             writeFile(bootUnit(), "");
             writeBootStatus("0.8.0");
             // A status file that is a link is not read, even though its target holds a valid
             // status.
             fs::rename(status, root / "status-elsewhere.json");
             fs::create_symlink(root / "status-elsewhere.json", status);
         },
         "Installed · not responding", false, std::nullopt},
        {"status is a FIFO",
         [&] {
             writeFile(bootUnit(), "");
             ASSERT_EQ(::mkfifo(status.c_str(), 0600), 0);
         },
         "Installed · not responding", false, std::nullopt},
        {"status is garbage",
         [&] {
             writeFile(bootUnit(), "");
             // The explicit length of 12 keeps the leading NUL byte, which the plain char*
             // constructor would treat as the end of the string.
             writeFile(status, std::string("\0\xff{\"bootID\":", 12));
         },
         "Installed · not responding", false, std::nullopt},
    };
    for (const auto &[name, make, text, current, error] : cases) {
        SCOPED_TRACE(name);
        // Removing both files gives each make() a clean start. bootError is not reset this way, so
        // the "unit removed" case still shows the message from "fresh with a problem".
        fs::remove_all(bootUnit());
        fs::remove_all(status);
        make();
        model.refreshBootStatus();
        EXPECT_EQ(model.bootStatus(), text);
        EXPECT_EQ(model.bootServiceCurrent(), current);
        EXPECT_EQ(model.bootError(), error);
    }
}

// Each case writes settings and optionally installs the website service. It then writes a status
// built from the plan those settings call for, starts a fresh controller and checks five derived
// values.
TEST_F(ModelTest, TheWebsiteServicesStateFollowsItsExecutableStatusAndPlan) {
    struct Case {
        const char *name;
        bool installed;
        std::function<void(OrvixConfiguration &)> configure;
        // Builds the status from the desired plan of the configuration, none for no file.
        std::function<std::optional<WebServiceStatus>(const std::optional<WebSessionPlan> &)>
            status;
        // When false, 60 seconds are taken off the uptime so the status counts as stale.
        bool fresh;
        const char *text;
        bool ready;
        bool current;
        std::optional<std::string> error;
    };
    const auto plain = [](OrvixConfiguration &) {};
    const auto adultBetweenSessions = [](OrvixConfiguration &configuration) {
        configuration.websites.enabled = true;
        configuration.websites.keepFamilyBetweenSessions = true;
        configuration.websites.contentFilter = WebsiteContentFilter::adult;
    };
    const auto familyBetweenSessions = [](OrvixConfiguration &configuration) {
        configuration.websites.enabled = true;
        configuration.websites.keepFamilyBetweenSessions = true;
    };
    // An idle status flagging a pending DNS restoration; it ignores the desired plan.
    const auto pendingRestoration = [this](const auto &) {
        return std::optional(webStatus(Phase::idle, std::nullopt, std::nullopt, true));
    };
    // Builds a status in the given phase that echoes the desired plan, so the service appears to
    // apply exactly what the settings ask for.
    const auto phase = [this](Phase value, std::optional<std::string> message = std::nullopt) {
        return [this, value, message](const std::optional<WebSessionPlan> &desired) {
            return std::optional(webStatus(value, desired, message));
        };
    };
    const Case cases[] = {
        {"not installed", false, plain, [](const auto &) { return std::nullopt; }, true,
         "Setup needed", false, false, std::nullopt},
        {"removed with a restoration pending", false, plain, pendingRestoration, false,
         "Setup needed", false, false,
         "Saved DNS restoration may be pending. Reinstall protection and use Remove protection "
         "to recover."},
        {"installed, silent", true, plain, [](const auto &) { return std::nullopt; }, true,
         "Service needs attention", false, false, std::nullopt},
        {"installed, stale, restoration pending", true, plain, pendingRestoration, false,
         "Service needs attention", false, false,
         "Saved DNS restoration is pending. After the session ends, use Remove protection. "
         "Administrator recovery remains available."},
        {"an older version", true, plain,
         [this](const auto &) {
             // A service reporting version 0.8.0 reads as needing an update, and as neither ready
             // nor current.
             auto status = webStatus(Phase::idle);
             status.serviceVersion = "0.8.0";
             return std::optional(status);
         },
         true, "Update needed", false, false, std::nullopt},
        {"idle", true, plain, phase(Phase::idle), true, "Installed", true, true, std::nullopt},
        {"idle with a restoration pending", true, plain, pendingRestoration, true, "Installed",
         false, true, std::nullopt},
        {"starting", true, plain, phase(Phase::starting), true, "Connecting to the website filter…",
         false, true, std::nullopt},
        {"active with another plan", true, plain,
         [this](const auto &) {
             // An active far-future plan that is not the desired one leaves the status at
             // "Applying website protection…" and not ready.
             return std::optional(webStatus(
                 Phase::active, WebSessionPlan(WebSessionPlan::farFuture, {}, true, std::nullopt)));
         },
         true, "Applying website protection…", false, true, std::nullopt},
        {"the adult filter between sessions", true, adultBetweenSessions, phase(Phase::active),
         true, "Adult filter active", true, true, std::nullopt},
        {"the family filter between sessions", true, familyBetweenSessions, phase(Phase::active),
         true, "Family filter active", true, true, std::nullopt},
        {"restoring", true, plain, phase(Phase::restoring), true, "Restoring saved DNS…", false,
         true, std::nullopt},
        {"error naming the provider", true, plain,
         phase(Phase::error, "CLEANBROWSING unreachable; cleanbrowsing.org did not answer"), true,
         "Needs attention", false, true,
         "the content filter unreachable; the content filter.org did not answer"},
        {"error without a message", true, plain, phase(Phase::error), true, "Needs attention",
         false, true, std::nullopt},
    };
    for (const auto &[name, installed, configure, status, fresh, text, ready, current, error] :
         cases) {
        SCOPED_TRACE(name);
        stop();
        auto configuration = settingsWith({{"com.example.game", "Game"}});
        configure(configuration);
        writeSettings(configuration);
        // Removes the installed service and its status so only cases that install them have them.
        fs::remove_all(locations.helperToolsDirectory / "org.zorvane.web");
        fs::remove_all(locations.webServiceDirectory / "status.json");
        if (installed) installWebService();
        // desired is an optional, passed to the status builder unchanged. phase() therefore echoes
        // whatever the settings call for, including nothing.
        const auto desired = WebSessionPlan::desired(configuration, clocks->wallClock);
        if (auto written = status(desired)) {
            if (!fresh) written->uptime -= 60;
            writeWebStatus(*written);
        }
        auto &model = start();
        EXPECT_EQ(model.webServiceInstalled(), installed);
        EXPECT_EQ(model.webStatus(), text);
        EXPECT_EQ(model.webServiceReady(), ready);
        EXPECT_EQ(model.webServiceCurrent(), current);
        // In the provider case, the service's message is shown with the provider's name replaced
        // by "the content filter", also inside the domain name.
        EXPECT_EQ(model.webServiceError(), error);
    }
}

// A session configured in the settings makes the between-sessions plan outdated, so the status
// reads "Applying…". Even with the session's own plan it reads "DNS configured" and is not ready.
TEST_F(ModelTest, TheBetweenSessionsPlanIsNotReadyOnceASessionIsConfigured) {
    auto configuration = settingsWith({{"com.example.game", "Game"}});
    configuration.websites.enabled = true;
    configuration.websites.keepFamilyBetweenSessions = true;
    configuration.websites.contentFilter = WebsiteContentFilter::adult;
    // Computed before blockingEnabled and sessionEndsAt are set, so this is the between-sessions
    // plan.
    const auto continuous = *WebSessionPlan::desired(configuration, clocks->wallClock);
    configuration.blockingEnabled = true;
    configuration.sessionEndsAt = clocks->wallClock.advanced(600);
    writeSettings(configuration);
    installWebService();
    writeWebStatus(webStatus(Phase::active, continuous));
    auto &model = start();
    EXPECT_EQ(model.webStatus(), "Applying website protection…");
    EXPECT_FALSE(model.webServiceReady());

    writeWebStatus(
        webStatus(Phase::active, WebSessionPlan(model.configuration(), clocks->wallClock)));
    model.refreshWebStatus();
    EXPECT_EQ(model.webStatus(), "DNS configured");
    EXPECT_FALSE(model.webServiceReady());
}

// setRestartProtection returns whether the change succeeded. A failure is reported in restartError
// and leaves the registration as it was.
TEST_F(ModelTest, StartInMenuBarRegistersTheHelperOnlyFromTheApplicationsFolder) {
    auto &model = start();
    // Turning off a helper that is not registered succeeds without any unregister call.
    EXPECT_TRUE(model.setRestartProtection(false));  // not registered: nothing to do
    EXPECT_EQ(loginItems->unregistrations, 0);

    EXPECT_TRUE(model.setRestartProtection(true));
    EXPECT_EQ(model.restartStatus(), "Approved by macOS");
    EXPECT_TRUE(model.restartRegistered());
    EXPECT_EQ(model.restartError(), std::nullopt);

    // The login item service fails with this text until the failure is reset.
    loginItems->failure = "The autostart folder is read-only";
    EXPECT_FALSE(model.setRestartProtection(false));
    EXPECT_EQ(model.restartError(), "The autostart folder is read-only");
    EXPECT_TRUE(model.restartRegistered());
    loginItems->failure.reset();
    EXPECT_TRUE(model.setRestartProtection(false));
    EXPECT_EQ(model.restartError(), std::nullopt);

    // A copy elsewhere, also one reached through a link to the folder, is refused.
    for (const fs::path &elsewhere : {root / "Downloads", root / "Linked"}) {
        stop();
        if (elsewhere.filename() == "Linked")
            fs::create_directory_symlink(locations.applicationsDirectory, elsewhere);
        else
            makeProductBundle(elsewhere);
        // Through the link, this bundle path resolves into the Applications folder, yet
        // registration is still refused.
        locations.bundle = elsewhere / "Zorvane.app";
        auto &copy = start();
        EXPECT_FALSE(copy.setRestartProtection(true)) << elsewhere;
        EXPECT_EQ(copy.restartError(),
                  "Install the complete app directly in /Applications, then reopen it.");
        EXPECT_EQ(loginItems->registrations, 0);
    }
}

// Setup opens the bundled package once. While it is in progress, sessions cannot start and other
// installer actions are ignored. Finishing is confirmed only when both the boot enforcer and the
// website service report current.
TEST_F(ModelTest, SetupIsOpenedFromTheApplicationsFolderAndConfirmedByBothServices) {
    writeSettings(settingsWith({{"com.example.game", "Game"}}));
    auto &model = start();
    EXPECT_TRUE(model.canStartSession());
    model.openCombinedSetup();
    ASSERT_EQ(installer->opened,
              std::vector<fs::path>{locations.bundle / "Contents/Resources/ZorvaneSetup.pkg"});
    EXPECT_TRUE(model.setupInProgress());
    EXPECT_FALSE(model.removingProtection());
    EXPECT_FALSE(model.canStartSession());
    model.openCombinedSetup();
    model.openCombinedRemoval();
    model.copyToApplications();
    // Only the first open reached the installer.
    EXPECT_EQ(installer->opened.size(), 1u);  // nothing opens twice

    // Neither service is present yet, so finishing reports the setup as unconfirmed.
    model.finishCombinedSetup();
    EXPECT_FALSE(model.setupInProgress());
    EXPECT_EQ(model.setupError(),
              "Setup has not been confirmed. If Installer is still open, finish or cancel it "
              "before starting a session; you can retry setup.");

    model.openCombinedSetup();
    EXPECT_EQ(model.setupError(), std::nullopt);
    // A boot unit with a current status, plus an installed idle website service, makes both
    // services current.
    writeFile(bootUnit(), "");
    writeBootStatus("0.8.0");
    installWebService();
    writeWebStatus(webStatus(Phase::idle));
    model.finishCombinedSetup();
    EXPECT_EQ(model.setupError(), std::nullopt);
    EXPECT_TRUE(model.bootServiceCurrent());
    EXPECT_TRUE(model.webServiceCurrent());
}

// Setup needs the installer to accept, the package to be present and the app to be in
// Applications. Removal needs only the installer and its own package.
TEST_F(ModelTest, SetupCannotOpenWithoutItsPackageOrApproval) {
    auto &model = start();
    // The installer refuses to open anything.
    installer->accepts = false;
    model.openCombinedSetup();
    EXPECT_FALSE(model.setupInProgress());
    EXPECT_EQ(model.setupError(),
              "Setup could not open. Install the complete app in Applications and try again.");
    model.openCombinedRemoval();
    EXPECT_EQ(model.setupError(),
              "Removal could not open. Reinstall the complete app in Applications and try again.");

    installer->accepts = true;
    // With the setup package gone, nothing is passed to the installer and the same error appears.
    fs::remove(locations.bundle / "Contents/Resources/ZorvaneSetup.pkg");
    installer->opened.clear();
    model.openCombinedSetup();
    EXPECT_TRUE(installer->opened.empty());
    EXPECT_EQ(model.setupError(),
              "Setup could not open. Install the complete app in Applications and try again.");

    stop();
    locations.bundle = makeProductBundle(root / "Downloads");
    auto &copy = start();
    copy.openCombinedSetup();
    EXPECT_EQ(copy.setupError(),
              "Move Zorvane into Applications, then reopen it before setting up services.");
    EXPECT_TRUE(installer->opened.empty());
    // Removal works from anywhere.
    copy.openCombinedRemoval();
    EXPECT_EQ(installer->opened,
              std::vector<fs::path>{locations.bundle / "Contents/Resources/ZorvaneRemove.pkg"});
    EXPECT_TRUE(copy.removingProtection());
}

// Removal is confirmed only when the boot unit is gone and the startup helper is unregistered.
// Otherwise the error names what remains.
TEST_F(ModelTest, RemovalIsConfirmedOnlyWhenBothServicesAreGoneAndTheHelperIsOff) {
    auto &model = start();
    model.setRestartProtection(true);
    writeFile(bootUnit(), "");
    model.openCombinedRemoval();
    // finishCombinedSetup also finishes a removal; here the boot unit still exists, so removal is
    // not confirmed.
    model.finishCombinedSetup();
    EXPECT_EQ(model.setupError(),
              "Protection removal has not been confirmed. If Installer is still open, finish or "
              "cancel it first.");
    EXPECT_FALSE(model.removingProtection());
    EXPECT_TRUE(model.restartRegistered());  // left alone

    fs::remove(bootUnit());
    // The services are gone, but unregistering the helper fails.
    loginItems->failure = "busy";
    model.openCombinedRemoval();
    model.finishCombinedSetup();
    EXPECT_EQ(model.setupError(),
              "Protection services were removed, but the startup helper still needs attention.");

    loginItems->failure.reset();
    model.openCombinedRemoval();
    model.finishCombinedSetup();
    EXPECT_EQ(model.setupError(), std::nullopt);
    EXPECT_FALSE(model.restartRegistered());
}

// During a session, setup, removal and registering the helper all do nothing.
TEST_F(ModelTest, SetupAndRemovalWaitForTheSessionToEnd) {
    auto configuration = settingsWith({{"com.example.game", "Game"}});
    configuration.blockingEnabled = true;
    configuration.sessionEndsAt = clocks->wallClock.advanced(600);
    writeSettings(configuration);
    auto &model = start();
    model.openCombinedSetup();
    model.openCombinedRemoval();
    EXPECT_FALSE(model.setRestartProtection(true));
    EXPECT_TRUE(installer->opened.empty());
    EXPECT_EQ(loginItems->registrations, 0);
}

// Places the app in Downloads and uses Target as the Applications folder, so the copy has a real
// destination.
class CopyTest : public ModelTest {
protected:
    CopyTest() {
        locations.bundle = makeProductBundle(root / "Downloads");
        locations.applicationsDirectory = root / "Target";
        fs::create_directories(locations.applicationsDirectory);
    }

    // Starts the copy and pumps events until it reports done, because the copy runs on a
    // background thread. The quit callback only counts its calls.
    OrvixModel &startCopy() {
        auto &model = start();
        model.setQuitApplication([this] { quits++; });
        model.copyToApplications();
        EXPECT_TRUE(model.copyingToApplications());
        EXPECT_TRUE(processEventsUntil([&] { return !model.copyingToApplications(); }));
        return model;
    }

    int quits = 0;
};

TEST_F(CopyTest, CopiesOnABackgroundThreadOpensTheCopyAndQuits) {
    auto &model = startCopy();
    const fs::path installed = locations.applicationsDirectory / "Zorvane.app";
    // The copy includes the executable, the copy is launched, and this instance quits exactly
    // once.
    EXPECT_TRUE(fs::is_regular_file(installed / "Contents/MacOS/Zorvane"));
    EXPECT_EQ(workspace->launched, std::vector<fs::path>{installed});
    EXPECT_EQ(quits, 1);
    EXPECT_EQ(model.copyError(), std::nullopt);
}

// When the destination exists or the launch does not succeed, the controller explains what
// happened and does not quit.
TEST_F(CopyTest, TellsWhatHappenedWhenTheCopyOrItsOpeningFails) {
    struct Case {
        const char *name;
        std::optional<std::string> launchError;
        bool running;
        bool existing;
        std::string text;
    };
    const std::vector<Case> cases = {
        {"an installation exists", std::nullopt, true, true,
         "Could not copy to Applications: Zorvane is already in Applications. End any active "
         "session and replace it in Finder."},
        {"opening failed", "Exec format error", false, false,
         "Copied to Applications, but couldn't open it: Exec format error. Quit this copy and "
         "open Zorvane from Applications."},
        {"nothing was started", std::nullopt, false, false,
         "Copied to Applications. Quit this copy and open Zorvane from Applications."},
    };
    for (const auto &[name, launchError, running, existing, text] : cases) {
        SCOPED_TRACE(name);
        stop();
        fs::remove_all(locations.applicationsDirectory / "Zorvane.app");
        // A plain file with the bundle's name counts as an existing installation and stops the
        // copy.
        if (existing) writeFile(locations.applicationsDirectory / "Zorvane.app", "a plain file");
        workspace->launchResult.error = launchError;
        // With running false and no error, the copy exists but is not running, so the user is told
        // to open it.
        workspace->launchResult.running = running;
        auto &model = startCopy();
        EXPECT_EQ(model.copyError(), text);
        EXPECT_EQ(quits, 0);
    }
}

TEST_F(CopyTest, IsOfferedOnlyOutsideTheApplicationsFolder) {
    auto &model = start();
    EXPECT_FALSE(model.isInApplications());
    stop();
    // Inside it, also when the folder is reached through a link.
    fs::create_directory_symlink(root / "Downloads", root / "DownloadsLink");
    locations.applicationsDirectory = root / "DownloadsLink";
    auto &inside = start();
    EXPECT_TRUE(inside.isInApplications());
    inside.copyToApplications();
    // Inside the folder, copyToApplications starts nothing.
    EXPECT_FALSE(inside.copyingToApplications());
}

// The browser help page opens from the bundle's resources; the login items settings open through
// the login item service.
TEST_F(ModelTest, OpensTheBrowserHelpPageAndTheLoginItemsSettings) {
    auto &model = start();
    model.openBrowserAutomationSettings();
    EXPECT_EQ(workspace->opened,
              std::vector<std::string>{
                  (locations.bundle / "Contents/Resources/BrowserAccess.html").string()});
    model.openLoginItemsSettings();
    EXPECT_EQ(loginItems->settingsOpened, 1);
}

}  // namespace
}  // namespace orvix::testing
