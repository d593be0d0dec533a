// TrayLauncher: the one object of a launcher run. Its state and status display, the tray menu
// and shutdown, and the service's start-up with readiness detection.
#pragma once
#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "launcher/config.hpp"
#include "launcher/facilities.hpp"
#include "launcher/lifecycle.hpp"
#include "launcher/service_output.hpp"
#include "launcher/tray_window.hpp"
#include "platform/bounded_thread.hpp"
#include "platform/desktop/image.hpp"
#include "platform/desktop/tray.hpp"
#include "platform/net.hpp"
#include "platform/process.hpp"
#include "platform/wait.hpp"

namespace launcher {

// A field that two threads read and write, behind a mutex: every read sees one whole value.
// (Not yaml::Shared, which is a part of a value that never changes.)
template <class T>
class Guarded {
public:
    explicit Guarded(T v = T()) : v_(std::move(v)) {}
    T get() const {
        std::lock_guard l(m_);
        return v_;
    }
    void set(T v) {
        std::lock_guard l(m_);
        v_ = std::move(v);
    }

private:
    mutable std::mutex m_;
    T v_;
};

// The start-up's delays, by what they are for: between probes of the port, before the ready
// announcement, between checks of a ready service.
enum class Delay { probe, ready, watch };
using DelayFn = std::function<bool(std::chrono::milliseconds)>;

class TrayLauncher {
    // First, since `should_stop` below is its flag: the quit's begun and ended marks, its signal
    // and the lock the start-up shows under.
    Lifecycle lifecycle_;

public:
    static constexpr const char* STATUS_STARTING = "starting";
    static constexpr const char* STATUS_READY = "ready";
    static constexpr const char* STATUS_ERROR = "error";
    static constexpr const char* STATUS_STOPPING = "stopping";
    // A service that was ready and no longer answers.
    static constexpr const char* STATUS_STOPPED = "stopped";
    static const std::map<std::string, std::string> STATUS_COLORS;
    static const std::map<std::string, std::string> STATUS_TEXTS;

    static constexpr std::chrono::seconds STOP_SCRIPT_TIMEOUT{30};
    static constexpr std::chrono::seconds KILL_TIMEOUT{10};
    // After stop.bat, how long the service's tree may take to end by itself before it is ended
    // by force: what a common container stop gives a service to save its data.
    static constexpr std::chrono::seconds STOP_GRACE{10};
    // Once the quit's steps are done, how long the tray's loop has to end the process before the
    // steps' thread ends it.
    static constexpr std::chrono::seconds TRAY_END_LIMIT{10};
    // How long the quit waits for the registry's lock or a held registry file.
    static constexpr std::chrono::seconds QUIT_LOCK_WAIT{2};
    static constexpr double SERVICE_TIMEOUT = 180;  // seconds
    static constexpr double PROBE_TIMEOUT = 1;
    static constexpr std::chrono::milliseconds PROBE_PAUSE{1000};
    static constexpr std::chrono::milliseconds READY_DELAY{2000};
    // Once ready, the port is probed this often; so many misses in a row mean it has stopped.
    static constexpr std::chrono::milliseconds WATCH_INTERVAL{5000};
    static constexpr int WATCH_MISSES = 3;

    // The start-up's clock, delays and limit, which tests hand in to run it in their own time.
    struct Timing {
        std::function<std::chrono::steady_clock::time_point()> clock =
            std::chrono::steady_clock::now;
        // Takes the launcher's own delay (`real`, which a quit ends at once) when set. False
        // ends the wait as a quit does.
        std::function<bool(Delay, std::chrono::milliseconds, const DelayFn& real)> delay;
        double service_timeout = SERVICE_TIMEOUT;
        std::chrono::milliseconds stop_grace = STOP_GRACE;
        // Asks the service's tree to end as a console's break does; true when it was delivered
        // (a test hands in its own where the system cannot deliver one).
        std::function<bool(platform::Child&)> ask_to_end = [](platform::Child& child) {
            return child.ask_to_end();
        };
    };

    TrayLauncher();
    // For tests: other facilities, another installation folder, their own time.
    TrayLauncher(Facilities facilities, std::string base_dir);
    TrayLauncher(Facilities facilities, std::string base_dir, Timing timing);
    ~TrayLauncher();
    TrayLauncher(const TrayLauncher&) = delete;
    TrayLauncher& operator=(const TrayLauncher&) = delete;

