/*
 * Both accessors return one object, so a test's change shows through seams().
 */
#include "registry/seams.hpp"

#include "registry/test_seams.hpp"

namespace pid_manager {

namespace {
Seams in_force;
}  // namespace

const Seams& seams() { return in_force; }
Seams& seams_for_tests() { return in_force; }

}  // namespace pid_manager
