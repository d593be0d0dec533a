// What happens when the program faults: a structured exception no one handles (an access
// violation in any thread), or a C++ exception that escapes (std::terminate).
#pragma once
#include <string>

namespace platform {

struct Fault {
    std::string what;  // one line: the exception's code and address, or its type and text
    // False after a structured exception: the program's state may be broken, so nothing that
    // waits for the user (a dialog) should run.
    bool can_wait;
};

// Installs the handlers for the whole process. On a fault: a minidump to `dump_path` (when not
// empty) where the
// system offers it, then `report`, then the process ends at once with status 1, and whatever is
// in its jobs ends with it. Only the first fault is reported; a fault during the report ends
// the process directly.
void on_fault(void (*report)(const Fault&), const std::string& dump_path);

}  // namespace platform
