// The one-Zorvane-per-user socket, with real sockets and real processes.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QTimer>

#include <atomic>
#include <cstddef>
#include <cstring>
#include <future>
#include <thread>

#include "SingleInstance.hpp"
#include "TestSupport.hpp"

namespace orvix {
namespace {

using namespace std::chrono_literals;
using Request = SingleInstance::Request;
using Answer = SingleInstance::Answer;
using Outcome = SingleInstance::Outcome;

// Process id plus a counter keeps names apart between tests and between parallel runs, e.g. the
// third call in process 4321 gives "org.zorvane.test.4321.3".
std::string uniqueName() {
    static int counter = 0;
    return "org.zorvane.test." + std::to_string(::getpid()) + "." + std::to_string(++counter);
}

// Runs the event loop until `future` is ready, as the running Zorvane would while a later
// start waits for its answer.
template <typename T>
T serveUntil(std::future<T> &future) {
    // Serves events in 20 ms slices on this thread so the claimed instance can answer a start
    // running on another thread; after 20 s serving stops and get() waits for the future without
    // serving.
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (future.wait_for(0ms) != std::future_status::ready &&
           std::chrono::steady_clock::now() < deadline)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    return future.get();
}

// start blocks until it is answered, and only the event loop on the calling thread can answer, so
// it runs on its own thread; the lambda copies name, request and timeouts so nothing refers back
// to the caller's stack.
std::future<SingleInstance::Start> startLater(const std::string &name, Request request,
                                              SingleInstance::Timeouts timeouts = {}) {
    return std::async(std::launch::async,
                      [=] { return SingleInstance::start(name, request, timeouts); });
}

// Connects to the name with a plain socket, as anything on the machine could.
int connectTo(const std::string &name) {
    // Abstract-namespace address: sun_path[0] stays zero from the {} initialiser, the name follows
    // without a terminator, and the length counts exactly those bytes, e.g. a 20-byte name gives
    // offsetof(sun_path) + 21.
    const int socket = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path + 1, name.data(), name.size());
    const auto length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
    if (::connect(socket, reinterpret_cast<sockaddr *>(&address), length) != 0) {
        ::close(socket);
        return -1;
    }
    return socket;
}

TEST(SingleInstance, TheNameIsPerUser) {
    EXPECT_EQ(SingleInstance::nameFor(1000), "org.zorvane.app.1000");
}

TEST(SingleInstance, AHeldNameIsRefusedUntilItsHolderEnds) {
    const auto name = uniqueName();
    auto first = SingleInstance::claim(name);
    ASSERT_NE(first, nullptr);
    // A second claim on a held name yields nullptr; releasing the first makes the name claimable
    // again.
    EXPECT_EQ(SingleInstance::claim(name), nullptr);
    first.reset();
    EXPECT_NE(SingleInstance::claim(name), nullptr);
}

TEST(SingleInstance, AKilledHolderLeavesNothingThatLocksTheUserOut) {
    const auto name = uniqueName();
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    // The child claims, reports 'y' or 'n' through the pipe, then pauses until SIGKILL, so it
    // never releases the name itself.
    const pid_t holder = ::fork();
    ASSERT_GE(holder, 0);
    if (holder == 0) {
        auto instance = SingleInstance::claim(name);
        const char byte = instance ? 'y' : 'n';
        [[maybe_unused]] auto written = ::write(ready[1], &byte, 1);
        ::pause();
        ::_exit(0);
    }
    char byte = 0;
    ASSERT_EQ(::read(ready[0], &byte, 1), 1);
    ::close(ready[0]);
    ::close(ready[1]);
    ASSERT_EQ(byte, 'y');
    EXPECT_EQ(SingleInstance::claim(name), nullptr);

    ::kill(holder, SIGKILL);
    ::waitpid(holder, nullptr, 0);
    // The killed holder never ran its destructor, yet the name must be claimable once the process
    // is reaped.
    EXPECT_NE(SingleInstance::claim(name), nullptr);
}

TEST(SingleInstance, TheFirstStartClaimsTheName) {
    const auto name = uniqueName();
    auto start = SingleInstance::start(name, Request::show, {});
    EXPECT_EQ(start.outcome, Outcome::claimed);
    EXPECT_NE(start.instance, nullptr);
    EXPECT_EQ(SingleInstance::claim(name), nullptr);
}

TEST(SingleInstance, ALaterStartHandsItsRequestToTheRunningOne) {
    // Both kinds of request must reach the listener unchanged.
    for (Request request : {Request::show, Request::stayHidden}) {
        const auto name = uniqueName();
        auto running = SingleInstance::claim(name);
        ASSERT_NE(running, nullptr);
        std::vector<Request> received;
        running->listen([&](Request asked) {
            received.push_back(asked);
            return Answer::done;
        });

        auto later = startLater(name, request);
        const auto start = serveUntil(later);
        EXPECT_EQ(start.outcome, Outcome::handedOver);
        EXPECT_EQ(start.instance, nullptr);
        // Exactly one request arrives, the one that was sent.
        EXPECT_EQ(received, std::vector<Request>{request});
    }
}

TEST(SingleInstance, ALaterStartWaitsWhileTheRunningOneHandsOverAndThenTakesTheName) {
    const auto name = uniqueName();
    auto running = SingleInstance::claim(name);
    ASSERT_NE(running, nullptr);
    // Answering handOver while still holding the name; the reset 300 ms later frees it, and the
    // later start must wait for that and then claim.
    running->listen([&](Request) {
        // The running Zorvane quits a moment after it answered.
        QTimer::singleShot(300, [&] { running.reset(); });
        return Answer::handOver;
    });

    auto later = startLater(name, Request::show);
    auto start = serveUntil(later);
    EXPECT_EQ(start.outcome, Outcome::claimed);
    ASSERT_NE(start.instance, nullptr);
    EXPECT_EQ(SingleInstance::claim(name), nullptr);
}

TEST(SingleInstance, AHandOverThatNeverEndsIsNoAnswer) {
    const auto name = uniqueName();
    auto running = SingleInstance::claim(name);
    running->listen([](Request) { return Answer::handOver; });
    // The handOver limit of 300 ms is far below the 5 s answer limit, so it is the hand-over that
    // never ends, not the answer, that makes this noAnswer.
    auto later = startLater(name, Request::show, {.answer = 5s, .handOver = 300ms});
    EXPECT_EQ(serveUntil(later).outcome, Outcome::noAnswer);
}

TEST(SingleInstance, AHolderThatDoesNotAnswerIsNoAnswerAfterTheTimeout) {
    const auto name = uniqueName();
    auto hung = SingleInstance::claim(name);  // never listens
    ASSERT_NE(hung, nullptr);
    // The holder never listens, so start waits out the 300 ms answer limit.
    const auto start = SingleInstance::start(name, Request::show, {.answer = 300ms});
    EXPECT_EQ(start.outcome, Outcome::noAnswer);
}

TEST(SingleInstance, AHolderThatEndsWithoutAnsweringIsSucceeded) {
    const auto name = uniqueName();
    auto ending = SingleInstance::claim(name);  // quits before its event loop takes the request
    ASSERT_NE(ending, nullptr);
    auto later = startLater(name, Request::show, {.answer = 10s});
    // The pause gives the later start time to connect and wait before the holder goes; with 10 s
    // to answer it sees the holder end and claims.
    std::this_thread::sleep_for(200ms);
    ending.reset();
    const auto start = later.get();
    EXPECT_EQ(start.outcome, Outcome::claimed);
    EXPECT_NE(start.instance, nullptr);
}

TEST(SingleInstance, NonsenseOnTheSocketIsDroppedAndTheNextStartIsAnswered) {
    const auto name = uniqueName();
    auto running = SingleInstance::claim(name);
    int requests = 0;
    running->listen([&](Request) {
        ++requests;
        return Answer::done;
    });

    // An overlong line, a valid word with more after it, the wrong case and a NUL byte: none may
    // count as a request.
    for (const std::string &nonsense : {std::string(200, 'x'), std::string("show\nmore\n"),
                                        std::string("SHOW\n"), std::string("\0\n", 2)}) {
        const int socket = connectTo(name);
        ASSERT_GE(socket, 0);
        ASSERT_EQ(::send(socket, nonsense.data(), nonsense.size(), MSG_NOSIGNAL),
                  static_cast<ssize_t>(nonsense.size()));
        // recv runs on another thread because the listener answers only while this thread serves
        // events; 0 means closed, -1 reset.
        auto closed = std::async(std::launch::async, [socket] {
            char bytes[64];
            const ssize_t count = ::recv(socket, bytes, sizeof bytes, 0);
            ::close(socket);
            return count;
        });
        // Closed, or reset when the rest of the nonsense was never read: no answer either way.
        EXPECT_LE(serveUntil(closed), 0) << "nonsense gets no answer";
    }
    // None of the four reached the listener.
    EXPECT_EQ(requests, 0);

    // After the nonsense the listener still answers a proper start.
    auto later = startLater(name, Request::show);
    EXPECT_EQ(serveUntil(later).outcome, Outcome::handedOver);
    EXPECT_EQ(requests, 1);
}

class SingleInstanceAcrossAccounts : public ::testing::Test {
protected:
    // ensure yields nothing without root, and the fixture then skips rather than fails.
    void SetUp() override {
        account = testing::TestAccount::ensure("zorvane-test");
        if (!account) GTEST_SKIP() << "needs root to run a process as another account";
    }
    std::optional<testing::TestAccount> account;
};

TEST_F(SingleInstanceAcrossAccounts, ANameHeldByAnotherAccountIsNeverTrusted) {
    const auto name = uniqueName();
    int ready[2], done[2];
    ASSERT_EQ(::pipe(ready), 0);
    ASSERT_EQ(::pipe(done), 0);
    // The holder thread claims as the other account; ready carries whether it claimed, and done
    // keeps it holding until start has returned.
    std::thread holder([&] {
        testing::runAs(*account, [&] {
            auto instance = SingleInstance::claim(name);
            const char byte = instance ? 'y' : 'n';
            [[maybe_unused]] auto written = ::write(ready[1], &byte, 1);
            char ignored;
            [[maybe_unused]] auto read = ::read(done[0], &ignored, 1);
            return 0;
        });
    });
    char byte = 0;
    ASSERT_EQ(::read(ready[0], &byte, 1), 1);
    ASSERT_EQ(byte, 'y');
    // With a 1 s answer limit, a name held by another account must give foreign rather than a
    // hand-over.
    const auto start = SingleInstance::start(name, Request::show, {.answer = 1s});
    [[maybe_unused]] auto written = ::write(done[1], "x", 1);
    holder.join();
    for (int fd : {ready[0], ready[1], done[0], done[1]}) ::close(fd);
    EXPECT_EQ(start.outcome, Outcome::foreign);
}

TEST_F(SingleInstanceAcrossAccounts, AnotherAccountCannotBringTheWindowForward) {
    const auto name = uniqueName();
    auto running = SingleInstance::claim(name);
    int requests = 0;
    running->listen([&](Request) {
        ++requests;
        return Answer::done;
    });
    // The other account connects directly and sends a valid "show\n"; 2 means it could not
    // connect, 1 that it got any reply, 0 that the connection closed without one.
    auto answered = std::async(std::launch::async, [&] {
        return testing::runAs(*account, [&] {
            const int socket = connectTo(name);
            if (socket < 0) return 2;
            ::send(socket, "show\n", 5, MSG_NOSIGNAL);
            char bytes[16];
            return ::recv(socket, bytes, sizeof bytes, 0) > 0 ? 1 : 0;
        });
    });
    EXPECT_EQ(serveUntil(answered), 0) << "the connection is closed without an answer";
    EXPECT_EQ(requests, 0);
}

}  // namespace
}  // namespace orvix
