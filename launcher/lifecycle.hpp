// Where the launcher is in its life, in one place: the stop flag (`should_stop`, which the
// start-up reads), the signal that ends the start-up's delays at once, the session mark a second
// start waits on, and whether the quit has been ended. The start-up shows and spawns only under
// its lock and only while no quit has begun: a quit either comes first or finds what it must end.
#pragma once
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>

#include "platform/mutex.hpp"
#include "platform/wait.hpp"

namespace launcher {

class Lifecycle {
public:
    Lifecycle() = default;
    Lifecycle(const Lifecycle&) = delete;
    Lifecycle& operator=(const Lifecycle&) = delete;

    // Raised once, by the quit, and never lowered.
    const std::atomic<bool>& stop_flag() const { return stop_; }

    // Runs `show` under the lock unless a quit has begun; false when one had. What runs under it
    // is short: a status shown, or the service's spawn (which the quit must either come before
    // or find); nothing that waits, so a quit is never held up for long.
    bool unless_quitting(const std::function<void()>& show);
    // Waits `length` at most, ended at once by a quit; false once a quit has begun.
    bool delay(std::chrono::milliseconds length);

    // The tray's thread. Begins the quit under the lock: the stop flag and the signal raised,
    // the session mark up, then `show` (the stopping status). A `show` that throws takes the
    // mark down again and leaves the quit not begun, so that "退出" may start it anew.
    void begin_quit(const std::function<void()>& show);
    bool quit_begun() const { return begun_; }
    // The tray's thread: true the first time only, for whoever ends the quit first.
    bool end_quit();

private:
    std::atomic<bool> stop_{false};
    std::mutex transition_;
    platform::Signal signal_;
    std::unique_ptr<platform::SessionMark> mark_;  // up for the quit's whole length
    bool begun_ = false;                           // the tray's thread only
    bool ended_ = false;                           // the tray's thread only
};

}  // namespace launcher
