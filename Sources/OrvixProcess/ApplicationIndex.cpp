#include "ApplicationIndex.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include "BootFiles.hpp"
#include "FolderWatch.hpp"

namespace orvix {

namespace fs = std::filesystem;

namespace {

void addID(std::vector<std::string> &ids, const std::string &id) {
    if (std::find(ids.begin(), ids.end(), id) == ids.end()) ids.push_back(id);
}

void appendIDs(std::vector<std::string> &ids, const std::vector<std::string> &more) {
    for (const auto &id : more) addID(ids, id);
}

fs::path resolvedFolder(const fs::path &folder) {
    std::error_code error;
    fs::path resolved = fs::weakly_canonical(folder, error);
    return error ? folder.lexically_normal() : resolved;
}

bool isScript(const fs::path &file) {
    const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (fd < 0) return false;
    char start[2] = {};
    const ssize_t length = ::read(fd, start, sizeof start);
    ::close(fd);
    return length == 2 && start[0] == '#' && start[1] == '!';
}

}  // namespace

bool ApplicationIndex::isLauncher(std::string_view fileName) {
    // Version numbers do not make another program: "python3.11", "wine64", "ksh93".
    while (!fileName.empty() &&
           ((fileName.back() >= '0' && fileName.back() <= '9') || fileName.back() == '.'))
        fileName.remove_suffix(1);
    static constexpr std::string_view launchers[] = {
        "env",        "sh",   "bash",    "dash",    "zsh",     "ksh",         "mksh",     "fish",
        "csh",        "tcsh", "busybox", "flatpak", "snap",    "bwrap",       "xdg-open", "gio",
        "gtk-launch", "sudo", "pkexec",  "nohup",   "nice",    "systemd-run", "python",   "perl",
        "ruby",       "lua",  "luajit",  "php",     "tclsh",   "wish",        "java",     "node",
        "nodejs",     "gjs",  "wine",    "mono",    "electron"};
    return std::find(std::begin(launchers), std::end(launchers), fileName) != std::end(launchers);
}

ApplicationIndex::ApplicationIndex(ApplicationSources sources, std::function<double()> uptime,
                                   bool useInotify)
    : sources_(std::move(sources)),
      uptime_(uptime ? std::move(uptime) : std::function<double()>(systemUptime)),
      useInotify_(useInotify),
      entries_(sources_.entryFolders.size()),
      flatpaks_(sources_.flatpakFolders.size()) {
    for (const auto &folder : sources_.searchPath) searchFolders_.push_back(resolvedFolder(folder));
}

ApplicationIndex::~ApplicationIndex() = default;

bool ApplicationIndex::refresh() {
    if (!watch_) {
        std::vector<FolderWatch::Root> roots;
        for (const auto &folder : sources_.entryFolders)
            roots.push_back({folder.path, DesktopEntry::folderDepth});
        for (const auto &folder : sources_.flatpakFolders) roots.push_back({folder, 0});
        for (const auto &folder : sources_.searchPath) roots.push_back({folder, 0});
        watch_ = std::make_unique<FolderWatch>(std::move(roots), useInotify_);
    }
    const std::vector<bool> changed = watch_->takeChanges();
    bool rebuild = false;
    std::size_t root = 0;
    for (std::size_t index = 0; index < entries_.size(); index++, root++) {
        if (!changed[root]) continue;
        entries_[index] = DesktopEntry::readFolder(sources_.entryFolders[index].path);
        rebuild = true;
    }
    for (std::size_t index = 0; index < flatpaks_.size(); index++, root++) {
        if (!changed[root]) continue;
        flatpaks_[index] = readFlatpaks(sources_.flatpakFolders[index]);
        rebuild = true;
    }
    for (; root < changed.size(); root++) searchPathChanged_ = searchPathChanged_ || changed[root];

    // The search path changes by the hundred while packages are installed, and a program may
    // arrive after the entry that names it (a package unpacking, a copy to a folder no one
    // watches): programs are looked up again at most every programRecheckInterval for these.
    const double now = uptime_();
    if (!rebuild && now >= nextRecheck_) {
        nextRecheck_ = now + programRecheckInterval;
        rebuild =
            searchPathChanged_ || std::any_of(missingPrograms_.begin(), missingPrograms_.end(),
                                              [&](const std::string &word) {
                                                  return sources_.findProgram(word).has_value();
                                              });
    }
    if (!rebuild) return false;
    this->rebuild();
    searchPathChanged_ = false;
    nextRecheck_ = now + programRecheckInterval;
    generation_++;
    return true;
}

std::set<std::string> ApplicationIndex::readFlatpaks(const fs::path &folder) const {
    std::set<std::string> ids;
    std::error_code error;
    for (fs::directory_iterator it(folder, error), end; !error && it != end; it.increment(error)) {
        std::error_code ignored;
        if (it->is_directory(ignored)) ids.insert(it->path().filename().string());
    }
    return ids;
}

std::optional<fs::path> ApplicationIndex::conventionFolder(const fs::path &program) const {
    // Debian's browsers and mail readers put a script in /usr/bin that starts the real program
    // in /usr/lib/<name>/ (Chromium: /usr/bin/chromium and /usr/lib/chromium/chromium).
    const fs::path shared = program.parent_path();
    if (std::find(searchFolders_.begin(), searchFolders_.end(), shared) == searchFolders_.end())
        return std::nullopt;
    const fs::path candidate = shared.parent_path() / "lib" / program.filename();
    struct stat info {};
    if (::stat(candidate.c_str(), &info) != 0 || !S_ISDIR(info.st_mode)) return std::nullopt;
    const fs::path folder = resolvedFolder(candidate);
    if (sources_.isShared(folder) || !isScript(program)) return std::nullopt;
    return folder;
}

void ApplicationIndex::rebuild() {
    programs_.clear();
    folders_.clear();
    installed_.clear();
    names_.clear();
    missingPrograms_.clear();
    // Every entry of an ID counts, not only the one that takes precedence: an entry of the same
    // name in the user's own folder must not hide what the installed one's program is.
    for (const auto &folder : entries_) {
        for (const auto &entry : folder) {
            installed_.insert(entry.id);
            names_.try_emplace(entry.id, entry.name);
            const auto word = entry.programWord();
            if (!word) continue;
            const auto program = sources_.findProgram(*word);
            if (!program) {
                addID(missingPrograms_, *word);
                continue;
            }
            if (isLauncher(program->filename().string()) &&
                !(entry.execRunsProgramAlone() && isLauncher(fs::path(*word).filename().string())))
                continue;
            addID(programs_[program->string()], entry.id);
            const fs::path folderOfProgram = program->parent_path();
            if (!sources_.isShared(folderOfProgram))
                addID(folders_[folderOfProgram.string()], entry.id);
            else if (auto convention = conventionFolder(*program))
                addID(folders_[convention->string()], entry.id);
        }
    }
    for (const auto &installation : flatpaks_)
        installed_.insert(installation.begin(), installation.end());
}

ApplicationIndex::Match ApplicationIndex::applicationsOf(std::string_view executablePath) const {
    Match match;
    if (auto found = programs_.find(executablePath); found != programs_.end())
        match.programOf = found->second;
    if (folders_.empty()) return match;
    for (auto slash = executablePath.rfind('/'); slash != std::string_view::npos && slash > 0;
         slash = executablePath.rfind('/', slash - 1)) {
        if (auto found = folders_.find(executablePath.substr(0, slash)); found != folders_.end())
            appendIDs(match.folderOf, found->second);
    }
    return match;
}

bool ApplicationIndex::isInstalled(std::string_view identifier) const {
    return installed_.find(identifier) != installed_.end();
}

const std::string *ApplicationIndex::name(std::string_view identifier) const {
    auto found = names_.find(identifier);
    return found == names_.end() ? nullptr : &found->second;
}

}  // namespace orvix
