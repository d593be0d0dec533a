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
};

struct FaultReport {
    void (*record)(const Fault&);      // what must be kept, written before anything can stall
    void (*tell)(const Fault&);        // what the user is shown
    void (*note)(const std::string&);  // what became of a dump not written whole
};

// Installs the handlers for the whole process. On a fault: `record`, then `tell`, then for a
// structured exception a minidump to `dump_path` (when not empty) where the system offers it,
// whole or not at all, and
// `note` when it is not whole; then the process ends at once with status 1, and whatever is in
// its jobs ends with it. Memory reserved here is given back first, so that the report can run
// when memory ran out. Only the first fault is reported; a fault during the report ends the
// process directly.
void on_fault(FaultReport report, const std::string& dump_path);

}  // namespace platform
