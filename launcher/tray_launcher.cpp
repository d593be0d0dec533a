#include "launcher/tray_launcher.hpp"

#include <stdexcept>
#include <system_error>
#include <thread>

#include "launcher/guards.hpp"
#include "platform/fs.hpp"
#include "platform/net.hpp"
#include "platform/shell.hpp"
#include "platform/wait.hpp"
#include "registry/pid_manager.hpp"

namespace launcher {

namespace fs = std::filesystem;

const std::map<std::string, std::string> TrayLauncher::STATUS_COLORS = {
    {STATUS_STARTING, "#FFA500"},
    {STATUS_READY, "#00FF00"},
    {STATUS_ERROR, "#FF0000"},
    {STATUS_STOPPING, "#808080"},
    {STATUS_STOPPED, "#FF0000"},
};

const std::map<std::string, std::string> TrayLauncher::STATUS_TEXTS = {
    {STATUS_STARTING, "Kelvara - 启动中..."},
    {STATUS_READY, "Kelvara - 服务运行中"},
    {STATUS_ERROR, "Kelvara - 启动失败"},
    {STATUS_STOPPING, "Kelvara - 正在停止..."},
    {STATUS_STOPPED, "Kelvara - 服务已停止"},
};

namespace {

std::string lookup(const std::map<std::string, std::string>& table, const std::string& key,
                   const std::string& fallback) {
    auto it = table.find(key);
    return it == table.end() ? fallback : it->second;
}

std::string join(const std::string& dir, const std::string& name) {
    return platform::from_path(platform::to_path(dir) / platform::to_path(name));
}

}  // namespace

std::string batch_command_line(const std::string& script_name) {
    return "cmd /d /c .\\" + script_name;
}

bool is_unc_path(const std::string& dir) {
    auto sep = [&](size_t i) { return i < dir.size() && (dir[i] == '\\' || dir[i] == '/'); };
    if (!sep(0) || !sep(1)) return false;
    // \\?\C:\... is a local path written the long way; \\?\UNC\... is a share.
    if (dir.size() > 2 && (dir[2] == '?' || dir[2] == '.') && sep(3))
        return dir.size() >= 7 && (dir.compare(4, 3, "UNC") == 0 || dir.compare(4, 3, "unc") == 0);
    return true;
}

BatchStart batch_start(const std::string& script_name, const std::string& base_dir) {
    if (!is_unc_path(base_dir)) return {batch_command_line(script_name), base_dir, {}};
    // pushd takes a share in its plain form only.
    std::string share = base_dir;
    if (share.size() > 8 && share[2] == '?') share = "\\\\" + share.substr(8);
    return {"cmd /d /c pushd \"%KLV_INSTALL_DIR%\" && .\\" + script_name, platform::system_dir(),
            {{"KLV_INSTALL_DIR", share}}};
}

Facilities Facilities::system() {
    return {[](const platform::TrayWindowName& window, const platform::Image& image,
               const std::string& title, platform::Menu menu) {
                return platform::create_tray_icon(window, image, title, std::move(menu));
            },
            platform::open_url, platform::open_folder};
}

TrayLauncher::TrayLauncher() : TrayLauncher(Facilities::system(), _get_current_dir()) {}

TrayLauncher::TrayLauncher(Facilities facilities, std::string base_dir)
    : current_dir(std::move(base_dir)), facilities_(std::move(facilities)) {
    // Short steps, so that a quit is seen at once rather than at the end of the pause.
    pause = [this](std::chrono::milliseconds d) {
        const auto end = std::chrono::steady_clock::now() + d;
        for (auto now = std::chrono::steady_clock::now(); now < end;
             now = std::chrono::steady_clock::now()) {
            if (should_stop) return false;
            std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(
                end - now, std::chrono::milliseconds(50)));
        }
        return !should_stop;
    };
    pid_manager::cleanup_dead_pids_on_startup();
    pid_manager::add_pid(platform::own_pid(), "pavrino.exe", current_dir);
}

std::string TrayLauncher::_get_current_dir() {
    return platform::own_exe_dir();
}

std::optional<platform::Image> TrayLauncher::_load_icon_file() {
    for (const char* rel : {"files\\logo.ico", "icon.ico", "logo.ico"}) {
        std::string path = join(current_dir, rel);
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
    std::optional<platform::Font> font = platform::Font::truetype("arial.ttf", 32);
    if (!font) font = platform::Font::truetype(join(platform::system_font_dir(), "arial.ttf"), 32);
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
    }
}

void TrayLauncher::_notify(const std::string& title, const std::string& message) {
    if (!icon) return;
    try {
        icon->notify(title, message);
    } catch (...) {
        // Notifications are best-effort.
    }
}

platform::Menu TrayLauncher::_create_menu() {
    auto action = [this](void (TrayLauncher::*fn)()) { return [this, fn] { (this->*fn)(); }; };
    return {
        {[this] { return status_message.get(); }, false, nullptr},
        platform::MenuItem::separator(),
        {[] { return std::string("打开浏览器"); }, true, action(&TrayLauncher::_open_browser)},
        {[] { return std::string("查看日志"); }, true, action(&TrayLauncher::_show_logs)},
        platform::MenuItem::separator(),
        {[] { return std::string("退出"); }, true, action(&TrayLauncher::_stop_service)},
    };
}

