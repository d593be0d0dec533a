// A hidden top-level window bound to one handler: the one owner of its handle and of its
// procedure's binding. Top-level, so that it hears the shell's broadcasts (message-only windows
// never get TaskbarCreated).
#pragma once
#include <windows.h>

#include <atomic>
#include <string>

namespace platform::win {

// What a window's messages go to, once it is bound.
class WindowHandler {
public:
    virtual LRESULT handle(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp) = 0;

protected:
    ~WindowHandler() = default;
};

class MessageWindow {
public:
    MessageWindow() = default;
    ~MessageWindow() { destroy(Detach::yes); }
    MessageWindow(const MessageWindow&) = delete;
    MessageWindow& operator=(const MessageWindow&) = delete;

    // Creates the window of class `window_class` (registered here when new) with `title`; its
    // messages go to `handler` (to the default procedure when null) from WM_NCCREATE on. Only
    // the creation on this thread binds it: a creation message anyone else sends is ignored,
    // and no message parameter is ever read as a pointer. False with the system's error.
    bool create(const std::string& window_class, const std::string& title, WindowHandler* handler);

    // Other threads read it to hand requests over.
    HWND get() const { return hwnd_; }
    explicit operator bool() const { return hwnd_ != nullptr; }
    // It is being destroyed already (its handler saw WM_DESTROY).
    void forget() { hwnd_ = nullptr; }
    // Destroyed once, by whoever comes first. Detached, the window no longer reaches its
    // handler: whatever arrives later goes to the default procedure. Otherwise the handler sees
    // its WM_DESTROY.
    enum class Detach { no, yes };
    void destroy(Detach detach);

private:
    static LRESULT CALLBACK procedure(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp);

    std::atomic<HWND> hwnd_ = nullptr;
    WindowHandler* handler_ = nullptr;
};

}  // namespace platform::win
