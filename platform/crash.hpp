// What happens when the program faults: a structured exception no one handles (an access
// violation in any thread), a C++ exception that escapes (std::terminate), abort(), or memory
// that cannot be had.
#pragma once
#include <string>

namespace platform {

struct Fault {
    std::string what;  // one line: the exception's code and address, or its type and text
    // False after a structured exception: the program's state may be broken, so nothing that
    // waits for the user (a dialog) should run.
    bool can_wait;
    // What became of the dump, when one was asked for and not written whole; empty otherwise.
    std::string dump_note;
};

// Installs the handlers for the whole process. On a fault: a minidump to `dump_path` (when not
// empty) where the system offers it, whole or not at all, then `report`, then the process ends
// at once with status 1, and whatever is in its jobs ends with it. Memory reserved here is given
// back first, so that the report can run when memory ran out. Only the first fault is reported;
// a fault during the report ends the process directly.
void on_fault(void (*report)(const Fault&), const std::string& dump_path);

}  // namespace platform
