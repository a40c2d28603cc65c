/*
 * Checks the text conversions this program relies on: UTF-8 validity with lossy repair,
 * Windows-1252 decoding, the log-line decoder that keeps valid UTF-8 and otherwise falls back to
 * Windows-1252, and UTF-16 to UTF-8 and back. Each test feeds raw byte strings and compares exact
 * output bytes. The UTF-16 table is checked in both directions where the input survives the trip.
 */
#include "text/text.h"

#include <gtest/gtest.h>

#include <string>

namespace kestrone::text {
namespace {

// One input, whether it must count as valid UTF-8, and the lossy text expected for it. The cases
// pin down how many replacements a bad run gets: a truncated but otherwise valid prefix becomes
// one, while each byte that cannot continue or begin a valid sequence gets its own.
struct Utf8Case {
    std::string bytes;
    bool valid;
    std::string lossy;
};

TEST(Utf8, ValidityAndLossyConversion) {
    const Utf8Case cases[] = {
        {"", true, ""},
        {"plain ascii, long enough to take the word-at-a-time path", true,
         "plain ascii, long enough to take the word-at-a-time path"},
        {"Sh\xC3\xA0'd\xC3\xB8w", true, "Sh\xC3\xA0'd\xC3\xB8w"},
        {"\xE2\x82\xAC \xF0\x9F\x98\x80 \xF4\x8F\xBF\xBF", true,
         "\xE2\x82\xAC \xF0\x9F\x98\x80 \xF4\x8F\xBF\xBF"},
        {"Sh\xE0'd\xF8w", false, "Sh\xEF\xBF\xBD'd\xEF\xBF\xBDw"},                        // Windows-1252
        {"\xC0\xAF", false, "\xEF\xBF\xBD\xEF\xBF\xBD"},                                  // overlong
        {"\xE0\x80\xAF", false, "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},                  // overlong
        {"\xED\xA0\x80", false, "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},                  // surrogate
        {"\xF4\x90\x80\x80", false, "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // above U+10FFFF
        {"ab\xE2\x82", false, "ab\xEF\xBF\xBD"},  // cut short: one subpart
        {"\xE2\x82x", false, "\xEF\xBF\xBDx"},
        {"\x80", false, "\xEF\xBF\xBD"},
        {"\xFF", false, "\xEF\xBF\xBD"},
    };
    for (const auto& c : cases) {
        // Streaming the input bytes into the failure message shows which case failed.
        EXPECT_EQ(is_valid_utf8(c.bytes), c.valid) << c.bytes;
        EXPECT_EQ(utf8_lossy(c.bytes), c.lossy) << c.bytes;
    }
}

TEST(Windows1252, DecodesLikeTheWebEncodingStandard) {
    EXPECT_EQ(windows_1252_to_utf8("Sh\xE0'd\xF8w"), "Sh\xC3\xA0'd\xC3\xB8w");
    EXPECT_EQ(windows_1252_to_utf8("\x80\x8A\x9F"), "\xE2\x82\xAC\xC5\xA0\xC5\xB8");
    // The five bytes the code page leaves unassigned become the C1 controls.
    EXPECT_EQ(windows_1252_to_utf8("\x81\x8D\x8F\x90\x9D"), "\xC2\x81\xC2\x8D\xC2\x8F\xC2\x90\xC2\x9D");
    // From 0xA0 up each byte decodes to the code point of the same value, so each becomes a
    // two-byte sequence.
    EXPECT_EQ(windows_1252_to_utf8("\xA0\xFF"), "\xC2\xA0\xC3\xBF");

    std::string every_byte;
    // All 256 byte values in one string: the decoded output must be valid UTF-8, so no byte,
    // assigned or unassigned, yields a broken sequence.
    for (int byte = 0; byte < 256; ++byte) every_byte += static_cast<char>(byte);
    const std::string decoded = windows_1252_to_utf8(every_byte);
    EXPECT_TRUE(is_valid_utf8(decoded));
}

TEST(LogLine, UnchangedWhenUtf8ElseWindows1252) {
    // A line that is already valid UTF-8 passes through unchanged; the next line holds the same
    // name as single bytes, is not valid UTF-8, and so is decoded as Windows-1252 into the same
    // text.
    EXPECT_EQ(decode_log_line("[18:43:09.307] [@Sh\xC3\xA0'd\xC3\xB8w#69]"),
              "[18:43:09.307] [@Sh\xC3\xA0'd\xC3\xB8w#69]");
    EXPECT_EQ(decode_log_line("[18:43:09.307] [@Sh\xE0'd\xF8w#69]"),
              "[18:43:09.307] [@Sh\xC3\xA0'd\xC3\xB8w#69]");
    // The literal is split after the escape because a hex escape takes every following hex digit,
    // and 'c' is one; written as one literal the 'c' would join the escape.
    EXPECT_EQ(decode_log_line("Fl\xFC"
                              "chtiger Sto\xDF"),
              "Fl\xC3\xBC"
              "chtiger Sto\xC3\x9F");
}

// Windows names are UTF-16 that need not be well formed: every unpaired
// surrogate becomes U+FFFD and nothing else changes.
TEST(Utf16, LossyToUtf8AndExactlyBack) {
    // Each pair is UTF-16 input and its expected lossy UTF-8; the last four hold unpaired or
    // misordered surrogates.
    const std::pair<std::u16string, std::string> cases[] = {
        {u"", ""},
        {u"combat_2026.txt", "combat_2026.txt"},
        {u"Sh\u00E0'd\u00F8w \u65E5\u672C \U0001F600",
         "Sh\xC3\xA0'd\xC3\xB8w \xE6\x97\xA5\xE6\x9C\xAC \xF0\x9F\x98\x80"},
        {std::u16string{u'a', char16_t{0xD83D}, u'b'},
         "a\xEF\xBF\xBD"
         "b"},                                                      // high surrogate alone
        {std::u16string{u'a', char16_t{0xDE00}}, "a\xEF\xBF\xBD"},  // low surrogate alone
        {std::u16string{char16_t{0xDE00}, char16_t{0xD83D}},
         "\xEF\xBF\xBD\xEF\xBF\xBD"},                        // in the wrong order
        {std::u16string{char16_t{0xD83D}}, "\xEF\xBF\xBD"},  // cut short
    };
    for (const auto& [units, utf8] : cases) {
        EXPECT_EQ(utf16_to_utf8_lossy(units), utf8) << utf8;
        // Only output without a replacement sequence can round-trip, since a replaced surrogate
        // cannot be rebuilt from the replacement.
        const bool well_formed = utf8.find("\xEF\xBF\xBD") == std::string::npos;
        if (well_formed) {
            EXPECT_EQ(utf8_to_utf16(utf8), units) << utf8;
        }
    }
    // The reverse direction is strict: input that is not valid UTF-8, including an encoded
    // surrogate, yields no value at all rather than a repaired string.
    EXPECT_EQ(utf8_to_utf16("Sh\xE0'd\xF8w"), std::nullopt);
    EXPECT_EQ(utf8_to_utf16("\xED\xA0\x80"), std::nullopt);
}

}  // namespace
}  // namespace kestrone::text
