#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "FileWorker.hpp"

namespace orvix {

// What an application bundle's Contents/Info.plist says about it.
struct BundleInfo {
    std::optional<std::string> identifier;
    // CFBundleDisplayName, else CFBundleName, else the bundle's file name without ".app".
    std::string name;
    // CFBundleExecutable, else the bundle's file name without ".app".
    std::string executableName;
    // CFBundleIconFile: a file in Contents/Resources, with or without its extension.
    std::optional<std::string> iconFile;
};

// The application bundle an executable belongs to: the innermost enclosing "*.app" directory.
struct ApplicationBundle {
    std::filesystem::path url;
    BundleInfo info;
};

// Finds the bundle identifiers of every application bundle (a directory named "*.app", any
// letter case) that encloses an executable, from each bundle's Contents/Info.plist in XML or
// binary form. A helper nested inside another application yields both identifiers.
// Results are cached per executable path; the cache is emptied once it holds more than
// `cacheLimit` paths, so a long-running process never grows without bound.
//
// Given a FileWorker, the Info.plist files are read on its threads: a bundle whose Info.plist
// does not answer counts as unreadable while it is stuck, and what was resolved without it is
// resolved again once it answers.
class BundleResolver {
public:
    static constexpr std::size_t cacheLimit = 8192;
    // Tries at resolving one path when its Info.plist files stall: each try skips the bundles
    // that stalled before.
    static constexpr int attempts = 3;

    struct Resolution {
        std::set<std::string> bundleIDs;
        std::optional<ApplicationBundle> application;
        // A bundle on the way was skipped because its Info.plist did not answer.
        bool provisional = false;
    };

    explicit BundleResolver(FileWorker *worker = nullptr) : worker_(worker) {}

    const Resolution &resolve(const std::string &executablePath);
    const std::set<std::string> &bundleIDs(const std::string &executablePath) {
        return resolve(executablePath).bundleIDs;
    }

    // What one bundle directory's Info.plist says; none when the Info.plist is missing, larger
    // than 1 MiB, unparsable or not a dictionary. Strings of the wrong type count as absent.
    static std::optional<BundleInfo> info(const std::filesystem::path &bundle);
    // What the bytes of `bundle`'s Info.plist say; none when they are beyond the limits of
    // PropertyList, unparsable or not a dictionary.
    static std::optional<BundleInfo> parseInfo(std::string_view bytes,
                                               const std::filesystem::path &bundle);
    // The bundle identifier of one bundle directory; none when the Info.plist cannot be read
    // or has no string "CFBundleIdentifier".
    static std::optional<std::string> bundleIdentifier(const std::filesystem::path &bundle);

    // Whether a directory's name makes it an application bundle ("*.app", any letter case).
    static bool hasAppExtension(const std::filesystem::path &directory);

    std::size_t cacheSize() const { return cache_.size(); }
    // Changes whenever a resolution made without a stuck bundle may now come out otherwise.
    std::uint64_t epoch() const;

private:
    static Resolution walk(const std::string &executablePath);

    FileWorker *worker_;
    std::unordered_map<std::string, std::pair<Resolution, std::uint64_t>> cache_;
};

}  // namespace orvix
