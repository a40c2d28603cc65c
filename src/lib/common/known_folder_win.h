#pragma once

// Windows only: included by the Windows implementation files.
#include <windows.h>
// After windows.h, which they need.
#include <knownfolders.h>
#include <shlobj.h>

#include <cstddef>
#include <memory>
#include <optional>
#include <string>

namespace kestrone::win32 {

struct CoTaskMemFreeing {
    void operator()(wchar_t* text) const { ::CoTaskMemFree(text); }
};

// The known folder's path for the calling user, where it is now (it may have
// been redirected); nothing when the system has none. The text the system
// hands back is freed whether the call worked or not.
inline std::optional<std::wstring> known_folder(REFKNOWNFOLDERID id) {
    PWSTR text = nullptr;
    const HRESULT found = ::SHGetKnownFolderPath(id, 0, nullptr, &text);
    const std::unique_ptr<wchar_t, CoTaskMemFreeing> owner(text);
    if (found != S_OK || text == nullptr) return std::nullopt;
    return std::wstring(text, static_cast<std::size_t>(::lstrlenW(text)));
}

}  // namespace kestrone::win32
