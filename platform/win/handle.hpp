// RAII owners for Win32 handles; the one place where handles are closed.
#pragma once
#include <windows.h>

#include <utility>

namespace platform::win {

template <class T>
constexpr T as_is(T h) {
    return h;
}

// Owns one handle of a kind that `Close` frees; `Normalise` maps a kind's other "no handle"
// values to `Empty` (nullptr for most kinds).
template <class T, auto Close, auto Normalise = as_is<T>, T Empty = T{}>
class UniqueObject {
public:
    UniqueObject() = default;
    explicit UniqueObject(T h) : h_(Normalise(h)) {}
    UniqueObject(UniqueObject&& o) noexcept : h_(std::exchange(o.h_, Empty)) {}
    UniqueObject& operator=(UniqueObject&& o) noexcept {
        if (this != &o) reset(std::exchange(o.h_, Empty));
        return *this;
    }
    UniqueObject(const UniqueObject&) = delete;
    UniqueObject& operator=(const UniqueObject&) = delete;
    ~UniqueObject() { reset(); }
    T get() const { return h_; }
    explicit operator bool() const { return h_ != Empty; }
    T release() { return std::exchange(h_, Empty); }
    void reset(T h = Empty) {
        if (h_ != Empty) Close(h_);
        h_ = Normalise(h);
    }

private:
    T h_ = Empty;
};

inline void close_handle(HANDLE h) { CloseHandle(h); }
inline HANDLE valid_or_null(HANDLE h) { return h == INVALID_HANDLE_VALUE ? nullptr : h; }

using UniqueHandle = UniqueObject<HANDLE, close_handle, valid_or_null>;

inline void destroy_icon(HICON h) { DestroyIcon(h); }
inline void destroy_menu(HMENU h) { DestroyMenu(h); }
template <class T>
inline void delete_gdi_object(T h) {
    DeleteObject(h);
}

using UniqueHIcon = UniqueObject<HICON, destroy_icon>;
using UniqueMenu = UniqueObject<HMENU, destroy_menu>;
// Any GDI object (bitmap, font, brush, pen).
template <class T>
using UniqueGdi = UniqueObject<T, delete_gdi_object<T>>;

// A memory device context; deleted with the object.
class MemoryDc {
public:
    MemoryDc() : dc_(CreateCompatibleDC(nullptr)) {}
    ~MemoryDc() {
        if (dc_) DeleteDC(dc_);
    }
    MemoryDc(const MemoryDc&) = delete;
    MemoryDc& operator=(const MemoryDc&) = delete;
    HDC get() const { return dc_; }

private:
    HDC dc_;
};

// Selects a GDI object into a DC for the scope.
class Selected {
public:
    Selected(HDC dc, HGDIOBJ obj) : dc_(dc), old_(SelectObject(dc, obj)) {}
    ~Selected() { SelectObject(dc_, old_); }
    Selected(const Selected&) = delete;
    Selected& operator=(const Selected&) = delete;

private:
    HDC dc_;
    HGDIOBJ old_;
};

}  // namespace platform::win
