// Addresses are parsed the way the web engine parses them (the WHATWG URL
// rules), so that the address the grant judges is the page the engine loads.
// Where a rule is left out (IPv6 hosts, international host names) the address
// is refused, which leaves such a page uncovered rather than misjudged.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "access_policy/access_policy.h"

namespace kestrone::access_policy {

namespace {

using Failure = Result<WebUrl>;

bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_hex(char c) { return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
// Meaningful only after is_hex. OR-ing 0x20 folds A-F onto a-f, so 'C' gives 12.
int hex_value(char c) { return is_digit(c) ? c - '0' : (c | 0x20) - 'a' + 10; }
char to_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + ('a' - 'A')) : c; }

bool is_valid_utf8(std::string_view text) {
    std::size_t i = 0;
    while (i < text.size()) {
        const auto lead = static_cast<unsigned char>(text[i]);
        std::size_t length = 1;
        std::uint32_t code = lead;
        // Leads C0, C1 and F5 to FF, and bare continuation bytes, fall to the refusal. C2 as the
        // lowest two-byte lead rules out overlong two-byte forms.
        if (lead >= 0x80) {
            if (lead >= 0xC2 && lead <= 0xDF) {
                length = 2;
                code = lead & 0x1Fu;
            } else if (lead >= 0xE0 && lead <= 0xEF) {
                length = 3;
                code = lead & 0x0Fu;
            } else if (lead >= 0xF0 && lead <= 0xF4) {
                length = 4;
                code = lead & 0x07u;
            } else {
                return false;
            }
            // A sequence cut off by the end of the text fails.
            if (i + length > text.size()) return false;
            for (std::size_t k = 1; k < length; ++k) {
                const auto next = static_cast<unsigned char>(text[i + k]);
                if ((next & 0xC0) != 0x80) return false;
                code = (code << 6) | (next & 0x3Fu);
            }
            // Overlong forms, surrogates and code points past U+10FFFF.
            if ((length == 3 && code < 0x800) || (length == 4 && (code < 0x10000 || code > 0x10FFFF)) ||
                (code >= 0xD800 && code <= 0xDFFF))
                return false;
        }
        i += length;
    }
    return true;
}

// The percent-encode sets. Every byte of a multi-byte character is above 0x7E
// and so is encoded in every set, as UTF-8 percent-encoding does.
bool in_c0_control_set(unsigned char c) { return c < 0x20 || c > 0x7E; }
// The fragment set stands apart from the others and is built on the C0 control set alone.
bool in_fragment_set(unsigned char c) {
    return in_c0_control_set(c) || c == ' ' || c == '"' || c == '<' || c == '>' || c == '`';
}
bool in_query_set(unsigned char c) {
    return in_c0_control_set(c) || c == ' ' || c == '"' || c == '#' || c == '<' || c == '>';
}
bool in_special_query_set(unsigned char c) { return in_query_set(c) || c == '\''; }
// The sets nest: path holds the query set plus '?', '^', '`', '{' and '}', and userinfo holds the
// path set plus more.
bool in_path_set(unsigned char c) {
    return in_query_set(c) || c == '?' || c == '^' || c == '`' || c == '{' || c == '}';
}
bool in_userinfo_set(unsigned char c) {
    return in_path_set(c) || c == '/' || c == ':' || c == ';' || c == '=' || c == '@' ||
           (c >= '[' && c <= '^') || c == '|';
}

// A byte in the set becomes %XX in upper-case hex: a space in a path gives %20, and the two bytes
// of é give %C3%A9.
void append_encoded(std::string& out, char c, bool (*in_set)(unsigned char)) {
    const auto byte = static_cast<unsigned char>(c);
    if (!in_set(byte)) {
        out += c;
        return;
    }
    constexpr char digits[] = "0123456789ABCDEF";
    out += '%';
    out += digits[byte >> 4];
    out += digits[byte & 0xF];
}

std::string encoded(std::string_view text, bool (*in_set)(unsigned char)) {
    std::string out;
    for (const char c : text) append_encoded(out, c, in_set);
    return out;
}

// Only '%' followed by two hex digits decodes: "%41" gives 'A', while "%zz" and a trailing "%4"
// stay as written.
std::string percent_decoded(std::string_view text) {
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '%' && i + 2 < text.size() && is_hex(text[i + 1]) && is_hex(text[i + 2])) {
            out += static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2]));
            i += 2;
        } else {
            out += text[i];
        }
    }
    return out;
}

// Opaque hosts are checked against this list alone.
bool is_forbidden_host_code_point(char c) {
    switch (c) {
        case '\0':
        case '\t':
        case '\n':
        case '\r':
        case ' ':
        case '#':
        case '/':
        case ':':
        case '<':
        case '>':
        case '?':
        case '@':
        case '[':
        case '\\':
        case ']':
        case '^':
        case '|':
            return true;
        default:
            return false;
    }
}

