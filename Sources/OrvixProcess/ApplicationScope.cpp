#include "ApplicationScope.hpp"

#include <optional>

namespace orvix::ApplicationScope {

namespace {

// The path of the unified (version 2) hierarchy, or of systemd's own on a legacy one.
std::optional<std::string_view> cgroupPath(std::string_view file) {
    std::optional<std::string_view> legacy;
    while (!file.empty()) {
        const auto end = file.find('\n');
        const std::string_view line = file.substr(0, end);
        file = end == std::string_view::npos ? std::string_view() : file.substr(end + 1);
        if (line.starts_with("0::")) return line.substr(3);
        const auto first = line.find(':');
        if (first == std::string_view::npos) continue;
        const auto second = line.find(':', first + 1);
        if (second != std::string_view::npos &&
            line.substr(first + 1, second - first - 1) == "name=systemd")
            legacy = line.substr(second + 1);
    }
    return legacy;
}

int hexValue(char digit) {
    if (digit >= '0' && digit <= '9') return digit - '0';
    if (digit >= 'a' && digit <= 'f') return digit - 'a' + 10;
    if (digit >= 'A' && digit <= 'F') return digit - 'A' + 10;
    return -1;
}

bool isValidUTF8(std::string_view text) {
    std::size_t index = 0;
    while (index < text.size()) {
        const auto lead = static_cast<unsigned char>(text[index]);
        std::size_t length = lead < 0x80           ? 1
                             : (lead >> 5) == 0x6  ? 2
                             : (lead >> 4) == 0xE  ? 3
                             : (lead >> 3) == 0x1E ? 4
                                                   : 0;
        if (length == 0 || index + length > text.size()) return false;
        for (std::size_t next = 1; next < length; next++)
            if ((static_cast<unsigned char>(text[index + next]) >> 6) != 0x2) return false;
        index += length;
    }
    return true;
}

// Undoes systemd's "\xNN" escapes. None for a malformed escape or a result that cannot be an
// identifier (empty, a NUL or a slash, not UTF-8).
std::optional<std::string> unescaped(std::string_view text) {
    std::string result;
    for (std::size_t index = 0; index < text.size(); index++) {
        if (text[index] != '\\') {
            result.push_back(text[index]);
            continue;
        }
        if (index + 3 >= text.size() || text[index + 1] != 'x') return std::nullopt;
        const int high = hexValue(text[index + 2]);
        const int low = hexValue(text[index + 3]);
        if (high < 0 || low < 0) return std::nullopt;
        result.push_back(static_cast<char>(high * 16 + low));
        index += 3;
    }
    if (result.empty() || result.find('\0') != std::string::npos ||
        result.find('/') != std::string::npos || !isValidUTF8(result))
        return std::nullopt;
    return result;
}

std::vector<std::string_view> split(std::string_view text, char separator) {
    std::vector<std::string_view> pieces;
    for (std::size_t start = 0;;) {
        const auto end = text.find(separator, start);
        pieces.push_back(text.substr(start, end == std::string_view::npos ? end : end - start));
        if (end == std::string_view::npos) return pieces;
        start = end + 1;
    }
}

void add(std::vector<std::string> &candidates, std::string_view escaped) {
    if (auto identifier = unescaped(escaped)) candidates.push_back(std::move(*identifier));
}

// "app[-<launcher>]-<ID>-<n>.scope" or "app[-<launcher>]-<ID>[@…].service": the ID with and
// without a launcher in front. Dashes inside the ID should be escaped, but a launcher that
// left them alone still gives the whole ID as one of the readings.
void addSystemd(std::vector<std::string> &candidates, std::string_view name, bool scope) {
    if (!scope) name = name.substr(0, name.find('@'));
    auto pieces = split(name, '-');
    if (scope) {
        if (pieces.size() < 3) return;
        pieces.pop_back();
    }
    if (pieces.size() < 2) return;
    const auto joined = [&](std::size_t first) {
        const char *begin = pieces[first].data();
        const char *end = pieces.back().data() + pieces.back().size();
        return std::string_view(begin, static_cast<std::size_t>(end - begin));
    };
    if (pieces.size() >= 3) add(candidates, joined(2));
    add(candidates, joined(1));
}

// "snap.<snap>.<app>-<uuid>.scope" or "snap.<snap>.<app>.service": "<snap>_<app>". App names
// may hold dashes, so every reading that stops at a dash is offered, longest first.
void addSnap(std::vector<std::string> &candidates, std::string_view name) {
    const auto dot = name.find('.');
    if (dot == 0 || dot == std::string_view::npos) return;
    const std::string_view snap = name.substr(0, dot);
    std::string_view app = name.substr(dot + 1);
    app = app.substr(0, app.find('.'));
    for (std::size_t length = app.size(); length > 0;) {
        add(candidates, std::string(snap) + "_" + std::string(app.substr(0, length)));
        const auto dash = app.rfind('-', length - 1);
        if (dash == std::string_view::npos || dash == 0) break;
        length = dash;
    }
}

}  // namespace

std::vector<std::string> candidates(std::string_view cgroupFile) {
    std::vector<std::string> result;
    const auto path = cgroupPath(cgroupFile);
    if (!path) return result;
    // Only the process's own cgroup counts: a terminal's slice also holds every shell it runs.
    const auto slash = path->rfind('/');
    const std::string_view leaf = slash == std::string_view::npos ? *path : path->substr(slash + 1);
    if (leaf.empty() || leaf.size() > maximumUnitNameSize) return result;

    const bool scope = leaf.ends_with(".scope");
    const bool service = leaf.ends_with(".service");
    if (!scope && !service) return result;
    const std::string_view name = leaf.substr(0, leaf.size() - (scope ? 6 : 8));
    if (name.starts_with("app-"))
        addSystemd(result, name, scope);
    else if (name.starts_with("snap."))
        addSnap(result, name.substr(5));
    return result;
}

}  // namespace orvix::ApplicationScope
