// A per-session named guard that says whether it already existed.
#pragma once
#include <string>

namespace platform {

class NamedMutex {
public:
    // Creates (or opens) the named mutex asking for initial ownership.
    explicit NamedMutex(const std::string& name);
    ~NamedMutex();
    NamedMutex(const NamedMutex&) = delete;
    NamedMutex& operator=(const NamedMutex&) = delete;

    bool already_existed() const { return already_existed_; }
    bool has_handle() const { return handle_ != nullptr; }
    // Closes the handle without releasing ownership (for a guard someone else holds).
    void close();
    // Releases ownership, then closes; failures are ignored. A second call does nothing.
    void release();

private:
    void* handle_ = nullptr;
    bool already_existed_ = false;
};

}  // namespace platform
