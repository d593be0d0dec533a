#include "launcher/tray_launcher.hpp"

#include <stdexcept>
#include <system_error>

#include "launcher/batch.hpp"
#include "launcher/diagnostics.hpp"
#include "launcher/guards.hpp"
#include "platform/desktop/shell.hpp"
#include "platform/fs.hpp"
#include "platform/net.hpp"
#include "platform/wait.hpp"
#include "registry/pid_manager.hpp"

namespace launcher {

const std::map<std::string, std::string> TrayLauncher::STATUS_COLORS = {
    {STATUS_STARTING, "#FFA500"}, {STATUS_READY, "#00FF00"},   {STATUS_ERROR, "#FF0000"},
    {STATUS_STOPPING, "#808080"}, {STATUS_STOPPED, "#FF0000"},
};

const std::map<std::string, std::string> TrayLauncher::STATUS_TEXTS = {
    {STATUS_STARTING, "Kelvara - 启动中..."}, {STATUS_READY, "Kelvara - 服务运行中"},
    {STATUS_ERROR, "Kelvara - 启动失败"},     {STATUS_STOPPING, "Kelvara - 正在停止..."},
    {STATUS_STOPPED, "Kelvara - 服务已停止"},
};

namespace {

std::string lookup(const std::map<std::string, std::string>& table, const std::string& key,
                   const std::string& fallback) {
    auto it = table.find(key);
    return it == table.end() ? fallback : it->second;
}

}  // namespace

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
    pid_manager::cleanup_dead_pids_on_startup();
    pid_manager::add_pid(platform::own_pid(), "pavrino.exe", current_dir);
}

bool TrayLauncher::pause(Pause kind) {
    const std::chrono::milliseconds d = kind == Pause::probe   ? PROBE_PAUSE
                                        : kind == Pause::ready ? READY_DELAY
                                                               : WATCH_INTERVAL;
    // One wait that the quit ends at once: no polling while the service runs.
    const PauseFn real = [this](std::chrono::milliseconds length) {
        if (!should_stop) stop_->wait(length);
        return !should_stop;
    };
    return timing_.pause ? timing_.pause(kind, d, real) : real(d);
}

std::string TrayLauncher::_get_current_dir() { return platform::own_exe_dir(); }

std::optional<platform::Image> TrayLauncher::_load_icon_file() {
    for (const char* rel : {"files\\logo.ico", "icon.ico", "logo.ico"}) {
        std::string path = platform::join_path(current_dir, rel);
        if (!platform::exists(path)) continue;
        if (auto image = platform::load_icon_file(path)) return image;
    }
    return std::nullopt;
}

platform::Image TrayLauncher::_create_icon_image(const std::string& color) {
    std::call_once(icon_lookup_, [this] { base_icon_ = _load_icon_file(); });
    if (base_icon_) return *base_icon_;

    platform::Image image(64, 64);
    platform::fill_ellipse(image, 4, 4, 60, 60, platform::parse_color(color));
    // Never from the working directory, which a shortcut can set anywhere: a font file is
    // parsed, so it comes from the system or from the installation itself.
    std::optional<platform::Font> font =
        platform::Font::truetype(platform::join_path(platform::system_font_dir(), "arial.ttf"), 32);
    if (!font)
        font = platform::Font::truetype(platform::join_path(current_dir, "files\\arial.ttf"), 32);
    if (!font) font = platform::Font::default_font();
    auto box = font->measure("K");
    int width = box.right - box.left, height = box.bottom - box.top;
    auto floor_div = [](int a, int b) { return a >= 0 ? a / b : -((-a + b - 1) / b); };
    int x = floor_div(64 - width, 2);
    int y = floor_div(64 - height, 2) - 4;
    font->draw(image, "K", x, y, {255, 255, 255, 255});
    return image;
}

void TrayLauncher::_update_icon() {
    if (!icon) return;
    std::string s = status.get();
    icon->set_image(_create_icon_image(lookup(STATUS_COLORS, s, "#FFA500")));
    icon->set_title(lookup(STATUS_TEXTS, s, "Kelvara"));
    try {
        icon->update_menu();
    } catch (...) {
        // A failed rebuild only leaves an older status line.
        log_ignored_failure("菜单更新");
    }
}

void TrayLauncher::_notify(const std::string& title, const std::string& message,
                           platform::NotifyKind kind) {
    if (!icon) return;
    // A balloon is easily missed (quiet hours, a locked screen, a hidden icon): the log keeps it.
    log_event("通知: " + title + ": " + message);
    try {
        icon->notify(title, message, kind);
    } catch (...) {
        // Notifications are best-effort.
        log_ignored_failure("通知");
    }
}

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
    return {
        {[this] { return status_message.get(); }, false, nullptr},
        platform::MenuItem::separator(),
        {[] { return std::string("打开浏览器"); }, true, action(&TrayLauncher::_open_browser)},
        {[] { return std::string("查看日志"); }, true, action(&TrayLauncher::_show_logs)},
        platform::MenuItem::separator(),
        {[] { return std::string("退出"); }, true, action(&TrayLauncher::_stop_service)},
    };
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
                if (must_finish) _complete_quit();
            } catch (...) {
                log_ignored_failure("关闭请求");
                throw;
            }
        },
        "正在停止服务...");
    platform::BoundedThread startup([this] { _start_service(); });
    icon->run();
    // The quit has ended the start-up's waits; a browser call under way may take seconds.
    if (startup.finish(std::chrono::seconds(10))) drain_.finish(std::chrono::seconds(5));
}

