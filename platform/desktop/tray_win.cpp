// The tray: a hidden message window owning one notification icon, with its message loop on the
// creating thread.
//
// The window is top-level, so any program of the session can post to it: no message parameter
// is ever taken for a pointer. Requests from other threads wait in a queue of ours, and the
// message that wakes the loop carries nothing.
#include <windows.h>
#include <shellapi.h>
#include <windowsx.h>

#include <atomic>
#include <chrono>
#include <deque>
#include <functional>
#include <iterator>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <thread>
#include <utility>

#include "platform/desktop/tray.hpp"
#include "platform/desktop/win/message_window.hpp"
#include "platform/desktop/win/tray_parts.hpp"
#include "platform/text.hpp"
#include "platform/win/wait.hpp"

namespace platform {

namespace {

constexpr UINT kCallback = WM_APP + 1;  // the icon's events
constexpr UINT kWake = WM_APP + 2;      // the queue has requests
constexpr UINT_PTR kReAddTimer = 1;
constexpr UINT kRetryMs = 500;

// What the launcher hands the tray to run on its thread (a menu action, a posted task, a close
// or a click handler) reports its own failures: one that throws is ignored, and the loop carries
// on.
template <class F>
void carry_on(F&& run) {
    try {
        run();
    } catch (...) {
    }
}

struct Request {
    enum Kind { image, title, menu, notify, hide, end_loop, task } kind;
    Image picture;
    std::wstring text, more;
    NotifyKind notice = NotifyKind::info;
    std::function<void()> work{};
};

class WinTray : public TrayIcon, private win::WindowHandler {
public:
    WinTray(const TrayWindowName& window, const Image& image, const std::string& title, Menu menu,
            TrayOptions options, win::ShellCall shell)
        : owner_(std::this_thread::get_id()),
          menu_(std::move(menu)),
          options_(std::move(options)),
          failures_(options_.report),
          icon_(image, widen(title), std::move(shell), &failures_) {
        win::mark_window_thread();
        taskbar_created_ = RegisterWindowMessageW(L"TaskbarCreated");
        if (!window_.create(window.window_class, window.title, this))
            throw std::runtime_error("无法创建托盘窗口: " + system_error_text(GetLastError()));
        // An elevated launcher would otherwise never hear that the shell restarted.
        if (taskbar_created_)
            ChangeWindowMessageFilterEx(window_.get(), taskbar_created_, MSGFLT_ALLOW, nullptr);
        icon_.attach(window_.get(), kCallback);  // on failure the window goes with window_
        // A busy shell times the call out, and at logon there may be no taskbar yet: the
        // start-up goes on, and the icon comes when the shell takes it or announces itself.
        if (!icon_.add()) retry_add();
    }

    ~WinTray() override {
        if (window_) icon_.remove();
        window_.destroy(win::MessageWindow::Detach::yes);
    }

    void set_image(const Image& image) override {
        win::make_icon(image, window_.get());  // a bad image fails here, in the caller
        hand_over({Request::image, image, {}, {}});
    }

    void set_title(const std::string& title) override {
        hand_over({Request::title, {}, widen(title), {}});
    }

    // The menu is built afresh from its items each time it opens; one that is open reads them
    // again in place.
    void update_menu() override { hand_over({Request::menu, {}, {}, {}}); }

    void notify(const std::string& title, const std::string& message, NotifyKind kind) override {
        hand_over({Request::notify, {}, widen(title), widen(message), kind});
    }

    void hide() override { hand_over({Request::hide, {}, {}, {}}); }

    void set_menu_enabled(bool enabled) override { menu_enabled_ = enabled; }

    void end_loop() override { hand_over({Request::end_loop, {}, {}, {}}); }

    void post(std::function<void()> task) override {
        queue({Request::task, {}, {}, {}, NotifyKind::info, std::move(task)});
    }

    void set_close_handler(std::function<void(bool)> handler, std::string reason) override {
        on_close_ = std::move(handler);
        close_reason_ = widen(reason);
    }

    void set_notification_click_handler(
        std::function<void(const std::string&, NotifyKind)> handler) override {
        on_notification_click_ = std::move(handler);
    }

    void run() override {
        MSG msg;
        for (;;) {
            BOOL r = GetMessageW(&msg, nullptr, 0, 0);
            if (r == -1) return;
            if (r == 0) {
                if (stopping_) return;
                // Posted by another program: a request to end, so quit as a close request does.
                close_requested(false);
                continue;
            }
            TranslateMessage(&msg);
            DispatchMessageW(&msg);
        }
    }

