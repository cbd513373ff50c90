// The application's figures, measured on the real executable: the time from its start to the
// first painted window, its CPU share while it idles hidden in the tray during a session, and
// its resident memory. It runs the built bundle as an account of its own (zorvane-bench) on a
// virtual display that has a tray, so nothing of a real user is touched. Run as root:
//   ApplicationFigures [--runs N] [--idle SECONDS]
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "AppGroups.hpp"
#include "RunningZorvane.hpp"
#include "TrayHost.hpp"

namespace {

using namespace orvix;
using namespace std::chrono_literals;
using SteadyClock = std::chrono::steady_clock;

// User and system time of a process, in seconds.
double cpuSeconds(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    std::getline(stat, line);
    std::istringstream fields(line.substr(line.rfind(')') + 2));
    std::string field;
    unsigned long long user = 0, system = 0;
    for (int index = 3; index <= 15 && fields >> field; ++index) {
        if (index == 14) user = std::stoull(field);
        if (index == 15) system = std::stoull(field);
    }
    return static_cast<double>(user + system) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

// A line of /proc/<pid>/status in MiB ("VmRSS", "VmHWM").
double memoryMiB(pid_t pid, const std::string &key) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);)
        if (line.rfind(key + ":", 0) == 0) return std::stod(line.substr(key.size() + 1)) / 1024;
    return 0;
}

const auto isMainWindow = [](const X11Windows::Window &window) {
    return window.title == "Zorvane" && !window.dialog;
};

}  // namespace

int main(int argc, char *argv[]) {
    int runs = 10;
    int idleSeconds = 60;
    const auto number = [](const char *text) {
        return static_cast<int>(std::clamp(std::strtol(text, nullptr, 10), 1L, 100000L));
    };
    for (int index = 1; index + 1 < argc; index += 2) {
        if (std::strcmp(argv[index], "--runs") == 0) runs = number(argv[index + 1]);
        if (std::strcmp(argv[index], "--idle") == 0) idleSeconds = number(argv[index + 1]);
    }
    const auto account = testing::TestAccount::ensure("zorvane-bench");
    if (!account) {
        std::fputs("ApplicationFigures runs Zorvane as an account of its own: run it as root.\n",
                   stderr);
        return 2;
    }
    testing::VirtualDisplay display;
    if (display.name().empty()) {
        std::fputs("Xvfb did not start.\n", stderr);
        return 1;
    }
    TrayHost tray(display.name());

    // From the start of the process to its window on screen with its content drawn.
    std::vector<double> starts;
    double windowResident = 0;
    for (int run = 0; run < runs; ++run) {
        testing::RunningZorvane zorvane(*account, display);
        const auto started = SteadyClock::now();
        const pid_t pid = zorvane.start();
        bool painted = false;
        while (!painted && SteadyClock::now() - started < 30s) {
            for (const auto &window : zorvane.windowsOf(pid))
                painted = painted || (isMainWindow(window) && zorvane.showsContent(window));
            if (!painted) std::this_thread::sleep_for(2ms);
        }
        if (!painted) {
            std::fputs("Zorvane's window did not appear.\n", stderr);
            return 1;
        }
        starts.push_back(
            std::chrono::duration<double, std::milli>(SteadyClock::now() - started).count());
        if (run == runs - 1) {
            std::this_thread::sleep_for(3s);
            windowResident = memoryMiB(pid, "VmRSS");
        }
    }
    std::sort(starts.begin(), starts.end());

    // Hidden in the tray during a session, as the restart helper starts it.
    testing::RunningZorvane zorvane(*account, display);
    OrvixConfiguration configuration(Instant::now());
    configuration.groups.front().apps.push_back({"com.example.game", "Game"});
    configuration.blockingEnabled = true;
    configuration.sessionEndsAt = Instant::now().advanced(24 * 3600);
    zorvane.writeSettings(configuration.toJSON());
    const pid_t pid = zorvane.start({"--supervised"});
    if (!zorvane.waitUntilTicking(30)) {
        std::fputs("Zorvane did not come up.\n", stderr);
        return 1;
    }
    std::this_thread::sleep_for(5s);
    const bool inTray = !tray.icons().empty();
    const double cpuBefore = cpuSeconds(pid);
    const auto idleStart = SteadyClock::now();
    std::this_thread::sleep_for(std::chrono::seconds(idleSeconds));
    const double cpu = cpuSeconds(pid) - cpuBefore;
    const double elapsed = std::chrono::duration<double>(SteadyClock::now() - idleStart).count();

    std::printf("| figure | measured | target |\n|---|---:|---:|\n");
    std::printf("| start to first painted window, median of %d | %.0f ms | under 1,000 ms |\n",
                runs, starts[starts.size() / 2]);
    std::printf("| start to first painted window, slowest | %.0f ms | |\n", starts.back());
    std::printf(
        "| CPU share hidden %s during a session, over %.0f s | %.2f %% of a core | "
        "under 1 %% |\n",
        inTray ? "in the tray" : "(no tray icon docked)", elapsed, 100 * cpu / elapsed);
    std::printf("| resident memory, hidden during a session | %.1f MB | under 80 MB |\n",
                memoryMiB(pid, "VmRSS"));
    std::printf("| resident memory, peak of that run | %.1f MB | |\n", memoryMiB(pid, "VmHWM"));
    std::printf("| resident memory, window open | %.1f MB | under 80 MB |\n", windowResident);
    return 0;
}
