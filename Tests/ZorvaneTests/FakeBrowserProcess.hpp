#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "DevToolsScriptRunner.hpp"
#include "TestSupport.hpp"

namespace orvix::testing {

// A stand-in browser process with the given switches on its command line, killed at the end.
class FakeBrowserProcess {
public:
    explicit FakeBrowserProcess(const std::vector<std::string> &switches,
                                const std::optional<std::filesystem::path> &workingDirectory = {},
                                const std::filesystem::path &program = ZORVANE_FAKE_BROWSER) {
        std::vector<std::string> arguments;
        if (workingDirectory) arguments = {"/usr/bin/env", "-C", workingDirectory->string()};
        arguments.push_back(program.string());
        arguments.insert(arguments.end(), switches.begin(), switches.end());
        pid_ = spawn(arguments, std::nullopt);
        // Until its exec has finished, /proc shows the command line it was forked with, or
        // for a moment none at all.
        std::string commandLine = program.string() + '\0';
        for (const auto &each : switches) commandLine += each + '\0';
        const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (readFile("/proc/" + std::to_string(pid_) + "/cmdline") != commandLine) {
            if (std::chrono::steady_clock::now() > giveUp)
                throw std::runtime_error("the stand-in browser did not start");
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    }
    ~FakeBrowserProcess() { stop(pid_); }
    FakeBrowserProcess(const FakeBrowserProcess &) = delete;
    FakeBrowserProcess &operator=(const FakeBrowserProcess &) = delete;

    pid_t pid() const { return pid_; }

private:
    pid_t pid_ = -1;
};

// A process finder of the runner that knows exactly these processes of every browser.
inline DevToolsScriptRunner::ProcessFinder finding(const std::vector<std::int32_t> &processes) {
    return [processes](SupportedBrowser) { return std::optional(processes); };
}

}  // namespace orvix::testing