    LRESULT handle(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp) override {
        if (msg == taskbar_created_ && taskbar_created_ != 0) {
            // The shell restarted and forgot every icon: the current image (at the DPI the tray
            // now has) and title, with the same patience as at start, without holding up the loop.
            icon_.forget();
            icon_.reload();
            KillTimer(hwnd, kReAddTimer);
            if (!icon_.add()) retry_add();
            return 0;
        }
        switch (msg) {
            case kCallback:
                if (HIWORD(lp) == TRAY_ICON_ID) icon_event(LOWORD(lp), wp);
                return 0;
            case kWake:
                drain();
                return 0;
            case WM_TIMER:
                if (wp == kReAddTimer) {
                    if (icon_.add()) {
                        KillTimer(hwnd, kReAddTimer);
                        if (re_add_left_ <= 0) report("托盘图标: 图标已添加到通知区域");
                    } else if (--re_add_left_ == 0) {
                        SetTimer(hwnd, kReAddTimer, options_.slow_retry_ms, nullptr);
                        report("托盘图标: 通知区域多次拒绝添加图标，此后每 " +
                               std::to_string(options_.slow_retry_ms / 1000) + " 秒重试一次");
                    }
                }
                return 0;
            case WM_DPICHANGED:
                icon_.set_image(icon_.image());
                return 0;  // the same image, at the new size
            case WM_CLOSE:
                close_requested(false);
                return 0;  // only the shutdown ends the loop
            case WM_QUERYENDSESSION:
                return TRUE;
            case WM_ENDSESSION:
                // Windows may end the process once this returns: the close must be complete.
                if (wp) {
                    ShutdownBlockReasonCreate(hwnd, close_reason_.c_str());
                    close_requested(true);
                    ShutdownBlockReasonDestroy(hwnd);
                }
                return 0;
            case WM_DESTROY:
                // Only our own stop destroys the window; the message sent by anyone else is not a
                // destruction at all.
                if (!stopping_) return 0;
                icon_.remove();
                window_.forget();
                PostQuitMessage(0);
                return 0;
        }
        return DefWindowProcW(hwnd, msg, wp, lp);
    }

private:
    bool on_owner() const { return std::this_thread::get_id() == owner_; }

    // Applies at once on the loop's thread; otherwise queues, and the loop applies in order.
    void hand_over(Request r) {
        if (on_owner()) {
            apply(r);
            return;
        }
        queue(std::move(r));
    }

    void queue(Request r) {
        HWND hwnd = window_.get();
        if (!hwnd) return;
        {
            std::lock_guard lock(queue_m_);
            queue_.push_back(std::move(r));
        }
        PostMessageW(hwnd, kWake, 0, 0);
    }

    // A posted task waits, with what came after it, until no menu and no close runs: it may end
    // the window they use. The end of that scope wakes the loop again.
    void drain() {
        std::deque<Request> requests;
        {
            std::lock_guard lock(queue_m_);
            requests.swap(queue_);
        }
        for (auto r = requests.begin(); r != requests.end(); ++r) {
            if (busy_ && r->kind == Request::task) {
                std::lock_guard lock(queue_m_);
                queue_.insert(queue_.begin(), std::make_move_iterator(r),
                              std::make_move_iterator(requests.end()));
                return;
            }
            apply(*r);
        }
    }

    void apply(Request& r) {
        switch (r.kind) {
            case Request::image:
                icon_.set_image(std::move(r.picture));
                break;
            case Request::title:
                icon_.set_title(std::move(r.text));
                break;
            case Request::menu:
                win::refresh_menu(open_menu_, menu_, &failures_);
                break;
            case Request::notify:
                icon_.notify(r.text, r.more, r.notice);
                last_notification_ = {narrow(r.text), r.notice};
                break;
            case Request::hide:
                icon_.remove();
                break;
            case Request::end_loop:
                stopping_ = true;
                window_.destroy(win::MessageWindow::Detach::no);
                break;
            case Request::task:
                carry_on([&] { r.work(); });
                break;
        }
    }

    // Marks the tray busy for a scope (a menu, its action, a close handler): their waits deliver
    // messages, and meanwhile no menu opens and no posted task runs.
    class Busy {
    public:
        explicit Busy(WinTray& tray) : tray_(tray), was_(std::exchange(tray.busy_, true)) {}
        ~Busy() {
            tray_.busy_ = was_;
            std::lock_guard lock(tray_.queue_m_);
            if (!was_ && !tray_.queue_.empty() && tray_.window_)
                PostMessageW(tray_.window_.get(), kWake, 0, 0);
        }
        Busy(const Busy&) = delete;
        Busy& operator=(const Busy&) = delete;

    private:
        WinTray& tray_;
        bool was_;
    };

