#include "page/url_opener.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "page/built_in_pages.h"

namespace kestrone::page {
namespace {

TEST(UrlOpener, DefaultPatternAcceptsAndRefusesAsItSays) {
    const Result<UrlOpener> opener = UrlOpener::with_default_pattern();
    ASSERT_TRUE(opener.ok()) << opener.error();
    const struct {
        std::string target;
        bool accepted;
    } cases[] = {
        {"https://ab", true},
        {"https://a", false},  // needs one character after the first word character
        {"http://example.com/path?q=1", true},
        {"https:///x", false},
        {"HTTPS://example.com", false},  // case-sensitive
        {"mailto:someone@example.com", true},
        {"mailto:+x", false},
        {"tel:0123", true},
        {"tel:", false},
        {"ftp://example.com", false},
        {" https://example.com", false},  // from the first character
        {"javascript:alert(1)", false},
        // \w is Unicode-aware: é is a word character, and the path may hold
        // one, but the address parser knows no international host names.
        {"https://a/\xc3\xa9t\xc3\xa9", true},
        {"https://\xc3\xa9t\xc3\xa9", false},
        {"https://\xe2\x80\x94x", false},  // an em dash is no word character
        {"https://a\xff\xfe", false},      // not UTF-8: no match, not an error
        // The desktop would open only "https://ab": never something other than what was judged.
        {std::string("https://ab\0cd", 13), false},
        {std::string("https://abcd\0", 13), false},
    };
    for (const auto& [target, accepted] : cases)
        EXPECT_EQ(opener.value().accepts(target), accepted) << target;
}

// What reaches the desktop's handler: one form that every program reads
// alike, or nothing (refused with the pattern's text). Every target here
// matches the pattern.
TEST(UrlOpener, HandsOnOnlyWhatItsSchemesGrammarAllows) {
    const UrlOpener opener = UrlOpener::with_default_pattern().value();
    const struct {
        std::string target;
        std::optional<std::string> handed_on;
    } cases[] = {
        // http(s): written out anew by the address parser.
        {"https://example.com/path?q=1#top", "https://example.com/path?q=1#top"},
        {"https://ab", "https://ab/"},
        {"http://Example.COM:80/a/../b", "http://example.com/b"},
        {"https://ab\\..\\..\\x.desktop", "https://ab/x.desktop"},
        {"https://ab/%2e%2e/%2E%2e/x", "https://ab/x"},
        {"https://ab/<script>`x`", "https://ab/%3Cscript%3E%60x%60"},
        {"https://ab/\xc3\xa9", "https://ab/%C3%A9"},
        {"https://user:pw@example.com/", "https://user:pw@example.com/"},
        {"https://0x7f.1/", "https://127.0.0.1/"},
        {"https://a b c", std::nullopt},
        {"https://ab\tcd", std::nullopt},
        {"https://ab/\r\nHost: evil", std::nullopt},
        {"https://ab/\x7f", std::nullopt},
        {"https://ab/\xc2\x85", std::nullopt},  // NEL, a C1 control
        {"https://ab/\"onload", std::nullopt},
        {"https://ab/'x'", std::nullopt},
        {"https://ab:99999/", std::nullopt},
        {"https://ab:8x/", std::nullopt},
        {"https://ab.\xc3\xa9x/", std::nullopt},  // a non-ASCII host: the parser has none
        {"https://ab[::1]/", std::nullopt},
        {"https://ab%00/", std::nullopt},
        // mailto: RFC 6068, with dot-atom addresses.
        {"mailto:someone@example.com", "mailto:someone@example.com"},
        {"mailto:a.b+tag@example.com,c@example.org", "mailto:a.b+tag@example.com,c@example.org"},
        {"mailto:x@example.com?subject=Hi%20there&body=a%0D%0Ab",
         "mailto:x@example.com?subject=Hi%20there&body=a%0D%0Ab"},
        {"mailto:x@example.com?attach=/etc/passwd", "mailto:x@example.com"},
        {"mailto:x@example.com?subject=a&Attachment=~/.ssh/id_rsa&body=b",
         "mailto:x@example.com?subject=a&body=b"},
        {"mailto:x@example.com?%61ttach=/etc/passwd&insert=/etc/shadow", "mailto:x@example.com"},
        {"mailto:x@example.com?cc=y@example.com", "mailto:x@example.com?cc=y@example.com"},
        {"mailto:x@example.com?body=see%20https://ab/c?d", "mailto:x@example.com?body=see%20https://ab/c?d"},
        {"mailto:x%20y@example.com", "mailto:x%20y@example.com"},
        {"mailto:someone", std::nullopt},  // no "@"
        {"mailto:x@@example.com", std::nullopt},
        {"mailto:x..y@example.com", std::nullopt},
        {"mailto:x@example..com", std::nullopt},
        {"mailto:x@example.com/../../x.desktop", std::nullopt},
        {"mailto:x@example.com#frag", std::nullopt},
        {"mailto:x@example.com?subject", std::nullopt},  // a field with no "="
        {"mailto:x@example.com?subject=a=b", std::nullopt},
        {"mailto:x@example.com?subject=%zz", std::nullopt},
        {"mailto:x@example.com?=a", std::nullopt},
        {"mailto:x@example.com?subject=a b", std::nullopt},
        {"mailto:x@[127.0.0.1]", std::nullopt},  // "[" must be encoded in a URI
        // tel: RFC 3966 (a local number may leave out its context).
        {"tel:0123", "tel:0123"},
        {"tel:0123-456.78(9)", "tel:0123-456.78(9)"},
        {"tel:7042;phone-context=example.com", "tel:7042;phone-context=example.com"},
        {"tel:863-1234;phone-context=+1-914-555", "tel:863-1234;phone-context=+1-914-555"},
        {"tel:0123;ext=45;isub=12", "tel:0123;ext=45;isub=12"},
        {"tel:0123;x-flag", "tel:0123;x-flag"},
        {"tel:*21#", std::nullopt},      // "*" is no word character: the pattern refuses it
        {"tel:0123abc", "tel:0123abc"},  // hex digits are phone digits
        {"tel:0123xyz", std::nullopt},
        {"tel:0123/../x", std::nullopt},
        {"tel:0123?body=x", std::nullopt},
        {"tel:0123;ext=4a", std::nullopt},
        {"tel:0123;phone-context=-bad-", std::nullopt},
        {"tel:0123;phone-context=+", std::nullopt},
        {"tel:0123;=x", std::nullopt},
        {"tel:0123;a=", std::nullopt},
        {"tel:\xd9\xa3\xd9\xa3", std::nullopt},  // Arabic-Indic digits: word characters, not phone digits
    };
    for (const auto& [target, handed_on] : cases) {
        EXPECT_EQ(opener.target_to_open(target), handed_on) << target;
        EXPECT_EQ(opener.accepts(target), handed_on.has_value()) << target;
    }
}

TEST(UrlOpener, RefusalTextNamesThePattern) {
    EXPECT_EQ(UrlOpener::with_default_pattern().value().refusal_text(),
              "Scoped command argument at position 0 was found, but failed regex validation "
              "^((mailto:\\w+)|(tel:\\w+)|(https?://\\w+)).+");
}

TEST(UrlOpener, PatternThatDoesNotCompileIsAFailure) {
    const Result<UrlOpener> opener = UrlOpener::with_pattern("^(unclosed");
    ASSERT_FALSE(opener.ok());
    EXPECT_NE(opener.error().find("does not compile"), std::string::npos) << opener.error();
}

TEST(BuiltInPages, FindsTheStartPageAndRefusesBrokenBrotli) {
    // "<p>hi</p>" compressed by brotli, and the same bytes cut short.
    const std::vector<std::uint8_t> compressed = {0x0f, 0x04, 0x80, 0x3c, 0x70, 0x3e, 0x68,
                                                  0x69, 0x3c, 0x2f, 0x70, 0x3e, 0x03};
    const std::vector<BuiltInPage> pages = {{"/index.html", compressed}};
    ASSERT_NE(find_built_in_page(pages, "/"), nullptr);
    ASSERT_NE(find_built_in_page(pages, "/index.html"), nullptr);
    EXPECT_EQ(find_built_in_page(pages, "/other.html"), nullptr);
    EXPECT_EQ(find_built_in_page(pages, "/INDEX.HTML"), nullptr);
    const Result<std::string> html = expand_built_in_page(pages[0]);
    ASSERT_TRUE(html.ok()) << html.error();
    EXPECT_EQ(html.value(), "<p>hi</p>");
    const BuiltInPage cut{"/index.html", {compressed.begin(), compressed.end() - 3}};
    EXPECT_FALSE(expand_built_in_page(cut).ok());
}

}  // namespace
}  // namespace kestrone::page
