#include "combat_log/combat_log.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/test_support.h"

namespace kestrone::combat_log {
namespace {

using testing::append_file;
using ::testing::ElementsAre;
using testing::TempFolder;
using testing::write_file;
using Lines = std::vector<std::string>;

TEST(TakeLines, SplitsOnlyCompleteLines) {
    struct Case {
        std::string bytes;
        Lines lines;
        std::size_t consumed;
        Lines lines_when_final;
    };
    const Case cases[] = {
        {"a\nb\n", {"a", "b"}, 4, {"a", "b"}},
        {"a\r\nb\r\n", {"a", "b"}, 6, {"a", "b"}},
        {"\n\r\n\n", {}, 4, {}},
        {"   \n", {"   "}, 4, {"   "}},
        {"a\nhalf", {"a"}, 2, {"a", "half"}},
        {"a\r", {}, 0, {"a"}},                // the CR has come, its LF has not
        {"x\ry\n", {"x\ry"}, 4, {"x\ry"}},    // a lone CR ends no line
        {"a\r\r\n", {"a\r"}, 4, {"a\r"}},     // only the CR of the CR LF goes
        {"caf\xC3", {}, 0, {"caf\xC3\x83"}},  // half a character waits for the rest
        {"caf\xC3\xA9\r\nSh\xE0'd\xF8w\r\n",
         {"caf\xC3\xA9", "Sh\xC3\xA0'd\xC3\xB8w"},
         16,
         {"caf\xC3\xA9", "Sh\xC3\xA0'd\xC3\xB8w"}},
    };
    for (const Case& c : cases) {
        Lines lines;
        EXPECT_EQ(take_lines(c.bytes, false, lines), c.consumed) << c.bytes;
        EXPECT_EQ(lines, c.lines) << c.bytes;
        Lines final_lines;
        EXPECT_EQ(take_lines(c.bytes, true, final_lines), c.bytes.size()) << c.bytes;
        EXPECT_EQ(final_lines, c.lines_when_final) << c.bytes;
    }
}

TEST(CombatLogName, NeedsTheLowerCaseTxtExtension) {
    const std::pair<const char*, bool> cases[] = {
        {"combat_2021-07-11_15_39_07_966187.txt", true},
        {"a.b.txt", true},
        {"..txt", true},
        {"/some/folder/a.txt", true},
        {".txt", false},
        {"a.TXT", false},
        {"a.Txt", false},
        {"a", false},
        {"txt", false},
        {"a.txt.", false},
        {"a.txt2", false},
        {"a.log", false},
    };
    for (const auto& [name, expected] : cases) EXPECT_EQ(is_combat_log_name(name), expected) << name;
}

class LogCursorTest : public ::testing::Test {
protected:
    TempFolder folder;
    std::filesystem::path log = folder / "combat_2026-12-15_20_00_00_000000.txt";
};

TEST_F(LogCursorTest, SkipsWhatTheLogHeldButFinishesAHalfWrittenLine) {
    write_file(log, "old one\r\nold two\r\nhalf of th");
    LogCursor cursor = LogCursor::at_end(log);
    EXPECT_EQ(cursor.read_offset(), 18u);
    EXPECT_THAT(cursor.read_pass(), ElementsAre());
    append_file(log, "ree\r\nfour\r");
    EXPECT_THAT(cursor.read_pass(), ElementsAre("half of three"));
    append_file(log, "\n");
    EXPECT_THAT(cursor.read_pass(), ElementsAre("four"));
    EXPECT_THAT(cursor.read_pass(), ElementsAre());
    EXPECT_EQ(cursor.read_offset(), std::filesystem::file_size(log));
}

TEST_F(LogCursorTest, ALogWithoutAnyLineFeedIsDeliveredWholeOnceFinished) {
    write_file(log, "the first line, still being writ");
    LogCursor cursor = LogCursor::at_end(log);
    append_file(log, "ten\r\n");
    EXPECT_THAT(cursor.read_pass(), ElementsAre("the first line, still being written"));
}

TEST_F(LogCursorTest, AMissingLogIsReadFromItsStartOnceItExists) {
    LogCursor cursor = LogCursor::at_end(log);
    EXPECT_THAT(cursor.read_pass(), ElementsAre());
    write_file(log, "one\r\ntwo\r\n");
    EXPECT_THAT(cursor.read_pass(), ElementsAre("one", "two"));
}

TEST_F(LogCursorTest, ATruncatedOrReplacedLogIsReadAgainFromItsStart) {
    write_file(log, "a fairly long first line\r\n");
    LogCursor cursor = LogCursor::at_start(log);
    EXPECT_THAT(cursor.read_pass(), ElementsAre("a fairly long first line"));
    write_file(log, "short\r\n");
    EXPECT_THAT(cursor.read_pass(), ElementsAre("short"));
}

TEST_F(LogCursorTest, ReadsLinesLongerThanAnyBufferAndLargeAppends) {
    const std::string long_line(100'000, 'x');
    std::string many;
    for (int i = 0; i < 5000; ++i) many += "[12:00:00.000] line " + std::to_string(i) + "\r\n";
    write_file(log, "");
    LogCursor cursor = LogCursor::at_end(log);
    append_file(log, long_line + "\r\n" + many);
    const Lines lines = cursor.read_pass();
    ASSERT_EQ(lines.size(), 5001u);
    EXPECT_EQ(lines.front(), long_line);
    EXPECT_EQ(lines.back(), "[12:00:00.000] line 4999");
}

TEST_F(LogCursorTest, AFinalPassTakesTheUnterminatedLastLine) {
    write_file(log, "");
    LogCursor cursor = LogCursor::at_end(log);
    append_file(log, "done\r\nabandoned\r");
    EXPECT_THAT(cursor.read_pass(true), ElementsAre("done", "abandoned"));
}

}  // namespace
}  // namespace kestrone::combat_log
