#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"
#include "shell/shell.h"

// The pages the program serves from its own origin. Plain functions over the
// context's page table; any thread.
namespace kestrone::shell {

// The page for a path of the local origin ("/" is "/index.html"), or null.
const BuiltInPage* find_built_in_page(const std::vector<BuiltInPage>& pages, std::string_view path);

// The page's HTML, expanded from its Brotli form.
Result<std::string> expand_built_in_page(const BuiltInPage& page);

}  // namespace kestrone::shell
