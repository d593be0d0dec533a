/*
 * Decides whether the launcher may start and tells the user why when it may not. For the
 * installation folder, one function builds the refusal text, empty when the folder is acceptable,
 * and a check logs and shows whatever is not empty. The single-instance guard lives in one pointer
 * that ensure_single_instance fills and release_mutex empties.
 */
#include "launcher/guards.hpp"

#include <memory>

#include "launcher/diagnostics.hpp"
#include "platform/desktop/dialog.hpp"
#include "platform/fs.hpp"
#include "platform/mutex.hpp"
#include "platform/text.hpp"

namespace launcher {

namespace {
// Held from the start to the shutdown, on the main thread only.
std::unique_ptr<platform::NamedMutex> guard;
}  // namespace

void show_error(const std::string& message) {
    platform::message_box(message, "错误", platform::DialogIcon::error);
}

std::string non_ascii_path_message(const std::string& current_path) {
    return "路径兼容性检查失败\n"
           "\n"
           "当前路径：" +
           current_path +
           "\n"
           "\n"
           "问题原因：\n"
           "• 检测到路径包含非英文字符（可能包括中文、日文、韩文等）\n"
           "• MySQL 配置文件在 Windows 系统下对非英文字符路径存在编码兼容性问题\n"
           "• 可能导致配置文件读取失败，数据库无法正常启动\n"
           "\n"
           "解决方案：\n"
           "请将整个程序文件夹移动到纯英文路径下，例如：\n"
           "• C:\\Kelvara\\\n"
           "• D:\\Programs\\Kelvara\\\n"
           "• C:\\Apps\\Kelvara\\\n"
           "• D:\\Tools\\Kelvara\\\n"
           "\n"
           "移动后重新运行程序即可。";
}

std::string install_dir_too_long_message(const std::string& dir) {
    const size_t length = platform::count_characters(dir);
    // The limit itself passes: 247 characters give an empty text, 248 give the explanation.
    if (length <= MAX_INSTALL_DIR_LENGTH) return {};
    return "安装文件夹的路径太长\n"
           "\n"
           "当前路径：" +
           dir +
           "\n"
           "\n"
           "路径长度为 " +
           std::to_string(length) + " 个字符，命令提示符（cmd）最多支持 " +
           std::to_string(MAX_INSTALL_DIR_LENGTH) +
           " 个字符，服务无法启动。\n"
           "\n"
           "请将整个安装文件夹移动到较短的路径下，例如 C:\\Kelvara\\";
}

namespace {

// True when there is nothing to refuse; otherwise logs `why` and shows the message.
bool accepted_unless(const std::string& message, const std::string& why) {
    if (message.empty()) return true;
    log_event(why);
    show_error(message);
    return false;
}

}  // namespace

bool check_install_dir_length(const std::string& dir) {
    return accepted_unless(install_dir_too_long_message(dir), "安装文件夹的路径太长: " + dir);
}

std::string install_dir_name_message(const std::string& dir) {
    size_t start = 0;
    // Walks the path name by name: "C:\Kelvara \bin" gives "C:", then "Kelvara " from 3 up to the
    // separator at 11, which is refused. A trailing separator or an empty path gives one empty
    // name, which is skipped; after the last name start is size + 1 and the loop ends.
    while (start <= dir.size()) {
        size_t end = dir.find_first_of("\\/", start);
        if (end == std::string::npos) end = dir.size();
        const std::string name = dir.substr(start, end - start);
        // "?" and "." are the long form's own (\\?\C:\...), not folders.
        if (!name.empty() && name != "." && name != ".." && name != "?" &&
            (name.back() == ' ' || name.back() == '.'))
            return "安装文件夹的名称无法使用\n"
                   "\n"
                   "当前路径：" +
                   dir +
                   "\n"
                   "\n"
                   "文件夹“" +
                   name +
                   "”的名称以空格或句点结尾。Windows 会忽略名称末尾的空格和句点，"
                   "启动脚本可能会从另一个文件夹运行。\n"
                   "\n"
                   "请重命名该文件夹，去掉名称末尾的空格或句点，然后重新运行程序。";
        start = end + 1;
    }
    return {};
}

bool check_install_dir_names(const std::string& dir) {
    return accepted_unless(install_dir_name_message(dir),
                           "安装文件夹的名称以空格或句点结尾: " + dir);
}

bool check_non_ascii_in_path() {
    std::string cwd = platform::working_dir();
    // Read as unsigned char: where plain char is signed, a byte such as 0xC3 would be negative and
    // never reach 0x80.
    for (unsigned char c : cwd) {
        if (c >= 0x80) {
            // Shown without a log entry, unlike the installation folder's checks, because a folder
            // refused here must stay untouched.
            show_error(non_ascii_path_message(cwd));
            return false;
        }
    }
    return true;
}

bool ensure_single_instance() {
    auto mutex = std::make_unique<platform::NamedMutex>(MUTEX_NAME);
    if (mutex->already_existed() && platform::SessionMark::raised(QUITTING_MARK_NAME)) {
        log_event("重复启动: 已有的启动器正在退出，等待它结束");
        if (mutex->wait_to_own(QUIT_WAIT))
            log_event("重复启动: 之前的启动器已结束，继续启动");
        else
            log_event("重复启动: 之前的启动器在 " + std::to_string(QUIT_WAIT.count()) +
                      " 秒内没有结束");
    }
    // Asked again after the wait: a start that came to own the mutex goes on, while one whose wait
    // ran out is turned away like any other second start.
    if (mutex->already_existed()) {
        log_event("重复启动: 已有启动器在运行，提示后退出");
        // Closed before the message, which stays up until the user answers: a handle held that
        // long would keep the mutex's name alive after the first launcher had ended.
        mutex->close();
        platform::message_box(
            "Kelvara已在运行中，请查看系统托盘图标。\n\n如需重启，请先通过托盘图标退出。",
            "Kelvara - 重复启动", platform::DialogIcon::information, true);
        return false;
    }
    // A creation that failed for another reason holds nothing; release_mutex then does nothing.
    if (mutex->has_handle()) guard = std::move(mutex);
    return true;
}

void release_mutex() {
    if (!guard) return;
    // Ownership is given up before the object goes; with the pointer then empty, a second call
    // returns at once.
    guard->release();
    guard.reset();
}

}  // namespace launcher
