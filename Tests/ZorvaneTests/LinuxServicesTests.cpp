// The Linux side of the controller's seams, against the real things: files in a home folder,
// processes, an X server (Xvfb), a D-Bus daemon with a stand-in logind on it, and timers.
#include <fcntl.h>
#include <glib.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <xcb/xcb.h>
#include <xcb/xcb_ewmh.h>

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDBusArgument>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusObjectPath>
#include <QDBusVariant>
#include <QDBusVirtualObject>

#include <chrono>
#include <thread>

#include "LinuxWorkspace.hpp"
#include "LogindSessionEvents.hpp"
#include "ModelFixture.hpp"
#include "PkexecInstallerOpener.hpp"
#include "SystemClocks.hpp"
#include "XDGLoginItemService.hpp"

namespace orvix::testing {
namespace {

using Status = LoginItemService::Status;

// Between checks, Qt events are processed in 10 ms slices, so queued signals, D-Bus replies and
// timers are delivered while waiting. Returns false once `seconds` have passed without `done`
// holding.
template <typename Condition>
bool eventually(Condition done, double seconds = 5) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

// A script that writes its arguments, one a line, to `record`.
fs::path recordingProgram(const fs::path &directory, const std::string &name,
                          const fs::path &record) {
    // The script writes to record.part and then renames it with mv. A test that sees the record
    // file therefore sees it complete. printf with "$@" writes each argument on its own line, and
    // with no arguments it writes a single "\n".
    const fs::path program = directory / name;
    writeFile(program, "#!/bin/sh\nprintf '%s\\n' \"$@\" > '" + record.string() + ".part'\nmv '" +
                           record.string() + ".part' '" + record.string() + "'\n");
    fs::permissions(program, fs::perms(0755));
    return program;
}

// ---------------------------------------------------------------------------------------------
// The restart helper's autostart entry

class AutostartTest : public ::testing::Test {
protected:
    // The canonical root makes bundle paths match the resolved paths the service and /proc report.
    AutostartTest() : root(fs::canonical(directory.path())) {
        // A home and a bundle whose path needs the entry's quoting.
        home = root / "home";
        // The bundle path contains a space, $, quotes, & and %, so the Exec field has to quote and
        // escape all of them.
        bundle = makeProductBundle(root / "Apps with $pace, \"quotes\" & 100%");
        // The service is built only after home and bundle are set, which is why it is held in an
        // optional.
        service.emplace(home, bundle);
    }

    fs::path entry() const { return home / ".config/autostart/org.zorvane.guardian.desktop"; }

