// The quit, top to bottom: "退出" or a close request on the tray's thread, the slow steps on a
// thread of their own (stop.bat, the tree's end, the registry), and the hand-back that ends
// the tray.
#include <chrono>
#include <system_error>
#include <thread>

#include "launcher/batch.hpp"
#include "launcher/diagnostics.hpp"
#include "launcher/guards.hpp"
#include "launcher/tray_launcher.hpp"
#include "platform/fs.hpp"
#include "platform/process.hpp"
#include "registry/pid_manager.hpp"

namespace launcher {

namespace {

// Waits for a quit step's program within its limit and logs how it ended; past the limit `end`
// ends it and `ended` says what that ended.
void wait_step(platform::Child& step, std::chrono::milliseconds limit, const std::string& name,
               void (platform::Child::*end)(), const std::string& ended) {
    if (step.wait(limit)) {
        log_event(name + " 结束，状态 " + std::to_string(step.exit_code().value_or(-1)));
    } else {
        (step.*end)();
        log_event(name + " 超时，" + ended);
    }
}

}  // namespace

// On the tray's thread, which it never holds up: the slow steps run on a thread of their own,
// which hands the end of the quit back to the tray's loop.
void TrayLauncher::_stop_service() {
    // A quit under way: a second 退出 or close changes nothing.
    if (lifecycle_.quit_begun()) return;
    log_event("退出: 停止服务");
    lifecycle_.begin_quit([this] {
        // No guard of its own: a tray that refuses the new image or title ends the quit here,
        // and "退出" may start it anew.
        _show_status(STATUS_STOPPING, "正在停止服务...");
        // What the menu offers has no meaning while the quit runs.
        if (icon) icon->set_menu_enabled(false);
    });
    auto steps = [this] {
        _quit_steps();
        _hand_back_the_quit();
    };
    try {
        quit_thread_.start(steps);
    } catch (const std::system_error&) {
        // No thread to be had: the steps here, on the tray's thread, which then ends the quit.
        _quit_steps();
        _end_tray_after_quit();
    }
}

// The quit's steps are done: the tray's loop ends the process. Whatever fails on the way (the
// hand-back with memory short, a loop that never takes it), the process still ends, here, once
// the tray has had its time; what is left in the jobs ends with it.
void TrayLauncher::_hand_back_the_quit() {
    try {
        icon->post([this] { _end_tray_after_quit(); });
        if (tray_ending_.wait(TRAY_END_LIMIT)) return;
        log_event("退出: 通知区域未能结束，直接结束进程");
    } catch (...) {
        log_ignored_failure("退出: 交回通知区域");
    }
    platform::end_this_process(0);
}

// For the session's end, which may end the process once the close handler returns.
void TrayLauncher::_run_quit_to_its_end() {
    if (!lifecycle_.quit_begun()) return;
    tray_ending_.raise();  // this thread ends the quit: the steps' thread need not wait for it
    quit_thread_.finish(std::chrono::hours(24));
    _end_tray_after_quit();
}

// Each step is bounded by its own limit, and its failure is ignored.
void TrayLauncher::_quit_steps() {
    _end_the_service();
    _leave_the_registry();
}

void TrayLauncher::_end_the_service() {
    std::string stop_script = platform::join_path(current_dir, "stop.bat");
    // Its job ends what the script started when this step's end closes it, or when the
    // process ends, however it ends.
    std::shared_ptr<platform::Child> stop;
    // Reads stop.bat's output until what holds its pipe has ended, at the latest with the tree.
    platform::BoundedThread stop_drain;
    if (platform::exists(stop_script)) {
        try {
            // Its input is at its end (a pause or set /p goes on at once instead of waiting out
            // the limit); what it prints goes after the service's, so that a failing shutdown
            // leaves a trace.
            std::shared_ptr<ServiceOutput> out = output_.get();
            if (!out) out = service_output(current_dir);
            stop = start_batch("stop.bat", current_dir);
            out->mark("stop.bat started");
            stop_drain.start([stop, out] {
                stop->drain(platform::Stream::out,
                            [&](std::string_view piece) { out->append(piece); });
            });
            // Only the shell is ended at the limit; what it started lives until the service's
            // tree has been ended.
            wait_step(*stop, STOP_SCRIPT_TIMEOUT, "stop.bat", &platform::Child::terminate,
                      "已结束它的命令行");
        } catch (...) {
            log_ignored_failure("stop.bat");
        }
    }

    std::shared_ptr<platform::Child> child = process.get();
    if (child) {
        _let_the_service_end(*child);
        // The job's members first, and its descendants that broke away: the port is free as
        // soon as the grace is over, and taskkill cannot end what a shell that has already ended
        // left behind (some systems' taskkill has no /T at all).
        child->kill_tree();
        try {
            // What it prints is not read: no thread of ours waits on its output.
            auto kill = platform::start_tree_kill(child->pid());
            wait_step(*kill, KILL_TIMEOUT, "taskkill", &platform::Child::kill_tree, "已结束");
        } catch (...) {
            log_ignored_failure("taskkill");
        }
    }
    // What stop.bat started ends with the quit's steps, and then its output is whole.
    if (stop) {
        stop->kill_tree();
        stop_drain.finish(std::chrono::seconds(2));
    }
}

// A service that stop.bat asked to end, or that the console's break reaches, is given the time
// to finish (saving its data, say); only then is its tree ended by force. A tree that has ended
// costs nothing.
void TrayLauncher::_let_the_service_end(platform::Child& child) {
    if (!child.tree_running()) return;
    const bool asked = timing_.ask_to_end(child);
    const auto start = std::chrono::steady_clock::now();
    const auto deadline = start + timing_.stop_grace;
    while (child.tree_running() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    const auto waited = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::steady_clock::now() - start);
    const std::string seconds = std::to_string(waited.count() / 1000) + "." +
                                std::to_string(waited.count() % 1000 / 100) + " 秒";
    const std::string how = asked ? "已发送控制台中断" : "控制台中断未能送达";
    log_event(child.tree_running() ? "服务在 " + seconds + "内未结束（" + how + "），强制结束"
                                   : "服务已自行结束，用时 " + seconds + "（" + how + "）");
}

void TrayLauncher::_leave_the_registry() {
    // A holder of the registry's lock that hung never holds the quit up for long.
    pid_manager::limit_lock_waits(QUIT_LOCK_WAIT);
    // A registration of the start-up that is under way comes first, so that its entry goes too.
    std::lock_guard registered(registration_mutex_);
    std::shared_ptr<platform::Child> child = process.get();
    try {
        bool removed = pid_manager::remove_pid(platform::own_pid());
        if (child && child->pid() > 0) removed = pid_manager::remove_pid(child->pid()) && removed;
        // The registry has logged each failure itself.
        log_event(removed ? "退出: 已从 PID 文件移除" : "退出: 未能从 PID 文件移除");
    } catch (...) {
        log_ignored_failure("PID 文件");
    }
}

// On the tray's thread, which holds the guard; once, whoever gets here first.
void TrayLauncher::_end_tray_after_quit() {
    if (!lifecycle_.end_quit()) return;
    tray_ending_.raise();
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
            icon->end_loop();
        } catch (...) {
            // The loop would never return: nothing is left to do but end.
            log_ignored_failure("结束托盘");
            platform::end_this_process(0);
        }
    }
}

}  // namespace launcher
