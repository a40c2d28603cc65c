// Starting a watch from a position that an earlier watch handed out: the
// real worker on real files, each position taken from a real event.
#include "log_position/log_position.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "support/test_support.h"
#include "watch_control/watch_control.h"
#include "watch_state/watch_state.h"

namespace kestrone::log_position {
namespace {

using testing::append_file;
using testing::RecordingSink;
using testing::stream_of;
using testing::TempFolder;
using testing::text_of;
using testing::write_file;
using watch_control::StartFrom;

// Three log names that differ only in their hour; the cases create them in this order, A first.
constexpr const char* log_a = "combat_2026-12-18_20_00_00_000000.txt";
constexpr const char* log_b = "combat_2026-12-18_21_00_00_000000.txt";
constexpr const char* log_c = "combat_2026-12-18_22_00_00_000000.txt";

StartFrom from_position(std::string position) { return {StartFrom::Kind::position, std::move(position)}; }

// SetUp forgets any carried position, so one test cannot resume from another's. TearDown stops the
// watcher, so no worker keeps running after the test ends.
class PositionTest : public ::testing::Test {
protected:
    void SetUp() override { watch_state::process_watch_state().carried.forget(); }
    void TearDown() override { watch_control::stop_swtor_log_watcher(); }

    // Each start gets a fresh sink, so events of an earlier run in the same test are neither
    // waited on nor counted.
    Result<std::string> start(const StartFrom& from, const TempFolder& in) {
        sink = std::make_shared<RecordingSink>();
        return watch_control::start_swtor_folder_watcher(sink, text_of(in.path()), from);
    }
    Result<std::string> start(const StartFrom& from) { return start(from, folder); }

    // Waits until the events hold `count` lines and sessions.
    std::vector<std::string> stream(std::size_t count) {
        sink->wait_until([&](const auto& events) { return stream_of(events).size() >= count; });
        return stream_of(sink->events());
    }

    // The position of the last event heard, once there are `count` lines and sessions.
    std::string position_after(std::size_t count) {
        EXPECT_EQ(stream(count).size(), count);
        const auto events = sink->events();
        // An empty text stands for no events at all, which the resume cases assert against before
        // using the position.
        return events.empty() ? std::string() : events.back().place.position;
    }

    // What the watch sends until a marker line, written to `log` now, has
    // come: nothing may come twice, nor be missing, before it. Each marker
    // is numbered, as an earlier one may be among the lines after a position.
    std::vector<std::string> stream_until_marker(const std::string& log) {
        // The count starts at zero in each fixture, so a test's first marker is always "[marker
        // 1]", which the resume cases expect to hear again on their second run.
        const std::string marker = "[marker " + std::to_string(++markers) + "]";
        append_file(folder / log, marker + "\r\n");
        sink->wait_until([&](const auto& events) {
            const auto heard = stream_of(events);
            return !heard.empty() && heard.back() == marker;
        });
        std::vector<std::string> heard = stream_of(sink->events());
        // When the marker was appended to a half line, the last line is that joined line rather
        // than the marker alone, so nothing is popped and the joined text stays in the result.
        if (!heard.empty() && heard.back() == marker) heard.pop_back();
        return heard;
    }

    int markers = 0;