    TemporaryDirectory directory;
    fs::path root;
    fs::path home;
    fs::path bundle;
    std::optional<XDGLoginItemService> service;
};

TEST_F(AutostartTest, RegisteringWritesAnEntryThatStartsThisBundlesGuardian) {
    EXPECT_EQ(service->status(), Status::notRegistered);
    service->registerService();
    EXPECT_EQ(service->status(), Status::enabled);

    // Read back the way a desktop session reads it.
    GKeyFile *file = g_key_file_new();
    // The entry is parsed with GLib's key file reader, the way a desktop session reads autostart
    // entries.
    ASSERT_TRUE(g_key_file_load_from_file(file, entry().c_str(), G_KEY_FILE_NONE, nullptr));
    gchar *type = g_key_file_get_string(file, "Desktop Entry", "Type", nullptr);
    gchar *exec = g_key_file_get_string(file, "Desktop Entry", "Exec", nullptr);
    gchar *tryExec = g_key_file_get_string(file, "Desktop Entry", "TryExec", nullptr);
    EXPECT_STREQ(type, "Application");
    // Without the bundle the session passes over the entry.
    EXPECT_STREQ(tryExec, (bundle / "Contents/MacOS/OrvixGuardian").c_str());
    gint count = 0;
    gchar **argv = nullptr;
    // g_shell_parse_argv splits Exec the way a shell would. A count of 1 shows the path survived
    // as one argument despite its spaces and quotes.
    ASSERT_TRUE(g_shell_parse_argv(exec, &count, &argv, nullptr));
    ASSERT_EQ(count, 1);
    std::string program = argv[0];
    // The session replaces the field code "%%" by "%".
    for (auto at = program.find("%%"); at != std::string::npos; at = program.find("%%", at + 1))
        program.erase(at, 1);
    EXPECT_EQ(program, (bundle / "Contents/MacOS/OrvixGuardian").string());
    g_strfreev(argv);
    g_free(type);
    g_free(exec);
    g_free(tryExec);
    g_key_file_free(file);

    // Unregistering removes the file, and a second unregister with nothing left must not throw.
    service->unregisterService();
    EXPECT_FALSE(fs::exists(entry()));
    EXPECT_EQ(service->status(), Status::notRegistered);
    service->unregisterService();  // nothing left to remove is no failure
}

TEST_F(AutostartTest, TheEntrysStateIsReadAsTheDesktopWouldUseIt) {
    // The key file's own escaping doubles every backslash of the value.
    std::string exec;
    // Rebuilds the Exec line as the key file stores it: execValue's text with each backslash
    // written twice.
    for (char c : XDGLoginItemService::execValue(bundle / "Contents/MacOS/OrvixGuardian"))
        exec += c == '\\' ? std::string("\\\\") : std::string(1, c);
    const std::string ours = "[Desktop Entry]\nType=Application\nName=Helper\nExec=" + exec + "\n";
    struct Case {
        const char *name;
        std::function<void()> make;
        Status status;
    };
    // Each case starts from an empty path (see remove_all below), so one case's FIFO or directory
    // cannot carry over into the next.
    const Case cases[] = {
        {"ours", [&] { writeFile(entry(), ours); }, Status::enabled},
        {"switched off in the settings",
         [&] { writeFile(entry(), ours + "X-GNOME-Autostart-enabled=false\n"); },
         Status::notRegistered},
        {"hidden", [&] { writeFile(entry(), ours + "Hidden=true\n"); }, Status::notRegistered},
        {"another copy's guardian",
         [&] {
             // A well-formed entry whose Exec names a different bundle's guardian counts as
             // unavailable, not as this service's entry.
             writeFile(entry(),
                       "[Desktop Entry]\nType=Application\nName=H\nExec=/opt/Zorvane.app/"
                       "Contents/MacOS/OrvixGuardian\n");
         },
         Status::unavailable},
        {"without Exec", [&] { writeFile(entry(), "[Desktop Entry]\nType=Application\n"); },
         Status::unavailable},
        {"not a key file", [&] { writeFile(entry(), "\x01\x02 garbage ["); }, Status::unavailable},
        {"a FIFO",
         [&] {
             fs::create_directories(entry().parent_path());
             // A FIFO sits at the entry's path. Opening it for reading with no writer would block,
             // yet a status is still expected.
             ASSERT_EQ(::mkfifo(entry().c_str(), 0600), 0);
         },
         Status::unavailable},
        {"a directory", [&] { fs::create_directories(entry()); }, Status::unavailable},
        {"the guardian is missing",
         [&] {
             writeFile(entry(), ours);
             // The entry is this bundle's own, but its guardian program is gone, which gives
             // notFound rather than unavailable.
             fs::remove(bundle / "Contents/MacOS/OrvixGuardian");
         },
         Status::notFound},
    };
    for (const auto &[name, make, status] : cases) {
        SCOPED_TRACE(name);
        fs::remove_all(entry());
        make();
        EXPECT_EQ(service->status(), status);
    }
    // The last case removed the guardian, so registering now throws std::system_error.
    EXPECT_THROW(service->registerService(), std::system_error);
}

// ---------------------------------------------------------------------------------------------
// Setup and removal through pkexec

TEST(PkexecInstallerOpener, IsAcceptedOnceTheProgramHasStarted) {
    TemporaryDirectory directory;
    const fs::path record = directory.path() / "arguments";
    // A fake program named pkexec records the arguments the opener passes to it.
    const auto pkexec = recordingProgram(directory.path(), "pkexec", record);
    PkexecInstallerOpener opener(pkexec.string());
    // open reports success once the program has started, before it has written anything, so the
    // test waits for the record.
    EXPECT_TRUE(opener.open("/Applications/Zorvane.app/Contents/Resources/ZorvaneSetup.pkg"));
    ASSERT_TRUE(eventually([&] { return fs::exists(record); }));
    EXPECT_EQ(readFile(record), "/Applications/Zorvane.app/Contents/Resources/ZorvaneSetup.pkg\n");

    // A missing program and a file without execute permission are both refused.
    EXPECT_FALSE(PkexecInstallerOpener((directory.path() / "missing").string()).open("/x.pkg"));
    writeFile(directory.path() / "not-executable", "#!/bin/sh\n");
    EXPECT_FALSE(PkexecInstallerOpener((directory.path() / "not-executable").string()).open("/x"));
}

// ---------------------------------------------------------------------------------------------
// Processes, opening and launching

class WorkspaceTest : public ::testing::Test {
protected:
    WorkspaceTest() : root(fs::canonical(directory.path())) {}
    // Every bundle process a test started is stopped, even after a failed assertion.
    ~WorkspaceTest() override {
        for (pid_t pid : started) stop(pid);
    }