    Guarded<std::string> status{STATUS_STARTING};
    Guarded<std::string> status_message{"正在初始化..."};
    std::unique_ptr<platform::TrayIcon> icon;  // set by run() before the service thread starts
    Guarded<std::shared_ptr<platform::Child>> process;
    Guarded<Value> server_port{Value::of_int(DEFAULT_SERVER_PORT)};
    Guarded<std::string> server_url{DEFAULT_SERVER_URL};
    // Read-only here: only the quit raises it (Lifecycle::begin_quit).
    const std::atomic<bool>& should_stop = lifecycle_.stop_flag();
    const std::string current_dir;

    // These names, underscores included, are the launcher's established ones and keep their
    // meaning as its callers know it: _check_port_available answers whether something listens.
    void run();
    platform::Menu _create_menu();
    void _open_browser();
    void _show_logs();
    // What a click on the most recent notification does.
    void _notification_clicked(const std::string& title, platform::NotifyKind kind);
    void _stop_service();
    // For tests that begin a quit without the tray: the launcher's life as the quit sees it.
    Lifecycle& lifecycle() { return lifecycle_; }

    static std::string _get_current_dir();
    platform::Image _create_icon_image(const std::string& color);
    std::optional<platform::Image> _load_icon_file();
    void _update_icon();
    // The status and its line, then the icon, its title and the menu that show them.
    void _show_status(const std::string& status, const std::string& message);
    void _notify(const std::string& title, const std::string& message,
                 platform::NotifyKind kind = platform::NotifyKind::info);

    std::pair<std::string, Value> _read_config_url();
    void _start_service();
    void _read_process_output();
    bool _wait_for_service(const Value& port, double timeout);
    bool _check_port_available(const Value& port, double timeout = PROBE_TIMEOUT);
    void _watch_service(const Value& port);

private:
    // How a wait for the port ended.
    enum class Wait { ready, quit, timed_out, script_failed };
    Wait _wait_for_port(const Value& port, std::chrono::steady_clock::time_point deadline);
    Wait _wait_until_ready(const Value& port, std::chrono::steady_clock::time_point deadline);
    bool _answers_again(const Value& port);
    bool _announce_ready();

    Facilities facilities_;
    Timing timing_;
    // False when a quit ended the delay early.
    bool delay(Delay kind);
    std::chrono::steady_clock::time_point clock() const { return timing_.clock(); }
    std::once_flag icon_lookup_;
    std::optional<platform::Image> base_icon_;
    // Held by the start-up while it records the service's shell, outside the lifecycle's lock:
    // the quit's removal of that entry waits for it, on the quit's own thread.
    std::mutex registration_mutex_;
    // Set by the start-up before the drain starts; stop.bat's output goes there too.
    Guarded<std::shared_ptr<ServiceOutput>> output_;
    // Where the service's output goes, once the start-up has chosen: 查看日志 opens it.
    Guarded<std::string> output_folder_;
    platform::BoundedThread startup_;  // set by run(): the start-up sequence, once
    platform::BoundedThread drain_;    // set by the start-up when it starts the service
    // The quit's slow steps; the session's end waits for them.
    platform::BoundedThread quit_thread_;
    // Raised once the tray's thread has taken the quit's end over.
    platform::Signal tray_ending_;

    void _quit_steps();
    // The quit's two halves: the service ended (stop.bat, the break and the grace, then its
    // whole tree), then the launcher's and the service's entries taken out of the registry.
    void _end_the_service();
    void _let_the_service_end(platform::Child& child);
    void _leave_the_registry();
    void _hand_back_the_quit();
    void _run_quit_to_its_end();
    void _end_tray_after_quit();
};

// The titles of the configuration's warnings, which a click answers with the log's folder.
inline constexpr const char* CONFIG_UNUSABLE_TITLE = "配置文件无法使用";
inline constexpr const char* CONFIG_WARNING_TITLE = "配置文件有误";

// The port-taken message: who holds the port where the system's listener table names an owner
// (never under wine), once, whether it is likely a leftover of this installation, and advice that
// works (this launcher started nothing, so its 退出 frees no port).
std::string port_taken_text(const std::vector<platform::TcpListener>& table, int port,
                            const std::string& base_dir);
// The same for the default port standing in for a configuration that could not be used: it
// points to the file, never to whatever program holds the port.
std::string default_port_taken_text(int port, const std::string& config_file);

// The warning shown when the configuration file cannot be used: the file, the reason in one
// short line, the defaults used instead and where the whole reason is written.
std::string unusable_config_text(const ConfigRead& config);

}  // namespace launcher
