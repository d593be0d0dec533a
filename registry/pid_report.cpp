// The registry's console report program: the file's path, the start-up sweep, what remains.
#include <stdexcept>

#include "platform/console.hpp"
#include "platform/process.hpp"
#include "registry/pid_manager.hpp"
#include "registry/values.hpp"

using namespace pid_manager;

namespace {

int report() {
    // A pipe or a file gets the report in a few writes, not one per entry.
    platform::PrintBatch batch;
    try {
        platform::print_line("PID 文件路径: " + get_pid_file_path());
        // A sweep that could not read or rewrite the file has printed why; its counts would
        // tell a clean-up that did not happen.
        const SweepOutcome swept = sweep_dead_pids();
        if (swept.written)
            platform::print_line("清理了 " + std::to_string(swept.dead) + " 个死亡进程，保留了 " +
                                 std::to_string(swept.alive) + " 个活跃进程");
        platform::print_line("");
        platform::print_line("当前记录的进程:");
        json entries = get_pid_entries();
        if (!entries.is_array()) throw std::invalid_argument("\"pids\" 不是数组");
        for (const json& entry : entries) {
            platform::print_line("  PID: " + detail::display(detail::member(entry, "pid")) +
                                 ", 名称: " + detail::display(detail::member(entry, "name")) +
                                 ", 目录: " + detail::display(detail::member(entry, "cwd")) +
                                 ", 时间: " + detail::display(detail::member(entry, "timestamp")));
        }
        return swept.written ? 0 : 1;
    } catch (const std::exception& e) {
        platform::print_error_line(std::string("错误：") + e.what());
        return 1;
    }
}

}  // namespace

int main() {
    platform::load_libraries_from_system_only();
    int status = report();
    platform::hold_console_if_alone("按任意键关闭此窗口……");
    return status;
}
