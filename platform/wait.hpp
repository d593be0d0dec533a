// Pauses and waits that never make other programs wait for us.
#pragma once
#include <chrono>
#include <memory>

namespace platform {

// Sleeps for `d`. On a thread that owns windows (the tray's) it keeps answering the messages
// other programs send meanwhile: a window that does not answer them hangs every program that
// broadcasts to top-level windows.
void pause(std::chrono::milliseconds d);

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
