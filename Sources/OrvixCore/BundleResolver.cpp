/*
 * Finds the application bundles that enclose an executable by climbing its parent folders and
 * reading each "*.app" folder's Contents/Info.plist through BootFiles::readBytes and PropertyList.
 * walk does the climb; resolve runs it directly, or on the FileWorker's threads with retries when
 * a bundle stalls. Each cached result is stored with the worker's recovery count, so a provisional
 * result, made while a stuck bundle was skipped, is computed again once that count changes.
 */
#include "BundleResolver.hpp"

#include <cctype>
#include <cstdint>

#include "BootFiles.hpp"
#include "PropertyList.hpp"

namespace orvix {

bool BundleResolver::hasAppExtension(const std::filesystem::path &directory) {
    const std::string name = directory.filename().string();
    // ".app" alone is a hidden name without an extension.
    if (name.size() < 5) return false;
    // The last four characters, compared ignoring case: "Mail.APP" gives ".APP" and passes,
    // "Mail.apps" does not.
    const std::string extension = name.substr(name.size() - 4);
    return extension[0] == '.' && std::tolower(static_cast<unsigned char>(extension[1])) == 'a' &&
           std::tolower(static_cast<unsigned char>(extension[2])) == 'p' &&
           std::tolower(static_cast<unsigned char>(extension[3])) == 'p';
}

namespace {

std::optional<std::string> stringValue(plist_t dictionary, const char *key) {
    plist_t value = plist_dict_get_item(dictionary, key);
    // A missing key and a value of another type, such as an integer identifier, both count as
    // absent.
    if (value == nullptr || plist_get_node_type(value) != PLIST_STRING) return std::nullopt;
    std::uint64_t length = 0;
    const char *text = plist_get_string_ptr(value, &length);
    // The length comes from the plist node rather than a NUL search, so the copy keeps every byte
    // of the string.
    return text != nullptr ? std::string(text, length) : std::string();
}

}  // namespace

std::optional<BundleInfo> BundleResolver::info(const std::filesystem::path &bundle) {
    std::string bytes;
    try {
        bytes = BootFiles::readBytes(bundle / "Contents" / "Info.plist");
    } catch (const std::exception &) {
        return std::nullopt;
    }
    return parseInfo(bytes, bundle);
}

std::optional<BundleInfo> BundleResolver::parseInfo(std::string_view bytes,
                                                    const std::filesystem::path &bundle) {
    const auto owner = PropertyList::parse(bytes);
    // root is borrowed from owner; every string taken from it is copied into BundleInfo before
    // owner leaves scope.
    plist_t root = owner.get();
    if (root == nullptr || plist_get_node_type(root) != PLIST_DICT) return std::nullopt;

    const std::string fileName = bundle.filename().string();
    // "Safari.app" gives the stem "Safari"; a name without the extension is used whole.
    const std::string stem =
        hasAppExtension(bundle) ? fileName.substr(0, fileName.size() - 4) : fileName;
    BundleInfo info;
    info.identifier = stringValue(root, "CFBundleIdentifier");
    auto name = stringValue(root, "CFBundleDisplayName");
    // An empty display name falls through to CFBundleName, and an empty or absent one of those to
    // the stem.
    if (!name || name->empty()) name = stringValue(root, "CFBundleName");
    info.name = name && !name->empty() ? *name : stem;
    auto executable = stringValue(root, "CFBundleExecutable");
    info.executableName = executable && !executable->empty() ? *executable : stem;
    info.iconFile = stringValue(root, "CFBundleIconFile");
    return info;
}

std::optional<std::string> BundleResolver::bundleIdentifier(const std::filesystem::path &bundle) {
    auto bundleInfo = info(bundle);
    return bundleInfo ? bundleInfo->identifier : std::nullopt;
}

std::uint64_t BundleResolver::epoch() const {
    // Without a worker this stays 0, and walk never marks a result provisional, because enter is
    // always true off the worker's threads.
    return worker_ ? worker_->recoveries() : 0;
}

BundleResolver::Resolution BundleResolver::walk(const std::string &executablePath) {
    Resolution resolution;
    std::filesystem::path directory = std::filesystem::path(executablePath).parent_path();
    while (!directory.empty() && directory != directory.root_path()) {
        if (hasAppExtension(directory)) {
            std::optional<BundleInfo> bundleInfo;
            // Run by a FileWorker: a bundle whose Info.plist did not answer before is skipped.
            if (FileWorker::enter(directory.native()))
                bundleInfo = info(directory);
            else
                resolution.provisional = true;
            if (bundleInfo && bundleInfo->identifier)
                resolution.bundleIDs.insert(*bundleInfo->identifier);
            // The innermost bundle is the application the process belongs to, readable or not.
            if (!resolution.application) {
                const std::string fileName = directory.filename().string();
                // Taking off four characters is sound because hasAppExtension only passes names of
                // five characters or more.
                resolution.application = ApplicationBundle{
                    directory, bundleInfo.value_or(BundleInfo{
                                   std::nullopt, fileName.substr(0, fileName.size() - 4),
                                   fileName.substr(0, fileName.size() - 4), std::nullopt})};
            }
        }
        directory = directory.parent_path();
    }
    return resolution;
}

const BundleResolver::Resolution &BundleResolver::resolve(const std::string &executablePath) {
    if (auto found = cache_.find(executablePath); found != cache_.end()) {
        const auto &[resolution, epoch] = found->second;
        // A complete result stays cached until the cache is cleared; a provisional one only while
        // no stalled work has come back since.
        if (!resolution.provisional || epoch == this->epoch()) return resolution;
        // A bundle it skipped may answer again.
        cache_.erase(found);
    }

    // Read before the walk, so a recovery during it makes this entry stale at the next lookup
    // instead of being missed.
    const std::uint64_t epoch = this->epoch();
    Resolution resolution;
    if (!worker_) {
        resolution = walk(executablePath);
    } else {
        // When every attempt stalls, the result stays empty and provisional, so the next lookup
        // after a recovery tries again.
        resolution.provisional = true;
        for (int attempt = 0; attempt < attempts; attempt++) {
            try {
                resolution =
                    worker_->run(executablePath, [executablePath] { return walk(executablePath); });
                break;
            } catch (const FileWorker::Stalled &) {
                // The bundle it was reading is stuck now, and the next try skips it.
            }
        }
    }
    // Past 8192 entries everything is dropped at once. The returned reference lasts until a later
    // resolve erases this entry or clears the cache.
    if (cache_.size() > cacheLimit) cache_.clear();
    return cache_.emplace(executablePath, std::pair{std::move(resolution), epoch})
        .first->second.first;
}

}  // namespace orvix
