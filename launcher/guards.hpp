// The launcher's start-up guards: the error dialog, the path check, the single-instance guard.
#pragma once
#include <string>

namespace launcher {

inline constexpr const char* MUTEX_NAME = "Local\\Kelvara_Launcher_Mutex_v2";

// Asks the entry to end the process with this status (not a failure: the handler lets it pass).
struct ExitRequest {
    int status;
};

void show_error(const std::string& message);
// The path check's explanation for a working directory.
std::string non_ascii_path_message(const std::string& current_path);
bool check_non_ascii_in_path();
// Returns holding the guard, or throws ExitRequest{0} after telling the user.
void ensure_single_instance();
void release_mutex();
bool holds_guard();

}  // namespace launcher
