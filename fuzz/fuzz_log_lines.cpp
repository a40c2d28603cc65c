// Log bytes as the game (or anything else) may leave them: the lines taken
// are whole, non-empty, valid UTF-8, and the same however the bytes were cut
// into reads.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "log_tail/log_tail.h"
#include "text/text.h"

namespace {

void require(bool promise) {
    if (!promise) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace kestrone;
    if (size < 2) return 0;
    const bool take_unterminated = (data[0] & 1) != 0;
    const std::string_view bytes(reinterpret_cast<const char*>(data + 2), size - 2);
    const std::size_t cut = bytes.empty() ? 0 : data[1] % (bytes.size() + 1);

    std::vector<std::string> whole;
    const std::size_t used = log_tail::take_lines(bytes, take_unterminated, whole);
    require(used <= bytes.size());
    require(used == 0 || bytes[used - 1] == '\n' || (take_unterminated && used == bytes.size()));
    for (const std::string& line : whole) {
        require(!line.empty());
        require(line.find('\n') == std::string::npos);
        require(text::is_valid_utf8(line));
    }

    // The same bytes in two reads, the way a pass carries on after the last
    // line feed it took.
    std::vector<std::string> in_parts;
    const std::size_t first = log_tail::take_lines(bytes.substr(0, cut), false, in_parts);
    const std::size_t rest = log_tail::take_lines(bytes.substr(first), take_unterminated, in_parts);
    require(first + rest == used);
    require(in_parts == whole);

    // The conversions on their own.
    const std::string lossy = text::utf8_lossy(bytes);
    require(text::is_valid_utf8(lossy));
    require(!text::is_valid_utf8(bytes) || lossy == bytes);
    require(text::is_valid_utf8(text::windows_1252_to_utf8(bytes)));
    require(text::is_valid_utf8(text::decode_log_line(bytes)));
    return 0;
}
