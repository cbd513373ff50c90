// One tick of the application's controller during a session, with N real processes of the
// current user inside application bundles and ten groups whose applications are not running:
// the tick lists and resolves every process, writes the lease, refreshes the helpers' state on
// every fourth tick, and closes nothing.
//
//   build/release/Benchmarks/ModelTickBenchmark
#include <benchmark/benchmark.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QCoreApplication>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "BootFiles.hpp"
#include "FakeServices.hpp"
#include "LinuxWorkspace.hpp"
#include "OrvixModel.hpp"
#include "XDGLoginItemService.hpp"

using namespace orvix;
namespace fs = std::filesystem;

namespace {

// Builds a minimal bundle: an Info.plist with the identifier and the executable name Idle, and a
// copy of /bin/sleep as that executable, so a started child is a real process whose program lies
// inside the bundle.
void writeBundle(const fs::path &bundle, const std::string &identifier) {
    fs::create_directories(bundle / "Contents" / "MacOS");
    std::ofstream(bundle / "Contents" / "Info.plist")
        << R"(<?xml version="1.0" encoding="UTF-8"?><plist version="1.0"><dict>)"
           R"(<key>CFBundleIdentifier</key><string>)"
        << identifier
        << R"(</string><key>CFBundleExecutable</key><string>Idle</string></dict></plist>)";
    fs::copy_file("/bin/sleep", bundle / "Contents" / "MacOS" / "Idle");
}

struct Fixture {
    fs::path root;
    std::vector<pid_t> children;
    ModelLocations locations;
    // Points at the FakeClocks that the model comes to own, kept so the benchmark can still
    // advance time once ownership has passed.
    testing::FakeClocks *clocks = nullptr;
    std::unique_ptr<OrvixModel> model;

    Fixture(int count, bool granted) {
        char pattern[] = "/tmp/zorvane-bench-XXXXXX";
        root = ::mkdtemp(pattern);
        // Thirty different applications, so the bundle cache holds more than one entry.
        for (int index = 0; index < 30; index++)
            writeBundle(root / "apps" / ("Idle" + std::to_string(index) + ".app"),
                        "com.example.idle" + std::to_string(index));
        writeBundle(root / "Applications" / "Zorvane.app", "org.zorvane.app");

        OrvixConfiguration settings;
        settings.timeZoneIdentifier = "UTC";
        settings.blockingEnabled = true;
        // The session ends an hour from now, so every tick during the benchmark falls inside it.
        settings.sessionEndsAt = Instant::now().advanced(3600);
        // Ten groups of five identifiers of the form com.example.absentG.A, none of which names a
        // bundle the children run, so no tick has anything to close.
        for (int group = 0; group < 10; group++) {
            std::vector<BlockedApp> apps;
            for (int app = 0; app < 5; app++) {
                const std::string id =
                    "com.example.absent" + std::to_string(group) + "." + std::to_string(app);
                apps.push_back({id, id});
            }
            settings.groups.emplace_back("G" + std::to_string(group), "Group", apps,
                                         Allowance(60, 0, Instant::now(), Calendar("UTC")), 0);
        }
        locations.bundle = root / "Applications" / "Zorvane.app";
        locations.applicationsDirectory = root / "Applications";
        locations.home = root / "home";
        locations.supportDirectory = root / "support";
        locations.webServiceDirectory = root / "web";
        locations.helperToolsDirectory = root / "helpers";
        locations.unitDirectory = root / "units";
        BootFiles::writeBytes(locations.supportDirectory / "settings.json", settings.toJSON());

        // The children are spread over the thirty bundles by index % 30; 300 children give ten per
        // bundle.
        for (int index = 0; index < count; index++) {
            const fs::path executable = root / "apps" /
                                        ("Idle" + std::to_string(index % 30) + ".app") /
                                        "Contents/MacOS/Idle";
            pid_t pid = ::fork();
            if (pid == 0) {
                ::execl(executable.c_str(), executable.c_str(), "infinity", nullptr);
                ::_exit(127);
            }
            children.push_back(pid);
        }
        ::usleep(200000);  // until every child has become its bundle's program

        ModelServices services;
        auto fakeClocks = std::make_unique<testing::FakeClocks>();
        // The fake wall clock starts at the real current time, consistent with sessionEndsAt,
        // which was also taken from Instant::now.
        fakeClocks->wallClock = Instant::now();
        clocks = fakeClocks.get();
        services.clocks = std::move(fakeClocks);
        // No display here: with a grant, the front application is looked up as on Wayland.
        services.workspace =
            std::make_unique<LinuxWorkspace>(LinuxWorkspace::Session{":none", true});
        services.loginItems =
            std::make_unique<XDGLoginItemService>(locations.home, locations.bundle);
        services.sessionEvents = std::make_unique<SessionEvents>();
        services.chooser = std::make_unique<testing::FakeChooser>();
        services.installer = std::make_unique<testing::FakeInstaller>();
        services.browserScripts = std::make_unique<testing::FakeBrowserScripts>();
        model = std::make_unique<OrvixModel>(std::move(services), locations);
        // No window exists in this benchmark, so showing one does nothing.
        model->setShowWindow([] {});
        // With a grant, access is requested for group G0, waited on and confirmed, in that order,
        // before any timing begins.
        if (granted) {
            model->promptForAccess(AccessRequest::Kind::allowance, "G0");
            model->beginWait("A benchmark needs its grant.");
            model->confirmAccess();
        }
    }

    // The model is destroyed first so it stops before its processes and files go away. Owner
    // permissions are then added to every entry that is not a symlink, so that remove_all is not
    // stopped by an entry lacking them.
    ~Fixture() {
        model.reset();
        for (pid_t pid : children) ::kill(pid, SIGKILL);
        for (pid_t pid : children) ::waitpid(pid, nullptr, 0);
        for (auto it = fs::recursive_directory_iterator(root);
             it != fs::recursive_directory_iterator(); ++it)
            if (!it->is_symlink())
                fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add);
        fs::remove_all(root);
    }
};

// The first advance fills the bundle cache outside the timing; each timed iteration advances the
// fake clock by 0.5 s.
void tickDuringSession(benchmark::State &state) {
    Fixture fixture(static_cast<int>(state.range(0)), state.range(1) != 0);
    fixture.clocks->advance(0.5);                       // fills the bundle cache
    for (auto _ : state) fixture.clocks->advance(0.5);  // exactly one tick
    if (fixture.model->terminationError() || fixture.model->storageError())
        state.SkipWithError("the tick reported a problem");
    state.counters["processes"] = static_cast<double>(state.range(0));
}

// The floor under a tick: one listing of the same processes that wants none of them.
void listingAlone(benchmark::State &state) {
    // A separate workspace without a grant, and a predicate that wants nothing, so only listing
    // and resolving are measured; the first call warms it before the timed loop.
    Fixture fixture(static_cast<int>(state.range(0)), false);
    LinuxWorkspace workspace(LinuxWorkspace::Session{":none", false});
    const auto none = [](const RunningApplication &) { return false; };
    workspace.runningApplications(none);
    for (auto _ : state) benchmark::DoNotOptimize(workspace.runningApplications(none));
}

}  // namespace

BENCHMARK(listingAlone)
    ->ArgName("processes")
    ->Arg(300)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK(tickDuringSession)
    ->ArgNames({"processes", "granted"})
    ->Args({300, 0})
    ->Args({300, 1})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// The Qt application object is constructed before any benchmark builds its model and lives until
// benchmark::Shutdown has returned.
int main(int argc, char **argv) {
    QCoreApplication application(argc, argv);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
