#pragma once

// Windows only: the parts of the Windows folder locator that tests look at.
#include <string>

namespace kestrone::log_folder {

// The game's log folder below a Documents folder: each component joined with
// one backslash, unless the path so far already ends in a separator (as the
// root of a drive does), and taken exactly as written.
std::wstring logs_below_documents(std::wstring documents);

}  // namespace kestrone::log_folder
