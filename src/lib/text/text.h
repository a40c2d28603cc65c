#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// Text conversions for what the program hands to the page, which always gets UTF-8.
namespace kestrone::text {

// Strict UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF.
bool is_valid_utf8(std::string_view bytes);

// UTF-8 with every ill-formed sequence replaced by U+FFFD, one replacement per
// maximal ill-formed subpart (as WHATWG's and Unicode's recommended practice).
std::string utf8_lossy(std::string_view bytes);

// Windows-1252 as the WHATWG Encoding standard decodes it: the five bytes that
// the code page leaves unassigned map to the C1 controls of the same value.
std::string windows_1252_to_utf8(std::string_view bytes);

// How many leading bytes of `bytes` to take so that no UTF-8 sequence is cut:
// `length` (at most the size), or less when a well-formed sequence straddles
// it or, for a cut at the end, is cut short by the end.
std::size_t utf8_cut(std::string_view bytes, std::size_t length);

// How many leading bytes of `bytes` decode, as Windows-1252, to at most
// text_limit bytes of UTF-8.
std::size_t windows_1252_prefix_within(std::string_view bytes, std::size_t text_limit);

// The game writes Windows-1252, but a line that is already valid UTF-8 (every
// ASCII line, and logs from tools that re-encode) is taken as it stands.
std::string decode_log_line(std::string_view bytes);

// UTF-16, as Windows spells paths and file names, to UTF-8 with every
// unpaired surrogate replaced by U+FFFD; everything else converts exactly.
std::string utf16_to_utf8_lossy(std::u16string_view units);

// UTF-8 to UTF-16, exactly; nothing when the bytes are not valid UTF-8, since
// any replacement would name another file.
std::optional<std::u16string> utf8_to_utf16(std::string_view bytes);

// Standard base64 (RFC 4648), the padding optional; nothing when the text is
// not base64.
std::optional<std::vector<std::uint8_t>> decode_base64(std::string_view text);

}  // namespace kestrone::text
