#define PCRE2_CODE_UNIT_WIDTH 8
#include "page/url_opener.h"

#include <pcre2.h>

#include <vector>

#include "access_policy/access_policy.h"

namespace kestrone::page {

namespace {

// The pattern looks only at the start of a target, and the desktop's handler
// is another program that reads the rest as it likes: so the rest is checked
// against the scheme's own grammar, and the handler gets a form it cannot read
// two ways.

bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_hex(char c) { return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
bool is_alphanumeric(char c) { return is_alpha(c) || is_digit(c); }
bool one_of(char c, std::string_view set) { return set.find(c) != std::string_view::npos; }
int hex_value(char c) { return is_digit(c) ? c - '0' : (c | 0x20) - 'a' + 10; }

// C0 and C1 controls, DEL, the space and both quotes: what splits or ends an
// argument, a header or a line in whichever program reads the target next.
// A NUL among them: the desktop takes the target as a C string and would open
// only its part before it, never what was judged here.
bool holds_a_breaking_character(std::string_view target) {
    for (std::size_t i = 0; i < target.size(); ++i) {
        const auto c = static_cast<unsigned char>(target[i]);
        if (c <= 0x20 || c == 0x7F || c == '"' || c == '\'') return true;
        // U+0080 to U+009F in UTF-8.
        if (c == 0xC2 && i + 1 < target.size() && static_cast<unsigned char>(target[i + 1]) <= 0x9F)
            return true;
    }
    return false;
}

// Every character is one `allowed` says yes to, or a "%" with two hex digits.
bool all_of(std::string_view text, bool (*allowed)(char)) {
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '%') {
            if (i + 2 >= text.size() || !is_hex(text[i + 1]) || !is_hex(text[i + 2])) return false;
            i += 2;
        } else if (!allowed(text[i])) {
            return false;
        }
    }
    return true;
}

std::vector<std::string_view> split(std::string_view text, char separator) {
    std::vector<std::string_view> parts;
    for (;;) {
        const std::size_t at = text.find(separator);
        parts.push_back(text.substr(0, at));
        if (at == std::string_view::npos) return parts;
        text.remove_prefix(at + 1);
    }
}

// One or more runs of `allowed` joined by single dots.
bool is_dotted(std::string_view text, bool (*allowed)(char)) {
    for (const std::string_view run : split(text, '.'))
        if (run.empty() || !all_of(run, allowed)) return false;
    return true;
}

std::string percent_decoded_lower(std::string_view text) {
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        if (c == '%' && i + 2 < text.size() && is_hex(text[i + 1]) && is_hex(text[i + 2])) {
            c = static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2]));
            i += 2;
        }
        out += c >= 'A' && c <= 'Z' ? static_cast<char>(c + ('a' - 'A')) : c;
    }
    return out;
}

std::optional<std::string> web_address(std::string_view target) {
    Result<access_policy::WebUrl> url = access_policy::parse_web_url(target);
    if (!url.ok()) return std::nullopt;
    return url.value().href();
}

// RFC 6068 with RFC 5322's dot-atom addresses, in the characters that may
// stand in a URI unencoded ("/", "?", "#", "[" and "]" must be encoded there).
bool is_local_part_character(char c) { return is_alphanumeric(c) || one_of(c, "!$&*+-=_~"); }
bool is_domain_character(char c) { return is_alphanumeric(c) || c == '-'; }
bool is_qchar(char c) { return is_alphanumeric(c) || one_of(c, "-._~!$'()*+,;:@"); }
// A field's value may also hold "/" and "?", as any URI's query may: pages
// put addresses in a mail's text unencoded, and within one field they mean
// nothing more.
bool is_value_character(char c) { return is_qchar(c) || c == '/' || c == '?'; }

bool is_mail_address(std::string_view address) {
    const std::size_t at = address.rfind('@');
    if (at == std::string_view::npos) return false;
    return is_dotted(address.substr(0, at), is_local_part_character) &&
           is_dotted(address.substr(at + 1), is_domain_character);
}

// Fields that have mail programs attach a file of the user's or put one in
// the text ("attach", "attachment", Claws Mail's "insert"); the page can send
// no file, and a field it names must not pick one.
bool is_file_field(std::string_view name) {
    const std::string decoded = percent_decoded_lower(name);
    return decoded.starts_with("attach") || decoded == "insert";
}

std::optional<std::string> mail_address(std::string_view target) {
    std::string_view rest = target.substr(std::string_view("mailto:").size());
    const std::size_t question = rest.find('?');
    const std::string_view to = rest.substr(0, question);
    for (const std::string_view address : split(to, ','))
        if (!is_mail_address(address)) return std::nullopt;
    std::string kept = "mailto:" + std::string(to);
    if (question == std::string_view::npos) return kept;
    char separator = '?';
    for (const std::string_view field : split(rest.substr(question + 1), '&')) {
        const std::size_t equals = field.find('=');
        if (equals == std::string_view::npos) return std::nullopt;
        const std::string_view name = field.substr(0, equals);
        if (name.empty() || !all_of(name, is_qchar) || !all_of(field.substr(equals + 1), is_value_character))
            return std::nullopt;
        if (is_file_field(name)) continue;
        kept += separator;
        kept += field;
        separator = '&';
    }
    return kept;
}

