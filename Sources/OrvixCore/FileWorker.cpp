#include "FileWorker.hpp"

#include <algorithm>
#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>

namespace orvix {

using Clock = std::chrono::steady_clock;

// What the worker and the threads it left behind share; it lives as long as any of them.
struct FileWorker::Shared {
    std::mutex mutex;
    // Stuck places with the number of given-up threads at each.
    std::map<std::string, unsigned, std::less<>> stuck;
    std::vector<std::string> order;
    std::uint64_t recoveries = 0;
    std::size_t leftBehind = 0;
};

struct FileWorker::TaskState {
    std::shared_ptr<Shared> shared;
    std::function<void()> body;
    mutable std::mutex mutex;
    mutable std::condition_variable finished;
    bool done = false;
    // Where the work is, and since when.
    std::string place;
    Clock::time_point since;
    // The place it was given up at; set once it is.
    std::optional<std::string> abandonedAt;
    std::weak_ptr<Lane> lane;
};

// A thread that runs one task after another until it is told to end, or until its task was
// given up.
struct FileWorker::Lane {
    std::mutex mutex;
    std::condition_variable wake;
    std::shared_ptr<TaskState> task;
    bool end = false;
    std::thread thread;
};

namespace {

thread_local FileWorker::TaskState *currentTask = nullptr;

}  // namespace

FileWorker::Stalled::Stalled(std::string place)
    : std::runtime_error(place + " is not responding"), place_(std::move(place)) {}

FileWorker::FileWorker(std::chrono::milliseconds limit, std::size_t maximumStuck)
    : limit_(limit), maximumStuck_(maximumStuck), shared_(std::make_shared<Shared>()) {}

FileWorker::~FileWorker() {
    for (auto &lane : lanes_) {
        bool idle = false;
        {
            std::lock_guard lock(lane->mutex);
            lane->end = true;
            idle = lane->task == nullptr;
        }
        lane->wake.notify_one();
        // A lane still busy ends on its own once its work is done; waiting for it here could
        // mean waiting for ever.
        if (idle)
            lane->thread.join();
        else
            lane->thread.detach();
    }
}

bool FileWorker::enter(std::string_view place) {
    TaskState *task = currentTask;
    if (task == nullptr) return true;
    {
        std::lock_guard lock(task->shared->mutex);
        if (task->shared->stuck.find(place) != task->shared->stuck.end()) return false;
    }
    std::lock_guard lock(task->mutex);
    task->place = place;
    task->since = Clock::now();
    return true;
}

bool FileWorker::isStuck(std::string_view place) const {
    std::lock_guard lock(shared_->mutex);
    return shared_->stuck.find(place) != shared_->stuck.end();
}

std::vector<std::string> FileWorker::stuckPlaces() const {
    std::lock_guard lock(shared_->mutex);
    return shared_->order;
}

std::uint64_t FileWorker::recoveries() const {
    std::lock_guard lock(shared_->mutex);
    return shared_->recoveries;
}

Clock::duration FileWorker::currentLimit() const {
    return Clock::now() < hurriedUntil_ ? Clock::duration(limit_) / 10 : Clock::duration(limit_);
}

bool FileWorker::wait(const TaskState &task, Clock::duration duration) {
    std::unique_lock lock(task.mutex);
    return task.finished.wait_for(lock, duration, [&] { return task.done; });
}

bool FileWorker::hasStalled(const TaskState &task, Clock::duration limit) {
    std::lock_guard lock(task.mutex);
    return !task.done && Clock::now() - task.since >= limit;
}

std::shared_ptr<FileWorker::TaskState> FileWorker::launch(std::string place,
                                                          std::function<void()> body) {
    {
        std::lock_guard lock(shared_->mutex);
        if (shared_->stuck.find(place) != shared_->stuck.end() ||
            shared_->leftBehind >= maximumStuck_)
            throw Stalled(place);
    }
    auto task = std::make_shared<TaskState>();
    task->shared = shared_;
    task->body = std::move(body);
    task->place = std::move(place);
    task->since = Clock::now();

    for (auto &lane : lanes_) {
        std::lock_guard lock(lane->mutex);
        if (lane->task) continue;
        task->lane = lane;
        lane->task = task;
        lane->wake.notify_one();
        return task;
    }
    auto lane = std::make_shared<Lane>();
    task->lane = lane;
    lane->task = task;
    // The thread holds its lane, so a lane given up lives on with it.
    lane->thread = std::thread([lane] {
        for (;;) {
            std::shared_ptr<TaskState> task;
            {
                std::unique_lock lock(lane->mutex);
                lane->wake.wait(lock, [&] { return lane->task || lane->end; });
                if (!lane->task) return;
                task = lane->task;
            }
            currentTask = task.get();
            task->body();
            currentTask = nullptr;
            task->body = nullptr;
            // Idle again before the task says it is done, so its owner finds the lane free.
            {
                std::lock_guard lock(lane->mutex);
                lane->task.reset();
            }
            std::optional<std::string> abandonedAt;
            {
                std::lock_guard lock(task->mutex);
                task->done = true;
                abandonedAt = task->abandonedAt;
            }
            task->finished.notify_all();
            if (abandonedAt) {
                Shared &shared = *task->shared;
                std::lock_guard lock(shared.mutex);
                if (auto found = shared.stuck.find(*abandonedAt);
                    found != shared.stuck.end() && --found->second == 0) {
                    shared.stuck.erase(found);
                    std::erase(shared.order, *abandonedAt);
                }
                shared.leftBehind--;
                shared.recoveries++;
            }
        }
    });
    lanes_.push_back(std::move(lane));
    return task;
}

std::optional<std::string> FileWorker::abandon(const std::shared_ptr<TaskState> &task) {
    std::string place;
    {
        std::lock_guard lock(task->mutex);
        if (task->done || task->abandonedAt) return std::nullopt;
        task->abandonedAt = task->place;
        place = task->place;
        // Counted before the task's thread can see that it was given up, so that its coming
        // back always finds the count to take it off.
        std::lock_guard sharedLock(shared_->mutex);
        if (shared_->stuck[place]++ == 0) shared_->order.push_back(place);
        shared_->leftBehind++;
    }
    // Its lane ends with the task; a new one takes the next.
    if (auto lane = task->lane.lock()) {
        {
            std::lock_guard lock(lane->mutex);
            lane->end = true;
        }
        lane->wake.notify_one();
        if (auto found = std::find(lanes_.begin(), lanes_.end(), lane); found != lanes_.end()) {
            (*found)->thread.detach();
            lanes_.erase(found);
        }
    }
    hurriedUntil_ = Clock::now() + Clock::duration(limit_) * 10;
    return place;
}

}  // namespace orvix
