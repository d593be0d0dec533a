// The registry's console report program: the file's path, the start-up sweep, what remains.
#include "registry/pid_manager.hpp"

int main() { return pid_manager::report_main(); }
