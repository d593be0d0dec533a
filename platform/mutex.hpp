// A per-session named guard that says whether it already existed.
#pragma once
#include <chrono>
#include <string>

namespace platform {

class NamedMutex {
public:
    // Creates (or opens) the named mutex asking for initial ownership. A mutex of that name that
    // may not be opened (created by someone else with a DACL that shuts us out) counts as one
    // that already existed, with no handle.
    explicit NamedMutex(const std::string& name);
    ~NamedMutex();
    NamedMutex(const NamedMutex&) = delete;
    NamedMutex& operator=(const NamedMutex&) = delete;

    bool already_existed() const { return already_existed_; }
    bool has_handle() const { return handle_ != nullptr; }
    // For a mutex that already existed: waits at most `limit` until its holder gives it back or
    // ends, and then holds it. False when it did not come, or there is no handle to wait on.
    bool wait_to_own(std::chrono::milliseconds limit);
    // Closes the handle without releasing ownership (for a guard someone else holds).
    void close();
    // Releases ownership, then closes; failures are ignored. A second call does nothing.
    void release();

private:
    void* handle_ = nullptr;
    bool already_existed_ = false;
};

// A named mark in the session that says something while its holder keeps it (the holder's end
// removes it).
class SessionMark {
public:
    // Raises the mark; best-effort.
    explicit SessionMark(const std::string& name);
    ~SessionMark();
    SessionMark(const SessionMark&) = delete;
    SessionMark& operator=(const SessionMark&) = delete;
    // Whether someone holds the mark now.
    static bool raised(const std::string& name);

private:
    void* handle_ = nullptr;
};

}  // namespace platform
