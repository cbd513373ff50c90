#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <stdexcept>
#include <string>
#include <thread>

#include "FileWorker.hpp"

using namespace orvix;
using namespace std::chrono_literals;

namespace {

// A read that returns only when the test lets it: work blocked in it holds its thread the way
// a read from a file system that never answers does.
class Gate {
public:
    Gate() {
        if (::pipe(ends_) != 0) throw std::runtime_error("pipe");
    }
    ~Gate() {
        open();
        ::close(ends_[0]);
        ::close(ends_[1]);
    }
    // Lets `count` readers pass.
    void let(std::size_t count) {
        const std::string bytes(count, 'x');
        [[maybe_unused]] auto written = ::write(ends_[1], bytes.data(), bytes.size());
    }
    // Lets every reader there can be pass from now on.
    void open() {
        if (opened_) return;
        opened_ = true;
        let(64);
    }
    int readEnd() const { return ends_[0]; }

private:
    int ends_[2] = {-1, -1};
    bool opened_ = false;
};

int passGate(int fd) {
    char byte = 0;
    return static_cast<int>(::read(fd, &byte, 1));
}

// Waits until work that was given up has come back `count` times in all.
bool recovered(const FileWorker &worker, std::uint64_t count) {
    for (int attempt = 0; attempt < 500 && worker.recoveries() < count; attempt++)
        std::this_thread::sleep_for(10ms);
    return worker.recoveries() >= count;
}

}  // namespace

TEST(FileWorker, PassesResultsAndErrorsOn) {
    FileWorker worker(1000ms);
    EXPECT_EQ(worker.run("a", [] { return std::string("read"); }), "read");
    EXPECT_THROW(worker.run("a", []() -> int { throw std::invalid_argument("broken"); }),
                 std::invalid_argument);
    // The thread is used again, and outside the worker every place may be entered.
    EXPECT_EQ(worker.run("b", [] { return 7; }), 7);
    EXPECT_TRUE(FileWorker::enter("anything"));
    EXPECT_TRUE(worker.stuckPlaces().empty());
}

TEST(FileWorker, GivesUpAReadThatNeverReturnsAndSkipsItsPlaceUntilItComesBack) {
    Gate gate;
    FileWorker worker(100ms);
    std::atomic<int> started = 0;
    const int fd = gate.readEnd();
    const auto stuckRead = [&started, fd] {
        started++;
        return passGate(fd);
    };
    EXPECT_THROW(worker.run("settings.json", stuckRead), FileWorker::Stalled);
    EXPECT_TRUE(worker.isStuck("settings.json"));
    EXPECT_EQ(worker.stuckPlaces(), std::vector<std::string>{"settings.json"});

    // Not tried again while it is stuck: nothing is started there.
    try {
        worker.run("settings.json", stuckRead);
        ADD_FAILURE() << "ran at a stuck place";
    } catch (const FileWorker::Stalled &stalled) {
        EXPECT_EQ(stalled.place(), "settings.json");
    }
    EXPECT_EQ(started, 1);
    // Everything else goes on, and work told to enter the stuck place is told to skip it.
    EXPECT_EQ(worker.run("lease.json", [] { return 1; }), 1);
    EXPECT_FALSE(worker.run("folder", [] { return FileWorker::enter("settings.json"); }));
    EXPECT_TRUE(worker.run("folder", [] { return FileWorker::enter("lease.json"); }));

    gate.open();
    ASSERT_TRUE(recovered(worker, 1));
    EXPECT_FALSE(worker.isStuck("settings.json"));
    EXPECT_EQ(worker.run("settings.json", stuckRead), 1);
    EXPECT_EQ(started, 2);
}

