#pragma once

#include <QObject>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "Allowance.hpp"
#include "AppGroups.hpp"
#include "ApplicationChooser.hpp"
#include "ApplicationDeletionGuard.hpp"
#include "BrowserScriptRunner.hpp"
#include "Clocks.hpp"
#include "DesktopWorkspace.hpp"
#include "InstallerOpener.hpp"
#include "Instant.hpp"
#include "Locations.hpp"
#include "LoginItemService.hpp"
#include "SessionEvents.hpp"
#include "SupportedBrowser.hpp"
#include "WebServiceStatus.hpp"

namespace orvix {

class BrowserWebsiteGuard;

// Every place outside itself that the controller reads or writes. Tests point it at a
// temporary root; the application takes system().
struct ModelLocations {
    // The running Zorvane.app: its executable is Contents/MacOS/Zorvane.
    std::filesystem::path bundle;
    // The user's home, which holds the autostart entry of the restart helper.
    std::filesystem::path home;
    // "~/Library/Application Support/Zorvane": settings, lease, boot status, file-lock record.
    std::filesystem::path supportDirectory;
    // Holds the website service's "status.json".
    std::filesystem::path webServiceDirectory = Locations::webServiceDirectory;
    // Holds the installed website service "org.zorvane.web".
    std::filesystem::path helperToolsDirectory = Locations::privilegedHelperTools;
    std::filesystem::path applicationsDirectory = Locations::applicationsDirectory;
    // Holds the boot enforcer's unit "org.zorvane.boot.{uid}.service".
    std::filesystem::path unitDirectory = Locations::systemUnitDirectory;

    // The real places: the bundle three levels above this process's executable, the home of
    // the real user from the user database (empty when it has none).
    static ModelLocations system();
};

// The platform services the controller uses, each behind a seam of its own.
struct ModelServices {
    std::unique_ptr<Clocks> clocks;
    std::unique_ptr<DesktopWorkspace> workspace;
    std::unique_ptr<LoginItemService> loginItems;
    std::unique_ptr<SessionEvents> sessionEvents;
    std::unique_ptr<ApplicationChooser> chooser;
    std::unique_ptr<InstallerOpener> installer;
    std::unique_ptr<BrowserScriptRunner> browserScripts;
};

// The application's one controller: it owns the user's settings and the in-memory access
// grants, enforces the running session twice a second, starts and ends sessions, answers
// access requests, watches the three helper services and carries out every edit the views
// ask for. Everything happens on the main thread; views read its state and redraw on
// changed(). Operations that are not allowed at the moment return without a message (the
// views disable their controls then); failures the user must see land in the text fields.
class OrvixModel : public QObject {
    Q_OBJECT

public:
    // Loads the settings, resumes or ends a session found in them, reads the helpers' state,
    // listens for sleep and session switches and starts the tick. Never fails: problems end
    // up in the error fields. Throws std::invalid_argument only when a service is missing.
    OrvixModel(ModelServices services, ModelLocations locations, QObject *parent = nullptr);
    ~OrvixModel() override;
    OrvixModel(const OrvixModel &) = delete;
    OrvixModel &operator=(const OrvixModel &) = delete;

    // --- Observable state; changed() follows every change.

    const OrvixConfiguration &configuration() const { return configuration_; }
    const GroupAccessState &access() const { return access_; }
    // The settings could not be read or written; enforcement and session start are suspended.
    const std::optional<std::string> &storageError() const { return storageError_; }
    const std::optional<std::string> &terminationError() const { return terminationError_; }
    const std::optional<std::string> &groupError() const { return groupError_; }
    const std::optional<std::string> &deletionError() const { return deletionError_; }
    bool deletionProtected() const { return deletionProtected_; }
    const std::optional<AccessRequest> &accessRequest() const { return accessRequest_; }
    // Whole seconds left of the running access wait.
    std::int64_t waitRemaining() const { return waitRemaining_; }
    const std::string &restartStatus() const { return restartStatus_; }
    bool restartRegistered() const { return restartRegistered_; }
    const std::optional<std::string> &restartError() const { return restartError_; }
    const std::string &bootStatus() const { return bootStatus_; }
    const std::optional<std::string> &bootError() const { return bootError_; }
    const std::string &webStatus() const { return webStatus_; }
    const std::optional<std::string> &webError() const { return webError_; }
    const std::optional<std::string> &webServiceError() const { return webServiceError_; }
    const std::map<SupportedBrowser, std::string> &browserAutomationErrors() const {
        return browserAutomationErrors_;
    }
    bool webServiceInstalled() const { return webServiceInstalled_; }
    bool webServiceReady() const { return webServiceReady_; }
    bool isStartingSession() const { return isStartingSession_; }
    bool setupInProgress() const { return setupInProgress_; }
    bool bootServiceCurrent() const { return bootServiceCurrent_; }
    bool webServiceCurrent() const { return webServiceCurrent_; }
    const std::optional<std::string> &setupError() const { return setupError_; }
    const std::optional<std::string> &copyError() const { return copyError_; }
    bool copyingToApplications() const { return copyingToApplications_; }
    bool removingProtection() const { return removingProtection_; }
    bool showingAccessPrompt() const { return showingAccessPrompt_; }
    // The wall-clock time of the last tick; views that show times redraw from it.
    Instant now() const { return now_; }

