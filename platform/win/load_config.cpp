// The image's load configuration, linked into each program: DependentLoadFlags tells the
// Windows loader to take the DLLs the program imports from the system folder only, before any
// of its code runs (a DLL planted beside the exe is never loaded). mingw-w64's header names
// that field Reserved1.
#include <windows.h>

namespace {

constexpr IMAGE_LOAD_CONFIG_DIRECTORY64 load_config() {
    IMAGE_LOAD_CONFIG_DIRECTORY64 config{};
    config.Size = sizeof config;
    config.Reserved1 = LOAD_LIBRARY_SEARCH_SYSTEM32;
    return config;
}

}  // namespace

// Constant: the loader reads it before any initialiser of ours has run.
extern "C" constinit const IMAGE_LOAD_CONFIG_DIRECTORY64 _load_config_used = load_config();