bool is_forbidden_domain_code_point(char c) {
    const auto byte = static_cast<unsigned char>(c);
    // This check runs after percent-decoding, so "a%25b" is refused for its decoded '%'.
    return is_forbidden_host_code_point(c) || byte < 0x20 || c == '%' || byte == 0x7F;
}

// Every dot starts a part, and empty parts stay: "a..b." gives "a", "", "b", "". The result is
// never empty.
std::vector<std::string_view> split_dots(std::string_view text) {
    std::vector<std::string_view> parts;
    std::size_t start = 0;
    for (;;) {
        const std::size_t dot = text.find('.', start);
        parts.push_back(
            text.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start));
        if (dot == std::string_view::npos) return parts;
        start = dot + 1;
    }
}

// A part of an IPv4 address: decimal, 0x hexadecimal or 0-led octal. Values
// past 2^32 only need to be known as too large, so they stop growing there.
std::optional<std::uint64_t> ipv4_number(std::string_view text) {
    if (text.empty()) return std::nullopt;
    int radix = 10;
    // "0x1F" is read in base 16 and "017" in base 8, while a lone "0" stays decimal.
    if (text.size() >= 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
        radix = 16;
        text.remove_prefix(2);
    } else if (text.size() >= 2 && text[0] == '0') {
        radix = 8;
        text.remove_prefix(1);
    }
    std::uint64_t value = 0;
    for (const char c : text) {
        // A non-hex character gets 99, which fails every radix. So does a digit too large for the
        // radix, such as '9' in octal.
        const int digit = is_hex(c) ? hex_value(c) : 99;
        if (digit >= radix) return std::nullopt;
        value = value * static_cast<std::uint64_t>(radix) + static_cast<std::uint64_t>(digit);
        // The cap stops the value wrapping however many digits follow, and a capped value still
        // fails every range check in ipv4_host.
        if (value > 0xFFFFFFFFull) value = 0x100000000ull;
    }
    return value;
}

bool ends_in_a_number(std::string_view host) {
    auto parts = split_dots(host);
    // A trailing dot is dropped first, so "1.2.3.4." still ends in a number, while "" and "." do
    // not.
    if (parts.back().empty()) {
        if (parts.size() == 1) return false;
        parts.pop_back();
    }
    const std::string_view last = parts.back();
    // An all-decimal last part counts even when it is too large, so "a.99999999999" goes to
    // ipv4_host and fails there instead of passing as a name.
    if (!last.empty() && last.find_first_not_of("0123456789") == std::string_view::npos) return true;
    return ipv4_number(last).has_value();
}

Result<std::string> ipv4_host(std::string_view host) {
    auto parts = split_dots(host);
    if (parts.back().empty() && parts.size() > 1) parts.pop_back();
    if (parts.size() > 4) return Result<std::string>::failure("an IPv4 address has at most four parts");
    std::vector<std::uint64_t> numbers;
    for (const auto part : parts) {
        const auto number = ipv4_number(part);
        if (!number) return Result<std::string>::failure("an IPv4 address part is not a number");
        numbers.push_back(*number);
    }
    for (std::size_t i = 0; i + 1 < numbers.size(); ++i)
        if (numbers[i] > 255) return Result<std::string>::failure("an IPv4 address part is above 255");
    // The last number fills the bytes the others leave. With n parts it must be below 2^(8*(5-n)),
    // which is 2^32 for one part and 256 for four.
    const std::uint64_t last_limit = 1ull << (8 * (5 - numbers.size()));
    if (numbers.back() >= last_limit) return Result<std::string>::failure("an IPv4 address is too large");
    std::uint64_t address = numbers.back();
    // Earlier parts take the high bytes in order: "0x7f.1" gives (127 << 24) + 1, written back as
    // 127.0.0.1.
    for (std::size_t i = 0; i + 1 < numbers.size(); ++i) address += numbers[i] << (8 * (3 - i));
    std::string text;
    for (int shift = 24; shift >= 0; shift -= 8) {
        if (!text.empty()) text += '.';
        text += std::to_string((address >> shift) & 0xFF);
    }
    return Result<std::string>::success(std::move(text));
}

