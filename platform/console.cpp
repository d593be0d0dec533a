#include "platform/console.hpp"

#include <mutex>
#include <utility>
#include <vector>

#include "platform/text.hpp"

namespace platform {

namespace {

std::mutex print_mutex;
std::function<void(const std::vector<std::string>&)> line_observer;
int batches = 0;                    // PrintBatch objects alive
std::vector<std::string> observed;  // the batch's lines, for the observer at its end

// What a registry entry holds reaches the terminal as text, never as its control sequences.
void print(bool to_errors, const std::string& utf8) {
    const std::string line = printable_line(utf8);
    std::lock_guard lock(print_mutex);
    if (line_observer) {
        if (batches > 0)
            observed.push_back(line);
        else
            line_observer({line});
    }
    detail::write_console_line(to_errors, line, batches > 0);
}

}  // namespace

void print_line(const std::string& utf8) { print(false, utf8); }
void print_error_line(const std::string& utf8) { print(true, utf8); }

PrintBatch::PrintBatch() {
    std::lock_guard lock(print_mutex);
    ++batches;
}

PrintBatch::~PrintBatch() {
    std::lock_guard lock(print_mutex);
    if (--batches != 0) return;
    detail::flush_console();
    if (line_observer && !observed.empty()) line_observer(std::exchange(observed, {}));
}

void observe_printed_lines(std::function<void(const std::vector<std::string>&)> observer) {
    std::lock_guard lock(print_mutex);
    line_observer = std::move(observer);
}

}  // namespace platform
