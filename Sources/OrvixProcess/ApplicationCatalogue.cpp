/*
 * Lists the applications the chooser offers: desktop entries from each entry folder in order, then
 * bundles from each bundle folder, all sharing one set of claimed identifiers so the first
 * occurrence of an ID wins. A desktop entry claims its ID before the hidden, NoDisplay and TryExec
 * checks, so a hidden one still suppresses later entries and bundles with that ID. The result is
 * sorted by name in localized order, with ties broken by identifier.
 */
#include "ApplicationCatalogue.hpp"

#include <algorithm>
#include <set>

#include "BundleResolver.hpp"
#include "DesktopEntry.hpp"
#include "LocalizedStandardOrder.hpp"

namespace orvix::ApplicationCatalogue {

namespace fs = std::filesystem;

namespace {

std::string bundleIcon(const fs::path &bundle, const BundleInfo &info) {
    // Only a bare file name inside Resources is used; a missing or empty name, or one containing a
    // slash, gives no icon.
    if (!info.iconFile || info.iconFile->empty() || info.iconFile->find('/') != std::string::npos)
        return "";
    const fs::path resources = bundle / "Contents" / "Resources";
    std::error_code error;
    // The name as written is tried before the name plus ".icns"; a status error counts as not
    // found.
    for (const fs::path &candidate :
         {resources / *info.iconFile, resources / (*info.iconFile + ".icns")})
        if (fs::is_regular_file(candidate, error)) return candidate.string();
    return "";
}

}  // namespace

std::vector<InstalledApplication> installed(const ApplicationSources &sources, const char *locale) {
    std::vector<InstalledApplication> applications;
    std::set<std::string> seen;
    for (const auto &folder : sources.entryFolders) {
        for (auto &entry : DesktopEntry::readFolder(folder.path, locale)) {
            // The first entry of an ID decides, also when it hides the application.
            if (!seen.insert(entry.id).second) continue;
            if (entry.hidden || entry.noDisplay) continue;
            if (entry.tryExec && !sources.findProgram(*entry.tryExec)) continue;
            applications.push_back(InstalledApplication{std::move(entry.id), std::move(entry.name),
                                                        std::move(entry.icon), folder.source,
                                                        std::move(entry.file)});
        }
    }
    for (const auto &folder : sources.bundleFolders) {
        std::error_code error;
        // Iteration stops at the first error, keeping the bundles found before it.
        for (fs::directory_iterator it(folder, error), end; !error && it != end;
             it.increment(error)) {
            std::error_code ignored;
            if (!BundleResolver::hasAppExtension(it->path()) || !it->is_directory(ignored))
                continue;
            const auto info = BundleResolver::info(it->path());
            if (!info || !info->identifier || info->identifier->empty()) continue;
            // An identifier that a desktop entry or an earlier bundle already claimed is skipped.
            if (!seen.insert(*info->identifier).second) continue;
            applications.push_back(InstalledApplication{*info->identifier, info->name,
                                                        bundleIcon(it->path(), *info),
                                                        ApplicationSource::bundle, it->path()});
        }
    }
    const LocalizedStandardOrder order;
    std::sort(applications.begin(), applications.end(),
              [&](const InstalledApplication &left, const InstalledApplication &right) {
                  const int byName = order.compare(left.name, right.name);
                  // Equal names fall back to the identifier, which the seen set keeps unique, so
                  // the order is repeatable.
                  return byName != 0 ? byName < 0 : left.identifier < right.identifier;
              });
    return applications;
}

}  // namespace orvix::ApplicationCatalogue
