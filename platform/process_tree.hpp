// Which processes descend from a tree's roots, decided from a table of the system's processes.
#pragma once
#include <vector>

namespace platform {

struct ProcessRow {
    unsigned long pid = 0;
    unsigned long parent = 0;
    long long created = 0;  // the system's creation time: ticks of 100 ns of the wall clock
};

// The rows of `table` that descend from `roots`, each after its parent, none twice and none of
// the roots. A row counts as a child only when it was created no earlier than its parent: ids
// are handed out again within seconds, so a parent id alone can name an older, unrelated
// process. `clock_moved` is how far the wall clock was moved, either way, while the tree ran:
// within it, a child counts whenever it was created, so that a clock set back never turns one
// into a stranger.
std::vector<ProcessRow> descendants(const std::vector<ProcessRow>& roots,
                                    const std::vector<ProcessRow>& table, long long clock_moved);

}  // namespace platform
