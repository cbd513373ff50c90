/*
 * Runs the system Chromium headless through env, with a home and profile of its own inside a
 * temporary directory, and watches it through /proc and the profile. The constructor spawns it.
 * waitUntilStarted polls until the pid runs an executable named chromium whose command line
 * carries this profile. waitForEndpoint polls the DevToolsActivePort file that the browser writes
 * into the profile. Both share pollUntil's 60 second allowance and stop early once the process has
 * ended. The destructor kills the whole process group.
 */
#include "HeadlessChromium.hpp"

#include <signal.h>

#include <chrono>
#include <thread>
#include <vector>

namespace orvix::testing {

namespace {

// Chromium starts in a second or two; a loaded machine (a sanitizer build beside it) may need
// far longer.
constexpr auto startupAllowance = std::chrono::seconds(60);

template <typename Condition>
bool pollUntil(Condition condition) {
    // The condition is checked every 50 ms. It returns true as soon as the condition holds and
    // false once the allowance has passed.
    const auto giveUp = std::chrono::steady_clock::now() + startupAllowance;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > giveUp) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return true;
}

}  // namespace

HeadlessChromium::HeadlessChromium(bool endpoint, const std::string &hostRules,
                                   const std::string &firstPage)
    : profile_(directory_.path() / "profile") {
    const auto home = directory_.path() / "home";
    std::filesystem::create_directories(home);
    std::vector<std::string> arguments = {
        "/usr/bin/env",
        "HOME=" + home.string(),
        "XDG_CONFIG_HOME=" + (home / ".config").string(),
        program,
        "--headless",
        "--no-sandbox",
        "--disable-gpu",
        "--disable-quic",
        "--no-first-run",
        "--disable-background-networking",
        "--disable-component-update",
        "--disable-sync",
        "--user-data-dir=" + profile_.string(),
        "--host-resolver-rules=" + hostRules,
    };
    // Port 0 lets the browser choose a free port, which it then announces in DevToolsActivePort.
    if (endpoint) arguments.push_back("--remote-debugging-port=0");
    arguments.push_back(firstPage);
    // The browser's standard output and error go to chromium.log, which log() reads back.
    pid_ = spawn(arguments, std::nullopt, directory_.path() / "chromium.log");
}

HeadlessChromium::~HeadlessChromium() {
    // The launcher started a session of its own: its group holds the browser and its helpers.
    ::kill(-pid_, SIGKILL);
    waitForExit(pid_, 10);
}

bool HeadlessChromium::waitUntilStarted() const {
    return pollUntil([&] {
               // An ended process counts as done so polling stops at once. The isRunning check
               // after pollUntil then turns the result into false.
               if (!isRunning(pid_)) return true;
               std::error_code error;
               const auto executable =
                   std::filesystem::read_symlink("/proc/" + std::to_string(pid_) + "/exe", error);
               // Right after the exec the command line may still read empty for a moment.
               return !error && executable.filename() == "chromium" &&
                      readFile("/proc/" + std::to_string(pid_) + "/cmdline")
                              .find("--user-data-dir=" + profile_.string()) != std::string::npos;
           }) &&
           isRunning(pid_);
}

std::optional<std::pair<std::uint16_t, std::string>> HeadlessChromium::waitForEndpoint() const {
    std::optional<std::pair<std::uint16_t, std::string>> endpoint;
    pollUntil([&] {
        if (!isRunning(pid_)) return true;
        std::error_code error;
        // The file holds the port on its first line and the browser path on its second. For
        // example, "9222\n/devtools/browser/x\n" yields {9222, "/devtools/browser/x"}.
        if (!std::filesystem::exists(profile_ / "DevToolsActivePort", error)) return false;
        const std::string text = readFile(profile_ / "DevToolsActivePort");
        const auto lineEnd = text.find('\n');
        // Without a newline the file is still being written, so polling goes on.
        if (lineEnd == std::string::npos) return false;
        endpoint.emplace(static_cast<std::uint16_t>(std::stoi(text.substr(0, lineEnd))),
                         text.substr(lineEnd + 1));
        while (!endpoint->second.empty() && endpoint->second.back() == '\n')
            endpoint->second.pop_back();
        // An empty path also means the file is not complete yet, so polling continues.
        return !endpoint->second.empty();
    });
    return endpoint;
}

std::string HeadlessChromium::log() const {
    std::error_code error;
    // If the browser never created its log, the result is empty.
    if (!std::filesystem::exists(directory_.path() / "chromium.log", error)) return {};
    return readFile(directory_.path() / "chromium.log");
}

}  // namespace orvix::testing
