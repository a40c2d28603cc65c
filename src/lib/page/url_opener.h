#pragma once

#include <memory>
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

    // The target matches the pattern from its first character, case-sensitively,
    // and holds no NUL.
    bool accepts(std::string_view target) const;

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
