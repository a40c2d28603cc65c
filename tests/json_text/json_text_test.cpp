#include "json_text/json_text.h"

#include <gtest/gtest.h>

#include <random>

namespace kestrone::json_text {
namespace {

using nlohmann::json;

// nlohmann's dump is the reference: the page's parser reads the same value back.
TEST(JsonText, WritesWhatNlohmannWrites) {
    std::string every_byte_below_0x80;
    for (int c = 1; c < 0x80; ++c) every_byte_below_0x80 += static_cast<char>(c);
    const json values[] = {
        json::parse(R"({"id": [1, -2, 3.5, 1e300, true, null, {"b": {}, "a": []}], "ok": "x"})"),
        json::array({"", "plain ASCII run longer than eight bytes", "\"", "\\", "a\"b\\c\nd\re\tf\bg\fh",
                     std::string("nul\0inside", 10), every_byte_below_0x80, "\x1F\x7F",
                     "[20:00:01.000] Sh\xC3\xA0'd\xC3\xB8w \xE2\x82\xAC \xF0\x9F\x98\x80 hits \"x\" for 12"}),
        json("12345678\"12345678\\12345678\x01"),
        json::parse(R"("\u0000\u001f")"),
        json::binary({1, 2, 3}),
    };
    for (const json& value : values) EXPECT_EQ(to_text(value), value.dump()) << value.dump();
}

TEST(JsonText, AgreesWithNlohmannOnRandomStrings) {
    std::mt19937 random(7);
    // Bytes that matter more often than not: the escapes, the ASCII edges and UTF-8 lead bytes.
    const std::string alphabet = std::string("\"\\\n\r\t\x01\x1F\x20\x7F aZ~\xC3\xA4\xE2\x82\xAC", 20);
    for (int round = 0; round < 2000; ++round) {
        std::string text;
        const int length = static_cast<int>(random() % 40);
        for (int i = 0; i < length; ++i) text += alphabet[random() % alphabet.size()];
        json value = text;
        EXPECT_EQ(to_text(value), value.dump(-1, ' ', false, json::error_handler_t::replace)) << round;
        EXPECT_EQ(json::parse(to_text(value)),
                  json::parse(value.dump(-1, ' ', false, json::error_handler_t::replace)));
    }
}

TEST(JsonText, ReplacesWhatIsNotUtf8RatherThanLoseTheLine) {
    const std::pair<std::string, std::string> cases[] = {
        {"caf\xE9", "\"caf\xEF\xBF\xBD\""},
        {"\xFF\"\xC3", "\"\xEF\xBF\xBD\\\"\xEF\xBF\xBD\""},
        {"\xED\xA0\x80", "\"\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\""},
    };
    for (const auto& [text, written] : cases) {
        EXPECT_EQ(to_text(json(text)), written);
        EXPECT_EQ(to_text(json{{text, 1}}), "{" + written + ":1}");
    }
}

}  // namespace
}  // namespace kestrone::json_text
