#include <gtest/gtest.h>

#include <string>

#include "access_policy/access_policy.h"

namespace kestrone::access_policy {
namespace {

struct Normalised {
    std::string input;
    std::string href;
};

// What the web engine shows as the address for what was typed or linked.
TEST(WebUrl, NormalisesAsBrowsersDo) {
    const Normalised cases[] = {
        {"https://companion.example/", "https://companion.example/"},
        {"https://companion.example", "https://companion.example/"},
        {"HTTPS://Companion.EXAMPLE/Path", "https://companion.example/Path"},
        {"https://companion.example:443/", "https://companion.example/"},
        {"https://companion.example:0443/", "https://companion.example/"},
        {"http://companion.example:80/", "http://companion.example/"},
        {"http://companion.example:443/", "http://companion.example:443/"},
        {"https://companion.example:80/", "https://companion.example:80/"},
        {"https://companion.example:/", "https://companion.example/"},
        {"  https://companion.example/a\t\n\rb  ", "https://companion.example/ab"},
        {"https:companion.example/x", "https://companion.example/x"},
        {"https:\\\\companion.example\\a\\b", "https://companion.example/a/b"},
        {"https:////companion.example/x", "https://companion.example/x"},
        {"https://companion%2Eexample/", "https://companion.example/"},
        {"https://companion.example./", "https://companion.example./"},
        {"https://companion.example/a/./b/../c", "https://companion.example/a/c"},
        {"https://companion.example/a/%2e%2E/b/%2E/", "https://companion.example/b/"},
        {"https://companion.example/a/..", "https://companion.example/"},
        {"https://companion.example/../../x", "https://companion.example/x"},
        {"https://companion.example/a b<>\"`{}^", "https://companion.example/a%20b%3C%3E%22%60%7B%7D%5E"},
        {"https://companion.example/%zz%41", "https://companion.example/%zz%41"},
        {"https://companion.example/\xc3\xbc", "https://companion.example/%C3%BC"},
        {"https://companion.example?a b'#c d", "https://companion.example/?a%20b%27#c%20d"},
        {"https://companion.example/p?q#", "https://companion.example/p?q#"},
        {"https://user:pa:ss@companion.example/", "https://user:pa%3Ass@companion.example/"},
        {"https://a@b@companion.example/", "https://a%40b@companion.example/"},
        {"https://@companion.example/", "https://companion.example/"},
        {"http://0x7f.1/", "http://127.0.0.1/"},
        {"http://2130706433/", "http://127.0.0.1/"},
        {"http://0177.0.0.01/", "http://127.0.0.1/"},
        {"http://127.0.0.1./", "http://127.0.0.1/"},
        {"kestrone://localhost/index.html", "kestrone://localhost/index.html"},
        {"KESTRONE://localhost/a/../index.html", "kestrone://localhost/index.html"},
        {"kestrone://LocalHost/", "kestrone://LocalHost/"},
        {"kestrone://localhost", "kestrone://localhost"},
        {"kestrone://localhost/a\\..\\b", "kestrone://localhost/a\\..\\b"},
    };
    for (const auto& [input, href] : cases) {
        const auto url = parse_web_url(input);
        ASSERT_TRUE(url.ok()) << input << ": " << url.error();
        EXPECT_EQ(url.value().href(), href) << input;
    }
}

TEST(WebUrl, TheLastAtSignEndsTheUserName) {
    const auto url = parse_web_url("https://companion.example@evil.example/");
    ASSERT_TRUE(url.ok());
    EXPECT_EQ(url.value().host, "evil.example");
    EXPECT_EQ(url.value().username, "companion.example");
    const auto slashed = parse_web_url("https://evil.example\\@companion.example/");
    ASSERT_TRUE(slashed.ok());
    EXPECT_EQ(slashed.value().host, "evil.example");
}

// The window judges a request by its page's origin: a "%" that begins no
// escape, or an escape that is no UTF-8, anywhere in the address changes
// nothing about it.
TEST(WebUrl, OriginIsSchemeHostAndPort) {
    const Normalised cases[] = {
        {"https://companion.example/", "https://companion.example"},
        {"HTTPS://Companion.Example:443/a/../b", "https://companion.example"},
        {"https://companion.example:8443/p?q=100%#at=50%", "https://companion.example:8443"},
        {"https://companion.example/100%/p?utm=50%off", "https://companion.example"},
        {"https://companion.example/%E0%A4?%zz#%FF", "https://companion.example"},
        {"https://user:secret@companion.example/", "https://companion.example"},
        {"http://companion.example:443/", "http://companion.example:443"},
        {"kestrone://localhost/index.html", "kestrone://localhost"},
    };
    for (const Normalised& row : cases) {
        const auto url = parse_web_url(row.input);
        ASSERT_TRUE(url.ok()) << row.input << ": " << url.error();
        EXPECT_EQ(url.value().origin(), row.href) << row.input;
    }
}

TEST(WebUrl, RefusesWhatIsNoAddressOfAPage) {
    for (const char* input : {"",
                              " ",
                              "companion.example/",
                              "//companion.example/",
                              "/index.html",
                              "1https://x/",
                              "https://",
                              "https:///",
                              "https://?q",
                              "https://user@/x",
                              "https://:443/",
                              "https://companion.example:65536/",
                              "https://companion.example:44a/",
                              "https://companion.example:99999999999999999999/",
                              "https://exa mple/",
                              "https://a<b/",
                              "https://a%00b/",
                              "https://a%25b/",
                              "https://a|b/",
                              "https://256.0.0.1/",
                              "http://1.2.3.4.5/",
                              "http://0x100000000/",
                              "http://1.2.3.09/",
                              "https://[::1]/",
                              "https://b\xc3\xbc"
                              "cher.example/",
                              "https://b%C3%BCcher.example/",
                              "ftp://companion.example/",
                              "data:text/html,hi",
                              "javascript:alert(1)",
                              "about:blank",
                              "file:///etc/passwd",
                              "kestrone:/index.html",
                              "kestrone:index.html",
                              "kestrone://local host/",
                              "https://companion.example/\xff",
                              "https://companion.example/\xc0\xaf",
                              "https://companion.example/\xed\xa0\x80"}) {
        EXPECT_FALSE(parse_web_url(input).ok()) << input;
    }
}

}  // namespace
}  // namespace kestrone::access_policy
