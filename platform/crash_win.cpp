// The process's last handlers (Win32): an unhandled-exception filter and a terminate handler.
#include <windows.h>
// after windows.h, which it needs
#include <dbghelp.h>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <new>

#include "platform/crash.hpp"
#include "platform/text.hpp"
#include "platform/win/handle.hpp"
#include "platform/win/system_library.hpp"

namespace platform {

namespace {

FaultReport fault_report{nullptr, nullptr, nullptr};
// Made when the handlers are installed, so that a fault needs nothing but the report's memory.
const std::wstring* fault_dump = nullptr;
std::atomic<bool> faulted{false};

[[noreturn]] void end_at_once() {
    TerminateProcess(GetCurrentProcess(), 1);
    ExitProcess(1);
}

// Given back at the fault: the report's strings, the log and the crash log need memory.
void* reserve = nullptr;
constexpr size_t kReserve = 4 << 20;

void give_back_reserve() {
    std::free(reserve);
    reserve = nullptr;
}

// True when the file holds every stream its directory names: a writer may report success for
// writes that failed (wine's does on a full disk).
bool dump_is_whole(HANDLE file) {
    LARGE_INTEGER size{};
    MINIDUMP_HEADER header{};
    DWORD n = 0;
    if (!GetFileSizeEx(file, &size) || SetFilePointer(file, 0, nullptr, FILE_BEGIN) != 0 ||
        !ReadFile(file, &header, sizeof header, &n, nullptr) || n != sizeof header ||
        header.Signature != 0x504d444d)  // "MDMP"
        return false;
    if (SetFilePointer(file, static_cast<LONG>(header.StreamDirectoryRva), nullptr, FILE_BEGIN) ==
        INVALID_SET_FILE_POINTER)
        return false;
    long long end = header.StreamDirectoryRva;
    for (ULONG32 i = 0; i < header.NumberOfStreams; ++i) {
        MINIDUMP_DIRECTORY entry{};
        if (!ReadFile(file, &entry, sizeof entry, &n, nullptr) || n != sizeof entry) return false;
        end = std::max<long long>(
            end, static_cast<long long>(entry.Location.Rva) + entry.Location.DataSize);
    }
    return size.QuadPart >= end;
}

// dbghelp from the system folder only, and never through a link in the dump's place. A dump not
// written whole (a full disk) is removed, and the note says so.
std::string write_dump(EXCEPTION_POINTERS* pointers) {
    using WriteDump =
        BOOL(WINAPI*)(HANDLE, DWORD, HANDLE, MINIDUMP_TYPE, PMINIDUMP_EXCEPTION_INFORMATION,
                      PMINIDUMP_USER_STREAM_INFORMATION, PMINIDUMP_CALLBACK_INFORMATION);
    // Only a structured exception's: the place it names is what the dump is for. Written
    // in-process, a dump can also stall behind a lock a suspended thread holds (after an abort()
    // on a loaded machine under wine, for more than 30 s), which would keep the process alive.
    if (!fault_dump || !pointers) return {};
    const auto write = win::system_function<WriteDump>(L"dbghelp.dll", "MiniDumpWriteDump");
    if (!write) return "未写入转储文件：无法加载 dbghelp.dll 的 MiniDumpWriteDump";
    DeleteFileW(fault_dump->c_str());
    // Shared for deletion: the watch removes a dump it gave up while the file is still open.
    win::UniqueHandle file(
        CreateFileW(fault_dump->c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_DELETE, nullptr,
                    CREATE_NEW, FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
    if (!file) return "未写入转储文件：" + system_error_text(GetLastError());
    MINIDUMP_EXCEPTION_INFORMATION info{GetCurrentThreadId(), pointers, FALSE};
    const bool whole = write(GetCurrentProcess(), GetCurrentProcessId(), file.get(), MiniDumpNormal,
                             pointers ? &info : nullptr, nullptr, nullptr) &&
                       FlushFileBuffers(file.get());
    const DWORD error = GetLastError();
    if (whole && dump_is_whole(file.get())) return {};
    file.reset();
    DeleteFileW(fault_dump->c_str());
    return "转储文件未能完整写入，已删除" +
           (whole ? std::string() : "：" + system_error_text(error));
}

// What must be kept first (the log and the crash log), then what the user is shown, and the dump
// last: written in-process, it can stall behind a lock another thread held when the fault came,
// and the faulting thread's stack is still there to dump once the dialog is closed.
// The dump's watch, made with the handlers: written in-process, a dump can stall behind a lock
// that a suspended thread held when the fault came (more than 30 s on a loaded machine under
// wine), and the process, with its jobs, would live on meanwhile. Past the limit the watch
// removes the unfinished dump and ends the process. A thread of its own made at the fault
// would need what the fault may have broken; and under wine a dump written from another thread
// never finished.
HANDLE dump_begun = nullptr;
constexpr DWORD kDumpLimitMs = 20'000;

DWORD WINAPI watch_dump(void*) {
    WaitForSingleObject(dump_begun, INFINITE);
    Sleep(kDumpLimitMs);  // the process ends first when the dump is done
    if (fault_dump) DeleteFileW(fault_dump->c_str());
    end_at_once();
}

[[noreturn]] void fault(const std::string& what, bool can_wait, EXCEPTION_POINTERS* pointers) {
    give_back_reserve();
    const Fault f{what, can_wait};
    if (fault_report.record) fault_report.record(f);
    if (fault_report.tell) fault_report.tell(f);
    if (dump_begun) SetEvent(dump_begun);
    const std::string dump_note = write_dump(pointers);
    if (fault_report.note && !dump_note.empty()) fault_report.note(dump_note);
    end_at_once();
}

LONG WINAPI unhandled(EXCEPTION_POINTERS* pointers) {
    if (faulted.exchange(true)) end_at_once();
    const EXCEPTION_RECORD* r = pointers ? pointers->ExceptionRecord : nullptr;
    char line[160];
    std::snprintf(line, sizeof line, "异常代码 0x%08lX，地址 0x%p，线程 %lu",
                  r ? static_cast<unsigned long>(r->ExceptionCode) : 0UL,
                  r ? r->ExceptionAddress : nullptr,
                  static_cast<unsigned long>(GetCurrentThreadId()));
    fault(line, false, pointers);
}

void aborting(int) {
    if (faulted.exchange(true)) end_at_once();
    give_back_reserve();
    fault("程序调用了 abort()", true, nullptr);
}

// Memory that runs out, wherever it does: a failure half-way through an operation could leave
// the launcher's state broken, and where the runtime itself needs memory (a thread's own
// storage, an exception being thrown) it ends the process without a word.
void out_of_memory() {
    if (faulted.exchange(true)) end_at_once();
    give_back_reserve();
    fault("内存不足", true, nullptr);
}

void terminating() {
    if (faulted.exchange(true)) end_at_once();
    give_back_reserve();
    std::string what = "未处理的 C++ 异常";
    if (std::exception_ptr e = std::current_exception()) {
        try {
            std::rethrow_exception(e);
        } catch (const std::exception& x) {
            what += ": " + type_name(x) + ": " + x.what();
        } catch (...) {
        }
    }
    fault(what, true, nullptr);
}

}  // namespace

void on_fault(FaultReport report, const std::string& dump_path) {
    fault_report = report;
    if (!dump_path.empty()) {
        fault_dump = new std::wstring(widen(dump_path));  // never freed
        dump_begun = CreateEventW(nullptr, TRUE, FALSE, nullptr);
        // Best-effort: without its watch a dump that stalls holds the end up.
        HANDLE watch = dump_begun ? CreateThread(nullptr, 64 * 1024, watch_dump, nullptr,
                                                 STACK_SIZE_PARAM_IS_A_RESERVATION, nullptr)
                                  : nullptr;
        if (watch) CloseHandle(watch);
    }
    reserve = std::malloc(kReserve);
    SetUnhandledExceptionFilter(unhandled);
    std::set_terminate(terminating);
    std::signal(SIGABRT, aborting);
    std::set_new_handler(out_of_memory);
}

}  // namespace platform

#if defined(__GLIBCXX__)
// The library's default terminate handler, replaced: its own prints the exception's type through
// the whole demangler, 45 KB in a static program. This one reads the name with ours; on_fault's
// handler takes over where it is installed.
namespace __gnu_cxx {
void __verbose_terminate_handler() {
    std::string line = "terminate called";
    if (std::exception_ptr e = std::current_exception()) {
        try {
            std::rethrow_exception(e);
        } catch (const std::exception& x) {
            line += " after throwing " + platform::type_name(x) + ": " + x.what();
        } catch (...) {
            line += " after throwing an exception";
        }
    }
    std::fputs((line + "\n").c_str(), stderr);
    std::abort();
}
}  // namespace __gnu_cxx
#endif
