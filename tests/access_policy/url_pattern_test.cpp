#include <gtest/gtest.h>

#include <string>

#include "access_policy/access_policy.h"

namespace kestrone::access_policy {
namespace {

UrlPattern pattern(const std::string& text) {
    auto parsed = UrlPattern::parse(text);
    EXPECT_TRUE(parsed.ok()) << text << ": " << parsed.error();
    return std::move(parsed.value());
}

TEST(UrlPattern, RefusesSyntaxBeyondLiteralsAndAStar) {
    const std::pair<const char*, const char*> cases[] = {
        {"companion.example/*", "needs a protocol"},
        {"http{s}?://companion.example/*", "literal letters"},
        {"*://companion.example/*", "literal letters"},
        {"wss://companion.example/*", "http or https"},
        {"https://companion.example", "needs a path"},
        {"https:///*", "needs a host"},
        {"https://*.companion.example/*", "literal host"},
        {"https://:host/*", "needs a host"},
        {"https://(.*)/*", "literal host"},
        {"https://companion.example:*/*", "literal number"},
        {"https://companion.example:/*", "literal number"},
        {"https://companion.example:8x/*", "literal number"},
        {"https://companion.example:65536/*", "above 65535"},
        {"https://user@companion.example/*", "user name"},
        {"https://companion.example/:page", "not ':'"},
        {"https://companion.example/(.*)", "not '('"},
        {"https://companion.example/{a}?", "not '{'"},
        {"https://companion.example/a+", "not '+'"},
        {"https://companion.example/\\*", "not '\\'"},
        {"https://companion.example/*?x=1", "search or hash"},
        {"https://companion.example/*#top", "search or hash"},
        {"https://companion.example/a/../*", ". or .."},
        {"https://256.1.1.1/*", "IPv4"},
    };
    for (const auto& [text, why] : cases) {
        const auto parsed = UrlPattern::parse(text);
        ASSERT_FALSE(parsed.ok()) << text;
        EXPECT_NE(parsed.error().find(text), std::string::npos) << parsed.error();
        EXPECT_NE(parsed.error().find(why), std::string::npos) << parsed.error();
    }
}

struct MatchCase {
    const char* url;
    bool matches;
};

TEST(UrlPattern, MatchesTheOriginAtAnyPathAfterNormalising) {
    const UrlPattern any_path = pattern("https://companion.example/*");
    const MatchCase cases[] = {
        {"https://companion.example/", true},
        {"https://companion.example", true},
        {"https://companion.example/deep/page.html?x=1#part", true},
        {"HTTPS://COMPANION.Example:443/x", true},
        {"https://companion%2eexample/", true},
        {"https://user:secret@companion.example/", true},
        {"https:\\\\companion.example\\x", true},
        {"  https://companion.example/\n", true},
        {"http://companion.example/", false},
        {"http://companion.example:443/", false},
        {"https://companion.example:8443/", false},
        {"https://sub.companion.example/", false},
        {"https://companion.example.evil.example/", false},
        {"https://companion.example./", false},
        {"https://evilcompanion.example/", false},
        {"https://companion.example@evil.example/", false},
        {"https://evil.example/?https://companion.example/", false},
        {"https://evil.example/#https://companion.example/", false},
        {"https://evil.example\\@companion.example/", false},
        {"wss://companion.example/", false},
        {"kestrone://companion.example/", false},
        {"https://companion.example/\xff", false},
        {"", false},
        {"companion.example", false},
    };
    for (const auto& [url, matches] : cases) EXPECT_EQ(any_path.matches(url), matches) << url;
}

TEST(UrlPattern, PortsAndAddressesAreCanonicalOnBothSides) {
    EXPECT_TRUE(pattern("https://Companion.Example:443/*").matches("https://companion.example/"));
    EXPECT_FALSE(pattern("https://companion.example:443/*").matches("https://companion.example:444/"));
    const UrlPattern dev = pattern("https://127.0.0.1:8443/*");
    EXPECT_TRUE(dev.matches("https://127.0.0.1:8443/"));
    EXPECT_TRUE(dev.matches("https://2130706433:8443/x"));
    EXPECT_TRUE(dev.matches("https://0x7f.0.0.1:08443/x"));
    EXPECT_FALSE(dev.matches("https://127.0.0.1/"));
    EXPECT_FALSE(dev.matches("https://127.0.0.2:8443/"));
}

TEST(UrlPattern, PathLiteralsAndStars) {
    const UrlPattern app = pattern("https://companion.example/app/*");
    const MatchCase app_cases[] = {
        {"https://companion.example/app/", true},       {"https://companion.example/app/x/y", true},
        {"https://companion.example/x/../app/y", true}, {"https://companion.example/app", false},
        {"https://companion.example/apps/", false},     {"https://companion.example/app/../x", false},
        {"https://companion.example/%61pp/", false},
    };
    for (const auto& [url, matches] : app_cases) EXPECT_EQ(app.matches(url), matches) << url;

    const UrlPattern middle = pattern("https://companion.example/*/logs/*.html");
    const MatchCase middle_cases[] = {
        {"https://companion.example/a/logs/b.html", true},
        {"https://companion.example//logs/.html", true},
        {"https://companion.example/a/b/logs/c/d.html", true},
        {"https://companion.example/logs/b.html", false},
        {"https://companion.example/a/logs/b.htm", false},
        {"https://companion.example/a/logs.html", false},
    };
    for (const auto& [url, matches] : middle_cases) EXPECT_EQ(middle.matches(url), matches) << url;

    const UrlPattern exact = pattern("https://companion.example/index.html");
    EXPECT_TRUE(exact.matches("https://companion.example/index.html?x"));
    EXPECT_FALSE(exact.matches("https://companion.example/index.html/"));
}

}  // namespace
}  // namespace kestrone::access_policy