void TrayLauncher::run() {
    platform::Image image = _create_icon_image(STATUS_COLORS.at(STATUS_STARTING));
    icon = facilities_.create_tray(tray_window(), image, "Kelvara - 启动中...", _create_menu());
    // A close request (taskkill without /F, an uninstaller, the session ending) quits as
    // "退出" does, instead of leaving the service running.
    icon->set_close_handler([this] { _stop_service(); }, "正在停止服务...");
    // The service thread never keeps the process alive: it is abandoned when main returns.
    std::thread([this] { _start_service(); }).detach();
    icon->run();
    // A browser call that a quit did not wait for ends before the process does: ending it in
    // the middle of the shell's call can hang the process's exit.
    for (int i = 0; browsing_ && i < 200; ++i) platform::pause(std::chrono::milliseconds(50));
}

void TrayLauncher::_open_browser() { facilities_.open_url(server_url.get()); }

void TrayLauncher::_show_logs() {
    std::string logs = join(current_dir, "logs");
    std::error_code ec;
    facilities_.open_folder(fs::is_directory(platform::to_path(logs), ec) ? logs : current_dir);
}

void TrayLauncher::_stop_service() {
    if (shutting_down_) {
        // A close request while the quit runs (the session ending, whose end may come as soon
        // as this returns): back only once the quit is complete. A second "退出" cannot come:
        // the tray opens no menu meanwhile.
        if (quit_done_) {
            quit_done_->wait(std::chrono::hours(24));
            _finish_quit();
        }
        return;
    }
    shutting_down_ = true;
    {
        std::lock_guard lock(transition_mutex_);
        should_stop = true;
        status.set(STATUS_STOPPING);
        status_message.set("正在停止服务...");
        // No guard of its own: a tray that refuses the new image or title ends the quit here,
        // and "退出" may start it anew.
        try {
            _update_icon();
        } catch (...) {
            shutting_down_ = false;
            throw;
        }
    }
    // The slow steps run on a thread of their own while the tray's thread waits, answering
    // other programs: a close request that comes meanwhile can then wait for the same end.
    auto done = std::make_shared<platform::Signal>();
    quit_done_ = done;
    try {
        std::thread([this, done] {
            _stop_steps();
            done->raise();
        }).detach();
    } catch (const std::system_error&) {
        _stop_steps();
        done->raise();
    }
    done->wait(std::chrono::hours(24));
    _finish_quit();
}

// Each step is bounded by its own limit, and its failure is ignored.
void TrayLauncher::_stop_steps() {
    std::string stop_script = join(current_dir, "stop.bat");
    if (platform::exists(stop_script)) {
        try {
            BatchStart batch = batch_start("stop.bat", current_dir);
            platform::ChildOptions options;
            options.cwd = batch.cwd;
            options.env = batch.env;
            options.job = false;
            auto stop = platform::start_child(batch.command_line, options);
            // Only the shell is ended at the limit: whatever it started keeps running.
            if (!stop->wait(STOP_SCRIPT_TIMEOUT)) stop->terminate();
        } catch (...) {
        }
    }

    std::shared_ptr<platform::Child> child = process.get();
    if (child) {
        try {
            platform::ChildOptions options;
            options.output = platform::ChildOptions::Output::merged;
            options.window = platform::ChildOptions::Window::no_console;
            auto kill =
                platform::start_child(platform::join_command_line({"taskkill", "/F", "/T", "/PID",
                                                                   std::to_string(child->pid())}),
                                      options);
            platform::drain_in_background(kill);
            if (!kill->wait(KILL_TIMEOUT)) kill->kill_tree();
        } catch (...) {
        }
        // taskkill cannot end what a shell that has already ended left behind (and some systems'
        // taskkill has no /T at all): the job holds the whole tree.
        child->kill_tree();
    }

    // A registration of the start-up that is under way comes first, so that its entry goes too.
    { std::lock_guard registered(registration_mutex_); }
    try {
        pid_manager::remove_pid(platform::own_pid());
        if (child && child->pid() > 0) pid_manager::remove_pid(child->pid());
    } catch (...) {
    }
}

// On the tray's thread, which holds the guard; once, whoever gets here first.
void TrayLauncher::_finish_quit() {
    if (quit_finished_) return;
    quit_finished_ = true;
    release_mutex();
    if (icon) {
        try {
            icon->hide();
        } catch (...) {
        }
        try {
            icon->stop();
        } catch (...) {
        }
    }
}

std::pair<std::string, Value> TrayLauncher::_read_config_url() {
    return read_config_url(current_dir);
}

// Whatever the start-up shows, it shows under the transition lock and only while no quit has
// come: a quit's stopping status is never overwritten, and nothing is announced or opened after
// it. Nothing slow runs under the lock, so that a quit never waits for it.
bool TrayLauncher::_unless_quitting(const std::function<void()>& show) {
    std::lock_guard lock(transition_mutex_);
    if (should_stop) return false;
    show();
    return true;
}

