/*
 * Answers the desktop's questions on Linux. Running applications and kills go through a
 * RunningApplications built over the process table. The front application comes from the EWMH
 * active window and its _NET_WM_PID, and files and bundles are started detached. The X connection
 * is made lazily by display() and kept while it reports no error; after a failure it is tried
 * again no sooner than five seconds later, so frontApplication may answer unknown for a while.
 * isTerminated compares the stored uid and start time with the table's, so a reused pid counts as
 * a different process.
 */
#include "LinuxWorkspace.hpp"

#include <xcb/xcb.h>
#include <xcb/xcb_ewmh.h>

#include <QProcess>
#include <QStandardPaths>
#include <QString>
#include <QStringList>

#include <cstdlib>
#include <cstring>

#include "ApplicationLauncher.hpp"

namespace orvix {

namespace {

// A failed connection is tried again only this long after, so a desktop without X costs
// nothing per tick.
constexpr std::chrono::seconds reconnectionPause{5};

// Treats an unset variable and an empty one alike, so an empty WAYLAND_DISPLAY does not mark a
// Wayland session.
std::optional<std::string> environment(const char *name) {
    const char *value = std::getenv(name);
    if (value == nullptr || value[0] == '\0') return std::nullopt;
    return std::string(value);
}

}  // namespace

// Owns an X connection and its EWMH atoms. The destructor wipes the atoms only once they were
// fully set up, and disconnects any connection, so a half-built Display from a failed attempt is
// freed when its unique_ptr goes.
struct LinuxWorkspace::Display {
    xcb_connection_t *connection = nullptr;
    int screen = 0;
    xcb_ewmh_connection_t ewmh{};
    bool atoms = false;

    ~Display() {
        if (atoms) xcb_ewmh_connection_wipe(&ewmh);
        if (connection != nullptr) xcb_disconnect(connection);
    }
};

LinuxWorkspace::Session LinuxWorkspace::Session::current() {
    Session session;
    session.wayland = environment("WAYLAND_DISPLAY").has_value() ||
                      environment("XDG_SESSION_TYPE") == std::optional<std::string>("wayland");
    return session;
}

// The header declares processes_ before applications_, so the process table exists before the
// RunningApplications built from it.
LinuxWorkspace::LinuxWorkspace(Session session, std::string opener)
    : session_(std::move(session)), opener_(std::move(opener)), applications_(processes_) {}

LinuxWorkspace::~LinuxWorkspace() = default;

std::vector<RunningApplication> LinuxWorkspace::runningApplications() {
    return applications_.list();
}

std::vector<RunningApplication> LinuxWorkspace::runningApplications(const Wanted &wanted) {
    return applications_.list(wanted);
}

void LinuxWorkspace::openApplication(const std::filesystem::path &bundle,
                                     const std::vector<std::string> &arguments,
                                     Completion completion) {
    completion(ApplicationLauncher::tryOpenHidden(bundle, arguments));
}

LinuxWorkspace::Display *LinuxWorkspace::display() {
    // A live connection is reused. One that reports an error is dropped here and replaced only
    // once the pause has passed.
    if (display_ && xcb_connection_has_error(display_->connection) == 0) return display_.get();
    display_.reset();
    const auto now = std::chrono::steady_clock::now();
    // Example: a failure at t=0 sets the next try to t=5s, so calls at t=1s through t=4s return
    // null without touching X.
    if (now < nextConnection_) return nullptr;
    nextConnection_ = now + reconnectionPause;

    auto connected = std::make_unique<Display>();
    const char *name = session_.display ? session_.display->c_str() : nullptr;
    connected->connection = xcb_connect(name, &connected->screen);
    // An early return leaves display_ empty; the Display's destructor disconnects the failed
    // connection.
    if (xcb_connection_has_error(connected->connection) != 0) return nullptr;
    xcb_intern_atom_cookie_t *cookies =
        xcb_ewmh_init_atoms(connected->connection, &connected->ewmh);
    if (cookies == nullptr || xcb_ewmh_init_atoms_replies(&connected->ewmh, cookies, nullptr) == 0)
        return nullptr;
    connected->atoms = true;
    display_ = std::move(connected);
    return display_.get();
}

FrontApplication LinuxWorkspace::frontApplication() {
    Display *x = display();
    if (x == nullptr) return FrontApplication::unknown();

    xcb_window_t window = XCB_NONE;
    if (xcb_ewmh_get_active_window_reply(&x->ewmh, xcb_ewmh_get_active_window(&x->ewmh, x->screen),
                                         &window, nullptr) == 0)
        return FrontApplication::unknown();  // no window manager that says it
    if (window == XCB_NONE) {
        // On a Wayland session a native window may be in front while X11 sees none.
        return session_.wayland ? FrontApplication::unknown() : FrontApplication{};
    }
    std::uint32_t pid = 0;
    // A pid of 0, or one above 0x7fffffff that would not fit the signed 32-bit pid, gives unknown
    // rather than a wrong process.
    if (xcb_ewmh_get_wm_pid_reply(&x->ewmh, xcb_ewmh_get_wm_pid(&x->ewmh, window), &pid, nullptr) ==
            0 ||
        pid == 0 || pid > 0x7fffffff)
        return FrontApplication::unknown();
    return {true, applications_.application(static_cast<std::int32_t>(pid))};
}

bool LinuxWorkspace::forceTerminate(const RunningApplication &application) {
    return applications_.forceTerminate(application) == 0;
}

// A missing table entry, or one with another uid or start time, means the recorded process is
// gone, even if its pid was reused.
bool LinuxWorkspace::isTerminated(const RunningApplication &application) {
    const auto identity = processes_.identity(application.pid);
    return !identity || identity->uid != application.identity.uid ||
           identity->startMicroseconds != application.identity.startMicroseconds;
}

std::optional<std::string> LinuxWorkspace::open(const std::string &fileOrAddress) {
    const QString program = QStandardPaths::findExecutable(QString::fromStdString(opener_));
    // Failures come back as a message rather than an exception. nullopt means only that the opener
    // started, not that the open succeeded.
    if (program.isEmpty()) return opener_ + " is not installed";
    if (!QProcess::startDetached(program, {QString::fromStdString(fileOrAddress)}, "/"))
        return opener_ + " could not be started";
    return std::nullopt;
}

void LinuxWorkspace::launchApplication(const std::filesystem::path &bundle,
                                       LaunchCompletion completion) {
    LaunchResult result;
    // running is set as soon as the start call succeeds, with no wait for the process.
    result.error = ApplicationLauncher::tryOpenHidden(bundle, {});
    result.running = !result.error;
    completion(std::move(result));
}

}  // namespace orvix
