/*
 * Turns an application the user picked into an identifier and a display name. describe first
 * normalises the location, then chooses by its extension, ignoring case: ".app" goes through
 * BundleResolver, and ".desktop" is read with a size cap and parsed as a GLib key file. Both paths
 * return nothing, rather than throwing, when the item is unusable. fileStem uses the same
 * normalisation, so a trailing separator still yields a stem.
 */
#include "ChosenApplications.hpp"

#include <glib.h>
#include <sys/stat.h>

#include <memory>

#include "BootFiles.hpp"
#include "BundleResolver.hpp"
#include "TextRepair.hpp"

namespace orvix::ChosenApplications {

namespace fs = std::filesystem;

namespace {

constexpr const char *entryGroup = "Desktop Entry";

bool hasExtension(const fs::path &path, std::string_view extension) {
    std::string actual = path.extension().string();
    // Lowercases only the extension, which includes its dot, so "Foo.APP" matches ".app".
    for (auto &c : actual) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return actual == extension;
}

fs::path withoutTrailingSeparator(const fs::path &location) {
    fs::path normal = location.lexically_normal();
    // lexically_normal keeps a trailing "/" as an empty filename, so "/a/Safari.app/" has none.
    // parent_path then gives "/a/Safari.app", whose extension can be seen.
    return normal.has_filename() ? normal : normal.parent_path();
}

bool isDirectory(const fs::path &path) {
    struct stat info {};
    // stat follows symbolic links, so a link to a bundle folder counts as a directory.
    return ::stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

std::optional<Description> describeBundle(const fs::path &bundle) {
    if (!isDirectory(bundle)) return std::nullopt;
    const auto info = BundleResolver::info(bundle);
    // A missing or empty identifier rejects the bundle, while the name may be absent.
    if (!info || !info->identifier || info->identifier->empty()) return std::nullopt;
    return Description{*info->identifier, info->name};
}

struct KeyFileFree {
    void operator()(GKeyFile *file) const { g_key_file_free(file); }
};

std::optional<std::string> keyString(GKeyFile *file, const char *key, bool localized) {
    // The localised lookup takes Name for the current locale and falls back to the plain key.
    gchar *value = localized ? g_key_file_get_locale_string(file, entryGroup, key, nullptr, nullptr)
                             : g_key_file_get_string(file, entryGroup, key, nullptr);
    if (value == nullptr) return std::nullopt;
    std::string text(value);
    // The GLib-allocated copy is freed once its text has been copied into the std::string.
    g_free(value);
    return text;
}

std::optional<Description> describeEntry(const fs::path &entry,
                                         const std::optional<std::string> &desktopID) {
    std::string bytes;
    try {
        // Capped and non-blocking, so a huge file or a FIFO cannot stall the window.
        bytes = BootFiles::readBytes(entry);
    } catch (const std::exception &) {
        return std::nullopt;
    }
    // The deleter frees the key file on every return path, including the early rejections.
    std::unique_ptr<GKeyFile, KeyFileFree> file(g_key_file_new());
    if (!g_key_file_load_from_data(file.get(), bytes.data(), bytes.size(), G_KEY_FILE_NONE,
                                   nullptr))
        return std::nullopt;
    // A missing Type gives nullopt, which never equals "Application", so the entry is rejected.
    if (keyString(file.get(), "Type", false) != "Application") return std::nullopt;
    // A missing Hidden key reads as false, so the entry stays.
    if (g_key_file_get_boolean(file.get(), entryGroup, "Hidden", nullptr)) return std::nullopt;
    const auto name = keyString(file.get(), "Name", true);
    if (!name || name->empty()) return std::nullopt;

    std::string identifier = desktopID.value_or(entry.stem().string());
    // Eight is the length of ".desktop": an ID supplied as "editor.desktop" becomes "editor".
    if (identifier.ends_with(".desktop")) identifier.resize(identifier.size() - 8);
    // An identifier that repairedUTF8 would change is rejected outright, while the name is
    // repaired instead of rejected.
    if (identifier.empty() || repairedUTF8(identifier) != identifier) return std::nullopt;
    return Description{std::move(identifier), repairedUTF8(*name)};
}

}  // namespace

std::optional<Description> describe(const ChosenApplication &choice) {
    const fs::path location = withoutTrailingSeparator(choice.location);
    if (location.empty()) return std::nullopt;
    if (hasExtension(location, ".app")) return describeBundle(location);
    if (hasExtension(location, ".desktop")) return describeEntry(location, choice.desktopID);
    return std::nullopt;
}

std::string fileStem(const fs::path &location) {
    // Same normalisation as describe, so ".../Safari.app/" gives "Safari" rather than an empty
    // string.
    return withoutTrailingSeparator(location).stem().string();
}

}  // namespace orvix::ChosenApplications
