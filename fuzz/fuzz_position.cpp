// Text that a page hands in as a position: whatever it holds, a start from it
// either fits the folder's log or is refused with a text of its kind, and
// never reaches past the log or out of the folder.
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

#include "log_position/log_position.h"

namespace {

void require(bool promise) {
    if (!promise) std::abort();
}

// One folder for the whole run, with one log in it and a file beside the folder.
const std::filesystem::path& folder() {
    static const std::filesystem::path made = [] {
        std::string pattern = (std::filesystem::temp_directory_path() / "fuzz_position_XXXXXX").string();
        require(::mkdtemp(pattern.data()) != nullptr);
        const std::filesystem::path root(pattern);
        std::filesystem::create_directory(root / "CombatLogs");
        std::ofstream(root / "CombatLogs" / "combat_2026-12-18_20_00_00_000000.txt", std::ios::binary)
            << "[20:00:00.000] one\r\n[20:00:01.000] two\r\n";
        std::ofstream(root / "outside.txt", std::ios::binary) << "[20:00:00.000] not a log of the folder\r\n";
        return root / "CombatLogs";
    }();
    return made;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace kestrone;
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    Result<log_position::Resumption> resumed = log_position::resume(folder(), text);
    if (!resumed.ok()) {
        require(resumed.error().starts_with(log_position::refusal_prefix));
        return 0;
    }
    const combat_log::LogCursor& log = resumed.value().log;
    require(log.path().parent_path() == folder());
    require(log.read_offset() <= 40);
    return 0;
}