    void report(const std::string& line) const {
        if (options_.report) options_.report(line);
    }

    // Quickly at first, then patiently, without holding up the loop.
    void retry_add() {
        re_add_left_ = options_.add_attempts;
        SetTimer(window_.get(), kReAddTimer, kRetryMs, nullptr);
    }

    void close_requested(bool must_finish) {
        if (!on_close_) return;
        Busy busy(*this);
        carry_on([&] { on_close_(must_finish); });
    }

    // With version 4 the event is in the low word of the callback's message and the anchor
    // point in its first parameter. The menu opens for a right click, Shift+F10 or the menu key
    // (WM_CONTEXTMENU), a left click (NIN_SELECT) and Enter or Space on the icon (NIN_KEYSELECT,
    // which Windows sends twice for one Enter); a double click does nothing of its own. No menu
    // while one is open or an action or a close runs: their waits deliver the shell's callback,
    // which is a sent message.
    void icon_event(UINT event, WPARAM anchor) {
        switch (event) {
            case NIN_KEYSELECT:
                // The second of one Enter comes before a menu has been shown for the first; a
                // press after a menu was shown and closed is a new one, however soon.
                if (!menu_since_key_select_ &&
                    GetTickCount64() - last_key_select_ < GetDoubleClickTime())
                    return;
                last_key_select_ = GetTickCount64();
                menu_since_key_select_ = false;
                [[fallthrough]];
            case WM_CONTEXTMENU:
            case NIN_SELECT:
                if (!busy_ && menu_enabled_) show_menu(GET_X_LPARAM(anchor), GET_Y_LPARAM(anchor));
                return;
            case NIN_BALLOONUSERCLICK:
                if (busy_ || !on_notification_click_ || !last_notification_) return;
                {
                    Busy busy(*this);
                    carry_on([&] {
                        on_notification_click_(last_notification_->first,
                                               last_notification_->second);
                    });
                }
                return;
        }
    }

    void show_menu(int x, int y) {
        Busy busy(*this);
        int chosen = win::track_menu(window_.get(), menu_, x, y, &open_menu_, &failures_);
        menu_since_key_select_ = true;
        // Closed without a choice (Esc, a click elsewhere): the keyboard goes back to the
        // notification area, where its user was.
        if (chosen <= 0) icon_.focus();
        // Acting after the menu loop has ended, so a quit is never swallowed by it.
        if (chosen > 0 && static_cast<size_t>(chosen) <= menu_.size()) {
            const MenuItem& item = menu_[static_cast<size_t>(chosen) - 1];
            if (item.enabled && item.action) {
                carry_on([&] { item.action(); });
            }
        }
    }

    std::thread::id owner_;
    Menu menu_;
    TrayOptions options_;
    win::FailureReport failures_;  // before icon_, which reports through it
    win::ShellIcon icon_;
    win::MessageWindow window_;
    UINT taskbar_created_ = 0;
    int re_add_left_ = 0;
    bool busy_ = false;      // a menu, a menu action or a close is running
    bool stopping_ = false;  // end_loop() asked for the window's end
    std::atomic<bool> menu_enabled_ = true;
    std::function<void(bool)> on_close_;
    std::function<void(const std::string&, NotifyKind)> on_notification_click_;
    std::optional<std::pair<std::string, NotifyKind>> last_notification_;  // title and kind
    ULONGLONG last_key_select_ = 0;
    bool menu_since_key_select_ = false;  // a menu was shown since the last NIN_KEYSELECT
    win::OpenMenu open_menu_;             // while the menu is shown
    std::wstring close_reason_;
    std::mutex queue_m_;
    std::deque<Request> queue_;
};

}  // namespace

std::string tray_unavailable_reason(const std::string& window_class) {
    // Untitled, so that it is never mistaken for the tray's window in the moment it exists.
    win::MessageWindow probe;
    if (!probe.create(window_class, "", nullptr))
        return "无法创建托盘窗口: " + system_error_text(GetLastError());
    return {};
}

std::unique_ptr<TrayIcon> create_tray_icon(const TrayWindowName& window, const Image& image,
                                           const std::string& title, Menu menu,
                                           TrayOptions options) {
    return std::make_unique<WinTray>(window, image, title, std::move(menu), std::move(options),
                                     nullptr);
}

std::unique_ptr<TrayIcon> win::create_tray_icon_with(const TrayWindowName& window,
                                                     const Image& image, const std::string& title,
                                                     Menu menu, TrayOptions options,
                                                     ShellCall shell) {
    return std::make_unique<WinTray>(window, image, title, std::move(menu), std::move(options),
                                     std::move(shell));
}

}  // namespace platform
