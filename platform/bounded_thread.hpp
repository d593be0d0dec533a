// A thread that the end of a run waits for, within a bound, and joins: a thread
// cut off by the process's exit in the middle of freeing what it held (a browser call that has
// just returned, a drain that has just ended) can hang the process there. One that is still
// running past the bound is left to the exit.
#pragma once
#include <chrono>
#include <functional>
#include <memory>
#include <stdexcept>
#include <thread>
#include <utility>

#include "platform/wait.hpp"

namespace platform {

class BoundedThread {
public:
    BoundedThread() = default;
    explicit BoundedThread(std::function<void()> work) { start(std::move(work)); }
    BoundedThread(BoundedThread&&) = default;
    // Not assignable: an assignment over a thread that still runs would have to leave it
    // running detached, and two copies of one work would then run at once.
    BoundedThread& operator=(BoundedThread&&) = delete;
    ~BoundedThread() { finish(std::chrono::milliseconds(0)); }

    // Starts `work` on a thread of its own, after an earlier one has ended (it is joined).
    // Refused while an earlier one still runs: std::logic_error, and nothing is started.
    // std::system_error when the system gives no thread.
    void start(std::function<void()> work) {
        if (thread_.joinable()) {
            if (!done_->raised())
                throw std::logic_error("前一个线程仍在运行，不能再启动一个（BoundedThread）");
            thread_.join();
        }
        auto done = std::make_shared<Signal>();
        thread_ = std::thread([done, work = std::move(work)]() mutable {
            work();
            work = nullptr;  // what it held goes before the signal
            done->raise();
        });
        done_ = std::move(done);
    }

    // True when the thread has ended within `limit` and is joined.
    bool finish(std::chrono::milliseconds limit) {
        if (!thread_.joinable()) return true;
        if (!done_->wait(limit)) {
            thread_.detach();
            return false;
        }
        thread_.join();
        return true;
    }

private:
    std::shared_ptr<Signal> done_;
    std::thread thread_;
};

}  // namespace platform
