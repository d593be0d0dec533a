// For tests and test tools only: the registry's seams, to change for a scope.
#pragma once
#include "registry/seams.hpp"

namespace pid_manager {

// The seams in force, writable.
Seams& seams_for_tests();

}  // namespace pid_manager