    // --- Other state the views read.

    AccessRequest::Kind requestedKind() const { return requestedKind_; }
    const std::optional<std::string> &requestedGroupID() const { return requestedGroupID_; }
    bool editingWindowOpen() const { return editingWindowOpen_; }
    // False after the settings could not be loaded: nothing is written for the rest of the run.
    bool canSave() const { return canSave_; }
    const std::filesystem::path &storageURL() const { return storageURL_; }
    const ModelLocations &locations() const { return locations_; }

    // --- Derived state.

    // "Settings need attention", "Starting website protection…", "Blocking active" or "Ready".
    std::string status() const;
    // The group's budget left today as minutes and seconds, "%02d:%02d" (1440 minutes: 1440:00).
    std::string remainingText(const AppGroup &group) const;
    bool canStartSession() const;
    // The running bundle lies directly in the applications folder (links resolved).
    bool isInApplications() const;
    // The applications staged for the group during the session, in the order they were added.
    std::vector<BlockedApp> pendingApps(const std::string &groupID) const;

    // --- Set by the application entry.

    // Brings the main window forward; called before an access prompt.
    void setShowWindow(std::function<void()> showWindow) { showWindow_ = std::move(showWindow); }
    // Asks the application to quit (after a copy into Applications has opened the copy there).
    // Without one, the event loop is told to quit.
    void setQuitApplication(std::function<void()> quit) { quitApplication_ = std::move(quit); }
    // The main window is shown; travels in the boot lease. Closing it goes through
    // mainWindowClosed().
    void setEditingWindowOpen(bool open);
    // Writes the boot lease at once (the main window opened, the machine goes to sleep, …).
    void writeBootLease();

    // --- Sessions and access requests.

    // Starts a fixed session of `seconds` (60 … 31,536,000).
    void startSession(double seconds);
    // Ends the session once it may end: at or after its deadline, or an imported session.
    // Also the main window's "Retry ending session".
    void finishSession();
    // Opens the reason prompt for a group's allowance or for ending an imported session.
    void promptForAccess(AccessRequest::Kind kind, const std::optional<std::string> &groupID);
    // The view's "Cancel" in the reason prompt.
    void cancelAccessPrompt();
    // Starts the access wait once the reason has at least ten characters.
    void beginWait(const std::string &reason);
    // The wait panel's "Cancel": drops the running access wait without granting anything.
    void cancelAccessWait();
    // Grants the access once the wait is over.
    void confirmAccess();
    // Pauses an active group at once, or asks for its access.
    void toggleAllowance(const std::string &groupID);

    // --- Helper services.

    void refreshRestartStatus();
    void refreshBootStatus();
    void refreshWebStatus();
    // Registers or unregisters the restart helper; true when it ends up as asked.
    bool setRestartProtection(bool on);
    void openCombinedSetup();
    void openCombinedRemoval();
    // The user says the setup or removal program is done: confirms it from the services' files.
    void finishCombinedSetup();
    // Copies the running bundle into the applications folder on a background thread, then
    // opens the copy and quits.
    void copyToApplications();
    // Opens the help page that says how to let Zorvane reach a browser.
    void openBrowserAutomationSettings();
    // Opens the desktop's settings of the programs started at login.
    void openLoginItemsSettings();

    // --- Editing.