void TrayLauncher::_open_browser() { facilities_.open_url(server_url.get()); }

void TrayLauncher::_show_logs() {
    std::string logs = platform::join_path(current_dir, "logs");
    facilities_.open_folder(platform::is_directory(logs) ? logs : current_dir);
}

// On the tray's thread, which it never holds up: the slow steps run on a thread of their own,
// which hands the end of the quit back to the tray's loop.
void TrayLauncher::_stop_service() {
    if (quit_begun_) return;  // a quit is under way: a second 退出 or close changes nothing
    log_event("退出: 停止服务");
    {
        std::lock_guard lock(transition_mutex_);
        should_stop = true;
        stop_->raise();
        quitting_mark_ = std::make_unique<platform::SessionMark>(QUITTING_MARK_NAME);
        status.set(STATUS_STOPPING);
        status_message.set("正在停止服务...");
        // No guard of its own: a tray that refuses the new image or title ends the quit here,
        // and "退出" may start it anew.
        try {
            _update_icon();
        } catch (...) {
            quitting_mark_.reset();
            throw;
        }
        // What the menu offers has no meaning while the quit runs.
        if (icon) icon->set_menu_enabled(false);
    }
    quit_begun_ = true;
    auto steps = [this] {
        _stop_steps();
        icon->post([this] { _finish_quit(); });
    };
    try {
        quit_thread_ = platform::BoundedThread(steps);
    } catch (const std::system_error&) {
        steps();
    }
}

// For the session's end, which may end the process once the close handler returns.
void TrayLauncher::_complete_quit() {
    if (!quit_begun_) return;
    quit_thread_.finish(std::chrono::hours(24));
    _finish_quit();
}

// Each step is bounded by its own limit, and its failure is ignored.
void TrayLauncher::_stop_steps() {
    std::string stop_script = platform::join_path(current_dir, "stop.bat");
    // Its job ends what the script started when this step's end closes it, or when the
    // process ends, however it ends.
    std::shared_ptr<platform::Child> stop;
    if (platform::exists(stop_script)) {
        try {
            BatchStart batch = batch_start("stop.bat", current_dir);
            platform::ChildOptions options;
            options.cwd = batch.cwd;
            options.env = batch.env;
            // A pause or set /p in the script goes on at once instead of waiting out the limit.
            options.output = platform::ChildOptions::Output::discard;
            stop = platform::start_child(batch.command_line, options);
            // Only the shell is ended at the limit; what it started lives until the service's
            // tree has been ended.
            if (stop->wait(STOP_SCRIPT_TIMEOUT)) {
                log_event("stop.bat 结束，状态 " + std::to_string(stop->exit_code().value_or(-1)));
            } else {
                stop->terminate();
                log_event("stop.bat 超时，已结束它的命令行");
            }
        } catch (...) {
            log_ignored_failure("stop.bat");
        }
    }

    std::shared_ptr<platform::Child> child = process.get();
    if (child) {
        try {
            platform::ChildOptions options;
            // What it prints is not read: no thread of ours waits on its output.
            options.output = platform::ChildOptions::Output::discard;
            options.window = platform::ChildOptions::Window::no_console;
            auto kill =
                platform::start_child(platform::join_command_line({"taskkill", "/F", "/T", "/PID",
                                                                   std::to_string(child->pid())}),
                                      options);
            if (kill->wait(KILL_TIMEOUT)) {
                log_event("taskkill 结束，状态 " + std::to_string(kill->exit_code().value_or(-1)));
            } else {
                kill->kill_tree();
                log_event("taskkill 超时，已结束");
            }
        } catch (...) {
            log_ignored_failure("taskkill");
        }
        // taskkill cannot end what a shell that has already ended left behind (and some systems'
        // taskkill has no /T at all): the job holds the whole tree.
        child->kill_tree();
    }

    // A registration of the start-up that is under way comes first, so that its entry goes too.
    std::lock_guard registered(registration_mutex_);
    try {
        pid_manager::remove_pid(platform::own_pid());
        if (child && child->pid() > 0) pid_manager::remove_pid(child->pid());
        log_event("退出: 已从 PID 文件移除");
    } catch (...) {
        log_ignored_failure("PID 文件");
    }
}

// On the tray's thread, which holds the guard; once, whoever gets here first.
void TrayLauncher::_finish_quit() {
    if (quit_finished_) return;
    quit_finished_ = true;
    // The steps' thread is past its hand-back: only its own end is left.
    quit_thread_.finish(std::chrono::seconds(10));
    release_mutex();
    if (icon) {
        try {
            icon->hide();
        } catch (...) {
            log_ignored_failure("隐藏图标");
        }
        try {
            icon->stop();
        } catch (...) {
            log_ignored_failure("结束托盘");
        }
    }
}

}  // namespace launcher
