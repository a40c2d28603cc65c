#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "common/result.h"

// The page's way to have a web, mail or telephone address opened outside the
// window. Decides which targets may be opened; the shell hands them on to the
// desktop. Immutable once made, so any thread may use it.
namespace kestrone::page {

class UrlOpener {
public:
    // Web, mail and telephone addresses with a word character right after the
    // scheme and at least one more character after it.
    static constexpr std::string_view default_pattern = R"(^((mailto:\w+)|(tel:\w+)|(https?://\w+)).+)";

    // `\w` is Unicode-aware. Fails when the pattern does not compile.
    static Result<UrlOpener> with_pattern(std::string_view pattern);
    static Result<UrlOpener> with_default_pattern() { return with_pattern(default_pattern); }

    // What to hand to the desktop for a page's target, or none when the target
    // is refused (with refusal_text()). The target must match the pattern from
    // its first character, case-sensitively; it must hold no control
    // character, space or quote; and it must then be an address of its own
    // scheme: an http(s) address is handed on as the address parser writes it
    // out, a mail address (RFC 6068) without the fields that make the mail
    // program attach a file, a telephone number (RFC 3966) as it is.
    std::optional<std::string> target_to_open(std::string_view target) const;
    bool accepts(std::string_view target) const { return target_to_open(target).has_value(); }

    // What a page receives for a target that does not match.
    std::string refusal_text() const;

private:
    struct Compiled;
    UrlOpener(std::shared_ptr<const Compiled> compiled, std::string pattern)
        : compiled_(std::move(compiled)), pattern_(std::move(pattern)) {}

    std::shared_ptr<const Compiled> compiled_;
    std::string pattern_;
};

}  // namespace kestrone::page
