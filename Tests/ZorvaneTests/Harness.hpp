/*
 * Runs the controller harness in a child process as a test account and talks to it over two pipes.
 * Commands go to its standard input one line each, and report() reads one JSON line back from its
 * standard output. The constructor forks, takes on the account's groups, gid and uid, and execs
 * the program with only PATH and HOME. The destructor closes both pipes, which ends the child's
 * input so it quits, and stops it if it has not exited within five seconds.
 */
#pragma once

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "TestSupport.hpp"

namespace orvix::testing {

// The controller harness (Fixtures/ModelHarness.cpp, the real controller with the Linux
// services) in a process of its own, as `account`, driven through its standard input.
class Harness {
public:
    Harness(const std::filesystem::path &program, const TestAccount &account,
            const std::vector<std::string> &options) {
        int input[2];
        int output[2];
        // If either pipe cannot be made, no child is started and pid_, input_ and output_ stay -1.
        // O_CLOEXEC keeps the pipe ends out of the exec'd program, except the two that dup2 places
        // on stdin and stdout, which lose the flag.
        if (::pipe2(input, O_CLOEXEC) != 0 || ::pipe2(output, O_CLOEXEC) != 0) return;
        std::vector<std::string> arguments{program.string()};
        arguments.insert(arguments.end(), options.begin(), options.end());
        std::vector<char *> argv;
        for (auto &argument : arguments) argv.push_back(argument.data());
        argv.push_back(nullptr);
        const std::string home = "HOME=" + account.home.string();
        // No display: the session cannot say what is in front.
        char *environment[] = {const_cast<char *>("PATH=/usr/bin:/bin"),
                               const_cast<char *>(home.c_str()), nullptr};
        pid_ = ::fork();
        if (pid_ == 0) {
            ::dup2(input[0], STDIN_FILENO);
            ::dup2(output[1], STDOUT_FILENO);
            // The order matters. Supplementary groups and the gid must be dropped while the
            // process is still privileged, before setresuid gives up the right to change them.
            // Exit status 126 marks a failed drop and 127 a failed exec.
            if (::setgroups(0, nullptr) != 0 ||
                ::setresgid(account.gid, account.gid, account.gid) != 0 ||
                ::setresuid(account.uid, account.uid, account.uid) != 0)
                ::_exit(126);
            ::execve(argv[0], argv.data(), environment);
            ::_exit(127);
        }
        ::close(input[0]);
        ::close(output[1]);
        input_ = input[1];
        output_ = output[0];
    }
    ~Harness() {
        if (input_ >= 0) ::close(input_);
        if (output_ >= 0) ::close(output_);
        // SIGCONT resumes the child in case it was stopped, so it can see its input end and exit.
        // If it is still running after five seconds, it is stopped by force.
        if (pid_ > 0) {
            ::kill(pid_, SIGCONT);
            if (!waitForExit(pid_, 5)) stop(pid_);
        }
    }
    Harness(const Harness &) = delete;
    Harness &operator=(const Harness &) = delete;

    pid_t pid() const { return pid_; }

    void send(const std::string &command) {
        const std::string line = command + "\n";
        // A short write fails the test, since a partial line would leave the controller waiting.
        ASSERT_EQ(::write(input_, line.data(), line.size()), static_cast<ssize_t>(line.size()));
    }

    nlohmann::json report() {
        using namespace std::chrono_literals;
        send("report");
        std::string line;
        // The controller has 10 seconds to answer. Each poll waits at most 100 ms, so the deadline
        // is checked again even while nothing arrives.
        const auto deadline = std::chrono::steady_clock::now() + 10s;
        while (std::chrono::steady_clock::now() < deadline) {
            pollfd ready{output_, POLLIN, 0};
            if (::poll(&ready, 1, 100) <= 0) continue;
            char character = 0;
            // Bytes are read one at a time so nothing after the newline is taken from the pipe. A
            // read of 0 (the child closed its output) ends the wait early.
            if (::read(output_, &character, 1) != 1) break;
            if (character == '\n') return nlohmann::json::parse(line);
            line += character;
        }
        // On timeout or closed output, the test fails and a null JSON value is returned.
        ADD_FAILURE() << "the controller did not report";
        return {};
    }

private:
    pid_t pid_ = -1;
    int input_ = -1;
    int output_ = -1;
};

}  // namespace orvix::testing
