// A function of a system library found at run time, for a library only some programs need and
// only after they have started: each library a program imports is loaded before its first line
// runs (under wine, iphlpapi and ole32 take about 4 ms each).
#pragma once
#include <windows.h>

namespace platform::win {

// `name` in the library `dll`, loaded from the system folder only; null when it is not there.
// The library stays loaded for the program's life.
template <class Fn>
Fn system_function(const wchar_t* dll, const char* name) {
    HMODULE library = LoadLibraryExW(dll, nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
    return library ? reinterpret_cast<Fn>(reinterpret_cast<void*>(GetProcAddress(library, name)))
                   : nullptr;
}

// `name` in the library `dll` that this program has already loaded; null when it has not, or
// when the library lacks it (a call newer than the system).
template <class Fn>
Fn loaded_function(const wchar_t* dll, const char* name) {
    HMODULE library = GetModuleHandleW(dll);
    return library ? reinterpret_cast<Fn>(reinterpret_cast<void*>(GetProcAddress(library, name)))
                   : nullptr;
}

}  // namespace platform::win
