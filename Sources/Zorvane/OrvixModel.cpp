/*
 * Acts as the controller between the views and everything that enforces a focus session: it loads
 * and saves the configuration as JSON, runs a repeating tick, starts and ends sessions, and
 * handles access requests and editing. Each tick charges a granted group's time to the application
 * that was in front, writes the boot lease, closes blocked applications and checks one browser's
 * tabs. Starting a session turns on the deletion guard and saves before anything else. When
 * websites are protected, it then polls the web service's status file until that service confirms
 * the plan. The configuration, the access state and flags such as isStartingSession_ and
 * storageError_ are shared by all these paths, and most of them check the flags before acting.
 * Announcement gathers the changes of one operation, however many nested calls it makes, into a
 * single changed() signal.
 */
#include "OrvixModel.hpp"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QMetaObject>
#include <QPointer>
#include <QString>
#include <QTextBoundaryFinder>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <stdexcept>

#include "ApplicationInstaller.hpp"
#include "BootEnforcement.hpp"
#include "BootFiles.hpp"
#include "BrowserWebsiteGuard.hpp"
#include "BundleResolver.hpp"
#include "ChosenApplications.hpp"
#include "LocalizedStandardOrder.hpp"
#include "SessionPlanPolicy.hpp"
#include "UUID.hpp"
#include "WebSessionPlan.hpp"

