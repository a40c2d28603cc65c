// The grant's remote pattern. Only the part of the URL Pattern syntax that the
// grant uses is taken; a pattern that uses more is refused at start-up, since
// reading it as text would cover other pages than the standard says.
#include <string>
#include <string_view>

#include "access_policy/access_policy.h"

namespace kestrone::access_policy {

namespace {

// Letters, digits and these marks are path text. Any other character except '*', '?', '#' and a
// valid percent escape is refused, so ':', '(' or '+' never enter a literal.
bool is_path_literal(char c) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
    return std::string_view("-._~!$&',;=@/").find(c) != std::string_view::npos;
}

// No '%', brackets or non-ASCII are allowed, so a pattern host is a plain name or an IPv4 form.
bool is_host_literal(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.';
}

bool is_hex(char c) { return (c >= '0' && c <= '9') || ((c | 0x20) >= 'a' && (c | 0x20) <= 'f'); }

}  // namespace

Result<UrlPattern> UrlPattern::parse(std::string_view pattern) {
    const auto refuse = [&](const std::string& why) {
        return Result<UrlPattern>::failure("the URL pattern \"" + std::string(pattern) +
                                           "\" is not supported: " + why);
    };

    const std::size_t separator = pattern.find("://");
    if (separator == std::string_view::npos) return refuse("it needs a protocol, as in https://host/*");
    std::string protocol;
    for (const char c : pattern.substr(0, separator)) {
        if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')))
            return refuse("the protocol must be literal letters");
        // Only ASCII letters reach here, so setting bit 0x20 lower-cases them: "HTTPS" becomes
        // "https".
        protocol += static_cast<char>(c | 0x20);
    }
    if (protocol != "http" && protocol != "https") return refuse("the protocol must be http or https");

    const std::string_view rest = pattern.substr(separator + 3);
    const std::size_t path_start = rest.find('/');
    if (path_start == std::string_view::npos) return refuse("it needs a path, as in https://host/*");
    const std::string_view authority = rest.substr(0, path_start);
    if (authority.find('@') != std::string_view::npos)
        return refuse("a user name or password cannot be given; they are unrestricted");
    const std::size_t colon = authority.find(':');
    const std::string_view host = authority.substr(0, colon);
    if (host.empty()) return refuse("it needs a host");
    for (const char c : host)
        if (!is_host_literal(c)) return refuse("the host must be a literal host name or IPv4 address");
    if (colon != std::string_view::npos) {
        const std::string_view port = authority.substr(colon + 1);
        if (port.empty() || port.find_first_not_of("0123456789") != std::string_view::npos)
            return refuse("the port must be a literal number");
    }
    // The host and port in the form an address's own take, so that
    // "Companion.Example:443" and "companion.example" are one pattern.
    auto canonical = parse_web_url(protocol + "://" + std::string(authority) + "/");
    if (!canonical.ok()) return refuse(canonical.error());

    UrlPattern result;
    result.text_ = std::string(pattern);
    result.protocol_ = std::move(protocol);
    // The canonical host may differ from the written one: "0x7f.1" is kept as 127.0.0.1.
    result.hostname_ = std::move(canonical.value().host);
    result.port_ = canonical.value().port;

    const std::string_view path = rest.substr(path_start);
    std::string literal;
    for (std::size_t i = 0; i < path.size(); ++i) {
        const char c = path[i];
        if (c == '*') {
            result.path_literals_.push_back(std::move(literal));
            literal.clear();
        } else if (c == '%' && i + 2 < path.size() && is_hex(path[i + 1]) && is_hex(path[i + 2])) {
            literal += path.substr(i, 3);
            i += 2;
        } else if (c == '?' || c == '#') {
            return refuse("a search or hash cannot be given; they are unrestricted");
        } else if (!is_path_literal(c)) {
            return refuse(std::string("the path may hold only literal text and *, not '") + c + "'");
        } else {
            literal += c;
        }
    }
    result.path_literals_.push_back(std::move(literal));
    for (std::size_t start = 0; start <= path.size();) {
        const std::size_t end = std::min(path.find('/', start), path.size());
        const std::string_view segment = path.substr(start, end - start);
        if (segment == "." || segment == "..") return refuse("the path may not hold . or .. segments");
        start = end + 1;
    }
    return Result<UrlPattern>::success(std::move(result));
}

bool UrlPattern::matches(std::string_view url) const {
    const auto parsed = parse_web_url(url);
    return parsed.ok() && matches(parsed.value());
}

bool UrlPattern::matches(const WebUrl& url) const {
    // User name, password, query and fragment are never compared.
    if (url.scheme != protocol_ || url.host != hostname_ || url.port != port_) return false;

    // The path against literal * literal ... literal: the first literal at
    // the start, the last at the end, the others in order between them.
    const std::string_view path = url.path;
    const auto& literals = path_literals_;
    // Without a '*', the path must equal the one literal.
    if (literals.size() == 1) return path == literals.front();
    // The size check keeps the first and last literals from overlapping: for "/a" and "a/", the
    // path "/a/" fits both ends but is one character short of the four they need.
    if (!path.starts_with(literals.front()) ||
        path.size() < literals.front().size() + literals.back().size() || !path.ends_with(literals.back()))
        return false;
    std::size_t pos = literals.front().size();
    const std::size_t limit = path.size() - literals.back().size();
    // Middle literals are found left to right, each at its earliest place, and only before the
    // last literal. For "/a/", "/x/", ".html" and the path "/a/b/x/c.html", limit is 8 and "/x/"
    // is found at 4, ending at 7.
    for (std::size_t i = 1; i + 1 < literals.size(); ++i) {
        const std::size_t found = path.substr(0, limit).find(literals[i], pos);
        if (found == std::string_view::npos) return false;
        pos = found + literals[i].size();
    }
    return true;
}

}  // namespace kestrone::access_policy
