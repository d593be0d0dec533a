// Runs each fuzz input on one worker thread whose stack is what the launcher's threads get (the
// 2 MiB that mingw's linker reserves), so that a recursion fault shows up here and not only on
// Windows. One long-lived thread: creating a thread per input would halve the run's speed.
#pragma once
#include <pthread.h>

#include <condition_variable>
#include <cstdlib>
#include <functional>
#include <mutex>

namespace fuzz {

class LauncherStack {
public:
    static LauncherStack& get() {
        static LauncherStack* worker = new LauncherStack();  // lives until the process ends
        return *worker;
    }

    void run(const std::function<void()>& fn) {
        std::unique_lock lock(m_);
        job_ = &fn;
        cv_.notify_all();
        cv_.wait(lock, [&] { return job_ == nullptr; });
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
            (*w->job_)();
            w->job_ = nullptr;
            w->cv_.notify_all();
        }
    }

    std::mutex m_;
    std::condition_variable cv_;
    const std::function<void()>* job_ = nullptr;
};

inline void on_launcher_stack(const std::function<void()>& fn) { LauncherStack::get().run(fn); }

}  // namespace fuzz
