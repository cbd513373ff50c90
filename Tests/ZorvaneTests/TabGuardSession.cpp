/*
 * Lays out a temporary root holding a product bundle with the real notice page, settings that
 * block one website for the next hour, and a service status that confirms that plan, and only then
 * builds the controller over them. The model gets fake clocks, a real workspace and a DevTools
 * runner limited to the processes `finder` names. After construction, `tick` rewrites the status
 * for the current fake time before moving the clock on. `settle` pumps the Qt event loop until the
 * guard's check has returned.
 */
#include "TabGuardSession.hpp"

#include <unistd.h>

#include <QCoreApplication>
#include <QUrl>

#include <cmath>

#include "BootFiles.hpp"
#include "LinuxWorkspace.hpp"
#include "ModelFixture.hpp"
#include "WebServiceStatus.hpp"
#include "WebSessionPlan.hpp"

namespace orvix::testing {

namespace fs = std::filesystem;

TabGuardSession::TabGuardSession(DevToolsScriptRunner::ProcessFinder finder,
                                 std::chrono::milliseconds timeout) {
    // Resolving the temporary path once makes every location derived below absolute and free of
    // symbolic links.
    const fs::path root = fs::canonical(directory_.path());
    locations_.applicationsDirectory = root / "Applications";
    locations_.bundle = makeProductBundle(locations_.applicationsDirectory);
    // Overwriting replaces whatever page the bundle was made with, so the address `noticeFor`
    // builds points at the real notice page.
    fs::copy_file(ZORVANE_BLOCKED_PAGE, locations_.bundle / "Contents/Resources/Blocked.html",
                  fs::copy_options::overwrite_existing);
    locations_.home = root / "home";
    locations_.supportDirectory = locations_.home / "Library/Application Support/Zorvane";
    locations_.webServiceDirectory = root / "ZorvaneWeb";
    locations_.helperToolsDirectory = root / "PrivilegedHelperTools";
    locations_.unitDirectory = root / "units";

    ModelServices services;
    auto clocks = std::make_unique<FakeClocks>();
    // The runner compares the session's end with the real time.
    clocks->wallClock = Instant::now();
    // The raw pointer is taken before the move, because `clocks` is empty afterwards; the object
    // itself lives on inside the services handed to the model.
    clocks_ = clocks.get();
    services.clocks = std::move(clocks);
    services.workspace = std::make_unique<LinuxWorkspace>(LinuxWorkspace::Session{":none", false});
    services.loginItems = std::make_unique<FakeLoginItems>();
    services.sessionEvents = std::make_unique<SessionEvents>();
    services.chooser = std::make_unique<FakeChooser>();
    services.installer = std::make_unique<FakeInstaller>();
    services.browserScripts = std::make_unique<DevToolsScriptRunner>(
        std::move(finder), DevToolsScriptRunner::Options{timeout, configHome_.path()});

    OrvixConfiguration configuration;
    configuration.timeZoneIdentifier = "UTC";
    configuration.websites.enabled = true;
    configuration.addBlockedWebsite(blockedSite);
    configuration.blockingEnabled = true;
    // One hour past the fake wall clock, so the session stays running for as many half-second
    // ticks as any test runs.
    configuration.sessionEndsAt = clocks_->wallClock.advanced(3600);
    writeFile(locations_.supportDirectory / "settings.json", configuration.toJSON());
    writeFile(locations_.helperToolsDirectory / "org.zorvane.web", "service");
    fs::create_directories(locations_.unitDirectory);
    // The status file has to exist before the model is built, so the plan is already confirmed
    // when the model starts.
    confirmPlan();

    model_ = std::make_unique<OrvixModel>(std::move(services), locations_);
    // Every later use of the guard dereferences this pointer, including `settle`'s first loop
    // test.
    guard_ = model_->findChild<BrowserWebsiteGuard *>();
}

TabGuardSession::~TabGuardSession() {
    // Waits for a check still under way.
    model_.reset();
}

void TabGuardSession::confirmPlan() {
    const auto configuration =
        OrvixConfiguration::fromJSON(readFile(locations_.supportDirectory / "settings.json"));
    WebServiceStatus status(::getuid(), BootFiles::bootID(), clocks_->uptimeValue,
                            WebServiceStatus::Phase::active,
                            WebSessionPlan(configuration, clocks_->wallClock), std::nullopt, false);
    writeFile(locations_.webServiceDirectory / "status.json", status.toJSON());
}

void TabGuardSession::tick() {
    confirmPlan();
    // Half a second per tick, so two ticks make one second of fake time.
    clocks_->advance(0.5);
}

bool TabGuardSession::settle(std::chrono::seconds limit) {
    const auto giveUp = std::chrono::steady_clock::now() + limit;
    // Returns true at once when no check is running; otherwise each round handles events for at
    // most 20 ms, so the deadline is overshot by about one round at most.
    while (guard_->running()) {
        if (std::chrono::steady_clock::now() > giveUp) return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    }
    return true;
}

std::optional<std::string> TabGuardSession::chromeProblem() const {
    const auto &problems = model_->browserAutomationErrors();
    const auto found = problems.find(SupportedBrowser::chrome);
    // An absent entry for Chrome means the controller shows no problem for it.
    if (found == problems.end()) return std::nullopt;
    return found->second;
}

std::string TabGuardSession::noticeFor(const std::string &site) const {
    const QUrl page = QUrl::fromLocalFile(
        QString::fromStdString((locations_.bundle / "Contents/Resources/Blocked.html").string()));
    // The session end must be set. For example, 1700000000.7 seconds floors to 1700000000, giving
    // "...Blocked.html?site=blocked.example&until=1700000000". The site is appended without
    // further encoding.
    const auto until =
        static_cast<long long>(std::floor(model_->configuration().sessionEndsAt->unixSeconds()));
    return page.toString(QUrl::FullyEncoded).toStdString() + "?site=" + site +
           "&until=" + std::to_string(until);
}

}  // namespace orvix::testing
