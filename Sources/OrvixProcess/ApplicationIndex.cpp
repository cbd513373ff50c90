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

// The place the worker knows a reading by until it enters its first folder.
constexpr const char *readingPlace = "installed applications";

void addID(std::vector<std::string> &ids, const std::string &id) {
    if (std::find(ids.begin(), ids.end(), id) == ids.end()) ids.push_back(id);
}

void appendIDs(std::vector<std::string> &ids, const std::vector<std::string> &more) {
    for (const auto &id : more) addID(ids, id);
}

// Links resolved as far as the path exists, so "/bin" and "/usr/bin" compare equal on a
// merged /usr.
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

// Everything that reads the folders: their watch, the entries and Flatpaks read so far, the
// programs that were missing. It runs on one thread at a time, the caller's or a worker's, and
// enters each folder before it touches it.
class ApplicationIndex::Reader {
public:
    Reader(ApplicationSources sources, std::function<double()> uptime, bool useInotify)
        : sources_(std::move(sources)),
          uptime_(std::move(uptime)),
          useInotify_(useInotify),
          entries_(sources_.entryFolders.size()),
          flatpaks_(sources_.flatpakFolders.size()) {}

    // A new index when anything changed since the last call (everything the first time).
    std::shared_ptr<const Contents> refresh();

private:
    struct Missing {
        std::size_t folder = 0;
        std::string word;
    };

    void resolveFolders();
    std::shared_ptr<const Contents> rebuild();
    std::set<std::string> readFlatpaks(const fs::path &folder) const;
    std::optional<fs::path> conventionFolder(const fs::path &program) const;
    bool isShared(const fs::path &folder) const;

    ApplicationSources sources_;
    std::function<double()> uptime_;
    bool useInotify_;
    std::unique_ptr<FolderWatch> watch_;
    // The search path with links resolved, in its order.
    std::vector<fs::path> searchFolders_;
    // The shared folders as written and with links resolved.
    std::vector<fs::path> sharedFolders_;
    std::vector<std::vector<DesktopEntry>> entries_;
    std::vector<std::set<std::string>> flatpaks_;
    std::vector<Missing> missingPrograms_;
    bool searchPathChanged_ = false;
    double nextRecheck_ = 0;
};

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

void ApplicationIndex::Reader::resolveFolders() {
    for (const auto &folder : sources_.searchPath)
        searchFolders_.push_back(FileWorker::enter(folder.native()) ? resolvedFolder(folder)
                                                                    : folder.lexically_normal());
    for (const auto &folder : sources_.sharedFolders) {
        for (auto form :
             {folder, FileWorker::enter(folder.native()) ? resolvedFolder(folder) : folder}) {
            if (std::find(sharedFolders_.begin(), sharedFolders_.end(), form) ==
                sharedFolders_.end())
                sharedFolders_.push_back(std::move(form));
        }
    }
}

std::shared_ptr<const ApplicationIndex::Contents> ApplicationIndex::Reader::refresh() {
    if (!watch_) {
        resolveFolders();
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
        rebuild = searchPathChanged_ ||
                  std::any_of(missingPrograms_.begin(), missingPrograms_.end(),
                              [&](const Missing &missing) {
                                  const auto &folder = sources_.entryFolders[missing.folder].path;
                                  return FileWorker::enter(folder.native()) &&
                                         sources_.findProgram(missing.word).has_value();
                              });
    }
    if (!rebuild) return nullptr;
    auto contents = this->rebuild();
    searchPathChanged_ = false;
    nextRecheck_ = now + programRecheckInterval;
    return contents;
}

std::set<std::string> ApplicationIndex::Reader::readFlatpaks(const fs::path &folder) const {
    std::set<std::string> ids;
    if (!FileWorker::enter(folder.native())) return ids;
    std::error_code error;
    for (fs::directory_iterator it(folder, error), end; !error && it != end; it.increment(error)) {
        std::error_code ignored;
        if (it->is_directory(ignored)) ids.insert(it->path().filename().string());
    }
    return ids;
}

bool ApplicationIndex::Reader::isShared(const fs::path &folder) const {
    return std::find(sharedFolders_.begin(), sharedFolders_.end(), folder) != sharedFolders_.end();
}

std::optional<fs::path> ApplicationIndex::Reader::conventionFolder(const fs::path &program) const {
    // Debian's browsers and mail readers put a script in /usr/bin that starts the real program
    // in /usr/lib/<name>/ (Chromium: /usr/bin/chromium and /usr/lib/chromium/chromium).
    const fs::path shared = program.parent_path();
    const auto found = std::find(searchFolders_.begin(), searchFolders_.end(), shared);
    if (found == searchFolders_.end()) return std::nullopt;
    const auto &place =
        sources_.searchPath[static_cast<std::size_t>(found - searchFolders_.begin())];
    if (!FileWorker::enter(place.native())) return std::nullopt;
    const fs::path candidate = shared.parent_path() / "lib" / program.filename();
    struct stat info {};
    if (::stat(candidate.c_str(), &info) != 0 || !S_ISDIR(info.st_mode)) return std::nullopt;
    const fs::path folder = resolvedFolder(candidate);
    if (isShared(folder) || !isScript(program)) return std::nullopt;
    return folder;
}

