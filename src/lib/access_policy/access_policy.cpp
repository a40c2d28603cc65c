#include "access_policy/access_policy.h"

namespace kestrone::access_policy {

std::string not_allowed_text(std::string_view name) {
    return "Command " + std::string(name) + " not allowed by ACL";
}
std::string not_found_text(std::string_view name) { return "Command " + std::string(name) + " not found"; }

// A first cut that covers the built-in pages only and grants no shell operation.
Result<Grant> Grant::built_in() { return Result<Grant>::success(Grant()); }

bool Grant::covers(const RequestSource& source) const {
    return source.window_label == "main" && source.page_url.starts_with(std::string(local_origin) + "/");
}

Verdict Grant::check(std::string_view, const RequestSource&) const { return Verdict::not_allowed; }

}  // namespace kestrone::access_policy
