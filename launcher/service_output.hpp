// The service's output file: what the drain reads from the service and the start-up's and the
// quit's marks, bounded, in one place or, once that fails, beside the diagnostics log.
#pragma once
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "launcher/bounded_file.hpp"

namespace launcher {

// The service's output file, which the drain and the start-up's marks both append to.
// Best-effort: after a failure to write, which is logged, what follows is dropped.
class ServiceOutput {
public:
    ServiceOutput(std::string path, unsigned long long limit);
    void append(std::string_view piece);
    // One ASCII line of its own, also after output that ended without a line end: the local
    // time, the launcher's version and `what`.
    void mark(const std::string& what);
    const std::string& path() const { return file_.path(); }

private:
    std::mutex mutex_;
    BoundedFile file_;
    bool writing_ = true;
    bool told_rollover_ = false;  // a rollover that could not rename is logged once
    bool at_line_start_ = true;   // what was written so far ends with a line end
    bool moved_ = false;          // beside the log, after its own place failed
    unsigned long long limit_;
    std::string started_;
    void append_locked(std::string_view piece);
};

// The service's output is kept in this file (and one previous one, ".1"), in the installation's
// logs folder when it can be written there, otherwise beside the diagnostics log.
inline constexpr const char* SERVICE_OUTPUT_NAME = "service_output.log";
inline constexpr unsigned long long SERVICE_OUTPUT_LIMIT = 1 << 20;
std::string service_output_path(const std::string& base_dir);
// The installation's service output file, bounded as above.
std::shared_ptr<ServiceOutput> service_output(const std::string& base_dir);

}  // namespace launcher
