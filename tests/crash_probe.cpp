// A test program that dies in each way a test program can, for the test rule to fail: a stack
// overflow on the test's own thread and on another one (which under wine ends only that thread,
// and GoogleTest's own guard does not reach), an access violation on another thread, abort(),
// and an exit with status 0 before the summary. CTest expects each of its tests to fail.
#include <gtest/gtest.h>

#include <cstdlib>
#include <thread>

namespace {

volatile int sink = 0;

// Never ends but through the stack's end: `sink` is never the value that stops it.
int deep(int n) {
    volatile char frame[4096];
    frame[0] = static_cast<char>(n);
    if (sink == -1) return 0;
    return deep(n + 1) + frame[0];
}

}  // namespace

TEST(CrashProbe, StackOverflowOnTheTestsThread) { sink = deep(0); }

TEST(CrashProbe, StackOverflowOnAnotherThread) {
    std::thread([] { sink = deep(0); }).join();
}

TEST(CrashProbe, AccessViolationOnAnotherThread) {
    std::thread([] { *static_cast<volatile int*>(nullptr) = 1; }).join();
}

TEST(CrashProbe, Abort) { std::abort(); }

TEST(CrashProbe, ExitZeroBeforeTheSummary) { std::exit(0); }
