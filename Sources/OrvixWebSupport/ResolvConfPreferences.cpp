/*
 * Presents one resolver file as the only network service, with the file's path as its identifier.
 * Reading parses nameserver and search/domain lines into a dictionary and also records what stood
 * at the path (a regular file, a symbolic link and its target, or nothing) along with its raw
 * bytes, so that exact state can be recreated later. setDNSConfiguration only stages; commit
 * either recreates such a saved state through putBack or, for any other dictionary, rewrites just
 * the nameserver and search lines through render, keeping every other line as it was. Every write
 * creates a temporary file or link in the same directory, renames it over the path, and then
 * flushes the directory.
 */
#include "ResolvConfPreferences.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <sstream>
#include <string_view>
#include <vector>

#include "WebRootError.hpp"

namespace orvix {

namespace {

// A larger file fails with EFBIG and counts as unreadable, so an endless or huge file cannot fill
// memory.
constexpr std::size_t maximumFileSize = 1024 * 1024;

struct Line {
    std::string text;  // with its line feed, when it had one
    std::string keyword;
    std::vector<std::string> values;
};

std::vector<Line> lines(const std::string &text) {
    std::vector<Line> result;
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t end = text.find('\n', start);
        // The end moves past the line feed; a last line without one keeps none.
        end = end == std::string::npos ? text.size() : end + 1;
        Line line{text.substr(start, end - start), {}, {}};
        std::istringstream words(line.text);
        std::string word;
        if (words >> word && word[0] != '#' && word[0] != ';') {
            line.keyword = word;
            while (words >> word && word[0] != '#' && word[0] != ';') line.values.push_back(word);
        }
        result.push_back(std::move(line));
        start = end;
    }
    return result;
}

// A nameserver line with no address does not count, so render leaves it in place.
bool isServer(const Line &line) {
    return line.keyword == "nameserver" && !line.values.empty();
}
// Both keywords count; parse keeps the values of the last such line.
bool isSearch(const Line &line) {
    return line.keyword == "search" || line.keyword == "domain";
}

// Replaces the lines that `matches` picks by `replacement`, put where the first of them was,
// or at the end when there was none.
void replaceLines(std::vector<Line> &all, bool (*matches)(const Line &),
                  const std::vector<std::string> &replacement) {
    // Example: lines {A, ns1, B, ns2} with replacement {"nameserver ::1"} become {A, "nameserver
    // ::1\n", B}.
    std::optional<std::size_t> first;
    std::vector<Line> kept;
    for (auto &line : all) {
        if (matches(line)) {
            if (!first) first = kept.size();
            continue;
        }
        kept.push_back(std::move(line));
    }
    std::size_t at = first.value_or(kept.size());
    // When adding at the end, a last line without a line feed gets one, so the new line starts on
    // a line of its own.
    if (!first && !kept.empty() && kept.back().text.back() != '\n') kept.back().text += '\n';
    std::vector<Line> inserted;
    for (const auto &text : replacement) inserted.push_back(Line{text + "\n", {}, {}});
    kept.insert(kept.begin() + static_cast<std::ptrdiff_t>(at), inserted.begin(), inserted.end());
    all = std::move(kept);
}

// The values of the resolver-file-kind string; putBack uses them to decide what to recreate.
constexpr const char *fileKind = "file";
constexpr const char *linkKind = "link";
constexpr const char *noneKind = "none";

// Reads the regular file at `path` (following a final link only when `follow`) into `bytes`;
// 0, or the error: ENOENT when there is nothing there.
int readRegular(const std::filesystem::path &path, bool follow, std::string &bytes) {
    // O_NONBLOCK keeps open from blocking on a FIFO, which fstat then rejects with EINVAL, as it
    // does anything that is not a regular file; O_NOFOLLOW makes a final link fail.
    const int fd = ::open(path.c_str(),
                          O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC | (follow ? 0 : O_NOFOLLOW));
    if (fd < 0) return errno;
    struct stat info {};
    int result = ::fstat(fd, &info) == 0 && S_ISREG(info.st_mode) ? 0 : EINVAL;
    bytes.clear();
    char chunk[16384];
    // The loop stops at end of file, on a read error, or once the size limit is passed.
    while (result == 0) {
        const ssize_t got = ::read(fd, chunk, sizeof chunk);
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) result = errno;
        if (got <= 0) break;
        bytes.append(chunk, static_cast<std::size_t>(got));
        if (bytes.size() > maximumFileSize) result = EFBIG;
    }
    ::close(fd);
    return result;
}

