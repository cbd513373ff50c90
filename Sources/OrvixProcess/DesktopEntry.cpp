/*
 * Turns freedesktop desktop entries into DesktopEntry values. readFolder gathers the ".desktop"
 * files under a folder, sorts them, derives each one's ID with fileID and hands it to read, which
 * loads the bytes and passes them to parse. parse runs GLib's key-file parser over the "Desktop
 * Entry" group, rejects entries whose Type is not Application and caps every kept text.
 * programWord and execRunsProgramAlone then inspect the split Exec words; both skip a leading
 * "env" and its settings through programIndex.
 */
#include "DesktopEntry.hpp"

#include <glib.h>

#include <algorithm>
#include <exception>
#include <memory>

#include "BootFiles.hpp"
#include "FileWorker.hpp"

namespace orvix {

namespace {

constexpr const char *group = "Desktop Entry";

// Lets unique_ptr release a GKeyFile with g_key_file_free, so every early return in parse frees
// the parser.
struct KeyFileDeleter {
    void operator()(GKeyFile *file) const { g_key_file_free(file); }
};
using KeyFile = std::unique_ptr<GKeyFile, KeyFileDeleter>;

// Takes ownership of a GLib string; none for NULL or a text too long to keep.
std::optional<std::string> adopted(gchar *text, std::size_t limit) {
    // The GLib string is freed whether or not it fits, so a value over the limit is dropped
    // without leaking.
    if (text == nullptr) return std::nullopt;
    std::optional<std::string> result;
    std::string value(text);
    g_free(text);
    if (value.size() <= limit) result = std::move(value);
    return result;
}

std::optional<std::string> stringValue(GKeyFile *file, const char *key, std::size_t limit) {
    return adopted(g_key_file_get_string(file, group, key, nullptr), limit);
}

// A missing key, or a value that is not a boolean, reads as false; the GError GLib allocates for
// it must be freed here.
bool booleanValue(GKeyFile *file, const char *key) {
    GError *error = nullptr;
    const gboolean value = g_key_file_get_boolean(file, group, key, &error);
    if (error != nullptr) {
        g_error_free(error);
        return false;
    }
    return value != FALSE;
}

// Exactly two characters, so "%U" counts but "%%" and "x%U" do not.
bool isFieldCode(const std::string &word) {
    return word.size() == 2 && word[0] == '%' &&
           std::string_view("fFuUdDnNickvm").find(word[1]) != std::string_view::npos;
}

// The index in `exec` of the program's word: "env" and its NAME=VALUE settings are skipped.
std::size_t programIndex(const std::vector<std::string> &exec) {
    // Example: ["/usr/bin/env", "LANG=C", "gedit", "%U"] gives 2. The walk stops at a word
    // starting with '-', so ["env", "-i", "x"] gives 1, and an "env" followed only by settings
    // gives exec.size(), which callers treat as no program.
    std::size_t index = 0;
    const auto base = [](const std::string &word) {
        const auto slash = word.rfind('/');
        return slash == std::string::npos ? word : word.substr(slash + 1);
    };
    if (!exec.empty() && base(exec[0]) == "env") {
        index = 1;
        while (index < exec.size() && exec[index].find('=') != std::string::npos &&
               exec[index][0] != '-')
            index++;
    }
    return index;
}

}  // namespace

std::optional<DesktopEntry> DesktopEntry::read(const std::filesystem::path &file, std::string id,
                                               const char *locale) {
    std::string bytes;
    try {
        // Any failure to read, whatever readBytes throws, means no entry rather than an error for
        // the caller.
        bytes = BootFiles::readBytes(file);
    } catch (const std::exception &) {
        return std::nullopt;
    }
    return parse(bytes, file, std::move(id), locale);
}

std::optional<DesktopEntry> DesktopEntry::parse(std::string_view bytes,
                                                const std::filesystem::path &file, std::string id,
                                                const char *locale) {
    // Newlines are counted before GLib sees the text, so a file of exactly maximumLines newlines
    // is already rejected.
    if (static_cast<std::size_t>(std::count(bytes.begin(), bytes.end(), '\n')) >= maximumLines)
        return std::nullopt;
    KeyFile keys(g_key_file_new());
    // Without KEEP_TRANSLATIONS GLib drops every name that is not in the process's own language.
    if (!g_key_file_load_from_data(keys.get(), bytes.data(), bytes.size(),
                                   G_KEY_FILE_KEEP_TRANSLATIONS, nullptr))
        return std::nullopt;
    // A missing or over-long Type yields none, which also differs from "Application" and rejects
    // the entry.
    if (stringValue(keys.get(), "Type", maximumTextSize) != "Application") return std::nullopt;

    DesktopEntry entry;
    entry.id = std::move(id);
    entry.file = file;
    auto name = adopted(g_key_file_get_locale_string(keys.get(), group, "Name", locale, nullptr),
                        maximumTextSize);
    entry.name = name && !name->empty() ? *name : entry.id;
    entry.icon = adopted(g_key_file_get_locale_string(keys.get(), group, "Icon", locale, nullptr),
                         maximumTextSize)
                     .value_or("");
    entry.tryExec = stringValue(keys.get(), "TryExec", maximumTextSize);
    // An empty TryExec counts as none, so programWord falls back to the Exec line.
    if (entry.tryExec && entry.tryExec->empty()) entry.tryExec.reset();
    // An Exec over maximumExecSize or one g_shell_parse_argv cannot split leaves exec empty.
    if (auto exec = stringValue(keys.get(), "Exec", maximumExecSize)) {
        gint count = 0;
        gchar **words = nullptr;
        if (g_shell_parse_argv(exec->c_str(), &count, &words, nullptr)) {
            for (gint index = 0; index < count; index++) entry.exec.emplace_back(words[index]);
            g_strfreev(words);
        }
    }
    entry.hidden = booleanValue(keys.get(), "Hidden");
    entry.noDisplay = booleanValue(keys.get(), "NoDisplay");
    return entry;
}

std::vector<DesktopEntry> DesktopEntry::readFolder(const std::filesystem::path &folder,
                                                   const char *locale) {
    namespace fs = std::filesystem;
    if (!FileWorker::enter(folder.native())) return {};
    std::vector<fs::path> files;
    std::error_code error;
    fs::recursive_directory_iterator it(folder, fs::directory_options::skip_permission_denied,
                                        error);
    for (; !error && it != fs::recursive_directory_iterator(); it.increment(error)) {
        std::error_code ignored;
        if (it->is_directory(ignored)) {
            // A subfolder at iterator depth 3 is listed but not entered, so files are taken from
            // depths 0 through 3; an error while stepping ends the walk with the files found so
            // far.
            if (it.depth() + 1 >= folderDepth) it.disable_recursion_pending();
            continue;
        }
        if (it->path().extension() == ".desktop") files.push_back(it->path());
    }
    // The file system's order is arbitrary; a sorted one resolves duplicate IDs the same way
    // every time.
    std::sort(files.begin(), files.end());
    std::vector<DesktopEntry> entries;
    for (const auto &file : files) {
        // A file whose relative path does not give an ID is skipped, not reported.
        auto id = fileID(file.lexically_relative(folder));
        if (!id) continue;
        if (auto entry = read(file, std::move(*id), locale)) entries.push_back(std::move(*entry));
    }
    return entries;
}

std::optional<std::string> DesktopEntry::fileID(const std::filesystem::path &relative) {
    std::string text = relative.generic_string();
    static constexpr std::string_view suffix = ".desktop";
    // A bare ".desktop" is rejected because the text must be longer than the suffix.
    if (text.size() <= suffix.size() || !text.ends_with(suffix) || text.front() == '/')
        return std::nullopt;
    text.resize(text.size() - suffix.size());
    for (char &character : text)
        if (character == '/') character = '-';
    return text;
}

std::optional<std::string> DesktopEntry::programWord() const {
    // TryExec is returned as written, without the field-code handling Exec gets.
    if (tryExec) return tryExec;
    const std::size_t index = programIndex(exec);
    if (index >= exec.size()) return std::nullopt;
    std::string word = exec[index];
    // "%%" is a literal percent sign; any other field code cannot name a program.
    for (std::size_t at = word.find('%'); at != std::string::npos; at = word.find('%', at + 1)) {
        if (at + 1 >= word.size() || word[at + 1] != '%') return std::nullopt;
        word.erase(at, 1);
    }
    // A leading dash means programIndex stopped at an option such as env's "-i", not at a program.
    if (word.empty() || word.front() == '-') return std::nullopt;
    return word;
}

bool DesktopEntry::execRunsProgramAlone() const {
    const std::size_t index = programIndex(exec);
    // Example: ["firefox", "%u"] gives true; ["sh", "-c", "script"] gives false because "-c" is
    // not a field code.
    if (index >= exec.size() || isFieldCode(exec[index]) || exec[index].front() == '-')
        return false;
    for (std::size_t next = index + 1; next < exec.size(); next++)
        if (!isFieldCode(exec[next])) return false;
    return true;
}

}  // namespace orvix
