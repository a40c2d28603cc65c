/*
 * Exercises the combat log reader from its byte-level line splitter up. take_lines cuts a buffer
 * into complete lines and reports how many bytes it used, is_combat_log_name filters file names,
 * LogCursor follows one file across passes, and logs_at_start, SeenLogs and unseen_logs decide
 * which files in a folder are new. Each LogCursor test drives a real temporary file and appends to
 * it between read_pass calls, so a pass sees only the bytes written since the one before. An
 * unfinished line stays unconsumed until its line feed arrives or a final pass takes it.
 */
#include "combat_log/combat_log.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <functional>

#include "support/test_support.h"
#include "text/text.h"

namespace kestrone::combat_log {
namespace {

using testing::append_file;
using ::testing::ElementsAre;
using testing::TempFolder;
using testing::write_file;
using Lines = std::vector<std::string>;

// Each case gives what a non-final call returns and consumes, and what a final call returns. A
// final call always consumes every byte, so only its lines are listed.
TEST(TakeLines, SplitsOnlyCompleteLines) {
    struct Case {
        std::string bytes;
        Lines lines;
        // Bytes the non-final call reports as used; the rest must be offered again together with
        // the bytes that follow it.
        std::size_t consumed;
        Lines lines_when_final;
    };
    // For "a\nhalf" the non-final call takes "a" and uses 2 bytes, leaving "half" for later, while
    // the final call also returns "half". Empty lines are dropped, but a line of spaces is kept.
    // In the last case 16 bytes are used (7 for the first line, 9 for the second), yet the second
    // line comes out 9 bytes long from 7 bytes of input, because each byte that is not valid UTF-8
    // becomes two bytes of text.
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
        // The case's bytes are streamed into the failure message, so a failing case can be
        // identified.
        EXPECT_EQ(take_lines(c.bytes, false, lines), c.consumed) << c.bytes;
        EXPECT_EQ(lines, c.lines) << c.bytes;
        Lines final_lines;
        EXPECT_EQ(take_lines(c.bytes, true, final_lines), c.bytes.size()) << c.bytes;
        EXPECT_EQ(final_lines, c.lines_when_final) << c.bytes;
    }
}

// A name counts only if it ends in lower-case ".txt" with at least one character before it;
// "..txt" passes with "." as its stem, and any folder in front is ignored.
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

// Each test gets a fresh temporary folder; the log file does not exist until a test writes it.
class LogCursorTest : public ::testing::Test {
protected:
    TempFolder folder;
    std::filesystem::path log = folder / "combat_2026-12-15_20_00_00_000000.txt";
};

// at_end skips the two complete lines, 9 + 9 = 18 bytes, and stops before "half of th", so that
// line is delivered whole once its ending arrives. "four\r" is held back until its LF comes.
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
    // After the last line, the offset equals the file size, so nothing is held back.
    EXPECT_EQ(cursor.read_offset(), std::filesystem::file_size(log));
}

// With no line feed in the file, at_end has no complete line to skip, so text written before the
// cursor was made is still delivered with the rest of its line.
TEST_F(LogCursorTest, ALogWithoutAnyLineFeedIsDeliveredWholeOnceFinished) {
    write_file(log, "the first line, still being writ");
    LogCursor cursor = LogCursor::at_end(log);
    append_file(log, "ten\r\n");
    EXPECT_THAT(cursor.read_pass(), ElementsAre("the first line, still being written"));
}

// The copy and the moved-to cursor each carry the same offset and half line, so all three read the
// same lines independently of one another.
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

// A cursor on a file that does not exist yet delivers nothing. Once the file appears, the cursor
// reads it from offset zero, not from wherever the end would have been.
TEST_F(LogCursorTest, AMissingLogIsReadFromItsStartOnceItExists) {
    LogCursor cursor = LogCursor::at_end(log);
    EXPECT_THAT(cursor.read_pass(), ElementsAre());
    write_file(log, "one\r\ntwo\r\n");
    EXPECT_THAT(cursor.read_pass(), ElementsAre("one", "two"));
}

// The new file is shorter than the cursor's offset, so the cursor starts over from the beginning
// instead of waiting for the file to grow back.
TEST_F(LogCursorTest, ATruncatedOrReplacedLogIsReadAgainFromItsStart) {
    write_file(log, "a fairly long first line\r\n");
    LogCursor cursor = LogCursor::at_start(log);
    EXPECT_THAT(cursor.read_pass(), ElementsAre("a fairly long first line"));
    write_file(log, "short\r\n");
    EXPECT_THAT(cursor.read_pass(), ElementsAre("short"));
}

// A 100,000-byte line and 5,000 short lines arrive in one append, and a single pass returns all
// 5,001 lines with the long line unsplit.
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

// A final pass also delivers "abandoned", whose LF never came, and drops its CR.
TEST_F(LogCursorTest, AFinalPassTakesTheUnterminatedLastLine) {
    write_file(log, "");
    LogCursor cursor = LogCursor::at_end(log);
    append_file(log, "done\r\nabandoned\r");
    EXPECT_THAT(cursor.read_pass(true), ElementsAre("done", "abandoned"));
}

