#define PCRE2_CODE_UNIT_WIDTH 8
#include "page/url_opener.h"

#include <pcre2.h>

namespace kestrone::page {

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

bool UrlOpener::accepts(std::string_view target) const {
    // The desktop takes the target as a C string and would open only its part
    // before a NUL: never what was judged here.
    if (target.find('\0') != std::string_view::npos) return false;
    // A match data block per call keeps the opener free of shared mutable state.
    std::unique_ptr<pcre2_match_data, decltype(&pcre2_match_data_free)> match(
        pcre2_match_data_create_from_pattern(compiled_->code, nullptr), &pcre2_match_data_free);
    if (!match) return false;
    // Invalid UTF-8 is no match, never an error that lets it through.
    const int result = pcre2_match(compiled_->code, reinterpret_cast<PCRE2_SPTR>(target.data()),
                                   target.size(), 0, 0, match.get(), nullptr);
    return result >= 0;
}

std::string UrlOpener::refusal_text() const {
    return "Scoped command argument at position 0 was found, but failed regex validation " + pattern_;
}

}  // namespace kestrone::page
