// One warm pass of the boot enforcer over N real processes of the current user, each inside an
// application bundle, while a session blocks an application that is not running: the pass
// lists, inspects and resolves every process and kills nothing. With E installed desktop
// entries (one of them naming the processes' program), and next to the floor: listing /proc
// and reading every process's executable once, which any pass has to do.
//
//   build/release/Benchmarks/BootPassBenchmark
#include <benchmark/benchmark.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "BootEnforcer.hpp"
#include "BootFiles.hpp"

using namespace orvix;

namespace {

void write(const std::filesystem::path &path, const std::string &text) {
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path) << text;
}

void entry(const std::filesystem::path &file, const std::string &name, const std::string &exec) {
    write(file, "[Desktop Entry]\nType=Application\nName=" + name + "\nName[de]=" + name +
                    " (de)\nIcon=" + name + "\nExec=" + exec + " %U\n");
}

void program(const std::filesystem::path &path) {
    write(path, "#!/bin/sh\n");
    std::filesystem::permissions(path, std::filesystem::perms(0755));
}

struct Fixture {
    std::filesystem::path root;
    std::vector<pid_t> children;

    Fixture(int count, int entries) {
        char pattern[] = "/tmp/zorvane-bench-XXXXXX";
        root = ::mkdtemp(pattern);
        const auto bundle = root / "Idle.app";
        std::filesystem::create_directories(bundle / "Contents" / "MacOS");
        std::ofstream(bundle / "Contents" / "Info.plist")
            << R"(<?xml version="1.0" encoding="UTF-8"?><plist version="1.0"><dict>)"
               R"(<key>CFBundleIdentifier</key><string>com.example.idle</string></dict></plist>)";
        const auto executable = bundle / "Contents" / "MacOS" / "Idle";
        std::filesystem::copy_file("/bin/sleep", executable);

        // Half the entries name a program in a folder of its own, half one in the shared
        // search path, and one of them the processes' own program.
        for (int index = 0; index < entries; index++) {
            const std::string name = "app" + std::to_string(index);
            if (index == 0) {
                entry(root / "machine/usr/share/applications/org.example.Idle.desktop", "Idle",
                      executable.string());
            } else if (index % 2 == 0) {
                program(root / "machine/opt" / name / name);
                entry(root / "machine/usr/share/applications" / (name + ".desktop"), name,
                      (root / "machine/opt" / name / name).string());
            } else {
                program(root / "machine/usr/bin" / name);
                entry(root / "home/.local/share/applications" / (name + ".desktop"), name, name);
            }
        }

        OrvixConfiguration settings;
        settings.timeZoneIdentifier = "UTC";
        settings.blockingEnabled = true;
        settings.groups.emplace_back("G", "G",
                                     std::vector<BlockedApp>{{"com.example.absent", "Absent"}},
                                     Allowance(0, 0, "d"), 2);
        BootFiles::writeBytes(root / "support" / "settings.json", settings.toJSON());

        for (int index = 0; index < count; index++) {
            pid_t pid = ::fork();
            if (pid == 0) {
                ::execl(executable.c_str(), executable.c_str(), "infinity", nullptr);
                ::_exit(127);
            }
            children.push_back(pid);
        }
    }

    ~Fixture() {
        for (pid_t pid : children) ::kill(pid, SIGKILL);
        for (pid_t pid : children) ::waitpid(pid, nullptr, 0);
        std::filesystem::remove_all(root);
    }
};

void warmPass(benchmark::State &state) {
    Fixture fixture(static_cast<int>(state.range(0)), static_cast<int>(state.range(1)));
    SystemProcessTable processes;
    BootEnforcer enforcer(
        fixture.root / "support", BootFiles::bootID(), processes,
        ApplicationSources::forAccount(fixture.root / "home", fixture.root / "machine"));
    double uptime = systemUptime();
    // The status is written on every fourth pass, as in the real loop.
    auto nextUptime = [&uptime] { return uptime += 0.25; };
    // Fills the index and what is known about every process, scopes included.
    for (unsigned pass = 0; pass <= RunningApplications::scopeReadings; pass++)
        enforcer.pass(nextUptime, Instant::now());
    if (state.range(1) > 0 && !enforcer.index().isInstalled("org.example.Idle"))
        state.SkipWithError("the desktop entries were not read");
    for (auto _ : state) enforcer.pass(nextUptime, Instant::now());
    state.counters["processes"] = static_cast<double>(state.range(0));
    state.counters["entries"] = static_cast<double>(state.range(1));
}

// What every pass costs at least: the process listing and one readlink per process.
void floorPass(benchmark::State &state) {
    Fixture fixture(static_cast<int>(state.range(0)), 0);
    SystemProcessTable processes;
    std::vector<std::int32_t> pids(RunningApplications::initialPIDCapacity);
    for (auto _ : state) {
        const std::int32_t count =
            processes.listPIDs(pids.data(), static_cast<std::int32_t>(pids.size()));
        for (std::int32_t index = 0; index < std::min<std::int32_t>(count, pids.size()); index++)
            benchmark::DoNotOptimize(
                processes.executablePath(pids[static_cast<std::size_t>(index)]));
    }
    state.counters["processes"] = static_cast<double>(state.range(0));
}

}  // namespace

BENCHMARK(warmPass)
    ->ArgNames({"processes", "entries"})
    ->Args({100, 0})
    ->Args({1000, 0})
    ->Args({1000, 2000})
    ->Args({5000, 0})
    ->Unit(benchmark::kMillisecond)
    ->MeasureProcessCPUTime()
    ->UseRealTime();
BENCHMARK(floorPass)->ArgName("processes")->Arg(1000)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_MAIN();
