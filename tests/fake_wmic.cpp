// Test stand-in for the process query tool. Replies with the bytes of wmic.out, exits with the
// status in wmic.code after sleeping wmic.sleep milliseconds (then leaving wmic.woke; it holds
// the lock wmic.running while it runs), and
// appends its arguments to wmic.log; or, when there is a wmic.bat, runs it through cmd in its
// place. The files lie beside the executable; in the system's own place (where FakeWmic puts it
// under wine) they lie in the folder KLV_FAKE_WMIC_DIR names, and without that variable it
// fails as wine's own wmic does.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "platform/environment.hpp"
#include "platform/fs.hpp"
#include "platform/process.hpp"
#include "platform/text.hpp"
#include "tests/fs_paths.hpp"

#ifdef _WIN32
#include <fcntl.h>
#include <io.h>
#endif

namespace {
std::string slurp(const std::string& path) {
    try {
        return platform::read_file(path, 1ull << 30);
    } catch (...) {
        return {};
    }
}
}  // namespace

int main(int argc, char** argv) {
    std::string dir = platform::own_exe_dir();
    if (platform::ascii_lower(platform::own_exe_path()) ==
        platform::ascii_lower(platform::system_tool("wmic"))) {
        auto named = platform::get_env("KLV_FAKE_WMIC_DIR");
        if (!named) return 1;
        dir = *named;
    }
    auto at = [&](const char* name) {
        return testing_support::from_path(testing_support::to_path(dir) / name);
    };
    {
        std::ofstream log(testing_support::to_path(at("wmic.log")),
                          std::ios::app | std::ios::binary);
        for (int i = 1; i < argc; ++i) log << (i > 1 ? " " : "") << argv[i];
        log << "\n";
    }
#ifdef _WIN32
    if (platform::exists(at("wmic.bat")))
        return std::system(("cmd /d /c \"" + at("wmic.bat") + "\"").c_str());
#endif
    int sleep_ms = std::atoi(slurp(at("wmic.sleep")).c_str());
    // Held until this process ends, however it ends: the test knows then that it cannot wake.
    platform::FileLock running(at("wmic.running"), std::chrono::milliseconds(0));
    if (sleep_ms > 0) {
        std::this_thread::sleep_for(std::chrono::milliseconds(sleep_ms));
        // Only a query that was not ended at its limit gets here.
        std::ofstream(testing_support::to_path(at("wmic.woke"))) << "woke\n";
    }
    std::string out = slurp(at("wmic.out"));
#ifdef _WIN32
    _setmode(_fileno(stdout), _O_BINARY);
#endif
    std::fwrite(out.data(), 1, out.size(), stdout);
    std::fflush(stdout);
    return std::atoi(slurp(at("wmic.code")).c_str());
}
