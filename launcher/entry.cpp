#include "launcher/entry.hpp"

#include <memory>

#include "launcher/diagnostics.hpp"
#include "launcher/guards.hpp"
#include "launcher/tray_launcher.hpp"
#include "launcher/tray_window.hpp"
#include "platform/conventions.hpp"
#include "platform/crash.hpp"
#include "platform/desktop/tray.hpp"
#include "platform/fs.hpp"
#include "platform/process.hpp"
#include "platform/text.hpp"

namespace launcher {

bool HAS_TRAY_DEPS = false;
std::string IMPORT_ERROR;

namespace {

std::string base_dir() { return platform::own_exe_dir(); }

std::string in_base(const std::string& rel) { return platform::join_path(base_dir(), rel); }

void write_crash_log(const std::string& text) {
    try {
        // Renamed into place: a link in the log's place is replaced, never written through.
        platform::replace_file_contents(in_base(CRASH_LOG_NAME), platform::native_line_ends(text));
    } catch (...) {
        log_ignored_failure("崩溃日志");
    }
}

// After a fault: the log and the crash log first, since a dialog may be more than the broken
// program can still show.
void report_fault(const platform::Fault& fault) {
    const std::string text =
        "启动失败:\n程序异常终止: " + fault.what + "\n\n" + fault.what + "\npavrino.exe " + VERSION;
    log_fault("程序异常终止: " + fault.what);
    write_crash_log(text);
    if (fault.can_wait) show_error(text);
}

std::string dump_path() {
    try {
        return platform::join_path(log_dir(), DUMP_FILE_NAME);
    } catch (...) {
        return {};
    }
}

int handle_failure(const std::string& text) {
    log_event(text);
    show_error(text);
    write_crash_log(text);
    return 1;
}

}  // namespace

void decide_tray_availability() {
    IMPORT_ERROR = platform::tray_unavailable_reason(TRAY_WINDOW_CLASS);
    HAS_TRAY_DEPS = IMPORT_ERROR.empty();
}

bool fallback_vbs_launch() {
    std::string script = in_base("scripts\\tools\\start_silent.vbs");
    if (!platform::exists(script)) return false;
    platform::ChildOptions options;
    options.cwd = base_dir();
    options.window = platform::ChildOptions::Window::normal;
    options.job = false;
    try {
        platform::start_child(platform::join_command_line({"wscript", script}), options);
    } catch (const std::exception&) {
        throw std::runtime_error("无法启动 wscript: " + script);
    }
    return true;
}

std::string failure_text(const std::exception& e) {
    // The version line tells whoever reads a crash log which build it came from.
    return std::string("启动失败:\n") + e.what() + "\n\n" + platform::type_name(e) + ": " +
           e.what() + "\npavrino.exe " + VERSION;
}

int main() {
    // A refused folder leaves nothing behind, not even the log.
    if (!check_non_ascii_in_path()) return 1;
    platform::on_fault(report_fault, dump_path());
    log_printed_lines();
    log_event(std::string("启动: pavrino.exe ") + VERSION + "，目录 " + base_dir());
    if (!check_install_dir_length(base_dir()) || !check_install_dir_names(base_dir())) return 1;
    if (!ensure_single_instance()) return 0;
    try {
        if (HAS_TRAY_DEPS) {
            // Lives until the program ends: the background threads may still use it.
            auto* app = new TrayLauncher();
            app->run();
            return 0;
        }
        if (fallback_vbs_launch()) return 0;
        show_error("缺少依赖 Shell_NotifyIcon/GDI\n导入错误: " + IMPORT_ERROR +
                   "\n\n且找不到 start_silent.vbs");
        return 1;
    } catch (const std::exception& e) {
        return handle_failure(failure_text(e));
    } catch (...) {
        return handle_failure("启动失败:\n未知错误\n\n未知错误");
    }
}

}  // namespace launcher