    pid_t startBundle(const std::string &name, const std::string &id) {
        const auto executable = makeBundle(root / "Apps", name, id);
        const pid_t pid = spawn({executable.string(), "30"}, std::nullopt);
        started.push_back(pid);
        // Until exec has replaced the forked test process, it is not in the bundle yet.
        EXPECT_TRUE(eventually([&] {
            std::error_code error;
            return fs::read_symlink("/proc/" + std::to_string(pid) + "/exe", error) == executable;
        }));
        return pid;
    }

    TemporaryDirectory directory;
    fs::path root;
    std::vector<pid_t> started;
};

TEST_F(WorkspaceTest, ListsPicksAndRefusesToKillFromRoot) {
    // Identifiers of this test alone: other tests of the same user may run bundles meanwhile.
    const std::string id = "com.example.listed" + std::to_string(::getpid());
    const pid_t game = startBundle("Game", id);
    const pid_t other = startBundle("Other", id + ".other");
    LinuxWorkspace workspace({":none", false});
    const auto picked = workspace.runningApplications(
        [&](const RunningApplication &application) { return application.bundleIDs.contains(id); });
    ASSERT_EQ(picked.size(), 1u);
    EXPECT_EQ(picked[0].pid, game);
    EXPECT_EQ(picked[0].name, "Game");
    // Without a filter, every running application is listed, including the other bundle.
    const auto all = workspace.runningApplications();
    EXPECT_TRUE(std::any_of(all.begin(), all.end(), [&](auto &app) { return app.pid == other; }));

    if (::getuid() == 0) {
        // The owned kill never signals from root: the process stays and the request is refused.
        EXPECT_FALSE(workspace.forceTerminate(picked[0]));
        EXPECT_TRUE(isRunning(game));
        EXPECT_FALSE(workspace.isTerminated(picked[0]));
    } else {
        EXPECT_TRUE(workspace.forceTerminate(picked[0]));
        EXPECT_TRUE(waitForExit(game, 2));
    }
    stop(game);
    // Once the process has been stopped, it counts as terminated in both branches.
    EXPECT_TRUE(workspace.isTerminated(picked[0]));
}

TEST_F(WorkspaceTest, OpensWithTheDesktopsHandlerAndLaunchesBundles) {
    const fs::path record = root / "opened";
    // The second constructor argument is the program used to open URLs and files, here the
    // recording script.
    LinuxWorkspace workspace({":none", false}, recordingProgram(root, "opener", record).string());
    // A nullopt result means no error. The URL, with its "&", reaches the opener unchanged as a
    // single argument.
    EXPECT_EQ(workspace.open("https://example.com/?a=1&b=2"), std::nullopt);
    ASSERT_TRUE(eventually([&] { return fs::exists(record); }));
    EXPECT_EQ(readFile(record), "https://example.com/?a=1&b=2\n");
    // An opener that does not exist yields the error "<path> is not installed".
    EXPECT_EQ(LinuxWorkspace({":none", false}, (root / "missing").string()).open("x"),
              (root / "missing").string() + " is not installed");

    // A bundle whose program records how it was started.
    makeBundle(root / "Apps", "Recorder", "com.example.recorder");
    const fs::path started = root / "started";
    // The bundle's program is swapped for the recording script, so the record shows how the bundle
    // was started.
    fs::remove(root / "Apps/Recorder.app/Contents/MacOS/Recorder");
    fs::copy_file(recordingProgram(root, "recorder", started),
                  root / "Apps/Recorder.app/Contents/MacOS/Recorder");
    std::optional<LaunchResult> result;
    // The result must be in place as soon as launchApplication returns, since the assertion
    // follows without waiting.
    workspace.launchApplication(root / "Apps/Recorder.app", [&](LaunchResult r) { result = r; });
    ASSERT_TRUE(result);
    EXPECT_TRUE(result->running);
    EXPECT_EQ(result->error, std::nullopt);
    ASSERT_TRUE(eventually([&] { return fs::exists(started); }));
    EXPECT_EQ(readFile(started), "\n");  // no arguments

    result.reset();
    // Launching a bundle that does not exist reports not running and carries an error.
    workspace.launchApplication(root / "Apps/Missing.app", [&](LaunchResult r) { result = r; });
    ASSERT_TRUE(result);
    EXPECT_FALSE(result->running);
    EXPECT_TRUE(result->error);
}

// ---------------------------------------------------------------------------------------------
// The front window on a real X server

class XServer {
public:
    // With -displayfd, Xvfb writes its display number and a newline to the pipe once it is ready.
    // The parent drops the newline and adds ':', so "1\n" becomes ":1". If Xvfb cannot start, the
    // child exits, the read sees end of file, and display_ stays empty.
    XServer() {
        int ready[2];
        if (::pipe(ready) != 0) return;
        pid_ = ::fork();
        if (pid_ == 0) {
            ::close(ready[0]);
            // Xvfb's output is sent to /dev/null so it does not mix into test output.
            const int null = ::open("/dev/null", O_RDWR);
            ::dup2(null, STDOUT_FILENO);
            ::dup2(null, STDERR_FILENO);
            const std::string fd = std::to_string(ready[1]);
            ::execlp("Xvfb", "Xvfb", "-displayfd", fd.c_str(), "-nolisten", "tcp", "-screen", "0",
                     "320x240x24", static_cast<char *>(nullptr));
            ::_exit(127);
        }
        ::close(ready[1]);
        char buffer[16] = {};
        ssize_t length = ::read(ready[0], buffer, sizeof buffer - 1);
        ::close(ready[0]);
        if (length > 0) display_ = ":" + std::string(buffer, static_cast<std::size_t>(length - 1));
    }
    ~XServer() {
        // The server is terminated and then reaped so no zombie process is left behind.
        if (pid_ > 0) {
            ::kill(pid_, SIGTERM);
            ::waitpid(pid_, nullptr, 0);
        }
    }
    const std::string &display() const { return display_; }

private:
    pid_t pid_ = -1;
    std::string display_;
};

// A client of the X server that plays the window manager's part of EWMH.
class Client {
public:
    // If the connection fails or the EWMH atoms cannot be set up, connected_ stays false and the
    // test stops at its assertion.
    explicit Client(const std::string &display) {
        connection_ = xcb_connect(display.c_str(), &screen_);
        if (xcb_connection_has_error(connection_) != 0) return;
        if (xcb_ewmh_init_atoms_replies(&ewmh_, xcb_ewmh_init_atoms(connection_, &ewmh_),
                                        nullptr) == 0)
            return;
        root_ = xcb_setup_roots_iterator(xcb_get_setup(connection_)).data->root;
        connected_ = true;
    }
    ~Client() {
        if (connected_) xcb_ewmh_connection_wipe(&ewmh_);
        xcb_disconnect(connection_);
    }