// The fourth argument sets the text limit to 4 bytes. Lines are added while their total text stays
// within the limit, but the first line of a batch always goes in, and is cut into pieces if it is
// longer. For example, with "ab\ncd\nef\n", "ab" and "cd" make 4 bytes, "ef" would make 6, so the
// call stops after using 6 bytes. With "\xE9\xE9\xE9\n", each input byte becomes two bytes of
// text, so only two of them fit.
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

// A folder of years of play, as a watch's first start finds it: many old
// logs passed over, and the newest followed, which has grown since. Each case
// changes the folder as the game or the player might while nobody looked, and
// names exactly the logs that are new sessions.
TEST(UnseenLogs, GivesExactlyTheLogsNotSeenOldestFirst) {
    // Base time in Unix seconds. Old logs are about a day older than this, the followed log 10
    // seconds older, and new logs are placed around it.
    constexpr std::int64_t t = 1'765'000'000;
    constexpr int old_logs = 50;
    // The index goes into the last field, so the 50 names never collide even where month and day
    // repeat.
    const auto old_name = [](int i) {
        char name[64];
        std::snprintf(name, sizeof name, "combat_2024-%02d-%02d_20_00_00_%06d.txt", 1 + i / 28 % 12,
                      1 + i % 28, i);
        return std::string(name);
    };
    const std::string followed = "combat_2026-12-15_20_00_00_000000.txt";
    struct Case {
        const char* what;
        std::function<void(const std::filesystem::path&)> change;
        std::vector<std::string> unseen;
    };
    // Creates a one-line log with a chosen modification time, so a case can place it before or
    // after the followed log.
    const auto new_log = [](std::string name, std::int64_t time) {
        return [=](const std::filesystem::path& dir) {
            write_file(dir / name, "first line of " + name + "\r\n");
            testing::set_last_write_unix_seconds(dir / name, time);
        };
    };
    // Runs two changes in order, for example a removal followed by a creation under the same name.
    const auto both = [](auto first, auto second) {
        return [=](const std::filesystem::path& dir) {
            first(dir);
            second(dir);
        };
    };
    const auto renamed = [](std::string from, std::string to) {
        return [=](const std::filesystem::path& dir) { std::filesystem::rename(dir / from, dir / to); };
    };
    const auto removed = [](std::string name) {
        return [=](const std::filesystem::path& dir) { std::filesystem::remove(dir / name); };
    };
    const std::string later = "combat_2026-12-16_09_00_00_000000.txt";
    const std::string earlier = "combat_2025-06-01_12_00_00_000000.txt";
    // Neither name order nor time order decides what is new: a new log with an earlier name or an
    // older time still counts. Logs that were renamed, appended to or re-created under a name
    // already seen do not count.
    const Case cases[] = {
        {"nothing new", [](const auto&) {}, {}},
        {"a new log", new_log(later, t + 100), {later}},
        {"a new log with an older name than the followed one", new_log(earlier, t + 100), {earlier}},
        {"a new log with an older time than the followed one", new_log(later, t - 5000), {later}},
        {"a new log older in both", new_log(earlier, t - 5000), {earlier}},
        {"two new logs, oldest first",
         both(new_log(later, t + 200), new_log("combat_2026-12-16_08_00_00_000000.txt", t + 100)),
         {"combat_2026-12-16_08_00_00_000000.txt", later}},
        {"an old log written to", [&](const auto& dir) { append_file(dir / old_name(7), "more\r\n"); }, {}},
        {"an old log renamed", renamed(old_name(7), "kept.txt"), {}},
        {"the followed log renamed", renamed(followed, "combat_renamed.txt"), {}},
        {"an old log deleted and another made with its name",
         both(removed(old_name(7)), new_log(old_name(7), t + 100)),
         {}},
        {"the followed log deleted and another made with its name",
         both(removed(followed), new_log(followed, t + 100)),
         {}},
        // The new file may well get the deleted one's identity.
        {"an old log deleted and a new log", both(removed(old_name(7)), new_log(later, t + 100)), {later}},
        {"the followed log deleted and a new log", both(removed(followed), new_log(later, t + 100)), {later}},
        {"an old log renamed and a new log",
         both(renamed(old_name(7), "kept.txt"), new_log(later, t + 100)),
         {later}},
    };
    // Each case starts from a fresh folder holding 50 old logs and an empty followed log, which is
    // the newest by time.
    for (const Case& c : cases) {
        TempFolder dir;
        for (int i = 0; i < old_logs; ++i) {
            write_file(dir / old_name(i), "[20:00:00.000] log " + std::to_string(i) + "\r\n");
            testing::set_last_write_unix_seconds(dir / old_name(i), t - 100'000 + i);
        }
        write_file(dir / followed, "");
        testing::set_last_write_unix_seconds(dir / followed, t - 10);

        // logs_at_start records all 51 files as seen and picks the newest one, which is then
        // followed from its end.
        FolderAtStart start = logs_at_start(dir.path());
        ASSERT_TRUE(start.newest) << c.what;
        ASSERT_EQ(start.newest->name, followed) << c.what;
        EXPECT_EQ(start.seen.size(), static_cast<std::size_t>(old_logs + 1)) << c.what;
        LogCursor cursor = LogCursor::at_end(start.newest->path);
        append_file(dir / followed, "[20:00:01.000] followed\r\n");
        EXPECT_THAT(cursor.read_pass(), ElementsAre("[20:00:01.000] followed")) << c.what;
        SeenLogs seen = start.seen;
        // Adds the cursor's own record of the followed file, so the file as it has grown since the
        // start still counts as seen.
        seen.remember(cursor.seen());
        // Before any change nothing is unseen; every case builds on this starting point.
        EXPECT_EQ(unseen_logs(dir.path(), seen), std::vector<std::filesystem::path>{}) << c.what;

        c.change(dir.path());
        std::vector<std::filesystem::path> expected;
        for (const std::string& name : c.unseen) expected.push_back(dir / name);
        EXPECT_EQ(unseen_logs(dir.path(), seen), expected) << c.what;
    }
}

// Three files give 3 entries at the start. A hundred rounds of remembering c.txt and d.txt add
// only 2 more, one for each file, so repeating the same observation stores nothing new.
TEST(SeenLogs, RemembersEachNameOnceHoweverOftenItIsSeen) {
    TempFolder folder;
    for (const char* name : {"a.txt", "b.txt", "c.txt"}) write_file(folder / name, name);
    SeenLogs seen = logs_at_start(folder.path()).seen;
    ASSERT_EQ(seen.size(), 3u);
    write_file(folder / "d.txt", "d");
    for (int i = 0; i < 100; ++i) {
        seen.remember(seen_now(folder / "c.txt"));
        seen.remember(seen_now(folder / "d.txt"));
    }
    EXPECT_EQ(seen.size(), 5u);  // c both passed over and followed
    // holds takes a bare file name, not a path.
    EXPECT_TRUE(seen.holds("d.txt"));
    EXPECT_FALSE(seen.holds("e.txt"));
    EXPECT_EQ(unseen_logs(folder.path(), seen), std::vector<std::filesystem::path>{});
}

// The rewrite keeps the file's identity and is at least as long as the cursor's offset, so neither
// a shrink nor a replacement shows it. In the second case the first 80 bytes are the same, yet the
// cursor is still expected to start over, because the line ending it stopped at has moved.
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
        // Emptying the file first makes at_end start at zero, so `before` is read as new lines.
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

// The rename puts a different, longer file at the same path. Its size alone would not show the
// change, yet the cursor must read it from the start.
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

// Three times max_pass_bytes of lines arrive at once. Each pass reads a bounded amount, has_more
// says whether bytes remain, and the passes joined together must hold every line in order. Each
// line's two non-UTF-8 bytes become two bytes of text each, so text can exceed the bytes read,
// which is why each pass's text is checked against max_batch_text.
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
    // A pass reads at most max_pass_bytes and the input is at least three times that, so at least
    // 3 passes are needed.
    EXPECT_GE(passes, 3);
    ASSERT_EQ(all.size(), static_cast<std::size_t>(count));
    for (int i = 0; i < count; ++i)
        ASSERT_EQ(all[i], "[20:00:00.000] line " + std::to_string(i) + " \xC3\xA0\xC3\xB8");
}

