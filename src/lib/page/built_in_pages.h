#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"

// The pages the program serves from its own origin. Plain functions over the
// context's page table; any thread.
namespace kestrone::page {

// A page that the program serves from its own origin, kestrone://localhost.
struct BuiltInPage {
    std::string path;                  // "/index.html"
    std::vector<std::uint8_t> brotli;  // the page, Brotli-compressed
};

// The page for a path of the local origin ("/" is "/index.html"), or null.
const BuiltInPage* find_built_in_page(const std::vector<BuiltInPage>& pages, std::string_view path);

// The page's HTML, expanded from its Brotli form.
Result<std::string> expand_built_in_page(const BuiltInPage& page);

}  // namespace kestrone::page
