// The launcher's wiring: its construction (the sweep and its own entry), the tray and its
// menu, and the run from the icon to the end of the loop.
#include "launcher/tray_launcher.hpp"

#include "launcher/diagnostics.hpp"
#include "launcher/menu.hpp"
#include "platform/desktop/shell.hpp"
#include "platform/fs.hpp"
#include "platform/process.hpp"
#include "registry/pid_manager.hpp"

namespace launcher {

Facilities Facilities::system() {
    return {[](const platform::TrayWindowName& window, const platform::Image& image,
               const std::string& title, platform::Menu menu) {
                platform::TrayOptions options;
                options.report = log_event;
                return platform::create_tray_icon(window, image, title, std::move(menu),
                                                  std::move(options));
            },
            platform::open_url, platform::open_folder};
}

TrayLauncher::TrayLauncher() : TrayLauncher(Facilities::system(), _get_current_dir()) {}

TrayLauncher::TrayLauncher(Facilities facilities, std::string base_dir)
    : TrayLauncher(std::move(facilities), std::move(base_dir), Timing{}) {}

TrayLauncher::TrayLauncher(Facilities facilities, std::string base_dir, Timing timing)
    : current_dir(std::move(base_dir)),
      facilities_(std::move(facilities)),
      timing_(std::move(timing)) {
    pid_manager::sweep_and_register(platform::own_pid(), "pavrino.exe", current_dir);
}

std::string TrayLauncher::_get_current_dir() { return platform::own_exe_dir(); }

platform::Menu TrayLauncher::_create_menu() {
    // A failed action is left to the tray, which ignores it; the log keeps it.
    auto action = [this](void (TrayLauncher::*fn)()) {
        return [this, fn] {
            try {
                (this->*fn)();
            } catch (...) {
                log_ignored_failure("菜单操作");
                throw;
            }
        };
    };
    platform::Menu menu;
    for (const MenuEntry& entry : MENU) {
        switch (entry.action) {
            case MenuAction::separator:
                menu.push_back(platform::MenuItem::separator());
                break;
            case MenuAction::status:
                menu.push_back({[this] { return status_message.get(); }, entry.enabled, nullptr});
                break;
            case MenuAction::open_browser:
                menu.push_back({[t = entry.text] { return std::string(t); }, entry.enabled,
                                action(&TrayLauncher::_open_browser)});
                break;
            case MenuAction::show_logs:
                menu.push_back({[t = entry.text] { return std::string(t); }, entry.enabled,
                                action(&TrayLauncher::_show_logs)});
                break;
            case MenuAction::quit:
                menu.push_back({[t = entry.text] { return std::string(t); }, entry.enabled,
                                action(&TrayLauncher::_stop_service)});
                break;
        }
    }
    return menu;
}

// The quit's steps use this object: they end first (a run's end has seen them end already).
TrayLauncher::~TrayLauncher() { quit_thread_.finish(std::chrono::hours(24)); }

void TrayLauncher::run() {
    platform::Image image = _create_icon_image(STATUS_COLORS.at(STATUS_STARTING));
    icon = facilities_.create_tray(tray_window(), image, "Kelvara - 启动中...", _create_menu());
    // A close request (taskkill without /F, an uninstaller, the session ending) quits as
    // "退出" does, instead of leaving the service running.
    icon->set_close_handler(
        [this](bool must_finish) {
            try {
                _stop_service();
                if (must_finish) _run_quit_to_its_end();
            } catch (...) {
                log_ignored_failure("关闭请求");
                throw;
            }
        },
        "正在停止服务...");
    // A click on a notification does what it says: the ready and recovered ones open the
    // browser as 打开浏览器 does, a failure's and the unresponsive one's open the logs as 查看日志
    // does, a configuration warning's opens the folder of the log it points to.
    icon->set_notification_click_handler(
        [this](const std::string& title, platform::NotifyKind kind) {
            _notification_clicked(title, kind);
        });
    startup_.start([this] { _start_service(); });
    icon->run();
    // The quit has ended the start-up's waits; a browser call under way may take seconds.
    if (startup_.finish(std::chrono::seconds(10))) drain_.finish(std::chrono::seconds(5));
}

void TrayLauncher::_open_browser() { facilities_.open_url(server_url.get()); }

void TrayLauncher::_notification_clicked(const std::string& title, platform::NotifyKind kind) {
    if (title == "启动成功" || title == "服务已恢复")
        _open_browser();
    else if (title == CONFIG_UNUSABLE_TITLE || title == CONFIG_WARNING_TITLE)
        facilities_.open_folder(log_dir());  // where launcher.log, which it points to, is
    else if (kind == platform::NotifyKind::error || title == "服务无响应")
        _show_logs();
}

void TrayLauncher::_show_logs() {
    // An installation's logs folder that cannot be written has sent the output elsewhere.
    std::string folder = output_folder_.get();
    if (folder.empty()) {
        const std::string logs = platform::join_path(current_dir, "logs");
        folder = platform::is_directory(logs) ? logs : current_dir;
    }
    facilities_.open_folder(folder);
}

}  // namespace launcher
