/*
 * Settles the race between start-up and quit with one mutex: what the start-up passes in runs
 * wholly before the quit begins, or not at all.
 */
#include "launcher/lifecycle.hpp"

#include "launcher/guards.hpp"

namespace launcher {

bool Lifecycle::unless_quitting(const std::function<void()>& show) {
    std::lock_guard lock(transition_);
    if (stop_) return false;
    show();
    return true;
}

bool Lifecycle::delay(std::chrono::milliseconds length) {
    // One wait that the quit ends at once: no polling while the service runs.
    if (!stop_) signal_.wait(length);
    return !stop_;
}

void Lifecycle::begin_quit(const std::function<void()>& show) {
    {
        std::lock_guard lock(transition_);
        stop_ = true;
        signal_.raise();
        mark_ = std::make_unique<platform::SessionMark>(QUITTING_MARK_NAME);
        try {
            show();
        } catch (...) {
            // Only the mark is undone: stop_ stays true, so the start-up remains stopped, while
            // begun_ is still false and lets begin_quit run again.
            mark_.reset();
            throw;
        }
    }
    begun_ = true;
}

bool Lifecycle::end_quit() {
    if (ended_) return false;
    ended_ = true;
    return true;
}

}  // namespace launcher