void TrayLauncher::_start_service() {
    auto fail = [this](const std::string& line, const std::string& text) {
        _unless_quitting([&] {
            status.set(STATUS_ERROR);
            status_message.set(line);
            _update_icon();
            _notify("启动失败", text);
        });
    };
    try {
        try {
            auto [url, port] = _read_config_url();
            server_url.set(url);
            server_port.set(port);

            if (!_unless_quitting([&] {
                    status_message.set("正在启动服务...");
                    _notify("Kelvara", "正在启动服务，请稍候...");
                }))
                return;

            std::string start_script = join(current_dir, "start.bat");
            if (!platform::exists(start_script)) {
                fail("找不到启动脚本", "找不到启动脚本:\n" + start_script);
                return;
            }

            // Something that already answers on the port would be taken for the service: another
            // program, or a service of an earlier run that the registry no longer names and
            // "退出" could not stop. No second service is started.
            if (_check_port_available(port)) {
                fail("端口 " + port.to_text() + " 已被占用",
                     "端口 " + port.to_text() +
                         " 已被其他程序或之前启动的服务占用。\n请关闭它，然后重新启动 Kelvara。");
                return;
            }

            // A quit either comes before the spawn and nothing is started, or finds the child to
            // kill; its removal of the shell's entry waits for the registration.
            std::shared_ptr<platform::Child> child;
            {
                std::lock_guard registering(registration_mutex_);
                if (!_unless_quitting([&] {
                        BatchStart batch = batch_start("start.bat", current_dir);
                        platform::ChildOptions options;
                        options.cwd = batch.cwd;
                        options.env = batch.env;
                        options.env.emplace_back("TRAY_MODE", "1");
                        options.output = platform::ChildOptions::Output::merged;
                        child = platform::start_child(batch.command_line, options);
                        process.set(child);
                    }))
                    return;
                if (child->pid() > 0) pid_manager::add_pid(child->pid(), "cmd.exe", current_dir);
            }
            std::thread([this] { _read_process_output(); }).detach();

            if (!_unless_quitting(
                    [&] { status_message.set("等待服务就绪 (端口 " + port.to_text() + ")..."); }))
                return;
            if (_wait_for_service(port, service_timeout)) {
                if (!pause(READY_DELAY)) return;
                bool announced = _unless_quitting([&] {
                    status.set(STATUS_READY);
                    status_message.set("服务已就绪");
                    _update_icon();
                    _notify("启动成功", "服务已就绪\n" + server_url.get());
                });
                // Decided before any quit began; called after the lock, since a browser that
                // starts can take seconds.
                if (!announced) return;
                browsing_ = true;
                facilities_.open_url(server_url.get());
                browsing_ = false;
                _watch_service(port);
                return;
            }
            fail("服务启动超时", "服务启动超时，请检查日志");
        } catch (const std::exception& e) {
            fail("启动失败: " + std::string(e.what()), e.what());
        }
    } catch (...) {
        // The guard itself failed (the tray refusing again): the thread ends, the tray stays.
    }
}

// A ready service that stops answering is shown as stopped, and as ready again when it
// answers again; the watch only probes, and ends with the quit.
void TrayLauncher::_watch_service(const Value& port) {
    int misses = 0;
    bool stopped = false;
    while (pause(WATCH_INTERVAL)) {
        if (_check_port_available(port)) {
            misses = 0;
            if (stopped) stopped = !_unless_quitting([&] {
                status.set(STATUS_READY);
                status_message.set("服务已就绪");
                _update_icon();
            });
            continue;
        }
        if (stopped || ++misses < WATCH_MISSES) continue;
        stopped = _unless_quitting([&] {
            status.set(STATUS_STOPPED);
            status_message.set("服务已停止运行");
            _update_icon();
            _notify("服务已停止", "服务已停止运行，请检查日志");
        });
    }
}

void TrayLauncher::_read_process_output() {
    std::shared_ptr<platform::Child> child = process.get();
    if (child) child->drain(platform::Stream::out);
}

bool TrayLauncher::_wait_for_service(const Value& port, double timeout) {
    // A monotonic clock: the wall clock moves when the time is synchronised at logon.
    const auto start = clock();
    const auto limit = std::chrono::duration<double>(timeout);
    while (clock() - start < limit) {
        if (should_stop) return false;
        if (_check_port_available(port)) return true;
        pause(PROBE_PAUSE);
    }
    return false;
}

bool TrayLauncher::_check_port_available(const Value& port, double timeout) {
    // Only a whole number in range is a port; a string of digits is never converted.
    if (port.kind != Value::Kind::integer || port.integer_overflow || port.integer < 0 ||
        port.integer > 65535)
        return false;
    return platform::tcp_connect_probe(
        "127.0.0.1", static_cast<int>(port.integer),
        std::chrono::milliseconds(static_cast<long long>(timeout * 1000)));
}

}  // namespace launcher
