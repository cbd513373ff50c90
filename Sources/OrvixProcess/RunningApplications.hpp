#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include "ApplicationIndex.hpp"
#include "ApplicationSources.hpp"
#include "BundleResolver.hpp"
#include "ProcessTable.hpp"

namespace orvix {

// One of the user's processes that belongs to an application: its executable lies in an
// application bundle or is a desktop entry's program or inside its application folder, or the
// desktop or a sandbox started it in an application's scope.
struct RunningApplication {
    std::int32_t pid = 0;
    ProcessIdentity identity;
    // The executable as the kernel reports it (links resolved), as valid UTF-8.
    std::string executablePath;
    // The innermost enclosing bundle; empty when the executable lies in none.
    std::filesystem::path bundleURL;
    // The application the process is first of all: the innermost bundle's identifier, else the
    // desktop entry its executable belongs to (the one its scope names when that is among them),
    // else its scope's identifier.
    std::optional<std::string> bundleIdentifier;
    // Every identifier the process carries: the identifiers of every enclosing bundle (a helper
    // nested in an application also carries the application's), of every desktop entry it
    // belongs to, and of its scope.
    std::set<std::string> bundleIDs;
    // The bundle's name, or the name of the main identifier's desktop entry, as valid UTF-8.
    std::string name;
    // The application scope's identifier, when it names an installed application.
    std::optional<std::string> scopeIdentifier;
    // The executable itself (its bundles and desktop entries) belongs to an application that is
    // never closed. The scope does not count here: a program started from the file manager or
    // from Zorvane stays in their scope, and that must not make it untouchable.
    bool isProtected = false;
    // The process was gone (or its pid reused) by the time it had been read.
    bool terminated = false;
};

// The running applications of the current user, read from the process table. The boot
// enforcer, the restart guardian and the application all see the user's applications through
// this one listing. What a process is gets worked out once: its cgroup is read when it is first
// seen (and on a few listings after, for launchers that move it into its scope just after
// starting it), and desktop entries only when their folders changed. Given a FileWorker, the
// files the user controls (desktop entries, Info.plist files) are read on its threads, so one
// that never answers cannot hold up the listing.
class RunningApplications {
public:
    static constexpr std::int32_t initialPIDCapacity = 4096;
    static constexpr std::int32_t maximumPIDCapacity = 65536;
    // Listings that read a new process's cgroup; after them it is taken as settled.
    static constexpr unsigned scopeReadings = 8;

    // The real user's applications (ApplicationSources::forCurrentUser).
    explicit RunningApplications(ProcessTable &processes);
    // `worker`, when given, must outlive the listing.
    RunningApplications(ProcessTable &processes, ApplicationSources sources,
                        FileWorker *worker = nullptr);

    // Decides from what a process is (its identity is not read yet) whether the caller wants it.
    using Filter = std::function<bool(const RunningApplication &)>;
    using Found = std::function<void(const RunningApplication &)>;

    // Every process of the real user except this one that belongs to an application and passes
    // `wanted` (all of them when it is empty). When the table is fuller than the buffer, the
    // buffer doubles (up to the maximum) for the next listing; the processes beyond it wait until
    // then.
    std::vector<RunningApplication> list(const Filter &wanted = {});
    // The same processes, each handed to `found` as soon as it is known: first those whose
    // description is still current, then those that have to be worked out (reading files that
    // may be slow), so a known application is never kept waiting by a new one.
    void scan(const Filter &wanted, const Found &found);
    // The application one process of the real user belongs to, as list() would report it; none
    // for another user's process, this process, or one outside every application.
    std::optional<RunningApplication> application(std::int32_t pid);
    // Whether the latest listing failed outright.
    bool listingFailed() const { return listingFailed_; }

    // Kills the process only if it is still the one that was listed: 0 when killed, the error
    // number when the signal failed, 1 when a guard refused.
    std::int32_t forceTerminate(const RunningApplication &application);

    std::int32_t pidCapacity() const { return pidCapacity_; }
    const BundleResolver &resolver() const { return resolver_; }
    const ApplicationIndex &index() const { return index_; }

private:
    // What is known about one pid from earlier listings.
    struct Known {
        std::string path;
        std::vector<std::string> scopeCandidates;
        unsigned readings = 0;
        std::uint64_t generation = UINT64_MAX;
        // The resolver's epoch when the description skipped a bundle that did not answer.
        std::optional<std::uint64_t> provisional;
        std::uint64_t listing = 0;
        // Everything but the identity and the terminated flag.
        RunningApplication application;
    };

    // Brings what is known of one process up to date with its executable and, for its first
    // listings, its scope (`listing` marks it seen).
    void note(std::int32_t pid, const std::string &path, Known &known, std::uint64_t listing);
    bool isCurrent(const Known &known) const;
    void describe(std::int32_t pid, Known &known);
    void consider(std::int32_t pid, const Known &known, const Filter &wanted, const Found &found);

    ProcessTable &processes_;
    BundleResolver resolver_;
    ApplicationIndex index_;
    std::unordered_map<std::int32_t, Known> known_;
    std::uint64_t listings_ = 0;
    std::int32_t pidCapacity_ = initialPIDCapacity;
    std::vector<std::int32_t> pids_;
    bool listingFailed_ = false;
};

}  // namespace orvix