namespace orvix {

namespace fs = std::filesystem;

namespace {

// Period of the repeating timer that the constructor installs. Because each tick rewrites the boot
// lease, 0.5 means the lease is rewritten twice a second.
constexpr double tickInterval = 0.5;
// The restart, boot and web statuses are re-read on every fourth tick, which at the 0.5 interval
// is every 2 seconds.
constexpr int statusRefreshTicks = 4;
// pollWebsiteStartup rechecks every 0.2 and gives up after 150 polls, so about 150 × 0.2 = 30 at
// the tick's time scale.
constexpr double websiteStartupPollInterval = 0.2;
constexpr int websiteStartupPolls = 150;
// beginWait refuses a reason that, once trimmed, has fewer than this many user-perceived
// characters.
constexpr std::size_t shortestAccessReason = 10;
// renameGroup cuts a name to this many graphemes, not bytes or UTF-16 units.
constexpr std::size_t longestGroupName = 80;
// Defaults that addGroup gives to every new group.
constexpr std::int64_t newGroupDailyMinutes = 15;
constexpr std::int64_t newGroupAccessDelay = 2;
// After a browser check starts, the next check of that browser waits 2 uptime units, or 10 while
// that browser has an error recorded.
constexpr double browserCheckSpacing = 2;
constexpr double browserRetrySpacing = 10;
// Used as the application's own identifier when the bundle's identifier cannot be resolved. The
// editing and closing paths never block or accept this identifier.
constexpr const char *ownBundleIdentifier = "org.zorvane.app";

// Shown when the settings file exists but cannot be read or decoded. load leaves the file
// untouched and turns saving off, so the text can truthfully say it is preserved.
std::string loadMessage(const fs::path &path, const std::string &error) {
    return "Could not read saved settings. The file is preserved at " + path.string() +
           ". Restore it or move it aside, then reopen. " + error;
}

// Shown when a write fails. save() pauses every grant at the same moment, which is why the text
// says enforcement is paused.
std::string saveMessage(const std::string &error) {
    return "Could not save settings or usage. App enforcement is paused: " + error +
           ". Check disk space/permissions and reopen.";
}

// The website service speaks of the filtering provider by name; the user is told about "the
// content filter".
std::string namingTheContentFilter(std::string message) {
    // The search runs on a lowercased copy so that any capitalisation matches, while the text
    // copied out comes from the original message. Byte-wise tolower keeps the length, so positions
    // in both copies agree.
    static const std::string provider = "cleanbrowsing";
    static const std::string replacement = "the content filter";
    std::string lowered = message;
    std::transform(lowered.begin(), lowered.end(), lowered.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    std::string result;
    std::size_t start = 0;
    for (std::size_t found = lowered.find(provider); found != std::string::npos;
         found = lowered.find(provider, start)) {
        // The text before each match is copied, then the replacement is added, and start jumps
        // past the 13-character name. Matches therefore never overlap. Example: if the name is
        // found at index 5, the result takes bytes 0–4, then the replacement, and the search goes
        // on from 18.
        result.append(message, start, found - start).append(replacement);
        start = found + provider.size();
    }
    // Appends the tail after the last match. Without any match, the whole message comes back
    // unchanged.
    return result.append(message, start, std::string::npos);
}

QString trimmed(const std::string &text) {
    return QString::fromStdString(text).trimmed();
}

// User-perceived characters, as the person typing counts them.
std::size_t characterCount(const QString &text) {
    // Counts grapheme-cluster boundaries, so a letter built from a base and a combining mark
    // counts once. This is the count a person typing expects.
    QTextBoundaryFinder boundaries(QTextBoundaryFinder::Grapheme, text);
    std::size_t count = 0;
    while (boundaries.toNextBoundary() != -1) count++;
    return count;
}

// Walks at most limit grapheme boundaries. If the text ends first, the original std::string is
// returned untouched. Otherwise the text is cut at the last boundary reached, measured in UTF-16
// units by QString::left. Example: with limit 80, a 50-grapheme name is returned as it was, and a
// 100-grapheme name keeps its first 80 clusters.
std::string firstCharacters(const std::string &text, std::size_t limit) {
    const QString whole = QString::fromStdString(text);
    QTextBoundaryFinder boundaries(QTextBoundaryFinder::Grapheme, whole);
    std::size_t count = 0;
    qsizetype end = 0;
    while (count < limit) {
        const qsizetype next = boundaries.toNextBoundary();
        if (next == -1) return text;
        end = next;
        count++;
    }
    return whole.left(end).toStdString();
}

// Any error counts as not a file. is_regular_file follows links, so a link to a regular file still
// counts.
bool isRegularFile(const fs::path &path) {
    std::error_code error;
    return fs::is_regular_file(path, error);
}

// The status files are only believed as the plain files their writers put there; a link in
// their place is someone else's doing.
template <typename Record>
std::optional<Record> readStateFile(const fs::path &path) {
    // Missing, unreadable and malformed files all become nullopt, as does a failed symlink test
    // (it throws and is caught). Callers therefore cannot tell these cases apart.
    try {
        if (fs::is_symlink(path)) return std::nullopt;
        return BootFiles::read<Record>(path);
    } catch (const std::exception &) {
        return std::nullopt;
    }
}

// weakly_canonical resolves links and dot segments for the part of the path that exists. If it
// fails, only a lexical clean-up is applied, so the comparison still works on an unresolvable
// path.
fs::path standardized(const fs::path &path) {
    std::error_code error;
    fs::path resolved = fs::weakly_canonical(path, error);
    return error ? path.lexically_normal() : resolved;
}

}  // namespace

// Announces one change to the views when the outermost operation ends, however many steps
// (a tick ending the session, a session start that ticks) it took.
class OrvixModel::Announcement {
public:
    // Nested instances share the model's counter, and only the outermost destructor emits.
    // Example: startSession holds one (count 1) and calls tick, which holds another (count 2). The
    // end of tick brings the count to 1 with no signal, and the end of startSession brings it to 0
    // and emits once. Copying is deleted so that one instance can never decrement twice.
    explicit Announcement(OrvixModel &model) : model_(model) { model_.announcing_++; }
    ~Announcement() {
        if (--model_.announcing_ == 0) emit model_.changed();
    }
    Announcement(const Announcement &) = delete;
    Announcement &operator=(const Announcement &) = delete;

private:
    OrvixModel &model_;
};

ModelLocations ModelLocations::system() {
    ModelLocations locations;
    std::error_code error;
    // The bundle is taken as three levels above the running executable: /a/B/c/d/exe gives /a/B.
    // If the link cannot be read, bundle stays empty.
    const fs::path executable = fs::read_symlink("/proc/self/exe", error);
    if (!error) locations.bundle = executable.parent_path().parent_path().parent_path();
    const passwd *entry = ::getpwuid(::getuid());
    // Home and supportDirectory are set only when the password entry has a non-empty home. An
    // empty supportDirectory makes load() report an error and turn saving off.
    if (entry != nullptr && entry->pw_dir != nullptr && entry->pw_dir[0] != '\0') {
        locations.home = entry->pw_dir;
        locations.supportDirectory = locations.home / Locations::userSupportDirectory;
    }
    return locations;
}

OrvixModel::OrvixModel(ModelServices services, ModelLocations locations, QObject *parent)
    : QObject(parent), services_(std::move(services)), locations_(std::move(locations)) {
    // Every service is dereferenced without further checks later on, so a missing one is refused
    // here rather than crashing on the first tick.
    if (!services_.clocks || !services_.workspace || !services_.loginItems ||
        !services_.sessionEvents || !services_.chooser || !services_.installer ||
        !services_.browserScripts)
        throw std::invalid_argument("OrvixModel needs every one of its services");
    // Held for the whole constructor, so the refreshes and the possible finishSession below add up
    // to one change.
    Announcement announcement(*this);

    now_ = services_.clocks->now();
    lastTick_ = services_.clocks->uptime();
    bootID_ = BootFiles::bootID();
    storageURL_ = locations_.supportDirectory / Locations::settingsFile;
    deletionGuard_.emplace(locations_.bundle, locations_.supportDirectory,
                           locations_.applicationsDirectory, true);
    ownBundleID_ =
        BundleResolver::bundleIdentifier(locations_.bundle).value_or(ownBundleIdentifier);
    browserWebsiteGuard_ = new BrowserWebsiteGuard(std::move(services_.browserScripts),
                                                   inBundle(Locations::blockedPage), this);

    // After a successful load, apps staged during an earlier session are committed, and a
    // zero-second access tick rolls the day over, as confirmAccess does.
    load();
    if (canSave_) {
        configuration_.commitPendingApps();
        access_.tick(configuration_, std::nullopt, 0, false, now_);
        // A saved session with no end, or one still locked, is resumed and its deletion guard
        // re-activated. A failure there only records deletionError_, and blocking goes on. Every
        // other case goes through finishSession, which clears an ended session.
        if (configuration_.blockingEnabled &&
            (!configuration_.sessionEndsAt || configuration_.isSessionLocked(now_))) {
            try {
                deletionGuard_->activate();
                deletionProtected_ = true;
            } catch (const std::exception &error) {
                deletionError_ = std::string("File-lock protection needs attention: ") +
                                 error.what() +
                                 ". App blocking continues, but deletion protection is not "
                                 "verified.";
            }
            save();
        } else {
            finishSession();
        }
    }

    // The statuses are read once here so that the views have values before the first tick's
    // every-fourth-tick refresh.
    refreshRestartStatus();
    refreshBootStatus();
    refreshWebStatus();

    SessionEvents *events = services_.sessionEvents.get();
    // Sleep and session switch share one handler, and wake and switch-back share the other, so
    // both kinds of absence stop charging in the same way.
    connect(events, &SessionEvents::willSleep, this, &OrvixModel::sleepOrSwitchAway);
    connect(events, &SessionEvents::sessionDidResignActive, this, &OrvixModel::sleepOrSwitchAway);
    connect(events, &SessionEvents::didWake, this, &OrvixModel::wakeOrSwitchBack);
    connect(events, &SessionEvents::sessionDidBecomeActive, this, &OrvixModel::wakeOrSwitchBack);

    // The timer is tied to this object as its context, so it stops when the model is destroyed.
    services_.clocks->every(tickInterval, this, [this] { tick(); });
}

OrvixModel::~OrvixModel() {
    // The copy thread captures this, so it must end before the members it uses go away.
    if (copyThread_.joinable()) copyThread_.join();
    // Waits for a tab check still running on the guard's worker.
    delete browserWebsiteGuard_;
}

// ---------------------------------------------------------------------------------------------
// Loading and saving

void OrvixModel::load() {
    // Starts from a fresh default configuration, so every early return below leaves defaults in
    // place.
    configuration_ = OrvixConfiguration(now_);
    if (locations_.supportDirectory.empty()) {
        storageError_ = loadMessage(storageURL_, "The user's home directory could not be found");
        canSave_ = false;
        return;
    }
    struct stat info {};
    // A missing file means a first run: defaults stay, and saving remains allowed. Other lstat
    // failures go on to the read, which reports them.
    if (::lstat(storageURL_.c_str(), &info) != 0 && errno == ENOENT) return;

    try {
        const std::string bytes = BootFiles::readBytes(storageURL_);
        OrvixConfiguration decoded = OrvixConfiguration::fromJSON(bytes);
        // The bytes are parsed a second time as generic JSON only to detect a file without
        // "groups". A new uniquely named copy is written on every such load until a save rewrites
        // the file. If writing that copy throws, the decoded configuration is discarded as if
        // loading had failed.
        const auto generic = nlohmann::json::parse(bytes);
        if (generic.is_object() && !generic.contains("groups")) {
            // The old single-list file is kept as it was before the first save replaces it.
            BootFiles::writeBytes(
                storageURL_.parent_path() / ("settings-pre-groups-" + makeUUIDString() + ".json"),
                bytes);
        }
        configuration_ = std::move(decoded);
    } catch (const std::exception &error) {
        storageError_ = loadMessage(storageURL_, error.what());
        configuration_ = OrvixConfiguration(now_);
        canSave_ = false;
    }
}

// Returns false without touching anything when saving is off. On success any earlier save error is
// cleared. On failure every grant is paused, and tick stops charging and enforcing while
// storageError_ is set. canSave_ stays true, so the next edit that saves retries the write.
bool OrvixModel::save() {
    if (!canSave_) return false;
    try {
        BootFiles::writeBytes(storageURL_, configuration_.toJSON());
        storageError_.reset();
        return true;
    } catch (const std::exception &error) {
        storageError_ = saveMessage(error.what());
        access_.pauseAll();
        return false;
    }
}

// ---------------------------------------------------------------------------------------------
// Derived state

std::string OrvixModel::status() const {
    // The checks are ordered by precedence: a storage problem hides a pending website start, which
    // in turn hides an active session.
    if (storageError_) return "Settings need attention";
    if (isStartingSession_) return "Starting website protection…";
    if (configuration_.blockingEnabled) return "Blocking active";
    return "Ready";
}

// Example: 15 daily minutes with 61.5 seconds used gives 900 − 61.5 = 838.5, rounded up to 839,
// shown as "13:59". The daily minutes are clamped first, and %02lld is only a minimum width, so
// more than 99 minutes prints more digits.
std::string OrvixModel::remainingText(const AppGroup &group) const {
    const std::int64_t minutes =
        clamped(group.allowance.dailyMinutes, 0, Allowance::maximumMinutes);
    double remaining = static_cast<double>(minutes * 60) - group.allowance.usedSeconds;
    // Usage that is not a number counts as all of it used.
    if (!(remaining > 0)) remaining = 0;
    const auto seconds = static_cast<std::int64_t>(std::ceil(remaining));
    char text[48];
    std::snprintf(text, sizeof text, "%02lld:%02lld", static_cast<long long>(seconds / 60),
                  static_cast<long long>(seconds % 60));
    return text;
}

// When websites are protected, the web service must also report itself ready (see
// refreshWebStatus). Otherwise the remaining checks are enough.
bool OrvixModel::canStartSession() const {
    if (configuration_.blockingEnabled || isStartingSession_ || setupInProgress_ ||
        copyingToApplications_ || !configuration_.hasProtection() || storageError_)
        return false;
    return configuration_.websites.enabled ? webServiceReady_ : true;
}

// Compares resolved paths, so a bundle reached through a link to the Applications folder counts
// here. setRestartProtection compares plain text instead.
bool OrvixModel::isInApplications() const {
    return standardized(locations_.bundle.parent_path()) ==
           standardized(locations_.applicationsDirectory);
}

// Returns the apps staged for one group, in the order they were staged.
std::vector<BlockedApp> OrvixModel::pendingApps(const std::string &groupID) const {
    std::vector<BlockedApp> apps;
    for (const auto &pending : configuration_.pendingAdditions)
        if (pending.groupID == groupID) apps.push_back(pending.app);
    return apps;
}

// ---------------------------------------------------------------------------------------------
// The tick

void OrvixModel::setEditingWindowOpen(bool open) {
    Announcement announcement(*this);
    // This flag reaches the boot lease and decides whether apps may be staged during a session.
    editingWindowOpen_ = open;
}

void OrvixModel::tick() {
    Announcement announcement(*this);
    now_ = services_.clocks->now();
    const double uptime = services_.clocks->uptime();
    // Elapsed time comes from uptime, not the wall clock. A negative difference is treated as zero
    // below.
    const double elapsed = uptime - lastTick_;
    lastTick_ = uptime;

    // Keeps the countdown the views show in step with the request's own uptime-based clock.
    if (accessRequest_) waitRemaining_ = accessRequest_->remaining(uptime);

    // The session ends once the wall clock reaches sessionEndsAt. This automatic end is not
    // attempted while any deletionError_ is set.
    if (configuration_.blockingEnabled && configuration_.sessionEndsAt &&
        !(now_ < *configuration_.sessionEndsAt) && !deletionError_)
        finishSession();

    if (++restartStatusTicks_ >= statusRefreshTicks) {
        restartStatusTicks_ = 0;
        refreshRestartStatus();
        refreshBootStatus();
        refreshWebStatus();
    }

    // With storage broken, nothing is charged, no lease is written and nothing is closed.
    if (!canSave_ || storageError_) return;

    const double seconds = elapsed > 0 ? elapsed : 0;
    // Charges the seconds since the last tick to previousBundleID_, the application found in front
    // on the previous tick, before that value is replaced below. A true result is taken as a
    // change worth saving.
    if (access_.tick(configuration_, previousBundleID_, seconds, isAwake_, now_)) save();

    // One listing of the running applications serves the whole tick.
    std::optional<std::vector<RunningApplication>> running;
    // Lists the running applications lazily: only the first call asks the workspace, and later
    // calls reuse the result.
    const auto listing = [&]() -> const std::vector<RunningApplication> & {
        if (!running) running = listRunning();
        return *running;
    };

    // Only a granted group's time is ever charged, and a grant always starts with no previous
    // application, so the front window need not be asked while nothing is granted.
    previousBundleID_ =
        isAwake_ && !access_.activeGroupIDs.empty() ? frontIdentifier(listing) : std::nullopt;

    // The save above may have failed and set storageError_, hence the second check after the lease
    // is written.
    writeBootLease();
    if (storageError_) return;
    if (configuration_.blockingEnabled)
        enforce(uptime, listing());
    else
        // Checks stopped being due with the session; a browser's old problem is no news.
        browserAutomationErrors_.clear();
}

// Preference order: an identifier that a granted group lists, then the primary bundle identifier,
// then the first entry of bundleIDs in its container's order.
std::optional<std::string> OrvixModel::chargedIdentifier(
    const RunningApplication &application) const {
    // An application known by several identifiers is charged through the one a granted
    // group lists.
    for (const auto &identifier : application.bundleIDs)
        if (isGranted(identifier)) return identifier;
    if (application.bundleIdentifier) return application.bundleIdentifier;
    if (!application.bundleIDs.empty()) return *application.bundleIDs.begin();
    return std::nullopt;
}

// A linear search over the granted groups only. Ungranted groups are skipped by id before their
// apps are scanned.
bool OrvixModel::isGranted(const std::string &identifier) const {
    for (const auto &group : configuration_.groups) {
        if (!access_.activeGroupIDs.contains(group.id)) continue;
        for (const auto &app : group.apps)
            if (app.bundleID == identifier) return true;
    }
    return false;
}

// A known front with no application means nothing is charged. Only an unknown front falls back to
// the listing.
std::optional<std::string> OrvixModel::frontIdentifier(const Listing &listing) {
    const FrontApplication front = services_.workspace->frontApplication();
    if (front.known)
        return front.application ? chargedIdentifier(*front.application) : std::nullopt;
    // The session cannot say what is in front. Granted time must never be free, so a running
    // application of a granted group counts as in front.
    for (const auto &application : listing()) {
        if (application.terminated) continue;
        const auto &ids = application.bundleIDs;
        if (std::any_of(ids.begin(), ids.end(),
                        [this](const std::string &id) { return isGranted(id); }))
            return chargedIdentifier(application);
    }
    return std::nullopt;
}

// Closing is decided per identifier: one blocked identifier is enough. Identifiers on the
// protected list, and the model's own identifier, never count as blocked.
bool OrvixModel::mustClose(const RunningApplication &application) const {
    // The boot enforcer's rule: what the executable is can protect a process, the scope it was
    // started in cannot. A program opened from the file manager (or from Zorvane) keeps their
    // scope, and closes like any other when one of its own identifiers is blocked.
    if (application.isProtected) return false;
    const auto &ids = application.bundleIDs;
    return std::any_of(ids.begin(), ids.end(), [this](const std::string &id) {
        return access_.shouldBlock(id, configuration_) &&
               !ProtectedApplications::containsIgnoringCase(id) && id != ownBundleID_;
    });
}

// The filter is passed to the workspace so that it reads in full only what is wanted. Browsers are
// wanted only while a session blocks at least one domain.
std::vector<RunningApplication> OrvixModel::listRunning() {
    // Only what this tick may act on is read in full: what must close, the browsers whose tabs
    // are checked, and the granted groups' applications, one of which may count as in front.
    const bool browsersMatter = configuration_.blockingEnabled && configuration_.websites.enabled &&
                                !configuration_.websites.domains().empty();
    return services_.workspace->runningApplications([&](const RunningApplication &application) {
        const auto &ids = application.bundleIDs;
        const bool wanted = std::any_of(ids.begin(), ids.end(), [&](const std::string &id) {
            return isGranted(id) ||
                   (browsersMatter && SupportedBrowsers::fromIdentifier(id).has_value());
        });
        return wanted || mustClose(application);
    });
}

// Tabs are checked before closing, on the same listing.
void OrvixModel::enforce(double uptime, const std::vector<RunningApplication> &running) {
    checkBrowserTabs(uptime, running);

    // An application is skipped if it is already terminated, if it is closed by force, or if it
    // has ended by the time of the follow-up check. A terminal application that resists is not
    // reported.
    for (const auto &application : running) {
        if (application.bundleIDs.empty() || !mustClose(application)) continue;
        if (application.terminated) continue;
        if (services_.workspace->forceTerminate(application)) continue;
        if (services_.workspace->isTerminated(application)) continue;
        const bool isTerminal = std::any_of(
            application.bundleIDs.begin(), application.bundleIDs.end(),
            [](const std::string &id) { return TerminalApplications::containsIgnoringCase(id); });
        if (isTerminal) continue;
        // Only the last application that resisted keeps its message. Here terminationError_ is
        // only set; startSession resets it.
        const std::string name = !application.name.empty()      ? application.name
                                 : application.bundleIdentifier ? *application.bundleIdentifier
                                                                : *application.bundleIDs.begin();
        terminationError_ = "macOS would not close " + name +
                            ". Processes owned by another user or protected by macOS may resist "
                            "termination.";
    }
}

// Nothing is written while saving is off. Grants are listed only while awake and while storage
// works, so the boot enforcer honours none otherwise.
void OrvixModel::writeBootLease() {
    if (!canSave_) return;
    BootAccessLease lease;
    lease.bootID = bootID_;
    lease.uptime = services_.clocks->uptime();
    lease.sessionEndsAt = configuration_.sessionEndsAt;
    if (isAwake_ && !storageError_) lease.activeGroupIDs = access_.activeGroupIDs;
    lease.editingWindowOpen = !storageError_ && editingWindowOpen_;
    try {
        // Rewritten twice a second and worthless after a crash: no need to wait for the disk.
        BootFiles::writeTransientBytes(locations_.supportDirectory / Locations::bootLeaseFile,
                                       lease.toJSON());
    } catch (const std::exception &error) {
        // bootError_ set here is replaced by the boot service's own message when refreshBootStatus
        // next finds a fresh status.
        Announcement announcement(*this);
        bootError_ =
            std::string("Could not update boot service access. Daily access may remain blocked. ") +
            error.what();
    }
}

void OrvixModel::sleepOrSwitchAway() {
    Announcement announcement(*this);
    isAwake_ = false;
    // Clearing the previous application means the first tick after returning charges nothing for
    // the gap.
    previousBundleID_.reset();
    // The boot enforcer stops honouring grants at once, not when the lease runs out.
    writeBootLease();
}

void OrvixModel::wakeOrSwitchBack() {
    isAwake_ = true;
    // The time asleep or away never counts as use.
    lastTick_ = services_.clocks->uptime();
    previousBundleID_.reset();
}

// ---------------------------------------------------------------------------------------------
// Browser tabs

void OrvixModel::checkBrowserTabs(double uptime, const std::vector<RunningApplication> &running) {
    // A check is due only during a session that has an end still in the future, once website
    // startup has finished, and with at least one domain. Otherwise stale browser errors are
    // dropped.
    const Instant now = services_.clocks->now();
    const auto &websites = configuration_.websites;
    const bool due = websites.enabled && !isStartingSession_ && configuration_.sessionEndsAt &&
                     now < *configuration_.sessionEndsAt && !websites.domains().empty();
    if (!due) {
        browserAutomationErrors_.clear();
        return;
    }

    // Tabs are redirected only once the service confirms DNS filtering for exactly this plan.
    const auto status = currentWebStatus();
    // A missing status, a phase other than active, a missing plan, a plan that cannot be computed
    // or a different plan each stop the check before any tab is touched.
    if (!status || status->phase != WebServiceStatus::Phase::active || !status->plan) return;
    std::optional<WebSessionPlan> desired;
    try {
        desired = WebSessionPlan::desired(configuration_, now);
    } catch (const std::exception &) {
        return;
    }
    if (!desired || !(*status->plan == *desired)) return;

    // Round robin starting at browserCursor_. At most one check is attempted per call, because the
    // loop returns at the first running browser that is due. Example with three browsers and
    // cursor 1: if browser 1 is not running and browser 2 is due, browser 2 is checked and the
    // cursor becomes 0.
    const int count = static_cast<int>(SupportedBrowsers::allCases.size());
    for (int offset = 0; offset < count; offset++) {
        const int position = (browserCursor_ + offset) % count;
        const SupportedBrowser browser = SupportedBrowsers::allCases[position];
        const auto &identifiers = SupportedBrowsers::identifiers(browser);
        const bool isRunning =
            std::any_of(running.begin(), running.end(), [&](const RunningApplication &application) {
                return !application.terminated &&
                       std::any_of(identifiers.begin(), identifiers.end(), [&](auto identifier) {
                           return application.bundleIDs.contains(std::string(identifier));
                       });
            });
        // A browser that is not running has nothing to report, so its old error goes.
        if (!isRunning) {
            browserAutomationErrors_.erase(browser);
            continue;
        }
        const auto next = nextBrowserChecks_.find(browser);
        if (next != nextBrowserChecks_.end() && uptime < next->second) continue;

        // The session's end is captured with the callback so that browserCheckFinished can ignore
        // results from an earlier session. The QPointer drops results that arrive after the model
        // is gone.
        const std::optional<Instant> deadline = configuration_.sessionEndsAt;
        QPointer<OrvixModel> model(this);
        const bool started = browserWebsiteGuard_->check(
            browser, websites.domains(), *deadline,
            [model, browser, deadline](std::optional<std::string> outcome) {
                if (model) model->browserCheckFinished(browser, deadline, outcome);
            });
        // The next-check time and the cursor move only when the guard accepted the check. A
        // refused check is retried with the same browser on the next tick.
        if (started) {
            nextBrowserChecks_[browser] =
                uptime + (browserAutomationErrors_.contains(browser) ? browserRetrySpacing
                                                                     : browserCheckSpacing);
            browserCursor_ = (position + 1) % count;
        }
        return;
    }
}

// An outcome is an error text, and none means the check succeeded. An unchanged error causes no
// announcement.
void OrvixModel::browserCheckFinished(SupportedBrowser browser, std::optional<Instant> deadline,
                                      const std::optional<std::string> &outcome) {
    // A result that arrives after its session has ended belongs to nobody.
    if (!configuration_.blockingEnabled) return;
    if (configuration_.sessionEndsAt != deadline) return;
    const auto current = browserAutomationErrors_.find(browser);
    if (outcome) {
        if (current != browserAutomationErrors_.end() && current->second == *outcome) return;
        Announcement announcement(*this);
        browserAutomationErrors_[browser] = *outcome;
    } else if (current != browserAutomationErrors_.end()) {
        Announcement announcement(*this);
        browserAutomationErrors_.erase(current);
    }
}

// ---------------------------------------------------------------------------------------------
// Sessions

void OrvixModel::startSession(double seconds) {
    // The deletion guard is activated before any session state changes, so a failure leaves the
    // configuration untouched.
    if (!canStartSession() || !canSave_ || !configuration_.hasProtection() ||
        !SessionPlanPolicy::allowsNewSession(seconds))
        return;
    Announcement announcement(*this);
    deletionError_.reset();
    webError_.reset();
    try {
        deletionGuard_->activate();
    } catch (const std::exception &error) {
        deletionError_ = std::string("Cannot start with file-lock protection: ") + error.what();
        return;
    }
    deletionProtected_ = true;

    configuration_.blockingEnabled = true;
    // The end is the current wall-clock time plus the requested seconds, and grants are paused for
    // the new session.
    configuration_.sessionEndsAt = services_.clocks->now().advanced(seconds);
    access_.pauseAll();
    previousBundleID_.reset();
    terminationError_.reset();
    accessRequest_.reset();

    // The session counts as started only once it is on disk. With websites protected, startup
    // polling begins under a new generation. The tick runs enforcement at once, though tabs wait
    // until isStartingSession_ clears.
    if (save()) {
        if (configuration_.websites.enabled) {
            isStartingSession_ = true;
            pollWebsiteStartup(++startupGeneration_, 0);
        }
        tick();
        return;
    }

    // Nothing of the session was stored, so nothing of it may stay.
    configuration_.blockingEnabled = false;
    configuration_.sessionEndsAt.reset();
    try {
        deletionGuard_->release();
        deletionProtected_ = false;
    } catch (const std::exception &error) {
        deletionError_ =
            std::string("Could not remove file locks after failed startup: ") + error.what();
    }
}

// Fresh means the status file matches this user, this boot and a recent uptime. Passing false
// reads whatever file is there, which refreshWebStatus uses for its restoration warnings.
std::optional<WebServiceStatus> OrvixModel::readWebStatus(bool fresh) const {
    auto status = readStateFile<WebServiceStatus>(webStatusFile());
    if (status && fresh && !status->isFresh(::getuid(), bootID_, services_.clocks->uptime()))
        return std::nullopt;
    return status;
}

std::optional<WebServiceStatus> OrvixModel::currentWebStatus() const {
    return readWebStatus(true);
}

// Each poll first looks for confirmation of the current plan, then for an error phase, and only
// then schedules the next poll. The status file is read twice per poll.
void OrvixModel::pollWebsiteStartup(int generation, int polls) {
    if (auto status = currentWebStatus()) {
        try {
            // The plan is built from the configuration as it is now. If building it throws, the
            // poll counts as unconfirmed.
            const WebSessionPlan plan(configuration_, services_.clocks->now());
            if (status->confirmsActivePlan(plan)) {
                Announcement announcement(*this);
                isStartingSession_ = false;
                refreshWebStatus();
                tick();
                return;
            }
        } catch (const std::exception &) {
            // No plan to confirm yet; keep waiting.
        }
    }
    if (auto status = currentWebStatus();
        status && status->phase == WebServiceStatus::Phase::error) {
        abortWebsiteStartup(namingTheContentFilter(
            status->message.value_or("Website protection could not start.")));
        return;
    }
    // Polls count from 0, and the callback holding 149 aborts, so there are 150 polls with waits
    // between them. Example: if start 1 is aborted and start 2 begins, startupGeneration_ becomes
    // 2, and a pending callback of start 1 stops at the generation check.
    services_.clocks->after(websiteStartupPollInterval, this, [this, generation, polls] {
        // A start that was ended meanwhile, or replaced by a newer one, is no longer ours.
        if (!isStartingSession_ || generation != startupGeneration_) return;
        if (polls + 1 >= websiteStartupPolls) {
            abortWebsiteStartup(
                "Encrypted DNS did not confirm startup. The session was cancelled; check website "
                "protection status before retrying.");
            return;
        }
        pollWebsiteStartup(generation, polls + 1);
    });
}

// Undoes a session whose website part never started. The configuration is saved before the guard
// is released, and the message shown depends on whether that save succeeded.
void OrvixModel::abortWebsiteStartup(const std::string &message) {
    Announcement announcement(*this);
    isStartingSession_ = false;
    configuration_.blockingEnabled = false;
    configuration_.sessionEndsAt.reset();
    configuration_.commitPendingApps();
    access_.pauseAll();
    const bool saved = save();
    try {
        deletionGuard_->release();
        deletionProtected_ = false;
    } catch (const std::exception &error) {
        deletionError_ =
            std::string("Could not remove file locks after cancelled startup: ") + error.what();
    }
    webError_ = saved ? message
                      : "Cancellation could not be saved. The website service may continue until "
                        "its deadline; use administrator recovery or Remove protection after "
                        "resolving the storage error.";
    refreshWebStatus();
}

// Refused while the session is locked or saving is off. Releasing the file locks comes first; if
// that fails, the session and blocking stay on, with the error telling the user how to retry.
void OrvixModel::finishSession() {
    if (configuration_.isSessionLocked(services_.clocks->now())) return;
    if (!canSave_) return;
    Announcement announcement(*this);
    try {
        deletionGuard_->release();
    } catch (const std::exception &error) {
        deletionError_ = std::string("Session cannot finish removing its file locks: ") +
                         error.what() + ". Use Retry ending session or administrator recovery.";
        return;
    }
    deletionProtected_ = false;
    deletionError_.reset();
    configuration_.blockingEnabled = false;
    configuration_.sessionEndsAt.reset();
    isStartingSession_ = false;
    // Apps staged during the session join their groups now that it is over.
    configuration_.commitPendingApps();
    access_.pauseAll();
    previousBundleID_.reset();
    accessRequest_.reset();
    save();
}

// ---------------------------------------------------------------------------------------------
// Access requests

void OrvixModel::promptForAccess(AccessRequest::Kind kind,
                                 const std::optional<std::string> &groupID) {
    // The window is shown even when the request itself is refused. A settings prompt is refused
    // while locked. An allowance prompt needs an existing group with budget left and at least one
    // app.
    if (showWindow_) showWindow_();
    if (accessRequest_ || !configuration_.blockingEnabled) return;
    if (kind == AccessRequest::Kind::settings) {
        if (configuration_.isSessionLocked(services_.clocks->now())) return;
        Announcement announcement(*this);
        requestedKind_ = kind;
        requestedGroupID_.reset();
        showingAccessPrompt_ = true;
        return;
    }
    const AppGroup *target = groupID ? group(*groupID) : nullptr;
    if (target == nullptr || !target->allowance.hasBudgetLeft() || target->apps.empty()) return;
    Announcement announcement(*this);
    requestedKind_ = kind;
    requestedGroupID_ = groupID;
    showingAccessPrompt_ = true;
}

void OrvixModel::cancelAccessPrompt() {
    Announcement announcement(*this);
    showingAccessPrompt_ = false;
}

void OrvixModel::cancelAccessWait() {
    // With nothing pending, this returns before any announcement is made.
    if (!accessRequest_ && waitRemaining_ == 0) return;
    Announcement announcement(*this);
    accessRequest_.reset();
    waitRemaining_ = 0;
}

void OrvixModel::beginWait(const std::string &reason) {
    // The reason is counted in user-perceived characters after trimming: ten emoji pass, and nine
    // letters with spaces around them do not.
    if (characterCount(trimmed(reason)) < shortestAccessReason) return;
    if (accessRequest_ || !configuration_.blockingEnabled) return;
    const Instant now = services_.clocks->now();
    if (requestedKind_ == AccessRequest::Kind::settings && configuration_.isSessionLocked(now))
        return;
    const AppGroup *target = requestedGroupID_ ? group(*requestedGroupID_) : nullptr;
    if (requestedKind_ == AccessRequest::Kind::allowance) {
        if (target == nullptr || !target->allowance.hasBudgetLeft()) return;
    }
    Announcement announcement(*this);
    // For an allowance, the group's running grant is paused before the wait starts. A settings
    // request carries no group, because promptForAccess cleared requestedGroupID_.
    if (requestedKind_ == AccessRequest::Kind::allowance) access_.pause(target->id);
    AccessRequest request(
        requestedKind_, services_.clocks->uptime(), configuration_.settingsDelayMinutes,
        target ? std::optional<std::string>(target->id) : std::nullopt,
        target ? std::optional<std::int64_t>(target->accessDelayMinutes) : std::nullopt);
    // The countdown starts from the request's wait, truncated to whole seconds.
    waitRemaining_ = static_cast<std::int64_t>(request.waitSeconds);
    accessRequest_ = std::move(request);
    showingAccessPrompt_ = false;
}

void OrvixModel::confirmAccess() {
    // Acts only once the wait has fully run out, with remaining exactly zero.
    if (!accessRequest_ || accessRequest_->remaining(services_.clocks->uptime()) != 0) return;
    Announcement announcement(*this);
    const Instant now = services_.clocks->now();
    if (accessRequest_->kind == AccessRequest::Kind::settings) {
        // A settings request ends the session unless it is still locked. finishSession also clears
        // the request; if the session is still locked, the request stays.
        if (!configuration_.isSessionLocked(now)) finishSession();
        return;
    }
    const auto groupID = accessRequest_->groupID;
    accessRequest_.reset();
    // The day rolls over first, so a grant never starts on yesterday's budget.
    access_.tick(configuration_, std::nullopt, 0, false, now);
    if (groupID) access_.activate(*groupID, configuration_);
    previousBundleID_.reset();
    // Resetting lastTick_ and the previous application makes the tick below charge nothing for the
    // time before the grant.
    lastTick_ = services_.clocks->uptime();
    save();
    tick();
}

void OrvixModel::toggleAllowance(const std::string &groupID) {
    if (!configuration_.blockingEnabled || storageError_) return;
    // Pausing an active grant needs no wait. The tick straight after rewrites the lease, so the
    // boot enforcer stops honouring the grant.
    if (access_.activeGroupIDs.contains(groupID)) {
        Announcement announcement(*this);
        access_.pause(groupID);
        tick();
        return;
    }
    promptForAccess(AccessRequest::Kind::allowance, groupID);
}

// ---------------------------------------------------------------------------------------------
// Helper services

fs::path OrvixModel::inBundle(const char *relativePath) const {
    return locations_.bundle / relativePath;
}

fs::path OrvixModel::bootUnitFile() const {
    // The unit file name embeds the numeric user id, so each user has their own unit.
    return locations_.unitDirectory /
           (Locations::bootUnitPrefix + std::to_string(::getuid()) + Locations::bootUnitSuffix);
}

fs::path OrvixModel::webStatusFile() const {
    return locations_.webServiceDirectory / Locations::webStatusFile;
}

fs::path OrvixModel::webServiceExecutable() const {
    // Only the file-name part of the configured executable path is kept, placed under
    // helperToolsDirectory.
    return locations_.helperToolsDirectory / fs::path(Locations::webServiceExecutable).filename();
}

// requiresApproval counts as registered, and any status not listed counts as unregistered.
void OrvixModel::refreshRestartStatus() {
    Announcement announcement(*this);
    switch (services_.loginItems->status()) {
        case LoginItemService::Status::notRegistered:
            restartStatus_ = "Off";
            restartRegistered_ = false;
            break;
        case LoginItemService::Status::enabled:
            restartStatus_ = "Approved by macOS";
            restartRegistered_ = true;
            break;
        case LoginItemService::Status::requiresApproval:
            restartStatus_ = "Needs macOS approval";
            restartRegistered_ = true;
            break;
        case LoginItemService::Status::notFound:
            restartStatus_ = "Not found — install in Applications";
            restartRegistered_ = false;
            break;
        default:
            restartStatus_ = "Status unavailable";
            restartRegistered_ = false;
            break;
    }
}

void OrvixModel::refreshBootStatus() {
    Announcement announcement(*this);
    // bootServiceCurrent_ is cleared first, so every early return leaves it false. A fresh status
    // also replaces bootError_ with the service's message, which may be empty.
    bootServiceCurrent_ = false;
    if (!isRegularFile(bootUnitFile())) {
        bootStatus_ = "Not installed";
        return;
    }
    const auto status =
        readStateFile<BootServiceStatus>(locations_.supportDirectory / Locations::bootStatusFile);
    if (status && status->isFresh(bootID_, services_.clocks->uptime())) {
        bootServiceCurrent_ = status->serviceVersion == ServiceVersions::current;
        bootStatus_ = bootServiceCurrent_ ? "Installed" : "Update needed";
        bootError_ = status->message;
        return;
    }
    // The unit file exists, but its status is missing, stale or unreadable.
    bootStatus_ = "Installed · not responding";
}

void OrvixModel::refreshWebStatus() {
    Announcement announcement(*this);
    // The flags are reset first, so only the branches below that confirm readiness set them.
    webServiceReady_ = false;
    webServiceCurrent_ = false;
    webServiceInstalled_ = isRegularFile(webServiceExecutable());

    if (!webServiceInstalled_) {
        webStatus_ = "Setup needed";
        // Without the executable, the stale status is read only to warn that a saved DNS
        // restoration may still be pending.
        const auto stale = readWebStatus(false);
        webServiceError_ = stale && stale->restorationPending
                               ? std::optional<std::string>(
                                     "Saved DNS restoration may be pending. Reinstall protection "
                                     "and use Remove protection to recover.")
                               : std::nullopt;
        return;
    }
    const auto status = currentWebStatus();
    if (!status) {
        webStatus_ = "Service needs attention";
        const auto stale = readWebStatus(false);
        webServiceError_ =
            stale && stale->restorationPending
                ? std::optional<std::string>(
                      "Saved DNS restoration is pending. After the session ends, use Remove "
                      "protection. Administrator recovery remains available.")
                : std::nullopt;
        return;
    }

    // An error phase's message is shown even when the version differs. The phase switch runs only
    // for the current version.
    webServiceCurrent_ = status->serviceVersion == ServiceVersions::website;
    webServiceError_.reset();
    if (status->phase == WebServiceStatus::Phase::error && status->message)
        webServiceError_ = namingTheContentFilter(*status->message);
    if (!webServiceCurrent_) {
        webStatus_ = "Update needed";
        return;
    }

    switch (status->phase) {
        case WebServiceStatus::Phase::idle:
            webStatus_ = "Installed";
            // An idle service is ready unless it still has to restore saved DNS.
            webServiceReady_ = !status->restorationPending;
            break;
        case WebServiceStatus::Phase::starting:
            webStatus_ = "Connecting to the website filter…";
            break;
        case WebServiceStatus::Phase::active: {
            std::optional<WebSessionPlan> desired;
            try {
                desired = WebSessionPlan::desired(configuration_, services_.clocks->now());
            } catch (const std::exception &) {
            }
            // If the desired plan cannot be computed, it stays empty, and a service holding a plan
            // shows "Applying…". Only a matching continuous plan reports a named filter and
            // readiness.
            if (status->plan != desired) {
                webStatus_ = "Applying website protection…";
            } else if (desired && desired->isContinuous()) {
                webStatus_ = desired->contentFilter() == WebsiteContentFilter::adult
                                 ? "Adult filter active"
                                 : "Family filter active";
                webServiceReady_ = true;
            } else {
                webStatus_ = "DNS configured";
            }
            break;
        }
        case WebServiceStatus::Phase::restoring:
            webStatus_ = "Restoring saved DNS…";
            break;
        case WebServiceStatus::Phase::error:
            webStatus_ = "Needs attention";
            break;
    }
}

// Refused during a session. The status is re-read first, so a request already met returns true
// without calling the login item service.
bool OrvixModel::setRestartProtection(bool on) {
    if (configuration_.blockingEnabled || isStartingSession_) return false;
    Announcement announcement(*this);
    restartError_.reset();
    refreshRestartStatus();
    if (on == restartRegistered_) return true;
    if (!on) {
        try {
            services_.loginItems->unregisterService();
        } catch (const std::exception &error) {
            restartError_ = error.what();
            refreshRestartStatus();
            return false;
        }
    } else {
        // A plain comparison of the text: a link to the folder does not count.
        if (locations_.bundle.parent_path().string() != locations_.applicationsDirectory.string()) {
            restartError_ = "Install the complete app directly in /Applications, then reopen it.";
            return false;
        }
        try {
            services_.loginItems->registerService();
        } catch (const std::exception &error) {
            restartError_ = error.what();
            refreshRestartStatus();
            return false;
        }
    }
    refreshRestartStatus();
    // Reports whether the re-read status now matches the request, not merely whether the call
    // threw.
    return restartRegistered_ == on;
}

void OrvixModel::openCombinedSetup() {
    if (configuration_.blockingEnabled || isStartingSession_ || setupInProgress_ ||
        copyingToApplications_)
        return;
    Announcement announcement(*this);
    setupError_.reset();
    // The setup package is opened only from a bundle inside Applications, judged by resolved
    // paths.
    if (!isInApplications()) {
        setupError_ = "Move Zorvane into Applications, then reopen it before setting up services.";
        return;
    }
    const fs::path package = inBundle(Locations::setupPackage);
    // setupInProgress_ stays set until finishCombinedSetup is called, which keeps sessions and
    // other setups from starting meanwhile.
    if (isRegularFile(package) && services_.installer->open(package)) {
        setupInProgress_ = true;
        removingProtection_ = false;
    } else {
        setupError_ =
            "Setup could not open. Install the complete app in Applications and try again.";
    }
}

void OrvixModel::openCombinedRemoval() {
    // Removal, unlike setup, does not require the bundle to be in Applications, and it is not
    // blocked by a copy in progress.
    if (configuration_.blockingEnabled || isStartingSession_ || setupInProgress_) return;
    Announcement announcement(*this);
    setupError_.reset();
    const fs::path package = inBundle(Locations::removalPackage);
    if (isRegularFile(package) && services_.installer->open(package)) {
        removingProtection_ = true;
        setupInProgress_ = true;
    } else {
        setupError_ =
            "Removal could not open. Reinstall the complete app in Applications and try again.";
    }
}

void OrvixModel::finishCombinedSetup() {
    Announcement announcement(*this);
    setupInProgress_ = false;
    refreshBootStatus();
    refreshWebStatus();
    if (removingProtection_) {
        removingProtection_ = false;
        // Depends on the exact "Not installed" text that refreshBootStatus sets, so those two
        // strings must change together.
        if (bootStatus_ != "Not installed" || webServiceInstalled_) {
            setupError_ =
                "Protection removal has not been confirmed. If Installer is still open, "
                "finish or cancel it first.";
        } else if (setRestartProtection(false)) {
            setupError_.reset();
        } else {
            setupError_ =
                "Protection services were removed, but the startup helper still needs attention.";
        }
        return;
    }
    // Setup counts as confirmed only when both services report the current version.
    if (bootServiceCurrent_ && webServiceCurrent_)
        setupError_.reset();
    else
        setupError_ =
            "Setup has not been confirmed. If Installer is still open, finish or cancel "
            "it before starting a session; you can retry setup.";
}

void OrvixModel::copyToApplications() {
    if (isInApplications() || configuration_.blockingEnabled || isStartingSession_ ||
        setupInProgress_ || copyingToApplications_)
        return;
    Announcement announcement(*this);
    copyError_.reset();
    copyingToApplications_ = true;
    // The previous copy has handed its result over already; only its thread is left to end.
    if (copyThread_.joinable()) copyThread_.join();
    copyThread_ =
        std::thread([this, source = locations_.bundle, target = locations_.applicationsDirectory] {
            std::optional<fs::path> installed;
            std::string failure;
            try {
                installed = ApplicationInstaller::copy(source, target);
            } catch (const std::exception &error) {
                failure = error.what();
            }
            // The destructor joins this thread, so the controller still exists here; the queued
            // call is dropped if it is gone by the time the main thread gets to it.
            QMetaObject::invokeMethod(
                this, [this, installed, failure] { copyFinished(installed, failure); },
                Qt::QueuedConnection);
        });
}

void OrvixModel::copyFinished(const std::optional<fs::path> &installed,
                              const std::string &failure) {
    Announcement announcement(*this);
    // On success copyingToApplications_ stays set until launchFinished reports on the launch.
    if (!installed) {
        copyingToApplications_ = false;
        copyError_ = "Could not copy to Applications: " + failure;
        return;
    }
    QPointer<OrvixModel> model(this);
    services_.workspace->launchApplication(*installed, [model](LaunchResult result) {
        // The launch callback is queued onto the model's thread, and the QPointer lets it do
        // nothing if the model is gone.
        QMetaObject::invokeMethod(
            model.data(),
            [model, result] {
                if (model) model->launchFinished(result);
            },
            Qt::QueuedConnection);
    });
}

void OrvixModel::launchFinished(const LaunchResult &result) {
    Announcement announcement(*this);
    copyingToApplications_ = false;
    if (result.error) {
        copyError_ = "Copied to Applications, but couldn't open it: " + *result.error +
                     ". Quit this copy and open Zorvane from Applications.";
    } else if (result.running) {
        // A running new copy makes this one quit, through the quitApplication_ hook when it is
        // set.
        if (quitApplication_)
            quitApplication_();
        else
            QCoreApplication::quit();
    } else {
        copyError_ = "Copied to Applications. Quit this copy and open Zorvane from Applications.";
    }
}

void OrvixModel::openBrowserAutomationSettings() {
    services_.workspace->open(inBundle(Locations::browserAccessHelpPage).string());
}

void OrvixModel::openLoginItemsSettings() {
    services_.loginItems->openSettings();
}

// ---------------------------------------------------------------------------------------------
// Editing

const AppGroup *OrvixModel::group(const std::string &groupID) const {
    // Linear search by id. The returned pointer points into the groups vector and is invalidated
    // by any insertion into or removal from it.
    for (const auto &candidate : configuration_.groups)
        if (candidate.id == groupID) return &candidate;
    return nullptr;
}

AppGroup *OrvixModel::group(const std::string &groupID) {
    for (auto &candidate : configuration_.groups)
        if (candidate.id == groupID) return &candidate;
    return nullptr;
}

void OrvixModel::addGroup() {
    if (configuration_.blockingEnabled) return;
    Announcement announcement(*this);
    // The name uses the group count plus one, so after removals a name can repeat. With "Group 1"
    // and "Group 2", removing the first and adding a group gives a second "Group 2".
    configuration_.groups.emplace_back(makeUUIDString(),
                                       "Group " + std::to_string(configuration_.groups.size() + 1),
                                       newGroupDailyMinutes, services_.clocks->now(),
                                       configuration_.calendar(), newGroupAccessDelay);
    save();
}

void OrvixModel::renameGroup(const std::string &groupID, const std::string &name) {
    // Whether the name is empty is judged after trimming, but the stored name is the untrimmed
    // text cut to 80 graphemes.
    if (configuration_.blockingEnabled || trimmed(name).isEmpty()) return;
    AppGroup *target = group(groupID);
    if (target == nullptr) return;
    Announcement announcement(*this);
    target->name = firstCharacters(name, longestGroupName);
    save();
}

void OrvixModel::setMinutes(std::int64_t minutes, const std::string &groupID) {
    if (configuration_.blockingEnabled) return;
    AppGroup *target = group(groupID);
    if (target == nullptr) return;
    Announcement announcement(*this);
    // Clamped to the same range that remainingText uses.
    target->allowance.dailyMinutes = clamped(minutes, 0, Allowance::maximumMinutes);
    save();
}

void OrvixModel::setAccessDelay(std::int64_t minutes, const std::string &groupID) {
    if (configuration_.blockingEnabled) return;
    AppGroup *target = group(groupID);
    if (target == nullptr) return;
    Announcement announcement(*this);
    target->accessDelayMinutes = clamped(minutes, 0, Allowance::maximumMinutes);
    save();
}

void OrvixModel::removeApp(const BlockedApp &app, const std::string &groupID) {
    if (configuration_.blockingEnabled) return;
    AppGroup *target = group(groupID);
    if (target == nullptr) return;
    Announcement announcement(*this);
    // Matches by identifier, so every entry with that identifier goes, whatever its name.
    std::erase_if(target->apps,
                  [&](const BlockedApp &member) { return member.bundleID == app.bundleID; });
    save();
}

void OrvixModel::removeGroup(const std::string &groupID) {
    if (configuration_.blockingEnabled) return;
    Announcement announcement(*this);
    std::erase_if(configuration_.groups,
                  [&](const AppGroup &candidate) { return candidate.id == groupID; });
    save();
}

void OrvixModel::removeStagedApp(const std::string &bundleID) {
    // Staged apps can be withdrawn only during a session, while the editing window is open.
    if (!configuration_.blockingEnabled || !editingWindowOpen_ || !canSave_) return;
    Announcement announcement(*this);
    configuration_.removePendingApp(bundleID);
    save();
}

void OrvixModel::chooseApps(const std::string &groupID) {
    // The same refusal is checked before and after the modal chooser, because ticks keep running
    // while it is open.
    const auto refused = [this] {
        return !canSave_ || storageError_ ||
               (configuration_.blockingEnabled && !editingWindowOpen_);
    };
    if (refused() || group(groupID) == nullptr) return;
    {
        Announcement announcement(*this);
        groupError_.reset();
    }

    const auto chosen = services_.chooser->choose(
        {"Choose apps for " + group(groupID)->name, "Add apps", locations_.applicationsDirectory});
    if (!chosen) return;
    // The chooser is modal, but the tick went on meanwhile: the session may have started or
    // the group may be gone.
    if (refused() || group(groupID) == nullptr) return;

    Announcement announcement(*this);
    for (const auto &choice : *chosen) {
        const auto application = ChosenApplications::describe(choice);
        if (!application) continue;
        const std::string &identifier = application->identifier;
        // Protected applications and the model's own identifier are silently left out.
        if (ProtectedApplications::containsIgnoringCase(identifier) || identifier == ownBundleID_)
            continue;

        const AppGroup *owner = nullptr;
        for (const auto &candidate : configuration_.groups) {
            const bool lists =
                std::any_of(candidate.apps.begin(), candidate.apps.end(),
                            [&](const BlockedApp &app) { return app.bundleID == identifier; });
            if (lists) {
                owner = &candidate;
                break;
            }
        }
        // An app already in another group produces groupError_, and the last such conflict wins.
        // One already in this group, or already staged, is skipped silently.
        if (owner != nullptr) {
            if (owner->id != groupID)
                groupError_ = ChosenApplications::fileStem(choice.location) +
                              " already belongs to " + owner->name +
                              ". Remove it there before moving it.";
            continue;
        }
        const bool pending = std::any_of(configuration_.pendingAdditions.begin(),
                                         configuration_.pendingAdditions.end(),
                                         [&](const PendingAppAddition &addition) {
                                             return addition.app.bundleID == identifier;
                                         });
        if (pending) continue;

        BlockedApp app{identifier, application->name};
        // During a session apps are only staged and take effect when it ends or the window closes.
        // Otherwise they join the group at once.
        if (configuration_.blockingEnabled)
            configuration_.stageApp(app, groupID);
        else
            group(groupID)->apps.push_back(std::move(app));
    }

    const LocalizedStandardOrder order(/*numericDigits=*/false);
    // The group is looked up again instead of reusing a pointer. The loop only appends apps and
    // never adds or removes groups, so the lookup still succeeds.
    auto &apps = group(groupID)->apps;
    // Sorts by name in localized order, with digits compared as text. stable_sort keeps equal
    // names in their previous order.
    std::stable_sort(apps.begin(), apps.end(),
                     [&](const BlockedApp &left, const BlockedApp &right) {
                         return order(left.name, right.name);
                     });
    save();
}

void OrvixModel::mainWindowClosed() {
    Announcement announcement(*this);
    editingWindowOpen_ = false;
    if (!configuration_.pendingAdditions.empty()) {
        // A group that gains apps loses its running grant.
        for (const auto &groupID : configuration_.commitPendingApps()) access_.pause(groupID);
        save();
    }
    // The lease is rewritten at once so that the boot enforcer sees the window closed without
    // waiting for the next tick.
    writeBootLease();
    tick();
}

void OrvixModel::setWebsiteProtection(bool enabled) {
    // Website settings change only between sessions and while the file can be saved.
    if (configuration_.blockingEnabled || isStartingSession_ || !canSave_) return;
    Announcement announcement(*this);
    configuration_.websites.enabled = enabled;
    webError_.reset();
    save();
}

void OrvixModel::setFamilyBetweenSessions(bool on) {
    if (configuration_.blockingEnabled || isStartingSession_ || !canSave_) return;
    Announcement announcement(*this);
    configuration_.websites.keepFamilyBetweenSessions = on;
    webError_.reset();
    save();
}

void OrvixModel::setContentFilter(WebsiteContentFilter filter) {
    if (configuration_.blockingEnabled || isStartingSession_ || !canSave_) return;
    // An installed service of another version would not understand the change yet.
    if (webServiceInstalled_ && !webServiceCurrent_) return;
    if (filter == configuration_.websites.contentFilter) return;
    Announcement announcement(*this);
    // The whole configuration is copied, so a failed save restores the previous state and memory
    // never differs from disk.
    const OrvixConfiguration previous = configuration_;
    if (!configuration_.setWebsiteContentFilter(filter)) return;
    webError_.reset();
    if (save())
        refreshWebStatus();
    else
        configuration_ = previous;
}

bool OrvixModel::addWebsite(const std::string &domain) {
    // Unlike removal, adding a site is allowed during a session. Invalid input reports the thrown
    // message, and a duplicate is reported as such.
    if (!configuration_.websites.enabled || isStartingSession_ || !canSave_ || storageError_)
        return false;
    Announcement announcement(*this);
    const OrvixConfiguration previous = configuration_;
    bool added = false;
    try {
        added = configuration_.addBlockedWebsite(domain);
    } catch (const std::exception &error) {
        webError_ = error.what();
        return false;
    }
    if (!added) {
        webError_ = "This website is already on the list.";
        return false;
    }
    webError_.reset();
    if (!save()) {
        configuration_ = previous;
        return false;
    }
    // The desired plan has changed, so the status is recomputed, typically to "Applying…" until
    // the service follows.
    refreshWebStatus();
    return true;
}

void OrvixModel::removeWebsite(const std::string &domain) {
    if (configuration_.blockingEnabled || isStartingSession_ || !canSave_) return;
    Announcement announcement(*this);
    try {
        // Saves only if something was actually removed. A thrown rejection becomes webError_.
        if (configuration_.removeBlockedWebsite(domain)) save();
    } catch (const std::exception &error) {
        webError_ = error.what();
    }
}

}  // namespace orvix
