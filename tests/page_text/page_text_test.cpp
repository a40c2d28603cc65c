#include "page/page_text.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace kestrone::page {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

TEST(PageText, TheOfflinePageWaitsFiveSecondsDoublingToAMinute) {
    const int expected[] = {5, 5, 10, 20, 40, 60, 60, 60};
    for (int attempts = 0; attempts < 8; ++attempts)
        EXPECT_EQ(retry_seconds(attempts), expected[attempts]) << attempts;
}

TEST(PageText, OriginsAreJudgedAsTheGrantJudgesAddresses) {
    const std::pair<const char*, const char*> cases[] = {
        {"https://Companion.Example:443/a/../b", "https://companion.example"},
        {"https://companion.example:8443/", "https://companion.example:8443"},
        {"http://companion.example/", "http://companion.example"},
        {"kestrone://localhost/index.html", "kestrone://localhost"},
        {"about:blank", ""},
        {"not an address", ""},
    };
    for (const auto& [address, origin] : cases) EXPECT_EQ(origin_of(address), origin) << address;
    EXPECT_EQ(host_of("https://user@evil.example/"), "evil.example");
}

TEST(PageText, AddressesAndReasonsCannotBreakOutOfOurPages) {
    const std::string address = "https://x.example/\"><script>alert(1)</script>'";
    const std::string offline = offline_page_html("Kestrone & Co", address, "<b>down</b>", 10);
    EXPECT_THAT(offline, HasSubstr("Kestrone &amp; Co"));
    EXPECT_THAT(offline, HasSubstr("&lt;b&gt;down&lt;/b&gt;"));
    // One script element, ended where we end it.
    EXPECT_EQ(offline.find("</script>"), offline.rfind("</script>"));
    EXPECT_THAT(offline, HasSubstr("<code>https://x.example/&quot;&gt;&lt;script&gt;"));
    // In the script, as a string that no "</script>" ends early.
    EXPECT_THAT(offline,
                HasSubstr("location.replace(\"https://x.example/\\\"><script>alert(1)<\\/script>'\")"));
    EXPECT_THAT(offline, HasSubstr("setTimeout(retry,10000)"));
    const std::string failed = failed_page_html("K", address, "gone", "https://companion.example/");
    EXPECT_THAT(failed, HasSubstr("href=\"https://companion.example/\""));
    EXPECT_THAT(failed, Not(HasSubstr("<script>alert")));
    EXPECT_THAT(failed, Not(HasSubstr("retry")));
}

}  // namespace
}  // namespace kestrone::page