    TempFolder folder;
    std::shared_ptr<RecordingSink> sink;
};

// A position taken from the first watch, the folder changed while no watch
// ran, and a start from that position: every line written after it, once.
struct ResumeCase {
    const char* name;
    std::string log_a_before;  // what log A holds while the first watch reads it whole
    std::size_t heard_before;  // how many lines that watch hears; the position is the last event's
    // Changes the folder while no watch runs, between the first watch and the resumed ones.
    std::function<void(const TempFolder&)> meanwhile;
    // The log name the resumed start is expected to reply with; the marker is appended to this
    // same log.
    std::string reply;
    // The lines and sessions expected after the position and before the marker.
    std::vector<std::string> heard_after;
    // False where the first run's marker ends a half line instead.
    bool first_marker_is_a_line = true;
};

class ResumesAfterPosition : public PositionTest, public ::testing::WithParamInterface<ResumeCase> {};

TEST_P(ResumesAfterPosition, EveryLineAfterItOnceInOrder) {
    const ResumeCase& test = GetParam();
    write_file(folder / log_a, test.log_a_before);
    ASSERT_TRUE(start({StartFrom::Kind::start}).ok());
    // In the half-line case the position follows "[1] one" only, because "[2] tw" has no line end
    // yet and is not sent.
    const std::string position = position_after(test.heard_before);
    ASSERT_FALSE(position.empty());
    EXPECT_LE(position.size(), max_position_text);
    // Stopped before meanwhile runs, so the folder changes while no watch reads it.
    watch_control::stop_swtor_log_watcher();

    test.meanwhile(folder);
    // A position may be used again and again.
    for (int run = 0; run < 2; ++run) {
        const Result<std::string> started = start(from_position(position));
        ASSERT_TRUE(started.ok()) << started.error();
        EXPECT_EQ(started.value(), test.reply);
        // The first run's marker is one more line after the position for the second.
        std::vector<std::string> expected = test.heard_after;
        if (run > 0 && test.first_marker_is_a_line) expected.push_back("[marker 1]");
        EXPECT_EQ(stream_until_marker(test.reply), expected) << "run " << run;
        watch_control::stop_swtor_log_watcher();
    }
}

// In AfterAHalfLineCompletedLater the first watch hears only "[1] one". Once "o\r\n[3] three\r\n"
// is appended, the resumed watch hears "[2] two" whole, then "[3] three". In the last case the
// rest of A, including "[3] unfinished", comes before the sessions of B and C, and the start
// replies with C.
INSTANTIATE_TEST_SUITE_P(
    Cases, ResumesAfterPosition,
    ::testing::Values(ResumeCase{"AfterAWholeLine",
                                 "[1] one\r\n[2] two\r\n",
                                 2,
                                 [](const TempFolder& f) { append_file(f / log_a, "[3] three\r\n"); },
                                 log_a,
                                 {"[3] three"}},
                      ResumeCase{"AfterAHalfLineCompletedLater",
                                 "[1] one\r\n[2] tw",
                                 1,
                                 [](const TempFolder& f) { append_file(f / log_a, "o\r\n[3] three\r\n"); },
                                 log_a,
                                 {"[2] two", "[3] three"}},
                      ResumeCase{"AHalfLineStillBeingWrittenIsNotSentYet",
                                 "[1] one\r\n",
                                 1,
                                 [](const TempFolder& f) { append_file(f / log_a, "[2] still being wri"); },
                                 log_a,
                                 {"[2] still being wri[marker 1]"},
                                 false},
                      ResumeCase{"AtTheEndOfALogBeforeANewOne",
                                 "[1] one\r\n",
                                 1,
                                 [](const TempFolder& f) { write_file(f / log_b, "[b1] first of b\r\n"); },
                                 log_b,
                                 {"session " + std::string(log_b), "[b1] first of b"}},
                      ResumeCase{
                          "AcrossSeveralNewLogsAfterTheRestOfItsOwn",
                          "[1] one\r\n",
                          1,
                          [](const TempFolder& f) {
                              append_file(f / log_a, "[2] two\r\n[3] unfinished");
                              write_file(f / log_b, "[b1] first of b\r\n");
                              write_file(f / log_c, "[c1] first of c\r\n[c2] second of c\r\n");
                          },
                          log_c,
                          {"[2] two", "[3] unfinished", "session " + std::string(log_b), "[b1] first of b",
                           "session " + std::string(log_c), "[c1] first of c", "[c2] second of c"}}),
    [](const auto& test_case) { return std::string(test_case.param.name); });

// Starting at A's end hears nothing from it. Creating an empty B gives exactly one event, its
// session, whose position is B's start. Resuming there hears B's first line without announcing B
// again.
TEST_F(PositionTest, ANewSessionsPositionIsTheStartOfItsLog) {
    write_file(folder / log_a, "[1] one\r\n");
    ASSERT_TRUE(start({StartFrom::Kind::end}).ok());
    write_file(folder / log_b, "");
    const std::string position = position_after(1);
    EXPECT_EQ(stream(1), std::vector<std::string>{"session " + std::string(log_b)});
    watch_control::stop_swtor_log_watcher();

    append_file(folder / log_b, "[b1] first of b\r\n");
    ASSERT_TRUE(start(from_position(position)).ok());
    EXPECT_EQ(stream_until_marker(log_b), std::vector<std::string>{"[b1] first of b"});
}

TEST_F(PositionTest, StartAndEndOfTheNewestLogPassOverTheCarriedPosition) {
    write_file(folder / log_a, "[1] one\r\n[2] two\r\n");
    ASSERT_TRUE(start({}).ok());
    append_file(folder / log_a, "[3] three\r\n");
    EXPECT_EQ(stream(1).size(), 1u);
    watch_control::stop_swtor_log_watcher();
    append_file(folder / log_a, "[4] read by a carried start only\r\n");

    const Result<std::string> from_end = start({StartFrom::Kind::end});
    ASSERT_TRUE(from_end.ok());
    EXPECT_EQ(from_end.value(), log_a);
    EXPECT_EQ(stream_until_marker(log_a), std::vector<std::string>{});
    watch_control::stop_swtor_log_watcher();

    ASSERT_TRUE(start({StartFrom::Kind::start}).ok());
    EXPECT_EQ(stream_until_marker(log_a),
              (std::vector<std::string>{"[1] one", "[2] two", "[3] three", "[4] read by a carried start only",
                                        "[marker 1]"}));
}

// A position that no longer fits is refused with its reason, nothing is
// sent, and the watch that ran before has ended, as after any failed start.
struct RefusalCase {
    const char* name;
    std::function<void(const TempFolder&)> meanwhile;
    std::string refusal;
};

class RefusesAPositionThatNoLongerFits : public PositionTest,
                                         public ::testing::WithParamInterface<RefusalCase> {};

// The first watch is not stopped here: a refused start must also have ended it, which the check on
// active_watcher below confirms.
TEST_P(RefusesAPositionThatNoLongerFits, WithItsReason) {
    const RefusalCase& test = GetParam();
    // The log is 63 bytes, 31 for the first line and 32 for the second, and the position is taken
    // after both.
    write_file(folder / log_a, "[1] the first line of the log\r\n[2] the second line of the log\r\n");
    ASSERT_TRUE(start({StartFrom::Kind::start}).ok());
    const std::string position = position_after(2);
    test.meanwhile(folder);

    const Result<std::string> started = start(from_position(position));
    ASSERT_FALSE(started.ok());
    EXPECT_EQ(started.error(), test.refusal);
    EXPECT_TRUE(started.error().starts_with(refusal_prefix));
    EXPECT_TRUE(watch_state::process_watch_state().active_watcher.empty()) << "the watch before it has ended";
    append_file(folder / log_a, "[3] after the refusal\r\n");
    // Waits 300 ms for any event on the new sink; none may come, even though a line was appended.
    EXPECT_FALSE(sink->wait_for_count(1, std::chrono::milliseconds(300))) << "nothing is sent";
}

// Shortened cuts the log to 20 of its 63 bytes. The rewritten cases keep the file longer than the
// position, one of them even keeping its first 31 bytes, and still count as another file. The
// replacement is 202 bytes.
INSTANTIATE_TEST_SUITE_P(
    Cases, RefusesAPositionThatNoLongerFits,
    ::testing::Values(
        RefusalCase{"Deleted", [](const TempFolder& f) { std::filesystem::remove(f / log_a); },
                    std::string(log_gone_text) + log_a},
        RefusalCase{"Shortened", [](const TempFolder& f) { std::filesystem::resize_file(f / log_a, 20); },
                    std::string(log_shorter_text) + log_a},
        RefusalCase{"RewrittenFromItsStart",
                    [](const TempFolder& f) {
                        write_file(f / log_a,
                                   "[9] another first line of the log\r\n[2] the second line and more\r\n");
                    },
                    std::string(other_file_text) + log_a},
        RefusalCase{"RewrittenWithItsFirstLineKept",
                    [](const TempFolder& f) {
                        write_file(
                            f / log_a,
                            "[1] the first line of the log\r\n[2] the 2nd line of the log, and longer\r\n");
                    },
                    std::string(other_file_text) + log_a},
        RefusalCase{"ReplacedUnderItsName",
                    [](const TempFolder& f) {
                        std::filesystem::remove(f / log_a);
                        write_file(f / log_a, std::string(200, 'x') + "\r\n");
                    },
                    std::string(other_file_text) + log_a}),
    [](const auto& test_case) { return std::string(test_case.param.name); });

// Every malformed text gets the same refusal with no log name after it: empty, cut in half, with
// its second character changed, with "%zz" appended, or 2000 bytes long.
TEST_F(PositionTest, RefusesWhatIsNoPositionOfThisProgram) {
    write_file(folder / log_a, "[1] one\r\n");
    ASSERT_TRUE(start({StartFrom::Kind::start}).ok());
    const std::string position = position_after(1);
    std::string cut = position.substr(0, position.size() / 2);
    std::string unknown_form = position;
    unknown_form[1] = '9';
    for (const std::string& text : {std::string(), std::string("start "), std::string("K1"), cut,
                                    unknown_form, position + "%zz", std::string(2000, 'K')}) {
        const Result<std::string> started = start(from_position(text));
        ASSERT_FALSE(started.ok()) << text;
        EXPECT_EQ(started.error(), not_a_position_text) << text;
    }
}

// The copy has the same log name and first line and is longer than the position, so neither a
// missing nor a shorter log explains the refusal.
TEST_F(PositionTest, RefusesAPositionOfAnotherFolderWithTheSameLog) {
    write_file(folder / log_a, "[1] one\r\n");
    ASSERT_TRUE(start({StartFrom::Kind::start}).ok());
    const std::string position = position_after(1);
    TempFolder copy;
    write_file(copy / log_a, "[1] one\r\n[2] two\r\n");
    const Result<std::string> started = start(from_position(position), copy);
    ASSERT_FALSE(started.ok());
    EXPECT_EQ(started.error(), other_folder_text);
}

}  // namespace
}  // namespace kestrone::log_position
