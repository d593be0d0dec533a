// The environment: variables of this process, and the block a child is started with.
#include <windows.h>

#include <algorithm>
#include <stdexcept>

#include "platform/environment.hpp"
#include "platform/text.hpp"
#include "platform/win/environment.hpp"

namespace platform {

// Reads this process's variables as UTF-8 strings and builds the wide-character environment block
// for a child. Text is widened on its way to the system and narrowed on its way back. home_dir
// looks through get_env, while environment_block applies its overrides to a copy, so this
// process's own environment stays as it was.
std::optional<std::string> get_env(const std::string& name) {
    std::wstring wname = widen(name);
    // Cleared first, so that a leftover ERROR_ENVVAR_NOT_FOUND cannot make a zero result look like
    // a missing variable.
    SetLastError(0);
    DWORD n = GetEnvironmentVariableW(wname.c_str(), nullptr, 0);
    if (n == 0) {
        if (GetLastError() == ERROR_ENVVAR_NOT_FOUND) return std::nullopt;
        return std::string();
    }
    std::wstring value(n, L'\0');
    n = GetEnvironmentVariableW(wname.c_str(), value.data(), n);
    // The sizing call counts the terminating NUL and this one does not: "abc" gives 4, then 3.
    value.resize(n);
    return narrow(value);
}

std::string home_dir() {
    if (auto p = get_env("USERPROFILE"); p && !p->empty()) return *p;
    auto drive = get_env("HOMEDRIVE"), path = get_env("HOMEPATH");
    if (drive && path) return *drive + *path;
    throw std::runtime_error("找不到用户主目录");
}

namespace win {

std::wstring environment_block(const std::vector<std::pair<std::string, std::string>>& overrides) {
    std::vector<std::wstring> vars;
    if (wchar_t* block = GetEnvironmentStringsW()) {
        for (const wchar_t* p = block; *p; p += wcslen(p) + 1) vars.emplace_back(p);
        FreeEnvironmentStringsW(block);
    }
    auto name_of = [](const std::wstring& v) {
        return upper_for_sort(v.substr(0, v.find(L'=', 1)));  // names such as "=C:" start with '='
    };
    for (const auto& [name, value] : overrides) {
        std::wstring wname = widen(name);
        std::erase_if(vars,
                      [&](const std::wstring& v) { return name_of(v) == upper_for_sort(wname); });
        // An empty value removes the variable from the child's block.
        if (!value.empty()) vars.push_back(wname + L"=" + widen(value));
    }
    std::stable_sort(vars.begin(), vars.end(), [&](const std::wstring& a, const std::wstring& b) {
        return name_of(a) < name_of(b);
    });
    std::wstring out;
    for (const auto& v : vars) {
        out += v;
        out += L'\0';
    }
    out += L'\0';
    return out;
}

}  // namespace win

}  // namespace platform