    bool connected() const { return connected_; }

    // Creates a 10 by 10 window. It sets _NET_WM_PID only when a pid is given, so a window can be
    // made that names no process.
    xcb_window_t window(std::optional<std::uint32_t> pid) {
        const xcb_window_t window = xcb_generate_id(connection_);
        xcb_create_window(connection_, XCB_COPY_FROM_PARENT, window, root_, 0, 0, 10, 10, 0,
                          XCB_WINDOW_CLASS_INPUT_OUTPUT, XCB_COPY_FROM_PARENT, 0, nullptr);
        if (pid) xcb_ewmh_set_wm_pid(&ewmh_, window, *pid);
        sync();
        return window;
    }
    void activate(xcb_window_t window) {
        xcb_ewmh_set_active_window(&ewmh_, screen_, window);
        sync();
    }
    // This deletes _NET_ACTIVE_WINDOW from the root window entirely. activate(XCB_NONE), by
    // contrast, keeps the property and sets it to none.
    void forgetActive() {
        xcb_delete_property(connection_, root_, ewmh_._NET_ACTIVE_WINDOW);
        sync();
    }

private:
    void sync() {
        // Waiting for a reply forces the server to handle every earlier request. The workspace, on
        // its own connection, then sees the new properties.
        free(xcb_get_input_focus_reply(connection_, xcb_get_input_focus(connection_), nullptr));
    }