// The host of an http or https address: percent-decoded, lower-cased, and
// IPv4 addresses in their one dotted form.
Result<std::string> special_host(std::string_view text) {
    if (text.empty()) return Result<std::string>::failure("the address has no host");
    // A literal '[' is refused here. An escaped one fails the forbidden-character check after
    // decoding.
    if (text.front() == '[') return Result<std::string>::failure("IPv6 hosts are not supported");
    std::string host = percent_decoded(text);
    for (char& c : host) {
        // Checked after decoding, so an escaped non-ASCII byte such as %C3%A9 is refused just like
        // a raw one.
        if (static_cast<unsigned char>(c) >= 0x80)
            return Result<std::string>::failure("international host names are not supported");
        c = to_lower(c);
    }
    if (host.empty()) return Result<std::string>::failure("the address has no host");
    for (const char c : host)
        if (is_forbidden_domain_code_point(c))
            return Result<std::string>::failure("the host holds a character that no host may hold");
    if (ends_in_a_number(host)) return ipv4_host(host);
    return Result<std::string>::success(std::move(host));
}

// The host of a kestrone address, which the rules leave as written.
Result<std::string> opaque_host(std::string_view text) {
    if (!text.empty() && text.front() == '[')
        return Result<std::string>::failure("IPv6 hosts are not supported");
    for (const char c : text)
        if (is_forbidden_host_code_point(c))
            return Result<std::string>::failure("the host holds a character that no host may hold");
    // Case is kept, and bytes outside printable ASCII are percent-encoded.
    return Result<std::string>::success(encoded(text, in_c0_control_set));
}

bool is_single_dot(std::string_view segment) {
    // The escape is matched without regard to case: ".", "%2e" and "%2E" are all one dot.
    return segment == "." ||
           (segment.size() == 3 && segment[0] == '%' && segment[1] == '2' && to_lower(segment[2]) == 'e');
}

bool is_double_dot(std::string_view segment) {
    std::string lower;
    for (const char c : segment) lower += to_lower(c);
    return lower == ".." || lower == ".%2e" || lower == "%2e." || lower == "%2e%2e";
}

}  // namespace

std::string WebUrl::href() const {
    // Appended piece by piece: GCC 12 at -O3 takes "x" + std::string&& for an
    // overlapping copy (-Wrestrict).
    std::string text = scheme;
    text += "://";
    if (!username.empty() || !password.empty()) {
        text += username;
        if (!password.empty()) {
            text += ':';
            text += password;
        }
        text += '@';
    }
    text += host;
    if (port) {
        text += ':';
        text += std::to_string(*port);
    }
    text += path;
    if (query) {
        text += '?';
        text += *query;
    }
    if (fragment) {
        text += '#';
        text += *fragment;
    }
    return text;
}

std::string WebUrl::origin() const {
    std::string text = scheme;
    text += "://";
    text += host;
    if (port) {
        text += ':';
        text += std::to_string(*port);
    }
    return text;
}

