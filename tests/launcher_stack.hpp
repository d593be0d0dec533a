// Runs code on a thread whose stack is no larger than the launcher's own threads get (the 2 MiB
// that mingw's linker reserves), so that deep recursion fails here as it would there. One
// long-lived thread: creating a thread per call would halve a fuzz run's speed.
#pragma once
#include <pthread.h>

#include <condition_variable>
#include <cstdlib>
#include <exception>
#include <functional>
#include <mutex>

namespace testing_support {

class LauncherStack {
public:
    static LauncherStack& get() {
        static LauncherStack* worker = new LauncherStack();  // lives until the process ends
        return *worker;
    }

    // Runs `fn` there and waits for it; rethrows what it throws.
    void run(const std::function<void()>& fn) {
        std::lock_guard one_at_a_time(callers_);
        std::unique_lock lock(m_);
        job_ = &fn;
        error_ = nullptr;
        cv_.notify_all();
        cv_.wait(lock, [&] { return job_ == nullptr; });
        if (error_) std::rethrow_exception(std::exchange(error_, nullptr));
    }

private:
    LauncherStack() {
        pthread_attr_t attr;
        pthread_attr_init(&attr);
        pthread_attr_setstacksize(&attr, 2u << 20);
        pthread_t thread;
        if (pthread_create(&thread, &attr, &LauncherStack::loop, this) != 0) std::abort();
        pthread_attr_destroy(&attr);
        pthread_detach(thread);
    }

    static void* loop(void* self) {
        auto* w = static_cast<LauncherStack*>(self);
        std::unique_lock lock(w->m_);
        for (;;) {
            w->cv_.wait(lock, [&] { return w->job_ != nullptr; });
            try {
                (*w->job_)();
            } catch (...) {
                w->error_ = std::current_exception();
            }
            w->job_ = nullptr;
            w->cv_.notify_all();
        }
    }

    std::mutex callers_;
    std::mutex m_;
    std::condition_variable cv_;
    const std::function<void()>* job_ = nullptr;
    std::exception_ptr error_;
};

}  // namespace testing_support
