#pragma once

// Windows only: included by directory_watcher_win.cpp and its tests.
#include <filesystem>
#include <string>

namespace kestrone::directory_watcher {

// The long name of the folder's entry `name`, which the system may report in
// its 8.3 short form (COMBAT~1.TXT); `name` itself when it has no other, or
// the entry cannot be looked up (it is gone already).
std::wstring long_entry_name(const std::filesystem::path& folder, std::wstring name);

}  // namespace kestrone::directory_watcher
