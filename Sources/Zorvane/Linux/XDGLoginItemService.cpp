/*
 * Keeps the restart helper's XDG autostart entry, a desktop-entry key file under the home folder
 * whose Exec starts the bundle's guardian. registerService writes a fresh entry with an Exec
 * quoted by execValue. status reads the entry back with GLib and treats Hidden, or a false
 * X-GNOME-Autostart-enabled, as switched off. It then undoes the quoting and compares the program
 * with the guardian by resolved path. unregisterService deletes the entry. openSettings starts a
 * desktop's autostart tool, or else opens the entry's folder.
 */
#include "XDGLoginItemService.hpp"

#include <glib.h>
#include <unistd.h>

#include <QProcess>
#include <QStandardPaths>
#include <QString>
#include <QStringList>

#include <cerrno>
#include <memory>
#include <optional>
#include <system_error>

#include "BootFiles.hpp"
#include "Locations.hpp"

namespace orvix {

namespace fs = std::filesystem;

namespace {

constexpr const char *entryGroup = "Desktop Entry";

// Lets unique_ptr free a GKeyFile with g_key_file_free on every return path of status and
// registerService.
struct KeyFileFree {
    void operator()(GKeyFile *file) const { g_key_file_free(file); }
};
using KeyFile = std::unique_ptr<GKeyFile, KeyFileFree>;

bool isExecutableFile(const fs::path &path) {
    std::error_code error;
    // Any filesystem error counts as not executable. access tests the execute permission for this
    // process's real ids.
    return fs::is_regular_file(path, error) && ::access(path.c_str(), X_OK) == 0;
}

fs::path resolved(const fs::path &path) {
    std::error_code error;
    // weakly_canonical resolves links in the part of the path that exists. On error the path is
    // only tidied lexically, so a comparison is still made.
    fs::path canonical = fs::weakly_canonical(path, error);
    return error ? path.lexically_normal() : canonical;
}

// The program an Exec value starts, with the quoting of freedesktop desktop entries undone.
std::optional<std::string> execProgram(const std::string &exec) {
    gint count = 0;
    gchar **argv = nullptr;
    // A value that fails shell-style parsing, such as one with an unclosed quote, gives no program
    // and so an unavailable status.
    if (!g_shell_parse_argv(exec.c_str(), &count, &argv, nullptr)) return std::nullopt;
    std::string program = count > 0 ? argv[0] : "";
    g_strfreev(argv);
    // "%%" is the field code of a literal percent sign.
    for (std::size_t found = program.find("%%"); found != std::string::npos;
         found = program.find("%%", found + 1))
        program.erase(found, 1);
    if (program.empty()) return std::nullopt;
    return program;
}

}  // namespace

XDGLoginItemService::XDGLoginItemService(const fs::path &home, const fs::path &bundle)
    : entry_(home / Locations::guardianAutostartEntry),
      guardian_(bundle / Locations::guardianExecutable) {}

std::string XDGLoginItemService::execValue(const fs::path &program) {
    // Example: /opt/a$b%c becomes "/opt/a\$b%%c" with the quotes. Parsing drops the backslash
    // inside double quotes and execProgram halves the %%, which gives back the original path.
    std::string quoted = "\"";
    for (char character : program.string()) {
        if (character == '"' || character == '`' || character == '$' || character == '\\')
            quoted += '\\';
        if (character == '%') quoted += '%';
        quoted += character;
    }
    return quoted + "\"";
}

LoginItemService::Status XDGLoginItemService::status() {
    // The guardian is checked before the entry, so a missing executable reports notFound even when
    // an entry exists.
    if (!isExecutableFile(guardian_)) return Status::notFound;
    std::error_code missing;
    // symlink_status makes a dangling link count as present. A status error also ends here as
    // notRegistered.
    if (!fs::exists(fs::symlink_status(entry_, missing))) return Status::notRegistered;

    std::string bytes;
    try {
        bytes = BootFiles::readBytes(entry_);
    } catch (const std::exception &) {
        return Status::unavailable;
    }
    KeyFile file(g_key_file_new());
    if (!g_key_file_load_from_data(file.get(), bytes.data(), bytes.size(), G_KEY_FILE_NONE,
                                   nullptr))
        return Status::unavailable;
    // The desktop's autostart settings switch an entry off this way instead of deleting it.
    if (g_key_file_get_boolean(file.get(), entryGroup, "Hidden", nullptr))
        return Status::notRegistered;
    // A missing key sets error and leaves the entry enabled; only an explicit false switches it
    // off.
    GError *error = nullptr;
    const bool enabled =
        g_key_file_get_boolean(file.get(), entryGroup, "X-GNOME-Autostart-enabled", &error);
    if (error == nullptr && !enabled) return Status::notRegistered;
    g_clear_error(&error);

    gchar *exec = g_key_file_get_string(file.get(), entryGroup, "Exec", nullptr);
    if (exec == nullptr) return Status::unavailable;
    const auto program = execProgram(exec);
    g_free(exec);
    // An entry whose Exec starts any other program is reported unavailable rather than enabled.
    if (!program || resolved(*program) != resolved(guardian_)) return Status::unavailable;
    return Status::enabled;
}

void XDGLoginItemService::registerService() {
    // Nothing is written when the guardian is missing, and the exception's what() is the
    // guardian's path.
    if (!isExecutableFile(guardian_))
        throw std::system_error(ENOENT, std::generic_category(), guardian_.string());
    KeyFile file(g_key_file_new());
    g_key_file_set_string(file.get(), entryGroup, "Type", "Application");
    g_key_file_set_string(file.get(), entryGroup, "Name", "Zorvane restart helper");
    g_key_file_set_string(file.get(), entryGroup, "Comment",
                          "Reopens Zorvane during a blocking session");
    g_key_file_set_string(file.get(), entryGroup, "Exec", execValue(guardian_).c_str());
    // Once the application is removed the session skips the entry instead of failing on it.
    g_key_file_set_string(file.get(), entryGroup, "TryExec", guardian_.c_str());
    // The new file has no Hidden key and sets the GNOME enabled key to true, so status reads
    // neither as switched off.
    g_key_file_set_boolean(file.get(), entryGroup, "NoDisplay", TRUE);
    g_key_file_set_boolean(file.get(), entryGroup, "X-GNOME-Autostart-enabled", TRUE);
    gsize length = 0;
    gchar *data = g_key_file_to_data(file.get(), &length, nullptr);
    std::string bytes(data, length);
    g_free(data);
    BootFiles::writeBytes(entry_, bytes);
}

void XDGLoginItemService::unregisterService() {
    std::error_code error;
    // Removing an entry that does not exist sets no error, so unregistering twice does not throw.
    fs::remove(entry_, error);
    if (error) throw std::system_error(error, entry_.string());
}

void XDGLoginItemService::openSettings() {
    // The desktop's own list of programs started at login where it has one, else the folder.
    const std::pair<const char *, QStringList> tools[] = {
        {"gnome-session-properties", {}},
        {"kcmshell6", {"kcm_autostart"}},
        {"kcmshell5", {"autostart"}},
        {"xfce4-session-settings", {}},
    };
    for (const auto &[name, arguments] : tools) {
        const QString program = QStandardPaths::findExecutable(name);
        // Stops at the first tool that is found and starts. Later tools are tried only when an
        // earlier one is missing or fails to start.
        if (!program.isEmpty() && QProcess::startDetached(program, arguments, "/")) return;
    }
    std::error_code ignored;
    // The folder is created first so there is something to open; a failure to create it is
    // ignored.
    fs::create_directories(entry_.parent_path(), ignored);
    const QString opener = QStandardPaths::findExecutable("xdg-open");
    if (!opener.isEmpty())
        QProcess::startDetached(opener, {QString::fromStdString(entry_.parent_path().string())},
                                "/");
}

}  // namespace orvix
