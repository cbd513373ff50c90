#pragma once

#include <chrono>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace orvix {

// Does a daemon's work on files a user controls on threads of its own, and waits for it only
// so long. A file on a file system that never answers (a FUSE or network mount that hangs in
// read(), open() or stat(); no flag makes such a call return) then holds one of these threads,
// never the daemon's loop.
//
// Work says where it is before it touches a file or folder (`enter`). Work that stays at one
// place beyond the time limit is given up: that place counts as stuck, and until the work
// comes back from it, nothing is started there and work that would enter it is told to skip
// it, as if it could not be read. At most `maximumStuck` threads are left behind like this;
// beyond that nothing new is started until one comes back.
class FileWorker {
public:
    // Work that did not finish in time, or that was not started because its place is stuck.
    class Stalled : public std::runtime_error {
    public:
        explicit Stalled(std::string place);
        const std::string &place() const { return place_; }

    private:
        std::string place_;
    };

    struct TaskState;
    struct Lane;
    struct Shared;

    // Work handed to the worker; the caller keeps it while it runs and takes its result.
    template <typename Result>
    class Task {
    public:
        // Waits until the work is done, at most `duration`; true when it is.
        bool waitFor(std::chrono::steady_clock::duration duration) const;
        // Whether the work has stayed at one place for the worker's time limit.
        bool stalled() const;
        // The work's result, or its exception thrown again; only once it is done.
        Result take();

    private:
        friend class FileWorker;
        std::shared_ptr<TaskState> state_;
        std::shared_ptr<std::optional<Result>> result_;
        std::shared_ptr<std::exception_ptr> error_;
        std::chrono::steady_clock::duration limit_{};
    };

    explicit FileWorker(std::chrono::milliseconds limit, std::size_t maximumStuck = 16);
    ~FileWorker();
    FileWorker(const FileWorker &) = delete;
    FileWorker &operator=(const FileWorker &) = delete;

    // Starts `work` at `place`. Throws Stalled without starting it when `place` is stuck or
    // too many places are. Everything the work touches must be its own (captured by value or
    // shared): work that is given up runs on after the caller has gone.
    template <typename Work>
    auto start(std::string place, Work work) -> std::shared_ptr<Task<decltype(work())>>;

    // Runs `work` at `place` and returns its result (or throws its exception). Throws Stalled
    // when it is not done within the time limit (a much shorter one for a while after other
    // work stalled: a file system that hung once is likely to hang again, and a loop must not
    // pay the full limit for each of its files); the work is then given up.
    template <typename Work>
    auto run(std::string place, Work work) -> decltype(work());

    // Gives up work that is still running and returns the place it is stuck at, which counts
    // as stuck until the work comes back; none when the work is done after all.
    template <typename Result>
    std::optional<std::string> abandon(Task<Result> &task) {
        return abandon(task.state_);
    }

    // Said by work before it touches `place` (a file, or a folder with everything reached
    // through it): false when the place is stuck, and the work must treat it as unreadable.
    // Always true outside the worker's threads.
    static bool enter(std::string_view place);

    bool isStuck(std::string_view place) const;
    // The places stuck now, in the order they got stuck.
    std::vector<std::string> stuckPlaces() const;
    // Grows whenever work that was given up comes back, so that whatever skipped its place can
    // be read again.
    std::uint64_t recoveries() const;

    std::chrono::milliseconds limit() const { return limit_; }

private:
    std::shared_ptr<TaskState> launch(std::string place, std::function<void()> body);
    std::optional<std::string> abandon(const std::shared_ptr<TaskState> &task);
    std::chrono::steady_clock::duration currentLimit() const;
    static bool wait(const TaskState &task, std::chrono::steady_clock::duration duration);
    static bool hasStalled(const TaskState &task, std::chrono::steady_clock::duration limit);

    std::chrono::milliseconds limit_;
    std::size_t maximumStuck_;
    std::shared_ptr<Shared> shared_;
    std::vector<std::shared_ptr<Lane>> lanes_;
    std::chrono::steady_clock::time_point hurriedUntil_{};
};

template <typename Result>
bool FileWorker::Task<Result>::waitFor(std::chrono::steady_clock::duration duration) const {
    return FileWorker::wait(*state_, duration);
}

template <typename Result>
bool FileWorker::Task<Result>::stalled() const {
    return FileWorker::hasStalled(*state_, limit_);
}

template <typename Result>
Result FileWorker::Task<Result>::take() {
    if (*error_) std::rethrow_exception(*error_);
    return std::move(**result_);
}

template <typename Work>
auto FileWorker::start(std::string place, Work work) -> std::shared_ptr<Task<decltype(work())>> {
    using Result = decltype(work());
    auto task = std::make_shared<Task<Result>>();
    task->result_ = std::make_shared<std::optional<Result>>();
    task->error_ = std::make_shared<std::exception_ptr>();
    task->limit_ = limit_;
    task->state_ = launch(std::move(place), [result = task->result_, error = task->error_,
                                             work = std::move(work)]() mutable {
        try {
            result->emplace(work());
        } catch (...) {
            *error = std::current_exception();
        }
    });
    return task;
}

template <typename Work>
auto FileWorker::run(std::string place, Work work) -> decltype(work()) {
    auto task = start(std::move(place), std::move(work));
    if (!task->waitFor(currentLimit())) {
        // Done just before it was given up: the result is as good as any.
        if (auto stuck = abandon(*task)) throw Stalled(std::move(*stuck));
    }
    return task->take();
}

}  // namespace orvix
