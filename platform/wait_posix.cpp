/*
 * Pauses a thread and lets threads wait for a flag that, once raised, is never cleared, so a late
 * wait returns at once.
 */
#include <condition_variable>
#include <mutex>
#include <thread>

#include "platform/wait.hpp"

namespace platform {

void pause(std::chrono::milliseconds d) { std::this_thread::sleep_for(d); }

struct Signal::Impl {
    std::mutex m;
    std::condition_variable cv;
    bool raised = false;
};

Signal::Signal() : impl_(std::make_unique<Impl>()) {}
Signal::~Signal() = default;
void Signal::raise() {
    std::lock_guard lock(impl_->m);
    impl_->raised = true;
    impl_->cv.notify_all();
}
bool Signal::raised() const {
    std::lock_guard lock(impl_->m);
    return impl_->raised;
}
bool Signal::wait(std::chrono::milliseconds limit) {
    std::unique_lock lock(impl_->m);
    // The flag is tested again at each wake-up, so a spurious one does not end the wait.
    return impl_->cv.wait_for(lock, limit, [&] { return impl_->raised; });
}

}  // namespace platform
