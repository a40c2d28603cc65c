// What only Windows shows of a log cursor: each watch reads its log on a
// thread of its own, which ends with the watch, and that end must leave the
// C runtime's heap as it found it. Wine checks the heap for this program (see
// CMakeLists.txt): a block freed twice, or through a pointer read from freed
// memory, is reported, and the report fails the test. Unchecked, such a free
// corrupts the heap for every other thread of the program.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "combat_log/combat_log.h"
#include "support/test_support.h"

namespace kestrone::combat_log {
namespace {

using ::testing::ElementsAre;
using testing::TempFolder;
using testing::write_file;

TEST(CursorOnAThreadOfItsOwn, LeavesTheHeapSoundWhenTheThreadEnds) {
    const TempFolder folder;
    const std::filesystem::path log = folder / "combat_2026-12-17_08_00_00_000000.txt";
    write_file(log, "[08:00:00.000] one\r\n[08:00:00.001] two\r\n");
    for (int watch = 0; watch < 4; ++watch) {
        std::vector<std::string> lines;
        std::thread([&log, &lines] {
            LogCursor cursor = LogCursor::at_start(log);
            lines = cursor.read_pass();
        }).join();
        ASSERT_THAT(lines, ElementsAre("[08:00:00.000] one", "[08:00:00.001] two"));
    }
}

}  // namespace
}  // namespace kestrone::combat_log