// RFC 3966. A number with no "+" (the pattern lets none through) is a local
// one, which the grammar gives a ";phone-context=": diallers take one without
// it, and so does this check.
bool is_visual_separator(char c) { return one_of(c, "-.()"); }
bool is_phone_digit_hex(char c) { return is_hex(c) || c == '*' || c == '#' || is_visual_separator(c); }
bool is_phone_digit(char c) { return is_digit(c) || is_visual_separator(c); }
bool is_pname_character(char c) { return is_alphanumeric(c) || c == '-'; }
bool is_paramchar(char c) { return is_alphanumeric(c) || one_of(c, "[]/:&+$-_.!~*'()"); }
bool is_uric(char c) { return is_alphanumeric(c) || one_of(c, ";/?:@&=+$,-_.!~*'()"); }

bool is_domain_name(std::string_view text) {
    if (text.ends_with('.')) text.remove_suffix(1);
    const std::vector<std::string_view> labels = split(text, '.');
    for (const std::string_view label : labels) {
        if (label.empty() || !is_alphanumeric(label.front()) || !is_alphanumeric(label.back())) return false;
        for (const char c : label)
            if (!is_alphanumeric(c) && c != '-') return false;
    }
    return is_alpha(labels.back().front());
}

bool is_global_number_digits(std::string_view text) {
    if (!text.starts_with('+')) return false;
    text.remove_prefix(1);
    bool digit = false;
    for (const char c : text) {
        if (!is_phone_digit(c)) return false;
        digit = digit || is_digit(c);
    }
    return digit;
}

bool is_phone_parameter(std::string_view parameter) {
    const std::size_t equals = parameter.find('=');
    const std::string_view name = parameter.substr(0, equals);
    if (name.empty() || name.find_first_of('%') != std::string_view::npos ||
        !all_of(name, is_pname_character))
        return false;
    if (equals == std::string_view::npos) return true;
    const std::string_view value = parameter.substr(equals + 1);
    if (value.empty()) return false;
    const std::string lower = percent_decoded_lower(name);
    if (lower == "isub") return all_of(value, is_uric);
    if (lower == "ext") return value.find_first_not_of("0123456789-.()") == std::string_view::npos;
    if (lower == "phone-context") return is_global_number_digits(value) || is_domain_name(value);
    return all_of(value, is_paramchar);
}

std::optional<std::string> phone_number(std::string_view target) {
    std::string_view rest = target.substr(std::string_view("tel:").size());
    const std::size_t semicolon = rest.find(';');
    const std::string_view number = rest.substr(0, semicolon);
    bool digit = false;
    for (const char c : number) {
        if (!is_phone_digit_hex(c)) return std::nullopt;
        digit = digit || is_hex(c) || c == '*' || c == '#';
    }
    if (!digit) return std::nullopt;
    if (semicolon != std::string_view::npos)
        for (const std::string_view parameter : split(rest.substr(semicolon + 1), ';'))
            if (!is_phone_parameter(parameter)) return std::nullopt;
    return std::string(target);
}

}  // namespace

struct UrlOpener::Compiled {
    explicit Compiled(pcre2_code* compiled) : code(compiled) {}
    ~Compiled() { pcre2_code_free(code); }
    Compiled(const Compiled&) = delete;
    Compiled& operator=(const Compiled&) = delete;

    pcre2_code* code;
};

Result<UrlOpener> UrlOpener::with_pattern(std::string_view pattern) {
    int error = 0;
    PCRE2_SIZE offset = 0;
    pcre2_code* code = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern.data()), pattern.size(),
                                     PCRE2_UTF | PCRE2_UCP, &error, &offset, nullptr);
    if (!code) {
        PCRE2_UCHAR message[256];
        pcre2_get_error_message(error, message, sizeof message);
        return Result<UrlOpener>::failure("the open-target pattern does not compile at offset " +
                                          std::to_string(offset) + ": " +
                                          reinterpret_cast<const char*>(message));
    }
    return Result<UrlOpener>::success(
        UrlOpener(std::make_shared<const Compiled>(code), std::string(pattern)));
}

std::optional<std::string> UrlOpener::target_to_open(std::string_view target) const {
    if (holds_a_breaking_character(target)) return std::nullopt;
    // A match data block per call keeps the opener free of shared mutable state.
    std::unique_ptr<pcre2_match_data, decltype(&pcre2_match_data_free)> match(
        pcre2_match_data_create_from_pattern(compiled_->code, nullptr), &pcre2_match_data_free);
    if (!match) return std::nullopt;
    // Invalid UTF-8 is no match, never an error that lets it through.
    const int result = pcre2_match(compiled_->code, reinterpret_cast<PCRE2_SPTR>(target.data()),
                                   target.size(), 0, 0, match.get(), nullptr);
    if (result < 0) return std::nullopt;
    if (target.starts_with("http://") || target.starts_with("https://")) return web_address(target);
    if (target.starts_with("mailto:")) return mail_address(target);
    if (target.starts_with("tel:")) return phone_number(target);
    // A pattern of another program's own that takes other schemes: nothing
    // here knows their grammar.
    return std::nullopt;
}

std::string UrlOpener::refusal_text() const {
    return "Scoped command argument at position 0 was found, but failed regex validation " + pattern_;
}

}  // namespace kestrone::page
