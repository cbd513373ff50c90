#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace orvix {

// One application's desktop entry (the freedesktop desktop entry format), read with GLib's
// key-file parser. Only what Zorvane needs is kept, and no text longer than a few kilobytes.
struct DesktopEntry {
    // The desktop file ID without ".desktop", for example "firefox-esr" or "kde4-kate".
    std::string id;
    // The file it was read from.
    std::filesystem::path file;
    // "Name" in the language asked for; the ID when the entry has none that can be read.
    std::string name;
    // "Icon": a theme icon's name or an absolute file; empty when there is none.
    std::string icon;
    std::optional<std::string> tryExec;
    // "Exec" split into words as GLib splits it (quotes removed, field codes kept); empty when
    // it is missing or cannot be split.
    std::vector<std::string> exec;
    bool hidden = false;
    bool noDisplay = false;

    static constexpr std::size_t maximumTextSize = 4096;
    // How deep readFolder looks into subfolders.
    static constexpr int folderDepth = 4;
    static constexpr std::size_t maximumExecSize = 65536;
    // Lines GLib is given at most: an entry translated into every language has a few hundred;
    // parsing costs GLib about a microsecond a line, for every entry each time a folder changes.
    static constexpr std::size_t maximumLines = 16384;

    // The entry in `file`, when it is a readable entry of "Type" Application (a regular file of
    // at most 1 MiB that GLib can parse). `locale` picks the language of the name ("de_DE");
    // none means the user's own.
    static std::optional<DesktopEntry> read(const std::filesystem::path &file, std::string id,
                                            const char *locale = nullptr);
    // The entry in the bytes of `file`, as `read` takes it; none also for more than
    // `maximumLines` lines.
    static std::optional<DesktopEntry> parse(std::string_view bytes,
                                             const std::filesystem::path &file, std::string id,
                                             const char *locale = nullptr);

    // Every application entry in an applications folder and its subfolders (`folderDepth` levels
    // down, links to folders not followed), sorted by file; unreadable files and folders are
    // skipped. Run by a FileWorker, it enters the folder first: none when it did not answer
    // before.
    static std::vector<DesktopEntry> readFolder(const std::filesystem::path &folder,
                                                const char *locale = nullptr);

    // The desktop file ID of the file at `relative` inside an applications folder ("kde4/kate.
    // desktop" gives "kde4-kate"); none when it is not a ".desktop" file.
    static std::optional<std::string> fileID(const std::filesystem::path &relative);

    // The word that names the entry's program: "TryExec", else the first word of "Exec" after an
    // "env" and its NAME=VALUE settings. None when there is no such word or it is a field code.
    std::optional<std::string> programWord() const;
    // Whether "Exec" runs its program with nothing after it but field codes ("%U"), so that the
    // entry is about that program itself rather than a script or command handed to it.
    bool execRunsProgramAlone() const;
};

}  // namespace orvix
