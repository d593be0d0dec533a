// The launcher's start-up guards: the error dialog, the path check, the single-instance guard.
#pragma once
#include <chrono>
#include <string>

namespace launcher {

inline constexpr const char* MUTEX_NAME = "Local\\Kelvara_Launcher_Mutex_v2";
// Raised by a launcher for the whole of its quit: a second start then waits for the quit to end
// instead of telling the user that a launcher runs.
inline constexpr const char* QUITTING_MARK_NAME = "Local\\Kelvara_Launcher_Quitting_v2";
// How long a second start waits for a quit: its stop script's and its kill's limits, and more.
inline constexpr std::chrono::seconds QUIT_WAIT{45};

// cmd cannot work in a folder of more characters than this: the scripts would never run.
inline constexpr size_t MAX_INSTALL_DIR_LENGTH = 247;

void show_error(const std::string& message);
// The explanation for an installation folder too long for the command shell; empty when it is
// not.
std::string install_dir_too_long_message(const std::string& dir);
// True when the installation folder's length is acceptable; on false it has shown why.
bool check_install_dir_length(const std::string& dir);
// The explanation for an installation folder with a folder in its path whose name ends in a
// space or a dot; empty when there is none. Windows drops such an ending from a path's last
// folder, so a script would run from another folder (`C:\Kelvara ` becomes `C:\Kelvara`).
std::string install_dir_name_message(const std::string& dir);
// True when no folder name of the installation's path ends so; on false it has shown why.
bool check_install_dir_names(const std::string& dir);
// The path check's explanation for a working directory.
std::string non_ascii_path_message(const std::string& current_path);
bool check_non_ascii_in_path();
// True holding the guard (also once a launcher in its quit has ended, or when the guard could
// not be made for another reason and holds nothing); false, after telling the user, when
// another launcher runs: the process then ends with status 0.
bool ensure_single_instance();
void release_mutex();

}  // namespace launcher