    void addGroup();
    void renameGroup(const std::string &groupID, const std::string &name);
    void setMinutes(std::int64_t minutes, const std::string &groupID);
    void setAccessDelay(std::int64_t minutes, const std::string &groupID);
    void removeApp(const BlockedApp &app, const std::string &groupID);
    void removeGroup(const std::string &groupID);
    void removeStagedApp(const std::string &bundleID);
    // Lets the user pick applications for the group through the chooser (modal).
    void chooseApps(const std::string &groupID);
    // The main window was closed or the application hidden: staged applications join their
    // groups and the lease stops sparing them.
    void mainWindowClosed();
    void setWebsiteProtection(bool enabled);
    void setFamilyBetweenSessions(bool on);
    void setContentFilter(WebsiteContentFilter filter);
    bool addWebsite(const std::string &domain);
    void removeWebsite(const std::string &domain);

signals:
    // Any observable field changed.
    void changed();

private:
    class Announcement;
    // The running applications, listed once per tick when first needed.
    using Listing = std::function<const std::vector<RunningApplication> &()>;

    void load();
    bool save();
    void tick();
    std::vector<RunningApplication> listRunning();
    void enforce(double uptime, const std::vector<RunningApplication> &running);
    // Whether the application must be closed now, by the rule the boot enforcer follows.
    bool mustClose(const RunningApplication &application) const;
    bool isGranted(const std::string &identifier) const;
    std::optional<std::string> frontIdentifier(const Listing &listing);
    std::optional<std::string> chargedIdentifier(const RunningApplication &application) const;
    void checkBrowserTabs(double uptime, const std::vector<RunningApplication> &running);
    void browserCheckFinished(SupportedBrowser browser, std::optional<Instant> deadline,
                              const std::optional<std::string> &outcome);
    std::optional<WebServiceStatus> readWebStatus(bool fresh) const;
    std::optional<WebServiceStatus> currentWebStatus() const;
    void pollWebsiteStartup(int generation, int polls);
    void abortWebsiteStartup(const std::string &message);
    void copyFinished(const std::optional<std::filesystem::path> &installed,
                      const std::string &failure);
    void launchFinished(const LaunchResult &result);
    void sleepOrSwitchAway();
    void wakeOrSwitchBack();
    const AppGroup *group(const std::string &groupID) const;
    AppGroup *group(const std::string &groupID);
    std::filesystem::path bootUnitFile() const;
    std::filesystem::path webStatusFile() const;
    std::filesystem::path webServiceExecutable() const;
    std::filesystem::path inBundle(const char *relativePath) const;

    ModelServices services_;
    ModelLocations locations_;

    OrvixConfiguration configuration_;
    GroupAccessState access_;
    std::optional<std::string> storageError_;
    std::optional<std::string> terminationError_;
    std::optional<std::string> groupError_;
    std::optional<std::string> deletionError_;
    bool deletionProtected_ = false;
    std::optional<AccessRequest> accessRequest_;
    std::int64_t waitRemaining_ = 0;
    std::string restartStatus_ = "Off";
    bool restartRegistered_ = false;
    std::optional<std::string> restartError_;
    std::string bootStatus_ = "Not installed";
    std::optional<std::string> bootError_;
    std::string webStatus_ = "Setup needed";
    std::optional<std::string> webError_;
    std::optional<std::string> webServiceError_;
    std::map<SupportedBrowser, std::string> browserAutomationErrors_;
    bool webServiceInstalled_ = false;
    bool webServiceReady_ = false;
    bool isStartingSession_ = false;
    bool setupInProgress_ = false;
    bool bootServiceCurrent_ = false;
    bool webServiceCurrent_ = false;
    std::optional<std::string> setupError_;
    std::optional<std::string> copyError_;
    bool copyingToApplications_ = false;
    bool removingProtection_ = false;
    bool showingAccessPrompt_ = false;
    Instant now_;

    AccessRequest::Kind requestedKind_ = AccessRequest::Kind::allowance;
    std::optional<std::string> requestedGroupID_;
    std::function<void()> showWindow_;
    std::function<void()> quitApplication_;
    double lastTick_ = 0;
    std::optional<std::string> previousBundleID_;
    bool isAwake_ = true;
    bool canSave_ = true;
    bool editingWindowOpen_ = false;
    std::string bootID_;
    std::filesystem::path storageURL_;
    std::optional<ApplicationDeletionGuard> deletionGuard_;
    std::string ownBundleID_;
    int restartStatusTicks_ = 0;
    BrowserWebsiteGuard *browserWebsiteGuard_ = nullptr;
    std::map<SupportedBrowser, double> nextBrowserChecks_;
    int browserCursor_ = 0;
    std::thread copyThread_;
    // Tells a website start-up check apart from the checks of earlier starts.
    int startupGeneration_ = 0;
    int announcing_ = 0;
};

}  // namespace orvix
