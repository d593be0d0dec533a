// A thread that the end of a run waits for, within a bound, and joins: a thread
// cut off by the process's exit in the middle of freeing what it held (a browser call that has
// just returned, a drain that has just ended) can hang the process there. One that is still
// running past the bound is left to the exit.
#pragma once
#include <chrono>
#include <functional>
#include <memory>
#include <thread>
#include <utility>

#include "platform/wait.hpp"

namespace platform {

class BoundedThread {
public:
    BoundedThread() = default;
    explicit BoundedThread(std::function<void()> work)
        : done_(std::make_shared<Signal>()),
          thread_([done = done_, work = std::move(work)]() mutable {
              work();
              work = nullptr;  // what it held goes before the signal
              done->raise();
          }) {}
    BoundedThread(BoundedThread&&) = default;
    BoundedThread& operator=(BoundedThread&& other) {
        finish(std::chrono::milliseconds(0));
        done_ = std::move(other.done_);
        thread_ = std::move(other.thread_);
        return *this;
    }
    ~BoundedThread() { finish(std::chrono::milliseconds(0)); }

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