// Flushes the directory holding `path`, so that a replacement made in it survives a power
// loss as surely as the journal that was saved after it.
bool syncDirectory(const std::filesystem::path &path) {
    const int fd = ::open(path.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return false;
    const bool synced = ::fsync(fd) == 0;
    ::close(fd);
    return synced;
}

// Replaces `target` in one step by a regular file holding `text`, with the owner and mode of
// the regular file that was there (0644 for a new one).
bool replaceFile(const std::filesystem::path &target, const std::string &text) {
    struct stat info {};
    // Only a regular file's mode and owner are copied; a link or a missing path gives 0644 with
    // the caller as owner.
    const bool existed = ::lstat(target.c_str(), &info) == 0 && S_ISREG(info.st_mode);
    // The temporary file sits in the target's directory so that rename stays on one filesystem;
    // mkostemp replaces the Xs with a unique name and creates the file exclusively.
    std::string temporary = (target.parent_path() / ".resolv.conf.zorvane.XXXXXX").string();
    const int fd = ::mkostemp(temporary.data(), O_CLOEXEC);
    if (fd < 0) return false;
    // Mode and owner are set before any data is written, so the file never appears at the target
    // with other permissions.
    bool good = ::fchmod(fd, existed ? (info.st_mode & 07777) : 0644) == 0 &&
                (!existed || ::fchown(fd, info.st_uid, info.st_gid) == 0);
    std::string_view rest = text;
    while (good && !rest.empty()) {
        const ssize_t written = ::write(fd, rest.data(), rest.size());
        if (written < 0 && errno == EINTR) continue;
        good = written > 0;
        if (good) rest.remove_prefix(static_cast<std::size_t>(written));
    }
    // The data is flushed before the rename, so the new name never points at unwritten data; on
    // any failure the temporary file is removed and the target is left as it was.
    good = good && ::fsync(fd) == 0;
    ::close(fd);
    if (good && ::rename(temporary.c_str(), target.c_str()) == 0) return syncDirectory(target);
    ::unlink(temporary.c_str());
    return false;
}

// Replaces `path` in one step by a symbolic link holding `target`.
bool replaceWithLink(const std::filesystem::path &path, const std::string &target) {
    // A link cannot be made under a generated unique name the way mkostemp makes files, so names
    // are built from the process id and attempt number, and a name that already exists moves on to
    // the next attempt, up to 16 attempts.
    for (int attempt = 0; attempt < 16; ++attempt) {
        const auto temporary =
            path.parent_path() /
            (".resolv.conf.zorvane." + std::to_string(::getpid()) + "." + std::to_string(attempt));
        if (::symlink(target.c_str(), temporary.c_str()) != 0) {
            if (errno == EEXIST) continue;
            return false;
        }
        if (::rename(temporary.c_str(), path.c_str()) == 0) return syncDirectory(path);
        ::unlink(temporary.c_str());
        return false;
    }
    return false;
}

}  // namespace

ResolvConfPreferences::ResolvConfPreferences(std::filesystem::path file,
                                             std::filesystem::path lockFile)
    : file_(std::move(file)), lock_(std::move(lockFile)) {}

std::optional<DNSDictionary> ResolvConfPreferences::parse(const std::string &text) {
    std::vector<std::string> servers;
    std::optional<std::vector<std::string>> search;
    for (const auto &line : lines(text)) {
        if (isServer(line)) servers.push_back(line.values.front());
        if (isSearch(line)) search = line.values;
    }
    if (servers.empty() && !search) return std::nullopt;
    DNSDictionary dictionary;
    if (!servers.empty()) dictionary.setServerAddresses(servers);
    if (search) dictionary.setStrings(searchDomainsKey, *search);
    return dictionary;
}

std::string ResolvConfPreferences::render(const std::string &current,
                                          const std::optional<DNSDictionary> &configuration) {
    // Each part is compared with the file's own parse, and a part left equal is not rewritten, so
    // its lines, comments and spacing stay as they were.
    const auto before = parse(current);
    auto all = lines(current);
    const auto servers = configuration ? configuration->serverAddresses() : std::nullopt;
    const auto search = configuration ? configuration->strings(searchDomainsKey) : std::nullopt;
    if (servers != (before ? before->serverAddresses() : std::nullopt)) {
        std::vector<std::string> replacement;
        for (const auto &server : servers.value_or(std::vector<std::string>{}))
            replacement.push_back("nameserver " + server);
        replaceLines(all, isServer, replacement);
    }
    if (search != (before ? before->strings(searchDomainsKey) : std::nullopt)) {
        std::vector<std::string> replacement;
        // An empty or missing search list removes the search and domain lines without adding one.
        if (search && !search->empty()) {
            std::string line = "search";
            for (const auto &domain : *search) line += " " + domain;
            replacement.push_back(line);
        }
        replaceLines(all, isSearch, replacement);
    }
    std::string text;
    for (const auto &line : all) text += line.text;
    return text;
}

std::optional<ResolvConfPreferences::File> ResolvConfPreferences::read() const {
    struct stat info {};
    // lstat classifies the path itself rather than what a link leads to; a missing path is an
    // answer (a default File), while any other lstat error gives none.
    if (::lstat(file_.c_str(), &info) != 0) {
        if (errno == ENOENT) return File{};
        return std::nullopt;
    }
    File file;
    std::string bytes;
    if (S_ISLNK(info.st_mode)) {
        file.kind = File::Kind::link;
        std::error_code error;
        file.linkTarget = std::filesystem::read_symlink(file_, error).string();
        if (error) return std::nullopt;
        // The link is followed to read the bytes it leads to.
        const int result = readRegular(file_, true, bytes);
        // A link to nowhere: the resolver manager it belongs to is not running.
        if (result == ENOENT) return file;
        if (result != 0) return std::nullopt;
    } else if (S_ISREG(info.st_mode)) {
        file.kind = File::Kind::file;
        if (readRegular(file_, false, bytes) != 0) return std::nullopt;
    } else {
        // Directories, devices and other kinds are unreadable.
        return std::nullopt;
    }
    file.bytes = std::move(bytes);
    return file;
}

