#pragma once

#include <string>
#include <string_view>

#include "common/result.h"

// Which pages may use the bridge, and for which of the shell's own operations.
// One grant, fixed at build time and read-only once built, so any thread may
// consult it.
namespace kestrone::access_policy {

// The program's own origin, from which it serves its built-in pages.
inline constexpr std::string_view local_origin = "kestrone://localhost";

// Where a request comes from: the label of the window that holds the page,
// and the address committed for the page that sent it.
struct RequestSource {
    std::string_view window_label;
    std::string_view page_url;
};

enum class Verdict { granted, not_allowed };

// "Command <name> not allowed by ACL" and "Command <name> not found", with the
// name exactly as the page sent it.
std::string not_allowed_text(std::string_view name);
std::string not_found_text(std::string_view name);

class Grant {
public:
    // The grant built into the program, for the companion origin it was built
    // for. A remote pattern that cannot be parsed is a failure to start.
    static Result<Grant> built_in();

    // The page is one the grant covers: in the window "main", and local or
    // matching the remote pattern. Only such pages may call the program's own
    // commands.
    bool covers(const RequestSource& source) const;

    // A shell operation ("plugin:<facility>|<operation>") for this source.
    Verdict check(std::string_view operation, const RequestSource& source) const;

private:
    Grant() = default;
};

}  // namespace kestrone::access_policy
