// One owner for what the system hands out for an open file or pipe: a handle on Windows, a
// descriptor on POSIX.
#pragma once
#include <cstdint>
#include <utility>

namespace platform {

class OsHandle {
public:
#ifdef _WIN32
    using Native = void*;
#else
    using Native = int;
#endif
    OsHandle() = default;
    explicit OsHandle(Native h) : h_(valid(h) ? h : none()) {}
    OsHandle(OsHandle&& o) noexcept : h_(o.release()) {}
    OsHandle& operator=(OsHandle&& o) noexcept {
        if (this != &o) reset(o.release());
        return *this;
    }
    OsHandle(const OsHandle&) = delete;
    OsHandle& operator=(const OsHandle&) = delete;
    ~OsHandle() { close(); }

    Native get() const { return h_; }
    explicit operator bool() const { return h_ != none(); }
    Native release() { return std::exchange(h_, none()); }
    void reset(Native h = none()) {
        close();
        h_ = valid(h) ? h : none();
    }
    // Closes it now. False when the system says the close failed (on POSIX, a write that it
    // still had to finish).
    bool close();

private:
#ifdef _WIN32
    static Native none() { return nullptr; }
    // Both of Win32's "no handle" values.
    static bool valid(Native h) {
        return h != nullptr && h != reinterpret_cast<Native>(static_cast<std::intptr_t>(-1));
    }
#else
    static Native none() { return -1; }
    static bool valid(Native h) { return h >= 0; }
#endif
    Native h_ = none();
};

}  // namespace platform