    xcb_connection_t *connection_;
    int screen_ = 0;
    xcb_window_t root_ = XCB_NONE;
    bool connected_ = false;
    xcb_ewmh_connection_t ewmh_{};
};

TEST_F(WorkspaceTest, TheFrontApplicationIsTheActiveWindowsProcess) {
    XServer server;
    if (server.display().empty()) GTEST_SKIP() << "Xvfb could not start";
    const std::string id = "com.example.front" + std::to_string(::getpid());
    const pid_t game = startBundle("Game", id);
    Client client(server.display());
    ASSERT_TRUE(client.connected()) << "no connection to " << server.display();
    LinuxWorkspace x11({server.display(), false});
    LinuxWorkspace wayland({server.display(), true});

    // No window manager has said anything yet.
    EXPECT_FALSE(x11.frontApplication().known);

    client.activate(client.window(static_cast<std::uint32_t>(game)));
    // With an active window naming a known process, the X11 and Wayland modes agree on the
    // application.
    for (auto *workspace : {&x11, &wayland}) {
        const auto front = workspace->frontApplication();
        ASSERT_TRUE(front.known);
        ASSERT_TRUE(front.application);
        EXPECT_EQ(front.application->pid, game);
        EXPECT_EQ(front.application->bundleIDs, std::set<std::string>{id});
    }

    // A window of a process outside every application: something is in front, nothing we know.
    client.activate(client.window(static_cast<std::uint32_t>(::getppid())));
    EXPECT_TRUE(x11.frontApplication().known);
    EXPECT_FALSE(x11.frontApplication().application);

    // No active X window: nothing in front on X11; on Wayland a native window may be.
    client.activate(XCB_NONE);
    EXPECT_TRUE(x11.frontApplication().known);
    EXPECT_FALSE(x11.frontApplication().application);
    EXPECT_FALSE(wayland.frontApplication().known);

    // A window that does not name its process cannot be charged to anyone: unknown.
    client.activate(client.window(std::nullopt));
    EXPECT_FALSE(x11.frontApplication().known);

    // With the active-window property gone, no window manager state is left to read, and the front
    // is unknown.
    client.forgetActive();
    EXPECT_FALSE(x11.frontApplication().known);
}

TEST(LinuxWorkspace, WithoutAnXServerTheFrontIsUnknown) {
    // No X server answers on this display, so every query reports unknown.
    LinuxWorkspace workspace({":4093", false});
    EXPECT_FALSE(workspace.frontApplication().known);
    EXPECT_FALSE(workspace.frontApplication().known);  // and asking again costs nothing
}

// ---------------------------------------------------------------------------------------------
// Sleep and session switches from logind, on a private bus

class DBusDaemon {
public:
    // Writes a bus configuration that listens on a socket in `directory` and allows everything,
    // then starts dbus-daemon with it. The constructor waits at most 500 × 10 ms = 5 s for the
    // socket to appear, then returns either way.
    explicit DBusDaemon(const fs::path &directory) {
        const fs::path config = directory / "bus.conf";
        address_ = "unix:path=" + (directory / "bus").string();
        writeFile(
            config,
            "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\" "
            "\"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n<busconfig>"
            "<type>session</type><listen>" +
                address_ +
                "</listen><auth>EXTERNAL</auth><policy context=\"default\">"
                "<allow send_destination=\"*\" eavesdrop=\"true\"/><allow eavesdrop=\"true\"/>"
                "<allow own=\"*\"/><allow user=\"*\"/></policy></busconfig>\n");
        pid_ = spawn(
            {"/usr/bin/dbus-daemon", "--nofork", "--nopidfile", "--config-file=" + config.string()},
            std::nullopt);
        const fs::path socket = directory / "bus";
        for (int attempt = 0; attempt < 500 && !fs::exists(socket); attempt++)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ~DBusDaemon() { testing::stop(pid_); }
    QString address() const { return QString::fromStdString(address_); }

private:
    std::string address_;
    pid_t pid_ = -1;
};

// Answers what LogindSessionEvents asks: the session of a pid (or, when that fails, the user's
// display session) and the session's Active property.
class StandInLogind final : public QDBusVirtualObject {
public:
    static constexpr const char *sessionPath = "/org/freedesktop/login1/session/_31";
    static constexpr const char *userPath = "/org/freedesktop/login1/user/_1000";

