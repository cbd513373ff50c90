#include "RunningApplications.hpp"

#include <algorithm>

#include "ApplicationScope.hpp"
#include "BootEnforcement.hpp"
#include "TextRepair.hpp"

namespace orvix {

RunningApplications::RunningApplications(ProcessTable &processes)
    : RunningApplications(processes, ApplicationSources::forCurrentUser()) {}

RunningApplications::RunningApplications(ProcessTable &processes, ApplicationSources sources,
                                         FileWorker *worker)
    : processes_(processes), resolver_(worker), index_(std::move(sources), nullptr, true, worker) {}

std::vector<RunningApplication> RunningApplications::list(const Filter &wanted) {
    std::vector<RunningApplication> applications;
    scan(wanted,
         [&](const RunningApplication &application) { applications.push_back(application); });
    return applications;
}

bool RunningApplications::isCurrent(const Known &known) const {
    return known.generation == index_.generation() &&
           (!known.provisional || *known.provisional == resolver_.epoch());
}

void RunningApplications::consider(std::int32_t pid, const Known &known, const Filter &wanted,
                                   const Found &found) {
    const RunningApplication &draft = known.application;
    if ((draft.bundleIDs.empty() && draft.bundleURL.empty()) || (wanted && !wanted(draft))) return;

    const auto identity = processes_.identity(pid);
    if (!identity || identity->uid != processes_.realUserID()) return;
    // The pid may have passed to another process since its path was read. What is
    // reported (and later killed) is the process of this identity, so its path must be the
    // one resolved; otherwise the process counts as terminated.
    const auto confirmed = processes_.executablePath(pid);

    RunningApplication application = draft;
    application.identity = *identity;
    application.terminated = !confirmed || *confirmed != known.path;
    found(application);
}

void RunningApplications::scan(const Filter &wanted, const Found &found) {
    index_.refresh();
    const std::uint64_t listing = ++listings_;

    const std::int32_t capacity = pidCapacity_;
    pids_.assign(static_cast<std::size_t>(capacity), 0);
    const std::int32_t count = processes_.listPIDs(pids_.data(), capacity);
    listingFailed_ = count < 0;
    if (count >= capacity && capacity < maximumPIDCapacity) pidCapacity_ = capacity * 2;

    const std::int32_t self = processes_.ownPID();
    const std::int32_t examined = std::min(capacity, std::max(count, 0));
    std::size_t seen = 0;
    std::vector<std::int32_t> undescribed;
    for (std::int32_t index = 0; index < examined; index++) {
        const std::int32_t pid = pids_[static_cast<std::size_t>(index)];
        if (pid <= 1 || pid == self) continue;
        // The executable decides first: what it is was worked out when the process was first
        // seen, so every process that is no application (or one the caller does not want)
        // costs a single read. Owner and start time are read only for the rest.
        const auto path = processes_.executablePath(pid);
        if (!path) continue;
        seen++;
        Known &known = known_[pid];
        note(pid, *path, known, listing);
        if (isCurrent(known))
            consider(pid, known, wanted, found);
        else
            undescribed.push_back(pid);
    }
    // What has to be worked out comes last: it may read files, and those may be slow.
    for (const std::int32_t pid : undescribed) {
        Known &known = known_[pid];
        describe(pid, known);
        consider(pid, known, wanted, found);
    }
    // Processes that are gone take what was known about them along.
    if (known_.size() > seen)
        std::erase_if(known_,
                      [listing](const auto &item) { return item.second.listing != listing; });
}

std::optional<RunningApplication> RunningApplications::application(std::int32_t pid) {
    index_.refresh();
    if (pid <= 1 || pid == processes_.ownPID()) return std::nullopt;
    const auto path = processes_.executablePath(pid);
    if (!path) return std::nullopt;
    // What the listings learnt about the process is used, and left as the listings keep it.
    Known unlisted;
    const auto entry = known_.find(pid);
    Known &known = entry != known_.end() ? entry->second : unlisted;
    note(pid, *path, known, known.listing);
    if (!isCurrent(known)) describe(pid, known);
    std::optional<RunningApplication> application;
    consider(pid, known, {}, [&](const RunningApplication &found) { application = found; });
    return application;
}

void RunningApplications::note(std::int32_t pid, const std::string &path, Known &known,
                               std::uint64_t listing) {
    if (known.listing == 0 || known.path != path) {
        known = Known();
        known.path = path;
    }
    known.listing = listing;
    if (known.readings < scopeReadings) {
        known.readings++;
        const auto text = processes_.cgroup(pid);
        auto candidates = text ? ApplicationScope::candidates(*text) : std::vector<std::string>();
        if (candidates != known.scopeCandidates) {
            known.scopeCandidates = std::move(candidates);
            known.generation = UINT64_MAX;
        }
    }
}

void RunningApplications::describe(std::int32_t pid, Known &known) {
    RunningApplication &application = known.application;
    application = RunningApplication{};
    application.pid = pid;
    application.executablePath = repairedUTF8(known.path);

    // Resolved by the path's own bytes: a copy of an application renamed with bytes that are no
    // UTF-8 is still that application.
    const auto &resolution = resolver_.resolve(known.path);
    known.generation = index_.generation();
    known.provisional.reset();
    if (resolution.provisional) known.provisional = resolver_.epoch();
    const auto entries = index_.applicationsOf(known.path);
    std::set<std::string> own = resolution.bundleIDs;
    own.insert(entries.programOf.begin(), entries.programOf.end());
    own.insert(entries.folderOf.begin(), entries.folderOf.end());
    const auto &protectedIDs = ProtectedApplications::identifiers();
    application.isProtected = std::any_of(
        own.begin(), own.end(), [&](const std::string &id) { return protectedIDs.contains(id); });

    for (const auto &candidate : known.scopeCandidates) {
        if (index_.isInstalled(candidate)) {
            application.scopeIdentifier = candidate;
            break;
        }
    }
    const auto &scope = application.scopeIdentifier;

    const auto &bundle = resolution.application;
    if (bundle) application.bundleURL = bundle->url;
    if (bundle && bundle->info.identifier) {
        application.bundleIdentifier = bundle->info.identifier;
        application.name = bundle->info.name;
    } else {
        // The entry the executable belongs to, the one its scope names when that is among
        // them (two entries may share a program), else the scope's application.
        const std::string *entry = !entries.programOf.empty()  ? &entries.programOf.front()
                                   : !entries.folderOf.empty() ? &entries.folderOf.front()
                                                               : nullptr;
        const bool scopeIsOwn = scope && own.contains(*scope);
        application.bundleIdentifier = entry && !scopeIsOwn ? std::optional(*entry) : scope;
        if (application.bundleIdentifier) {
            const std::string *entryName = index_.name(*application.bundleIdentifier);
            application.name = entryName ? *entryName : *application.bundleIdentifier;
        } else if (bundle) {
            application.name = bundle->info.name;
        }
    }

    application.name = repairedUTF8(application.name);
    application.bundleIDs = std::move(own);
    if (scope) application.bundleIDs.insert(*scope);
}

std::int32_t RunningApplications::forceTerminate(const RunningApplication &application) {
    return processes_.killIfOwned(application.pid, application.identity);
}

}  // namespace orvix
