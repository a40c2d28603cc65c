#include "page/url_opener.h"

#include <gtest/gtest.h>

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
        {"https://\xc3\xa9t\xc3\xa9", true},  // \w is Unicode-aware: é is a word character
        {"https://\xe2\x80\x94x", false},     // an em dash is not
        {"https://a\xff\xfe", false},         // not UTF-8: no match, not an error
        // The desktop would open only "https://ab": never something other than what was judged.
        {std::string("https://ab\0cd", 13), false},
        {std::string("https://abcd\0", 13), false},
    };
    for (const auto& [target, accepted] : cases)
        EXPECT_EQ(opener.value().accepts(target), accepted) << target;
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