    // With knowsThePID false, GetSessionByPID fails, so the client has to fall back to the user's
    // Display property.
    bool knowsThePID = true;
    bool active = true;

    QString introspect(const QString &) const override { return {}; }
    // Messages other than the four handled ones are left unhandled by returning false.
    bool handleMessage(const QDBusMessage &message, const QDBusConnection &connection) override {
        const QString member = message.member();
        QDBusMessage reply;
        if (member == "GetSessionByPID") {
            reply = knowsThePID
                        ? message.createReply(QVariant::fromValue(QDBusObjectPath(sessionPath)))
                        : message.createErrorReply("org.freedesktop.login1.NoSessionForPID",
                                                   "PID does not belong to any session");
        } else if (member == "GetUser") {
            reply = message.createReply(QVariant::fromValue(QDBusObjectPath(userPath)));
        } else if (member == "Get" && message.path() == userPath) {
            // The user's Display property is a structure (session id, session object path),
            // wrapped in a variant as Properties.Get returns it.
            QDBusArgument display;
            display.beginStructure();
            display << QString("31") << QDBusObjectPath(sessionPath);
            display.endStructure();
            reply = message.createReply(
                QVariant::fromValue(QDBusVariant(QVariant::fromValue(display))));
        } else if (member == "Get" && message.path() == sessionPath) {
            // Active is sent back as a variant holding the current boolean, which activeChanged
            // updates.
            reply = message.createReply(QVariant::fromValue(QDBusVariant(active)));
        } else {
            return false;
        }
        connection.send(reply);
        return true;
    }
};

class LogindTest : public ::testing::Test {
protected:
    // Members are built in declaration order, so the temporary directory exists before the daemon
    // puts its socket there, and the daemon runs before the connections.
    LogindTest() : daemon(directory.path()) {
        service = QDBusConnection::connectToBus(daemon.address(), "stand-in-logind");
        client = QDBusConnection::connectToBus(daemon.address(), "zorvane");
        service.registerService(LogindSessionEvents::service);
        // SubPath also routes messages for paths below managerPath to the one virtual object.
        service.registerVirtualObject(LogindSessionEvents::managerPath, &logind,
                                      QDBusConnection::SubPath);
    }
    ~LogindTest() override {
        // The object is unregistered in the destructor body, before the logind member it points at
        // is destroyed.
        service.unregisterObject(LogindSessionEvents::managerPath, QDBusConnection::UnregisterTree);
        QDBusConnection::disconnectFromBus("stand-in-logind");
        QDBusConnection::disconnectFromBus("zorvane");
    }

