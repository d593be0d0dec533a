// Pauses and waits that never make other programs wait for us.
#pragma once
#include <algorithm>
#include <chrono>
#include <memory>

namespace platform {

// Sleeps for `d`. On a thread that owns windows (the tray's) it keeps answering the messages
// other programs send meanwhile: a window that does not answer them hangs every program that
// broadcasts to top-level windows.
void pause(std::chrono::milliseconds d);

// Calls `attempt` until it says it is done or `limit` has passed, pausing as pause() does between
// tries: `first`, doubled each time up to `most`, never past the limit. True when the last
// attempt said it was done.
template <class Attempt>
bool retry_until(std::chrono::milliseconds limit, Attempt attempt, std::chrono::milliseconds first,
                 std::chrono::milliseconds most) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (auto step = first;; step = std::min(step * 2, most)) {
        if (attempt()) return true;
        const auto now = std::chrono::steady_clock::now();
        if (now >= deadline) return false;
        pause(std::min(step, std::chrono::ceil<std::chrono::milliseconds>(deadline - now)));
    }
}

// A signal one thread raises once and others wait for, answering sent messages as pause() does.
class Signal {
public:
    Signal();
    ~Signal();
    Signal(const Signal&) = delete;
    Signal& operator=(const Signal&) = delete;
    void raise();
    bool raised() const;
    // True once raised, within `limit` at most.
    bool wait(std::chrono::milliseconds limit);

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace platform
