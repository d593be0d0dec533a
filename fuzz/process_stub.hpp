// What a fuzz target hands the process stand-in: the query tool's answer for every id, in which
// "{exe}" stands for the path of a file that exists (so that entries can be alive). Empty: the
// query finds nothing.
#pragma once
#include <string>

namespace fuzz_stub {

extern std::string query_answer;
extern std::string existing_exe;

}  // namespace fuzz_stub