TEST(FileWorker, NamesThePlaceTheWorkIsStuckAt) {
    Gate gate;
    FileWorker worker(100ms);
    const int fd = gate.readEnd();
    try {
        worker.run("applications", [fd] {
            FileWorker::enter("/home/user/.local/share/applications");
            FileWorker::enter("/home/user/.local/bin");
            return passGate(fd);
        });
        ADD_FAILURE() << "did not stall";
    } catch (const FileWorker::Stalled &stalled) {
        EXPECT_EQ(stalled.place(), "/home/user/.local/bin");
    }
    EXPECT_FALSE(worker.isStuck("applications"));
    EXPECT_TRUE(worker.isStuck("/home/user/.local/bin"));
    gate.open();
    EXPECT_TRUE(recovered(worker, 1));
}

TEST(FileWorker, WaitsOnlyBrieflyForAWhileAfterAStall) {
    Gate gate;
    FileWorker worker(400ms);
    const int fd = gate.readEnd();
    EXPECT_THROW(worker.run("first", [fd] { return passGate(fd); }), FileWorker::Stalled);
    // A second file on the same hung file system costs a tenth of the limit.
    const auto before = std::chrono::steady_clock::now();
    EXPECT_THROW(worker.run("second", [fd] { return passGate(fd); }), FileWorker::Stalled);
    EXPECT_LT(std::chrono::steady_clock::now() - before, 300ms);
    // Work that is quick is still done.
    EXPECT_EQ(worker.run("third", [] { return 3; }), 3);
    gate.open();
    EXPECT_TRUE(recovered(worker, 2));
}

TEST(FileWorker, StartsNothingWhileTooManyThreadsAreLeftBehind) {
    Gate gate;
    FileWorker worker(50ms, 2);
    const int fd = gate.readEnd();
    EXPECT_THROW(worker.run("one", [fd] { return passGate(fd); }), FileWorker::Stalled);
    EXPECT_THROW(worker.run("two", [fd] { return passGate(fd); }), FileWorker::Stalled);
    bool ran = false;
    EXPECT_THROW(worker.run("three",
                            [&ran] {
                                ran = true;
                                return 0;
                            }),
                 FileWorker::Stalled);
    EXPECT_FALSE(ran);
    gate.open();
    ASSERT_TRUE(recovered(worker, 2));
    EXPECT_EQ(worker.run("three", [] { return 3; }), 3);
}

TEST(FileWorker, TellsWorkThatMovesOnFromWorkThatStaysPut) {
    Gate moving;
    Gate staying;
    FileWorker worker(1000ms);
    const int movingFD = moving.readEnd();
    const int stayingFD = staying.readEnd();
    // Enters a new place each time its gate lets it on: slow, but never stuck.
    auto walking = worker.start("walk", [movingFD] {
        for (int step = 0; step < 3; step++) {
            passGate(movingFD);
            FileWorker::enter("step " + std::to_string(step));
        }
        return 3;
    });
    auto hung = worker.start("hung", [stayingFD] { return passGate(stayingFD); });
    for (int step = 0; step < 2; step++) {
        moving.let(1);
        EXPECT_FALSE(walking->waitFor(600ms));
    }
    EXPECT_FALSE(walking->stalled());
    EXPECT_TRUE(hung->stalled());
    EXPECT_EQ(worker.abandon(*hung), std::optional<std::string>("hung"));
    moving.let(1);
    ASSERT_TRUE(walking->waitFor(5s));
    EXPECT_EQ(walking->take(), 3);
    // Done work cannot be given up.
    EXPECT_EQ(worker.abandon(*walking), std::nullopt);
    EXPECT_FALSE(worker.isStuck("step 2"));
    staying.open();
    EXPECT_TRUE(recovered(worker, 1));
}

TEST(FileWorker, LetsGoOfItselfWithoutWaitingForWorkThatHangs) {
    Gate gate;
    const int fd = gate.readEnd();
    {
        FileWorker worker(50ms);
        auto task = worker.start("hung", [fd] { return passGate(fd); });
        EXPECT_FALSE(task->waitFor(10ms));
    }  // would wait for ever if it joined the hung thread
    gate.open();
}
