// Line output for console programs: UTF-16 to a Windows console, UTF-8 to a pipe or file.
#pragma once
#include <functional>
#include <string>
#include <vector>

namespace platform {

void print_line(const std::string& utf8);
void print_error_line(const std::string& utf8);

// Hands every line printed from now on to `observer` as well (an empty one: to nobody), for a
// program whose console output goes nowhere: each line as it is printed, or a batch's lines
// (below) together at its end. The observer must not print.
void observe_printed_lines(std::function<void(const std::vector<std::string>&)> observer);

// When the program is the only one in its console (Explorer opened the console for it, and closes
// it as the program ends), prints `line` and waits for a key; from a console someone typed in,
// or with input that is not a console, returns at once.
void hold_console_if_alone(const std::string& line);

// While one lives, lines for a pipe or a file are kept and written together when the last one
// ends, in a few large writes instead of one per line (the observer's too); a terminal still
// gets each line as it comes. For a program's whole report, or one operation's lines.
class PrintBatch {
public:
    PrintBatch();
    ~PrintBatch();
    PrintBatch(const PrintBatch&) = delete;
    PrintBatch& operator=(const PrintBatch&) = delete;
};

namespace detail {
// The system's half: writes one line to standard output or standard error; `batched`: it may
// wait for flush_console().
void write_console_line(bool to_errors, const std::string& utf8, bool batched);
void flush_console();
}  // namespace detail

}  // namespace platform
