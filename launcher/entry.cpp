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

// The installation folder, found where the launcher finds it.
std::string base_dir() { return TrayLauncher::_get_current_dir(); }

std::string in_base(const std::string& rel) { return platform::join_path(base_dir(), rel); }

void try_write_crash_log(const std::string& path, const std::string& text) {
    try {
        // Renamed into place: a link in the log's place is replaced, never written through.
        platform::replace_file_contents(path, platform::native_line_ends(text));
    } catch (...) {
        log_ignored_failure("崩溃日志");
    }
}

// Where the crash log goes, and the dialog's text, which says where when that is not the usual
// place: an installation folder that cannot be written gets it beside the diagnostics log, and an
// old launcher_error.log left there must not read as this failure's.
struct CrashLog {
    std::string path;  // empty when there is nowhere to write it
    std::string text;
};

CrashLog crash_log_for(const std::string& text) {
    const std::string usual = in_base(CRASH_LOG_NAME);
    if (platform::folder_accepts_files(base_dir()) &&
        (!platform::exists(usual) || platform::is_regular_file(usual)))
        return {usual, text};
    platform::try_delete_file(usual);
    try {
        const std::string elsewhere = platform::join_path(log_dir(), CRASH_LOG_NAME);
        if (platform::folder_accepts_files(log_dir()))
            return {
                elsewhere,
                text + "\n\n无法在安装文件夹写入 launcher_error.log，详细信息写在：" + elsewhere};
    } catch (...) {
        // No per-user folder to be found: the text below says the log could not be written.
    }
    return {{}, text + "\n\n无法写入 " + std::string(CRASH_LOG_NAME)};
}

void write_crash_log(const CrashLog& log) {
    if (!log.path.empty()) try_write_crash_log(log.path, log.text);
}

std::string fault_text(const platform::Fault& fault) {
    return "Kelvara 启动器意外终止：" + fault.what + "\n\npavrino.exe " + std::string(VERSION);
}

// After a fault, before anything that can stall: the log and the crash log, since they are what
// is left to read afterwards.
void record_fault(const platform::Fault& fault) {
    log_fault("程序异常终止: " + fault.what);
    write_crash_log(crash_log_for(fault_text(fault)));
}

// A dialog where the program can still show one.
void tell_fault(const platform::Fault& fault) {
    if (fault.can_wait) show_error(crash_log_for(fault_text(fault)).text);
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
    const CrashLog log = crash_log_for(text);
    show_error(log.text);
    write_crash_log(log);
    return 1;
}

}  // namespace

void decide_tray_availability() {
    IMPORT_ERROR = platform::tray_unavailable_reason(TRAY_WINDOW_CLASS);
    HAS_TRAY_DEPS = IMPORT_ERROR.empty();
}

bool fallback_vbs_launch() {
    std::string script = platform::join_path(
        platform::join_path(platform::join_path(base_dir(), "scripts"), "tools"),
        "start_silent.vbs");
    if (!platform::exists(script)) return false;
    try {
        platform::start_script_host(script, base_dir());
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
    platform::on_fault({record_fault, tell_fault, log_fault}, dump_path());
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