// A line with no ending grows by 100,000 characters with each append, and must be delivered in
// pieces as it arrives instead of being held back. Each written character is three bytes of
// decoded text. The leading "x" makes the first piece's size 1 more than a multiple of 3, so a
// piece cut inside a character would leave a wrong remainder.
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
        // Up to ten passes take whatever is left after the CR LF; extra passes return nothing.
        for (int passes = 0; passes < 10; ++passes)
            for (const std::string& piece : cursor.read_pass()) pieces.push_back(piece);
        std::string joined;
        for (std::size_t i = 0; i < pieces.size(); ++i) {
            EXPECT_LE(pieces[i].size(), max_batch_text) << c.what;
            // Whole characters only, the "x" in front aside.
            EXPECT_EQ(pieces[i].size() % c.decoded.size(), i == 0 ? 1u : 0u) << c.what << " piece " << i;
            joined += pieces[i];
        }
        // Checked with EXPECT_TRUE so that a failure prints two sizes instead of two strings of
        // 3,600,001 bytes each.
        EXPECT_TRUE(joined == expected)
            << c.what << ": " << joined.size() << " bytes, not " << expected.size();
    }
}

// 2,000 small appends, each followed by a pass, must deliver nothing, because the line is still
// unfinished. It then comes whole, once, when its CR LF arrives.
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