std::shared_ptr<const ApplicationIndex::Contents> ApplicationIndex::Reader::rebuild() {
    auto contents = std::make_shared<Contents>();
    missingPrograms_.clear();
    // Every entry of an ID counts, not only the one that takes precedence: an entry of the same
    // name in the user's own folder must not hide what the installed one's program is.
    for (std::size_t index = 0; index < entries_.size(); index++) {
        const auto &folder = sources_.entryFolders[index].path;
        for (const auto &entry : entries_[index]) {
            contents->installed.insert(entry.id);
            contents->names.try_emplace(entry.id, entry.name);
            const auto word = entry.programWord();
            // A program named by its path is looked at on behalf of the entry's folder.
            if (!word || !FileWorker::enter(folder.native())) continue;
            const auto program = sources_.findProgram(*word);
            if (!program) {
                missingPrograms_.push_back({index, *word});
                continue;
            }
            if (isLauncher(program->filename().string()) &&
                !(entry.execRunsProgramAlone() && isLauncher(fs::path(*word).filename().string())))
                continue;
            addID(contents->programs[program->string()], entry.id);
            const fs::path folderOfProgram = program->parent_path();
            if (!isShared(folderOfProgram))
                addID(contents->folders[folderOfProgram.string()], entry.id);
            else if (auto convention = conventionFolder(*program))
                addID(contents->folders[convention->string()], entry.id);
        }
    }
    for (const auto &installation : flatpaks_)
        contents->installed.insert(installation.begin(), installation.end());
    return contents;
}

ApplicationIndex::ApplicationIndex(ApplicationSources sources, std::function<double()> uptime,
                                   bool useInotify, FileWorker *worker)
    : sources_(std::move(sources)),
      uptime_(uptime ? std::move(uptime) : std::function<double()>(systemUptime)),
      useInotify_(useInotify),
      worker_(worker),
      contents_(std::make_shared<Contents>()) {}

ApplicationIndex::~ApplicationIndex() = default;

bool ApplicationIndex::adopt(std::shared_ptr<const Contents> contents) {
    if (!contents) return false;
    contents_ = std::move(contents);
    generation_++;
    return true;
}

bool ApplicationIndex::refresh() {
    if (!worker_) {
        if (!reader_) reader_ = std::make_shared<Reader>(sources_, uptime_, useInotify_);
        return adopt(reader_->refresh());
    }
    // A reading from an earlier call: taken up when done, left to go on while it moves on, and
    // given up (with its reader) once it is stuck at a folder; a fresh one then starts at once.
    if (reading_) {
        if (reading_->waitFor(std::chrono::steady_clock::duration::zero())) {
            const auto reading = std::move(reading_);
            return adopt(reading->take());
        }
        if (!reading_->stalled()) return false;
        worker_->abandon(*reading_);
        reading_.reset();
        reader_.reset();
    }
    // Something that got stuck answers again: what may have skipped it reads afresh.
    if (reader_ && worker_->recoveries() != readerRecoveries_) reader_.reset();
    if (!reader_) {
        reader_ = std::make_shared<Reader>(sources_, uptime_, useInotify_);
        readerRecoveries_ = worker_->recoveries();
    }
    try {
        reading_ = worker_->start(readingPlace, [reader = reader_] { return reader->refresh(); });
    } catch (const FileWorker::Stalled &) {
        // Too many threads are stuck: the index stays as it is for now.
        return false;
    }
    if (!reading_->waitFor(worker_->limit())) {
        if (reading_->stalled()) {
            worker_->abandon(*reading_);
            reading_.reset();
            reader_.reset();
        }
        return false;
    }
    const auto reading = std::move(reading_);
    return adopt(reading->take());
}

ApplicationIndex::Match ApplicationIndex::applicationsOf(std::string_view executablePath) const {
    Match match;
    const Contents &contents = *contents_;
    if (auto found = contents.programs.find(executablePath); found != contents.programs.end())
        match.programOf = found->second;
    if (contents.folders.empty()) return match;
    for (auto slash = executablePath.rfind('/'); slash != std::string_view::npos && slash > 0;
         slash = executablePath.rfind('/', slash - 1)) {
        if (auto found = contents.folders.find(executablePath.substr(0, slash));
            found != contents.folders.end())
            appendIDs(match.folderOf, found->second);
    }
    return match;
}

bool ApplicationIndex::isInstalled(std::string_view identifier) const {
    return contents_->installed.find(identifier) != contents_->installed.end();
}

const std::string *ApplicationIndex::name(std::string_view identifier) const {
    auto found = contents_->names.find(identifier);
    return found == contents_->names.end() ? nullptr : &found->second;
}

}  // namespace orvix
