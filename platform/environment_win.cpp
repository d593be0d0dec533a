#include <windows.h>

#include <algorithm>
#include <cwctype>

#include "platform/text.hpp"
#include "platform/win/environment.hpp"

namespace platform::win {

namespace {

std::wstring upper(std::wstring s) {
    for (auto& c : s) c = static_cast<wchar_t>(std::towupper(c));
    return s;
}

}  // namespace

std::wstring environment_block(const std::vector<std::pair<std::string, std::string>>& overrides) {
    std::vector<std::wstring> vars;
    if (wchar_t* block = GetEnvironmentStringsW()) {
        for (const wchar_t* p = block; *p; p += wcslen(p) + 1) vars.emplace_back(p);
        FreeEnvironmentStringsW(block);
    }
    auto name_of = [](const std::wstring& v) {
        return upper(v.substr(0, v.find(L'=', 1)));  // names such as "=C:" start with '='
    };
    for (const auto& [name, value] : overrides) {
        std::wstring wname = widen(name);
        std::erase_if(vars, [&](const std::wstring& v) { return name_of(v) == upper(wname); });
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

}  // namespace platform::win
