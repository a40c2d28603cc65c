#include "combat_log/combat_log.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/test_support.h"
#include "text/text.h"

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

TEST_F(LogCursorTest, ACopyReadsOnFromTheSamePlaceAsTheOriginal) {
    write_file(log, "one\r\nhalf of t");
    LogCursor original = LogCursor::at_start(log);
    EXPECT_THAT(original.read_pass(), ElementsAre("one"));
    LogCursor copy = original;
    LogCursor spare = original;
    LogCursor moved = std::move(spare);
    append_file(log, "wo\r\nthree\r\n");
    for (LogCursor* cursor : {&original, &copy, &moved})
        EXPECT_THAT(cursor->read_pass(), ElementsAre("half of two", "three"));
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

TEST(TakeLines, KeepsEachBatchAndEachPieceWithinTheTextLimit) {
    struct Case {
        const char* what;
        std::string bytes;
        bool take_unterminated;
        Lines lines;
        std::size_t consumed;
    };
    const Case cases[] = {
        {"a batch stops before the line that would not fit", "ab\ncd\nef\n", false, {"ab", "cd"}, 6},
        {"the first line always goes in", "abcd\nef\n", false, {"abcd"}, 5},
        {"a long line goes in pieces", "abcdefghij\n", false, {"abcd"}, 4},
        {"an unfinished line as long as the limit is a piece", "abcd", false, {"abcd"}, 4},
        {"an unfinished shorter line waits", "abc", false, {}, 0},
        {"pieces are cut between UTF-8 characters", "a\xC3\xA9\xC3\xA9x", false, {"a\xC3\xA9"}, 3},
        {"and so their text stays within the limit", "\xE9\xE9\xE9\n", false, {"\xC3\xA9\xC3\xA9"}, 2},
        {"a piece never ends between CR and LF", "abc\r", false, {"abc"}, 3},
        {"nor in a character that the end cuts short", "ab\xE2\x82", false, {"ab"}, 2},
        {"a final long line goes in pieces too", "abcdef", true, {"abcd"}, 4},
    };
    for (const Case& c : cases) {
        Lines lines;
        EXPECT_EQ(take_lines(c.bytes, c.take_unterminated, lines, 4), c.consumed) << c.what;
        EXPECT_EQ(lines, c.lines) << c.what;
    }
}

TEST(UnseenLogs, GivesExactlyTheLogsNotSeenOldestFirst) {
    TempFolder folder;
    const auto at = [&](const char* name, std::int64_t seconds) {
        testing::set_last_write_unix_seconds(folder / name, 1'765'000'000 + seconds);
    };
    for (const char* name : {"a.txt", "b.txt", "c.txt"})
        write_file(folder / name, std::string("first of ") + name);
    at("a.txt", 100);
    at("b.txt", 200);
    at("c.txt", 300);
    const SeenLogs seen = logs_seen_in(folder.path());
    ASSERT_EQ(seen.size(), 3u);
    EXPECT_EQ(unseen_logs(folder.path(), seen), std::vector<std::filesystem::path>{});

    // Renamed: the same file under another name, not a new session.
    std::filesystem::rename(folder / "b.txt", folder / "b renamed.txt");
    // Deleted, and a new log that may well get its identity.
    std::filesystem::remove(folder / "a.txt");
    write_file(folder / "g.txt", "first of g");
    at("g.txt", 600);
    // New logs later than, as late as, and earlier than every seen one.
    for (const char* name : {"e.txt", "f.txt", "d.txt"}) write_file(folder / name, name);
    at("e.txt", 500);
    at("f.txt", 300);
    at("d.txt", 10);
    // A file that merely took over c's name is still c's session.
    write_file(folder / "c.txt", "other bytes");
    at("c.txt", 300);
    EXPECT_EQ(unseen_logs(folder.path(), seen),
              (std::vector<std::filesystem::path>{folder / "d.txt", folder / "f.txt", folder / "e.txt",
                                                  folder / "g.txt"}));
}

TEST_F(LogCursorTest, ALogRewrittenInPlaceIsReadAgainFromItsStart) {
    const std::string long_start(80, '#');  // longer than the first bytes a cursor keeps
    struct Case {
        const char* what;
        std::string before;
        std::string after;  // written over the same file, at least as long
        Lines lines;
    };
    const Case cases[] = {
        {"other first bytes",
         "old one\r\nold two\r\n",
         "new first line\r\nnew second line\r\n",
         {"new first line", "new second line"}},
        {"same first bytes, lines cut elsewhere",
         long_start + "\r\nx\r\n",
         long_start + "yy\r\nsecond\r\n",
         {long_start + "yy", "second"}},
    };
    for (const Case& c : cases) {
        write_file(log, "");
        LogCursor cursor = LogCursor::at_end(log);
        append_file(log, c.before);
        EXPECT_FALSE(cursor.read_pass().empty()) << c.what;
        write_file(log, c.after);  // truncates and writes the same file: its identity stays
        EXPECT_EQ(cursor.read_pass(), c.lines) << c.what;
        append_file(log, "then on\r\n");
        EXPECT_THAT(cursor.read_pass(), ElementsAre("then on")) << c.what;
    }
}

TEST_F(LogCursorTest, ALogReplacedByALongerFileIsReadFromItsStart) {
    write_file(log, "first line\r\n");
    LogCursor cursor = LogCursor::at_start(log);
    EXPECT_THAT(cursor.read_pass(), ElementsAre("first line"));
    write_file(folder / "new.tmp", "a much longer first line\r\nand a second\r\n");
    std::filesystem::rename(folder / "new.tmp", log);
    EXPECT_THAT(cursor.read_pass(), ElementsAre("a much longer first line", "and a second"));
    // An unchanged file stays where it was.
    append_file(log, "third\r\n");
    EXPECT_THAT(cursor.read_pass(), ElementsAre("third"));
}

TEST_F(LogCursorTest, ABigLogComesInBoundedPassesInOrder) {
    std::string bytes;
    int count = 0;
    while (bytes.size() < 3 * max_pass_bytes)
        bytes += "[20:00:00.000] line " + std::to_string(count++) + " \xE0\xF8\r\n";
    write_file(log, "");
    LogCursor cursor = LogCursor::at_end(log);
    append_file(log, bytes);
    Lines all;
    int passes = 0;
    do {
        Lines lines = cursor.read_pass();
        std::size_t text = 0;
        for (const std::string& line : lines) text += line.size();
        EXPECT_LE(text, max_batch_text);
        all.insert(all.end(), lines.begin(), lines.end());
        ++passes;
    } while (cursor.has_more() && passes < 100);
    EXPECT_FALSE(cursor.has_more());
    EXPECT_GE(passes, 3);
    ASSERT_EQ(all.size(), static_cast<std::size_t>(count));
    for (int i = 0; i < count; ++i)
        ASSERT_EQ(all[i], "[20:00:00.000] line " + std::to_string(i) + " \xC3\xA0\xC3\xB8");
}

TEST_F(LogCursorTest, ALineLongerThanAPieceArrivesInWholeCharactersAsItIsWritten) {
    struct Case {
        const char* what;
        std::string character;  // as written
        std::string decoded;
    };
    const Case cases[] = {{"UTF-8", "\xE2\x82\xAC", "\xE2\x82\xAC"},
                          {"Windows-1252", "\x80", "\xE2\x82\xAC"}};
    for (const Case& c : cases) {
        write_file(log, "");
        LogCursor cursor = LogCursor::at_end(log);
        std::string expected = "x";
        append_file(log, "x");  // so that no piece boundary falls between characters by luck
        Lines pieces;
        for (int chunk = 0; chunk < 12; ++chunk) {
            std::string bytes;
            for (int i = 0; i < 100'000; ++i) bytes += c.character;
            for (int i = 0; i < 100'000; ++i) expected += c.decoded;
            append_file(log, bytes);
            for (const std::string& piece : cursor.read_pass()) pieces.push_back(piece);
        }
        EXPECT_FALSE(pieces.empty()) << c.what << ": nothing delivered before the line ended";
        append_file(log, "\r\n");
        for (int passes = 0; passes < 10; ++passes)
            for (const std::string& piece : cursor.read_pass()) pieces.push_back(piece);
        std::string joined;
        for (std::size_t i = 0; i < pieces.size(); ++i) {
            EXPECT_LE(pieces[i].size(), max_batch_text) << c.what;
            // Whole characters only, the "x" in front aside.
            EXPECT_EQ(pieces[i].size() % c.decoded.size(), i == 0 ? 1u : 0u) << c.what << " piece " << i;
            joined += pieces[i];
        }
        EXPECT_TRUE(joined == expected)
            << c.what << ": " << joined.size() << " bytes, not " << expected.size();
    }
}

TEST_F(LogCursorTest, ALineWrittenInManySmallPiecesComesWholeOnce) {
    write_file(log, "");
    LogCursor cursor = LogCursor::at_end(log);
    std::string line;
    for (int i = 0; i < 2000; ++i) {
        const std::string piece = "part" + std::to_string(i) + ",";
        line += piece;
        append_file(log, piece);
        EXPECT_THAT(cursor.read_pass(), ElementsAre());
    }
    append_file(log, "\r\nnext\r\n");
    EXPECT_THAT(cursor.read_pass(), ElementsAre(line, "next"));
}

}  // namespace
}  // namespace kestrone::combat_log
