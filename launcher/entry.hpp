// The launcher's program entry: tray availability, the guards in their order, the failure
// handler with its dialog and crash log, and the silent fallback.
#pragma once
#include <exception>
#include <string>

namespace launcher {

extern bool HAS_TRAY_DEPS;
extern std::string IMPORT_ERROR;

// Decides HAS_TRAY_DEPS and IMPORT_ERROR once, before main.
void decide_tray_availability();
bool fallback_vbs_launch();
// The failure dialog's (and crash log's) text for a failure that reached the entry.
std::string failure_text(const std::exception& e);
int main();

inline constexpr const char* CRASH_LOG_NAME = "launcher_error.log";
// A fault's minidump, beside the diagnostics log.
inline constexpr const char* DUMP_FILE_NAME = "launcher.dmp";
// The program's version, from the build; the version resource and the release name use the same.
inline constexpr const char* VERSION = KLV_VERSION;

}  // namespace launcher
