#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "access_policy/companion_origin.h"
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

// An address as the web engine understands it, parsed and normalised the way
// browsers do (the WHATWG URL rules) for the schemes a page of ours can have:
// http, https and kestrone. Judging the normalised form is what keeps
// "HTTPS://Companion.Example:443/a/../b" and "https://companion.example/b" one
// page, and "https://companion.example@evil.example/" another.
struct WebUrl {
    std::string scheme;  // lower case, without ":"
    std::string username;
    std::string password;
    std::string host;                   // lower case for http(s); IPv4 hosts in dotted decimal
    std::optional<std::uint16_t> port;  // none when absent or the scheme's default
    std::string path;  // dot segments resolved; "/" and more for http(s), maybe empty for kestrone
    std::optional<std::string> query;     // without "?"
    std::optional<std::string> fragment;  // without "#"

    // The normalised address.
    std::string href() const;
    // Scheme, host and port: "https://companion.example", "kestrone://localhost".
    // Two pages with the same origin may reach each other's scripts.
    std::string origin() const;
};

// Fails for text that is no address (or not valid UTF-8), for other schemes,
// and for what this parser leaves out: IPv6 and non-ASCII host names. A page
// at such an address is covered by no pattern.
Result<WebUrl> parse_web_url(std::string_view text);

// A URL pattern of the WHATWG URL Pattern syntax, as far as the grant uses it:
// a literal protocol, host name and port, a path of literal text and "*", and
// every other part unrestricted ("https://companion.example/*"). Other syntax
// is refused when the pattern is parsed, so that a grant never means less, or
// more, than it reads.
class UrlPattern {
public:
    static Result<UrlPattern> parse(std::string_view pattern);

    // The address, normalised first; an address that does not parse matches
    // nothing.
    bool matches(std::string_view url) const;
    bool matches(const WebUrl& url) const;

    const std::string& text() const { return text_; }

private:
    UrlPattern() = default;

    std::string text_;
    std::string protocol_;
    std::string hostname_;
    std::optional<std::uint16_t> port_;
    std::vector<std::string> path_literals_;  // the text between the "*"s
};

// One allowed combination: a kind of page in a window.
struct GrantEntry {
    enum class Kind { local, remote };
    Kind kind;
    std::vector<std::string> windows;   // window labels, matched exactly
    std::optional<UrlPattern> pattern;  // remote entries only

    bool matches(const RequestSource& source) const;
};

// One operation that the shell knows, granted or not.
struct CatalogueOperation {
    std::string name;  // "plugin:<facility>|<operation>"
    bool granted;
    std::string description;
};

class Grant {
public:
    // The grant built into the program, for the companion origin it was built
    // for, parsed once. A remote pattern that cannot be parsed is a failure to
    // start.
    static Result<Grant> built_in();

    // A grant in the format of the program's access-grant.conf. The failure
    // names the line.
    static Result<Grant> parse(std::string_view text);

    // The page is one the grant covers: in the window "main", and local or
    // matching the remote pattern. Only such pages may call the program's own
    // commands.
    bool covers(const RequestSource& source) const;

    // A shell operation ("plugin:<facility>|<operation>") for this source.
    Verdict check(std::string_view operation, const RequestSource& source) const;

    // Every operation the shell knows, in the grant's order.
    const std::vector<CatalogueOperation>& catalogue() const { return catalogue_; }
    // The entries of a granted operation; empty for any other name.
    const std::vector<GrantEntry>& entries(std::string_view operation) const;

private:
    Grant() = default;

    std::vector<GrantEntry> pages_;
    std::vector<CatalogueOperation> catalogue_;
    std::map<std::string, std::vector<GrantEntry>, std::less<>> table_;
};

}  // namespace kestrone::access_policy
