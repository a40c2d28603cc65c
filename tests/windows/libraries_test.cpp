// Brotli and PCRE2 as the Windows build links them: built from Debian's
// sources with MinGW-w64, and working as they do on Linux.
#define PCRE2_CODE_UNIT_WIDTH 8

#include <brotli/decode.h>
#include <gtest/gtest.h>
#include <pcre2.h>

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace {

// Three combat-log lines with UTF-8 names, as Linux's Brotli encoder packed
// them (quality 11, text mode).
const std::vector<std::uint8_t> packed_lines = {
    0x1b, 0xa2, 0x00, 0xe0, 0xad, 0x8b, 0x77, 0xc8, 0x67, 0xab, 0xb0, 0x4b, 0xad, 0x86, 0x9b, 0x57,
    0xb9, 0x70, 0x22, 0x0f, 0x23, 0x23, 0x54, 0x7a, 0x9e, 0x6c, 0xdd, 0xf5, 0x14, 0x19, 0x28, 0x2e,
    0x3d, 0x59, 0xd7, 0x82, 0xf9, 0xff, 0x42, 0xaa, 0x26, 0x25, 0x2d, 0x03, 0x84, 0xb4, 0x24, 0x40,
    0x72, 0x38, 0xac, 0xa6, 0xca, 0xd0, 0xb2, 0x8b, 0xad, 0x0f, 0x36, 0xe0, 0x44, 0x3c, 0x0a, 0x06,
    0x1a, 0x10, 0x06, 0xe2, 0xcb, 0x00, 0xab, 0xd2, 0x6d, 0x0d, 0x0e, 0x3c, 0xa5, 0x0c, 0xbc, 0x95,
    0xa2, 0xb7, 0xbb, 0xd6, 0xc3, 0x27, 0x45, 0x35, 0x28, 0xef, 0xf2, 0xad, 0xcd, 0xa1, 0x3b, 0x00,
};
const std::string line = "[22:14:03.512] [@Sh\xC3\xA0'd\xC3\xB8w] [Kestrone] {Damage} 1234 \xE2\x80\x94 ";
const std::string unpacked_lines =
    line + line + "[22:14:03.512] [@Sh\xC3\xA0'd\xC3\xB8w] [Kestrone] {Heal} 99\n";

TEST(WindowsLibraries, BrotliExpandsWhatTheLinuxEncoderPacked) {
    std::string out(unpacked_lines.size() + 16, '\0');
    std::size_t out_size = out.size();
    ASSERT_EQ(BrotliDecoderDecompress(packed_lines.size(), packed_lines.data(), &out_size,
                                      reinterpret_cast<std::uint8_t*>(out.data())),
              BROTLI_DECODER_RESULT_SUCCESS);
    out.resize(out_size);
    EXPECT_EQ(out, unpacked_lines);

    // A stream cut short is an error, not a shorter text.
    out_size = out.size();
    EXPECT_NE(BrotliDecoderDecompress(packed_lines.size() - 10, packed_lines.data(), &out_size,
                                      reinterpret_cast<std::uint8_t*>(out.data())),
              BROTLI_DECODER_RESULT_SUCCESS);
}

struct PatternCase {
    std::string_view subject;
    int expected;  // 1 for a match, else PCRE2's result
};

TEST(WindowsLibraries, Pcre2MatchesUtfTextWithUnicodeProperties) {
    std::uint32_t unicode = 0;
    pcre2_config(PCRE2_CONFIG_UNICODE, &unicode);
    ASSERT_EQ(unicode, 1u);
    // \w and case folding reach beyond ASCII only with UCP.
    const std::string_view pattern = "^(?i)\\w+'\\w+ \xC3\x89T\xC3\x89$";
    int error = 0;
    PCRE2_SIZE offset = 0;
    std::unique_ptr<pcre2_code, decltype(&pcre2_code_free)> code(
        pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern.data()), pattern.size(), PCRE2_UTF | PCRE2_UCP,
                      &error, &offset, nullptr),
        &pcre2_code_free);
    ASSERT_NE(code, nullptr) << "error " << error << " at " << offset;
    std::unique_ptr<pcre2_match_data, decltype(&pcre2_match_data_free)> match(
        pcre2_match_data_create_from_pattern(code.get(), nullptr), &pcre2_match_data_free);

    const PatternCase cases[] = {
        {"Sh\xC3\xA0'd\xC3\xB8w \xC3\xA9t\xC3\xA9", 1},
        {"Sh\xC3\xA0'd\xC3\xB8w-\xC3\xA9t\xC3\xA9", PCRE2_ERROR_NOMATCH},
        {"Sh\xE0'd\xF8w \xE9t\xE9", PCRE2_ERROR_UTF8_ERR6},  // Windows-1252, not UTF-8
    };
    for (const PatternCase& c : cases) {
        EXPECT_EQ(pcre2_match(code.get(), reinterpret_cast<PCRE2_SPTR>(c.subject.data()), c.subject.size(), 0,
                              0, match.get(), nullptr),
                  c.expected)
            << c.subject;
    }
}

}  // namespace