Result<WebUrl> parse_web_url(std::string_view text) {
    // Invalid UTF-8 is refused before any other step.
    if (!is_valid_utf8(text)) return Failure::failure("the address is not valid UTF-8");

    // Spaces and control characters around the address go, and tabs and line
    // breaks anywhere in it.
    while (!text.empty() && static_cast<unsigned char>(text.front()) <= 0x20) text.remove_prefix(1);
    while (!text.empty() && static_cast<unsigned char>(text.back()) <= 0x20) text.remove_suffix(1);
    std::string input;
    // These are dropped, not refused: a tab inside "https" still reads as https.
    for (const char c : text)
        if (c != '\t' && c != '\n' && c != '\r') input += c;

    WebUrl url;
    std::size_t pos = 0;
    // A scheme is a letter, then letters, digits, '+', '-' or '.', ended by ':'. "//host" and
    // "host" have none.
    if (input.empty() || !is_alpha(input[0])) return Failure::failure("the address has no scheme");
    while (pos < input.size() && (is_alpha(input[pos]) || is_digit(input[pos]) || input[pos] == '+' ||
                                  input[pos] == '-' || input[pos] == '.'))
        ++pos;
    if (pos == input.size() || input[pos] != ':') return Failure::failure("the address has no scheme");
    for (std::size_t i = 0; i < pos; ++i) url.scheme += to_lower(input[i]);
    ++pos;

    // http and https take the special rules: any run of slashes or backslashes after the scheme,
    // backslash as a separator, a decoded and lower-cased host, default ports dropped, and a path
    // that starts with '/'.
    const bool special = url.scheme == "http" || url.scheme == "https";
    if (!special && url.scheme != "kestrone")
        return Failure::failure("the scheme " + url.scheme + " is not one of a page of ours");
    std::string_view rest = std::string_view(input).substr(pos);
    if (special) {
        // "https:host", "https:\\host" and "https:////host" all name the host.
        while (!rest.empty() && (rest.front() == '/' || rest.front() == '\\')) rest.remove_prefix(1);
    } else {
        if (!rest.starts_with("//")) return Failure::failure("a kestrone address needs //host");
        rest.remove_prefix(2);
    }

    // For http(s), a backslash also ends the authority. When none of these ends is present, the
    // whole rest is the authority.
    const std::size_t authority_end = rest.find_first_of(special ? "/\\?#" : "/?#");
    std::string_view authority = rest.substr(0, authority_end);
    rest = authority_end == std::string_view::npos ? std::string_view() : rest.substr(authority_end);

    // The last "@" ends the user name and password, so that
    // "https://companion@evil/" is a page of evil.
    if (const std::size_t at = authority.rfind('@'); at != std::string_view::npos) {
        const std::string_view userinfo = authority.substr(0, at);
        authority.remove_prefix(at + 1);
        if (authority.empty()) return Failure::failure("the address has a user name but no host");
        // User name and password are split at the first ':' of the part before the last '@', and
        // each is percent-encoded.
        const std::size_t colon = userinfo.find(':');
        url.username = encoded(userinfo.substr(0, colon), in_userinfo_set);
        if (colon != std::string_view::npos)
            url.password = encoded(userinfo.substr(colon + 1), in_userinfo_set);
    }

    std::string_view host_text = authority;
    std::string_view port_text;
    // A host starting with '[' keeps its colons and goes whole to the host parsers, which refuse
    // it as IPv6.
    const bool has_port = !authority.starts_with('[') && authority.find(':') != std::string_view::npos;
    if (has_port) {
        const std::size_t colon = authority.find(':');
        host_text = authority.substr(0, colon);
        port_text = authority.substr(colon + 1);
        if (host_text.empty()) return Failure::failure("the address has a port but no host");
    }
    auto host = special ? special_host(host_text) : opaque_host(host_text);
    if (!host.ok()) return Failure::failure(host.error());
    url.host = std::move(host.value());

    if (!port_text.empty()) {
        std::uint32_t port = 0;
        for (const char c : port_text) {
            if (!is_digit(c)) return Failure::failure("the port is not a number");
            port = port * 10 + static_cast<std::uint32_t>(c - '0');
            // Checked after every digit, so a long run of digits fails before the value can
            // overflow.
            if (port > 65535) return Failure::failure("the port is above 65535");
        }
        const std::uint32_t default_port = url.scheme == "http" ? 80 : url.scheme == "https" ? 443 : 0;
        if (port != default_port || !special) url.port = static_cast<std::uint16_t>(port);
    }

    // The path, segment by segment: "." goes, ".." takes the segment before
    // it along, in their percent-encoded spellings too.
    std::vector<std::string> segments;
    bool has_path = special;
    std::size_t i = 0;
    if (special) {
        // A leading slash or backslash opens the first segment and is not part of it.
        if (!rest.empty() && (rest.front() == '/' || rest.front() == '\\')) i = 1;
    } else if (!rest.empty() && rest.front() != '?' && rest.front() != '#') {
        has_path = true;
        if (rest.front() == '/') i = 1;
    }
    if (has_path) {
        std::string segment;
        for (;; ++i) {
            const bool at_end = i >= rest.size();
            const char c = at_end ? '\0' : rest[i];
            const bool slash = !at_end && (c == '/' || (special && c == '\\'));
            if (at_end || slash || c == '?' || c == '#') {
                // ".." removes the segment before it but never rises above the root. A dot segment
                // at the end leaves an empty last segment, so "/a/b/.." gives "/a/".
                if (is_double_dot(segment)) {
                    if (!segments.empty()) segments.pop_back();
                    if (!slash) segments.emplace_back();
                } else if (is_single_dot(segment)) {
                    if (!slash) segments.emplace_back();
                } else {
                    segments.push_back(segment);
                }
                segment.clear();
                // A '?' or '#' ends the path and leaves i on it for the query and fragment below.
                if (!slash) break;
            } else {
                append_encoded(segment, c, in_path_set);
            }
        }
    }
    for (const auto& segment : segments) url.path += "/" + segment;

    rest = rest.substr(std::min(i, rest.size()));
    if (rest.starts_with('?')) {
        const std::size_t hash = rest.find('#');
        // The query runs from after the '?' to the '#' or the end. http(s) also encodes the
        // apostrophe.
        url.query = encoded(rest.substr(1, hash == std::string_view::npos ? hash : hash - 1),
                            special ? in_special_query_set : in_query_set);
        rest = hash == std::string_view::npos ? std::string_view() : rest.substr(hash);
    }
    // Everything after that '#' is the fragment, later '#' signs included.
    if (rest.starts_with('#')) url.fragment = encoded(rest.substr(1), in_fragment_set);
    return Result<WebUrl>::success(std::move(url));
}

}  // namespace kestrone::access_policy