    void send(QDBusMessage signal) { ASSERT_TRUE(service.send(signal)); }
    // logind sends PrepareForSleep with true before sleeping and with false after waking.
    void sleeping(bool value) {
        auto signal =
            QDBusMessage::createSignal(LogindSessionEvents::managerPath,
                                       LogindSessionEvents::managerInterface, "PrepareForSleep");
        signal << value;
        send(signal);
    }
    void activeChanged(bool value) {
        // The stored value changes before the signal is sent, so a later Get of Active agrees with
        // what was signalled.
        logind.active = value;
        auto signal = QDBusMessage::createSignal(
            StandInLogind::sessionPath, "org.freedesktop.DBus.Properties", "PropertiesChanged");
        // PropertiesChanged carries the interface name, a map of changed values and a list of
        // invalidated names.
        signal << QString(LogindSessionEvents::sessionInterface) << QVariantMap{{"Active", value}}
               << QStringList{};
        send(signal);
    }

    TemporaryDirectory directory;
    DBusDaemon daemon;
    StandInLogind logind;
    QDBusConnection service{""};
    QDBusConnection client{""};
};

TEST_F(LogindTest, ReportsSleepWakeAndSessionSwitches) {
    ASSERT_TRUE(service.isConnected() && client.isConnected());
    // Both ways of finding the session are tested: by the pid and through the user's display
    // session.
    for (bool knowsThePID : {true, false}) {
        SCOPED_TRACE(knowsThePID ? "session of the pid" : "the user's display session");
        logind.knowsThePID = knowsThePID;
        logind.active = true;
        // A fresh events object in each pass performs its session lookup again under the current
        // knowsThePID setting.
        LogindSessionEvents events(client);
        std::vector<std::string> seen;
        QObject::connect(&events, &SessionEvents::willSleep, [&] { seen.push_back("sleep"); });
        QObject::connect(&events, &SessionEvents::didWake, [&] { seen.push_back("wake"); });
        QObject::connect(&events, &SessionEvents::sessionDidResignActive,
                         [&] { seen.push_back("away"); });
        QObject::connect(&events, &SessionEvents::sessionDidBecomeActive,
                         [&] { seen.push_back("back"); });
        // Signals are sent only after the first Active value has been read, so the later changes
        // count as switches.
        ASSERT_TRUE(eventually([&] { return events.active().has_value(); }));
        EXPECT_EQ(events.sessionPath(), StandInLogind::sessionPath);

        sleeping(true);
        sleeping(false);
        activeChanged(false);
        // A repeated false is not a change, so only one "away" may appear.
        activeChanged(false);  // no change, no switch
        activeChanged(true);
        // Four events are expected, in the order they were sent.
        ASSERT_TRUE(eventually([&] { return seen.size() >= 4; }));
        EXPECT_EQ(seen, (std::vector<std::string>{"sleep", "wake", "away", "back"}));
    }
}

TEST(LogindSessionEvents, WithoutABusReportsNothing) {
    // The bus socket does not exist, so no session is found and the path stays empty.
    LogindSessionEvents events(QDBusConnection::connectToBus("unix:path=/nonexistent", "none"));
    EXPECT_TRUE(events.sessionPath().isEmpty());
    QDBusConnection::disconnectFromBus("none");
}

// ---------------------------------------------------------------------------------------------
// Timers

TEST(SystemClocks, TimersRunOnTheEventLoopAndStopWithTheirOwner) {
    SystemClocks clocks;
    // Uptime must lie within 0.5 s of the system's, and wall-clock time within 2 s of time().
    EXPECT_NEAR(clocks.uptime(), systemUptime(), 0.5);
    EXPECT_NEAR(clocks.now().unixSeconds(), static_cast<double>(::time(nullptr)), 2);
    auto owner = std::make_unique<QObject>();
    int repeated = 0;
    bool once = false;
    // A 10 ms repeating timer and a one-off timer at 20 ms share one owner. After a few ticks,
    // destroying the owner must stop both.
    clocks.every(0.01, owner.get(), [&] { repeated++; });
    clocks.after(0.02, owner.get(), [&] { once = true; });
    ASSERT_TRUE(eventually([&] { return repeated >= 3 && once; }));
    owner.reset();
    const int count = repeated;
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(50);
    while (std::chrono::steady_clock::now() < until) QCoreApplication::processEvents();
    // After 50 more ms of event processing, the count must be unchanged, which shows the repeating
    // timer ended with its owner.
    EXPECT_EQ(repeated, count);
}

}  // namespace
}  // namespace orvix::testing