std::optional<std::vector<NetworkService>> ResolvConfPreferences::services() {
    // The single service exists only while the file can be read.
    if (!read()) return std::nullopt;
    return std::vector<NetworkService>{{file_.string(), serviceName, true}};
}

std::optional<NetworkService> ResolvConfPreferences::service(const std::string &identifier) {
    if (identifier != file_.string()) return std::nullopt;
    return NetworkService{file_.string(), serviceName, true};
}

bool ResolvConfPreferences::hasDNS(const std::string &identifier) {
    return identifier == file_.string();
}

std::optional<DNSDictionary> ResolvConfPreferences::dnsConfiguration(
    const std::string &identifier) {
    if (identifier != file_.string()) return std::nullopt;
    if (staged_) return *staged_;
    const auto file = read();
    if (!file) throw WebRootError(unreadableMessage);
    // The dictionary always carries the kind, and carries the link target and bytes when they
    // exist, so that committing it again takes the putBack path.
    DNSDictionary dictionary = parse(file->bytes.value_or("")).value_or(DNSDictionary());
    const char *kind = file->kind == File::Kind::file   ? fileKind
                       : file->kind == File::Kind::link ? linkKind
                                                        : noneKind;
    dictionary.setString(DNSDictionary::resolverFileKindKey, kind);
    if (file->kind == File::Kind::link)
        dictionary.setString(DNSDictionary::resolverFileLinkKey, file->linkTarget);
    if (file->bytes)
        dictionary.setData(DNSDictionary::resolverFileBytesKey,
                           std::vector<std::uint8_t>(file->bytes->begin(), file->bytes->end()));
    return dictionary;
}

bool ResolvConfPreferences::setDNSConfiguration(const std::string &identifier,
                                                const std::optional<DNSDictionary> &configuration) {
    if (identifier != file_.string()) return false;
    staged_ = configuration;
    return true;
}

bool ResolvConfPreferences::commit() {
    if (!staged_) return true;
    const auto current = read();
    if (!current) return false;
    // A dictionary with a kind string is a full snapshot and goes back whole; any other
    // dictionary, including none, is rendered into the current text.
    if (*staged_ && (*staged_)->string(DNSDictionary::resolverFileKindKey)) {
        if (!putBack(**staged_, *current)) return false;
    } else {
        const std::string before = current->bytes.value_or("");
        const auto text = render(before, *staged_);
        // Through a link to where it leads, so the link stays; a link to nowhere is replaced.
        std::error_code error;
        // canonical follows the links; when it fails, for example for a link leading nowhere, the
        // path itself is replaced.
        auto target = std::filesystem::canonical(file_, error);
        if (error) target = file_;
        // Unchanged text writes nothing.
        if (text != before && !replaceFile(target, text)) return false;
    }
    // Cleared only on success, so a failed commit can be retried with the same staged value.
    staged_.reset();
    return true;
}

bool ResolvConfPreferences::putBack(const DNSDictionary &saved, const File &current) const {
    const auto kind = saved.string(DNSDictionary::resolverFileKindKey);
    const auto data = saved.data(DNSDictionary::resolverFileBytesKey);
    const auto bytes =
        data ? std::optional<std::string>(std::string(data->begin(), data->end())) : std::nullopt;
    // Nothing stood there before, so whatever is there now is removed, and the removal is flushed.
    if (kind == noneKind) {
        if (current.kind == File::Kind::none) return true;
        return ::unlink(file_.c_str()) == 0 && syncDirectory(file_);
    }
    if (kind == fileKind) {
        if (!bytes) return false;
        // Matching bytes need no rewrite.
        if (current.kind == File::Kind::file && current.bytes == bytes) return true;
        return replaceFile(file_, *bytes);
    }
    if (kind != linkKind) return false;
    const auto link = saved.string(DNSDictionary::resolverFileLinkKey);
    if (!link || link->empty()) return false;
    // The link is replaced only when it is missing or points elsewhere.
    if (current.kind != File::Kind::link || current.linkTarget != *link) {
        if (!replaceWithLink(file_, *link)) return false;
    }
    if (!bytes) return true;
    // What the link led to goes back too, when it still leads somewhere.
    std::error_code error;
    const auto target = std::filesystem::canonical(file_, error);
    // A link that leads nowhere is restored on its own, without the bytes.
    if (error) return true;
    std::string now;
    // The path is already resolved, so no link is followed; equal content is left untouched.
    if (readRegular(target, false, now) == 0 && now == *bytes) return true;
    return replaceFile(target, *bytes);
}

}  // namespace orvix
