/*
 * Walks breadth-first from the roots through a process table, linking rows by parent id and
 * creation time.
 */
#include "platform/process_tree.hpp"

#include <algorithm>
#include <cstdlib>

namespace platform {

std::vector<ProcessRow> descendants(const std::vector<ProcessRow>& roots,
                                    const std::vector<ProcessRow>& table, long long clock_moved) {
    const long long slack = std::llabs(clock_moved);
    std::vector<ProcessRow> tree = roots, found;
    auto known = [&](unsigned long pid) {
        return std::any_of(tree.begin(), tree.end(),
                           [&](const ProcessRow& r) { return r.pid == pid; });
    };
    // The list grows while it is walked, so children of children are found too; known() stops
    // parent ids that form a circle.
    for (size_t next = 0; next < tree.size(); ++next) {
        const ProcessRow parent = tree[next];
        for (const ProcessRow& row : table) {
            if (row.parent != parent.pid || known(row.pid)) continue;
            // With a slack of 50, a parent created at 1000 accepts children from 950 on.
            if (row.created < parent.created - slack) continue;
            tree.push_back(row);
            found.push_back(row);
        }
    }
    return found;
}

}  // namespace platform
