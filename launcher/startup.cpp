// The service's start-up: the configuration, the start script, the wait for the port, the
// announcement, and the watch that follows.
#include <chrono>
#include <cstdio>
#include <utility>

#include "launcher/batch.hpp"
#include "launcher/diagnostics.hpp"
#include "launcher/tray_launcher.hpp"
#include "platform/fs.hpp"
#include "platform/net.hpp"
#include "platform/process.hpp"
#include "platform/text.hpp"
#include "registry/pid_manager.hpp"

namespace launcher {

namespace {

std::chrono::steady_clock::duration as_duration(double s) {
    return std::chrono::duration_cast<std::chrono::steady_clock::duration>(
        std::chrono::duration<double>(s));
}

}  // namespace

bool TrayLauncher::delay(Delay kind) {
    const std::chrono::milliseconds d = kind == Delay::probe   ? PROBE_PAUSE
                                        : kind == Delay::ready ? READY_DELAY
                                                               : WATCH_INTERVAL;
    const DelayFn real = [this](std::chrono::milliseconds length) {
        return lifecycle_.delay(length);
    };
    return timing_.delay ? timing_.delay(kind, d, real) : real(d);
}

std::pair<std::string, Value> TrayLauncher::_read_config_url() {
    return read_config_url(current_dir);
}

std::string port_taken_text(const std::vector<platform::TcpListener>& table, int port,
                            const std::string& base_dir) {
    std::string owner, why = "可能是其他程序或上次没有停止的服务";
    if (auto pid = platform::listener_owner(table, port)) {
        const std::optional<std::string> image = platform::process_image_path(*pid);
        owner = "（" + (image ? platform::file_name(*image) : std::string("未知程序")) + "，PID " +
                std::to_string(*pid) + "）";
        // The installation's own program: most likely a service that an earlier run left behind.
        const std::string folder = platform::lower_for_compare(platform::join_path(base_dir, ""));
        if (image && platform::lower_for_compare(*image).rfind(folder, 0) == 0)
            why = "它是本安装文件夹中的程序，可能是上次没有停止的服务";
    }
    // This launcher started nothing yet: its 退出 would free no port.
    return "端口 " + std::to_string(port) + " 已被占用" + owner + "，" + why +
           "。请在任务管理器中结束" + (owner.empty() ? "占用该端口的程序" : "它") +
           "，然后重新启动 Kelvara。";
}

std::string default_port_taken_text(int port, const std::string& config_file) {
    return "端口 " + std::to_string(port) + " 已被占用。这是默认端口：配置文件 " +
           platform::file_name(config_file) + " 无法使用，其中的端口没有用上。请改正 " +
           config_file + "（原因见日志：" + log_path() + "），然后重新启动 Kelvara。";
}

std::string unusable_config_text(const ConfigRead& config) {
    const std::string reason = config.refused.substr(0, config.refused.find('\n'));
    // An address refused beside a usable port keeps that port.
    const std::string used = config.url == DEFAULT_SERVER_URL
                                 ? "默认设置（端口 " + std::to_string(DEFAULT_SERVER_PORT) + "）"
                                 : " " + config.url;
    return platform::file_name(config.file) + "：" + platform::cut_text(reason, 120) + "\n已改用" +
           used + "。\n详细原因见：" + log_path();
}

void TrayLauncher::_start_service() {
    auto fail = [this](const std::string& line, const std::string& text) {
        log_event("启动失败: " + line + ": " + text);
        lifecycle_.unless_quitting([&] {
            _show_status(STATUS_ERROR, line);
            _notify("启动失败", text, platform::NotifyKind::error);
        });
    };
    try {
        try {
            ConfigRead config;
            try {
                config = read_config(current_dir, &should_stop);
            } catch (const yaml::Stopped&) {
                log_event("配置: 读取因退出而停止");
                return;
            }
            if (!config.note.empty()) log_event("配置: " + config.note);
            if (config.file.empty())
                log_event("配置: 没有配置文件，使用默认值");
            else if (!config.refused.empty())
                log_event("配置: " + config.file + " 不可用: " + config.refused + "；改用 " +
                          (config.defaults_stand_in() ? "默认值 " : "") + config.url + "，端口 " +
                          as_written(config.port));
            else
                log_event("配置: " + config.file + "，地址 " + config.url + "，端口 " +
                          as_written(config.port));
            if (!config.warning.empty()) log_event("配置: " + config.warning);
            const Value port = config.port;
            server_url.set(config.url);
            server_port.set(port);

            if (!lifecycle_.unless_quitting([&] {
                    status_message.set("正在启动服务...");
                    _notify("Kelvara", "正在启动服务，请稍候...");
                    // Told, not only logged, and after the starting balloon, which would hide it:
                    // otherwise the user waits for a port the service never opens.
                    if (!config.file.empty() && !config.refused.empty())
                        _notify(CONFIG_UNUSABLE_TITLE, unusable_config_text(config),
                                platform::NotifyKind::warning);
                    else if (!config.warning.empty())
                        _notify(CONFIG_WARNING_TITLE,
                                platform::file_name(config.file) + "：" + config.warning +
                                    "\n详细原因见：" + log_path(),
                                platform::NotifyKind::warning);
                }))
                return;

            std::string start_script = platform::join_path(current_dir, "start.bat");
            if (!platform::exists(start_script)) {
                fail("找不到启动脚本", "找不到启动脚本:\n" + start_script);
                return;
            }

            // Something that already answers on the port would be taken for the service: another
            // program, or a service of an earlier run that the registry no longer names and
            // "退出" could not stop. No second service is started.
            if (_check_port_available(port)) {
                // The default port, standing in for a file that could not be used, is not the
                // user's: whatever holds it is no business of theirs, the file is.
                fail("端口 " + port.to_text() + " 已被占用",
                     config.defaults_stand_in()
                         ? default_port_taken_text(static_cast<int>(port.integer), config.file)
                         : port_taken_text(platform::tcp_listeners(),
                                           static_cast<int>(port.integer), current_dir));
                return;
            }

            // A quit either comes before the spawn and nothing is started, or finds the child to
            // kill; its removal of the shell's entry waits for the registration.
            std::shared_ptr<platform::Child> child;
            {
                std::lock_guard registering(registration_mutex_);
                if (!lifecycle_.unless_quitting([&] {
                        child = start_batch("start.bat", current_dir, {{"TRAY_MODE", "1"}}, true);
                        process.set(child);
                    }))
                    return;
                log_event("服务已启动: 进程 " + std::to_string(child->pid()));
                if (child->pid() > 0) pid_manager::add_pid(child->pid(), "cmd.exe", current_dir);
            }
            auto output = service_output(current_dir);
            output_.set(output);
            output_folder_.set(platform::parent_dir(output->path()));
            // Each run's output begins with a line of its own, so runs never run together.
            output->mark("start.bat started");
            drain_.start([this] { _read_process_output(); });

            if (!lifecycle_.unless_quitting(
                    [&] { status_message.set("等待服务就绪 (端口 " + port.to_text() + ")..."); }))
                return;
            const auto waited_from = clock();
            switch (_wait_until_ready(port, waited_from + as_duration(timing_.service_timeout))) {
                case Wait::ready: {
                    char took[32];
                    std::snprintf(took, sizeof took, "%.1f",
                                  std::chrono::duration<double>(clock() - waited_from).count());
                    log_event("服务就绪: 端口 " + port.to_text() + "，等待 " + took + " 秒");
                    if (_announce_ready()) _watch_service(port);
                    return;
                }
                case Wait::quit:
                    return;
                case Wait::script_failed: {
                    const std::string code = std::to_string(child->exit_code().value_or(-1));
                    fail("启动脚本已退出（退出代码 " + code + "）",
                         "start.bat 已退出（退出代码 " + code + "），服务未能启动。\n详细输出见：" +
                             output_.get()->path());
                    return;
                }
                case Wait::timed_out:
                    break;
            }
            fail("服务启动超时", "服务启动超时，请检查日志");
            // The limit is not the end: a slow service is still announced once it answers.
            while (delay(Delay::watch)) {
                if (!_check_port_available(port) || !delay(Delay::ready) || !_answers_again(port))
                    continue;
                log_event("服务在超时之后就绪: 端口 " + port.to_text());
                if (_announce_ready()) _watch_service(port);
                return;
            }
        } catch (const std::exception& e) {
            fail("启动失败: " + std::string(e.what()), e.what());
        }
    } catch (...) {
        // The guard itself failed (the tray refusing again): the thread ends, the tray stays.
        log_ignored_failure("启动");
    }
}

// Ready means it still answers after the pause: a port that answered only for a moment is
// waited for again, within the same limit.
TrayLauncher::Wait TrayLauncher::_wait_until_ready(const Value& port,
                                                   std::chrono::steady_clock::time_point deadline) {
    for (;;) {
        Wait w = _wait_for_port(port, deadline);
        if (w != Wait::ready) return w;
        if (!delay(Delay::ready)) return Wait::quit;
        if (_answers_again(port)) return Wait::ready;
    }
}

// A port that answered is ready only if it still answers after the pause.
bool TrayLauncher::_answers_again(const Value& port) {
    if (_check_port_available(port)) return true;
    log_event("端口 " + port.to_text() + " 应答后又不再应答，继续等待");
    return false;
}

// The ready status, its notification and the browser, unless a quit has begun.
bool TrayLauncher::_announce_ready() {
    bool announced = lifecycle_.unless_quitting([&] {
        _show_status(STATUS_READY, "服务已就绪");
        _notify("启动成功", "服务已就绪\n" + server_url.get());
    });
    // Decided before any quit began; called after the lock, since a browser that starts can
    // take seconds.
    if (!announced) return false;
    facilities_.open_url(server_url.get());
    return true;
}

// A ready service that stops answering is shown as stopped, and as ready again when it
// answers again; the watch only probes, and ends with the quit.
void TrayLauncher::_watch_service(const Value& port) {
    int misses = 0;
    bool stopped = false;
    while (delay(Delay::watch)) {
        if (_check_port_available(port)) {
            misses = 0;
            if (stopped)
                stopped = !lifecycle_.unless_quitting([&] {
                    log_event("服务已恢复: 端口 " + port.to_text() + " 再次应答");
                    _show_status(STATUS_READY, "服务已就绪");
                    _notify("服务已恢复", "服务已恢复运行\n" + server_url.get());
                });
            continue;
        }
        if (stopped || ++misses < WATCH_MISSES) continue;
        stopped = lifecycle_.unless_quitting([&] {
            log_event("服务无响应: 端口 " + port.to_text() + " 不再应答");
            _show_status(STATUS_STOPPED, "服务无响应");
            _notify("服务无响应", "服务已停止响应，请查看日志", platform::NotifyKind::warning);
        });
    }
}

// What the service prints is kept in a bounded file for whoever looks into a failed start.
void TrayLauncher::_read_process_output() {
    std::shared_ptr<platform::Child> child = process.get();
    if (!child) return;
    std::shared_ptr<ServiceOutput> out = output_.get();
    child->drain(platform::Stream::out, [&](std::string_view piece) {
        if (out) out->append(piece);
    });
}

bool TrayLauncher::_wait_for_service(const Value& port, double timeout) {
    return _wait_for_port(port, clock() + as_duration(timeout)) == Wait::ready;
}

// Also ends when the start script has failed: its shell ended with a status other than 0 and
// nothing it started still runs, so nothing will ever answer.
TrayLauncher::Wait TrayLauncher::_wait_for_port(const Value& port,
                                                std::chrono::steady_clock::time_point deadline) {
    // A monotonic clock: the wall clock moves when the time is synchronised at logon.
    std::shared_ptr<platform::Child> child = process.get();
    bool shell_end_told = false;
    // A failed shell's mark waits for the tree's end, after its last output; it is written once.
    std::string mark_due;
    auto result = [&](Wait wait) {
        if (!mark_due.empty())
            if (auto out = output_.get()) out->mark(mark_due);
        return wait;
    };
    while (clock() < deadline) {
        if (should_stop) return result(Wait::quit);
        if (_check_port_available(port)) return result(Wait::ready);
        if (child) {
            auto code = child->exit_code();
            const std::string ended =
                code ? "start.bat exited with code " + std::to_string(*code) : std::string();
            if (code && *code != 0 && !child->tree_running()) {
                // Its last words come before the mark: nothing holds the pipe open any more.
                drain_.finish(std::chrono::seconds(2));
                mark_due = ended;
                return result(Wait::script_failed);
            }
            // A start script may end once it has started the service: worth a line, not an end.
            if (code && !std::exchange(shell_end_told, true)) {
                log_event("start.bat 已结束，状态 " + std::to_string(*code) + "；继续等待端口 " +
                          port.to_text());
                if (*code == 0) {
                    if (auto out = output_.get()) out->mark(ended);
                } else {
                    mark_due = ended;
                }
            }
        }
        delay(Delay::probe);
    }
    return result(should_stop ? Wait::quit : Wait::timed_out);
}

bool TrayLauncher::_check_port_available(const Value& port, double timeout) {
    // Only a whole number in range is a port; a string of digits is never converted.
    if (!usable_port(port)) return false;
    const auto limit = std::chrono::milliseconds(static_cast<long long>(timeout * 1000));
    const int number = static_cast<int>(port.integer);
    for (const std::string& address : probe_addresses(server_url.get()))
        if (platform::tcp_connect_probe(address, number, limit)) return true;
    return false;
}

}  // namespace launcher
