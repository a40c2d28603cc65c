#include "text/text.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstdint>
#include <cstring>

namespace kestrone::text {
namespace {

struct Sequence {
    std::size_t length;  // of the well-formed sequence, or of the maximal ill-formed subpart
    bool valid;
};

// One step of UTF-8 decoding at p, after the table of well-formed byte
// sequences in the Unicode standard.
Sequence next_sequence(const unsigned char* p, std::size_t available) {
    const unsigned char lead = p[0];
    if (lead < 0x80) return {1, true};
    std::size_t continuation_bytes = 0;
    unsigned char low = 0x80;
    unsigned char high = 0xBF;
    if (lead >= 0xC2 && lead <= 0xDF) {
        continuation_bytes = 1;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        continuation_bytes = 2;
        if (lead == 0xE0) low = 0xA0;   // no overlong forms
        if (lead == 0xED) high = 0x9F;  // no surrogates
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        continuation_bytes = 3;
        if (lead == 0xF0) low = 0x90;   // no overlong forms
        if (lead == 0xF4) high = 0x8F;  // nothing above U+10FFFF
    } else {
        return {1, false};
    }
    for (std::size_t i = 1; i <= continuation_bytes; ++i) {
        if (i >= available || p[i] < low || p[i] > high) return {i, false};
        low = 0x80;
        high = 0xBF;
    }
    return {continuation_bytes + 1, true};
}

// Almost every log line is plain ASCII, so that is checked a word at a time.
std::size_t ascii_prefix_length(const unsigned char* p, std::size_t size) {
    std::size_t i = 0;
    for (; i + 8 <= size; i += 8) {
        std::uint64_t word;
        std::memcpy(&word, p + i, sizeof word);
        if (const std::uint64_t high = word & 0x8080808080808080ull; high != 0) {
            if constexpr (std::endian::native == std::endian::little)
                return i + static_cast<std::size_t>(std::countr_zero(high)) / 8;
            break;
        }
    }
    while (i < size && p[i] < 0x80) ++i;
    return i;
}

void append_code_point(std::string& out, char32_t code_point) {
    if (code_point < 0x80) {
        out += static_cast<char>(code_point);
    } else if (code_point < 0x800) {
        out += static_cast<char>(0xC0 | (code_point >> 6));
        out += static_cast<char>(0x80 | (code_point & 0x3F));
    } else if (code_point < 0x10000) {
        out += static_cast<char>(0xE0 | (code_point >> 12));
        out += static_cast<char>(0x80 | ((code_point >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (code_point & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (code_point >> 18));
        out += static_cast<char>(0x80 | ((code_point >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((code_point >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (code_point & 0x3F));
    }
}

constexpr std::string_view replacement_character = "\xEF\xBF\xBD";

// Windows-1252 bytes 0x80 to 0x9F; the rest of the upper half is Latin-1.
constexpr std::array<char16_t, 32> windows_1252_upper_controls = {
    u'\u20AC', u'\u0081', u'\u201A', u'\u0192', u'\u201E', u'\u2026', u'\u2020', u'\u2021',
    u'\u02C6', u'\u2030', u'\u0160', u'\u2039', u'\u0152', u'\u008D', u'\u017D', u'\u008F',
    u'\u0090', u'\u2018', u'\u2019', u'\u201C', u'\u201D', u'\u2022', u'\u2013', u'\u2014',
    u'\u02DC', u'\u2122', u'\u0161', u'\u203A', u'\u0153', u'\u009D', u'\u017E', u'\u0178',
};

const unsigned char* bytes_of(std::string_view text) {
    return reinterpret_cast<const unsigned char*>(text.data());
}

}  // namespace

bool is_valid_utf8(std::string_view bytes) {
    const unsigned char* p = bytes_of(bytes);
    std::size_t i = 0;
    while (i < bytes.size()) {
        i += ascii_prefix_length(p + i, bytes.size() - i);
        if (i == bytes.size()) break;
        const Sequence sequence = next_sequence(p + i, bytes.size() - i);
        if (!sequence.valid) return false;
        i += sequence.length;
    }
    return true;
}

std::string utf8_lossy(std::string_view bytes) {
    if (is_valid_utf8(bytes)) return std::string(bytes);
    std::string out;
    out.reserve(bytes.size() + 8);
    const unsigned char* p = bytes_of(bytes);
    std::size_t i = 0;
    while (i < bytes.size()) {
        const Sequence sequence = next_sequence(p + i, bytes.size() - i);
        if (sequence.valid)
            out.append(bytes.substr(i, sequence.length));
        else
            out.append(replacement_character);
        i += sequence.length;
    }
    return out;
}

std::string windows_1252_to_utf8(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size() + bytes.size() / 4);
    const unsigned char* p = bytes_of(bytes);
    std::size_t i = 0;
    while (i < bytes.size()) {
        const std::size_t ascii = ascii_prefix_length(p + i, bytes.size() - i);
        out.append(bytes.substr(i, ascii));
        i += ascii;
        if (i == bytes.size()) break;
        const unsigned char byte = p[i++];
        append_code_point(out, byte < 0xA0 ? windows_1252_upper_controls[byte - 0x80] : char32_t{byte});
    }
    return out;
}

std::size_t utf8_cut(std::string_view bytes, std::size_t length) {
    length = std::min(length, bytes.size());
    const unsigned char* p = bytes_of(bytes);
    // A sequence that the cut would split has its lead at most three bytes before the cut.
    for (std::size_t back = 1; back <= 3 && back <= length; ++back) {
        const unsigned char byte = p[length - back];
        if ((byte & 0xC0) == 0x80) continue;
        if (byte < 0xC0) return length;
        const std::size_t lead = length - back;
        const Sequence sequence = next_sequence(p + lead, bytes.size() - lead);
        // Split if it is well-formed and goes on past the cut, or well-formed
        // as far as the bytes go, which end before it does.
        const bool split =
            sequence.valid ? lead + sequence.length > length : lead + sequence.length == bytes.size();
        return split ? lead : length;
    }
    return length;
}

std::size_t windows_1252_prefix_within(std::string_view bytes, std::size_t text_limit) {
    const unsigned char* p = bytes_of(bytes);
    std::size_t text = 0;
    std::size_t i = 0;
    for (; i < bytes.size(); ++i) {
        const unsigned char byte = p[i];
        const std::size_t width = byte < 0x80                                                        ? 1
                                  : byte >= 0xA0 || windows_1252_upper_controls[byte - 0x80] < 0x800 ? 2
                                                                                                     : 3;
        if (text + width > text_limit) break;
        text += width;
    }
    return i;
}

std::string decode_log_line(std::string_view bytes) {
    if (is_valid_utf8(bytes)) return std::string(bytes);
    return windows_1252_to_utf8(bytes);
}

std::string utf16_to_utf8_lossy(std::u16string_view units) {
    std::string out;
    out.reserve(units.size());
    for (std::size_t i = 0; i < units.size(); ++i) {
        const char16_t unit = units[i];
        if (unit < 0xD800 || unit > 0xDFFF) {
            append_code_point(out, unit);
        } else if (unit <= 0xDBFF && i + 1 < units.size() && units[i + 1] >= 0xDC00 &&
                   units[i + 1] <= 0xDFFF) {
            append_code_point(
                out, 0x10000 + ((char32_t{unit} - 0xD800) << 10) + (char32_t{units[i + 1]} - 0xDC00));
            ++i;
        } else {
            out.append(replacement_character);
        }
    }
    return out;
}

std::optional<std::u16string> utf8_to_utf16(std::string_view bytes) {
    if (!is_valid_utf8(bytes)) return std::nullopt;
    std::u16string out;
    out.reserve(bytes.size());
    const unsigned char* p = bytes_of(bytes);
    std::size_t i = 0;
    while (i < bytes.size()) {
        const std::size_t length = next_sequence(p + i, bytes.size() - i).length;
        char32_t code_point = length == 1 ? p[i] : p[i] & (0x7F >> length);
        for (std::size_t k = 1; k < length; ++k) code_point = (code_point << 6) | (p[i + k] & 0x3F);
        if (code_point < 0x10000) {
            out += static_cast<char16_t>(code_point);
        } else {
            out += static_cast<char16_t>(0xD800 + ((code_point - 0x10000) >> 10));
            out += static_cast<char16_t>(0xDC00 + ((code_point - 0x10000) & 0x3FF));
        }
        i += length;
    }
    return out;
}

namespace {

std::optional<std::uint8_t> base64_digit(char c) {
    if (c >= 'A' && c <= 'Z') return static_cast<std::uint8_t>(c - 'A');
    if (c >= 'a' && c <= 'z') return static_cast<std::uint8_t>(c - 'a' + 26);
    if (c >= '0' && c <= '9') return static_cast<std::uint8_t>(c - '0' + 52);
    if (c == '+') return 62;
    if (c == '/') return 63;
    return std::nullopt;
}

}  // namespace

std::optional<std::vector<std::uint8_t>> decode_base64(std::string_view text) {
    while (!text.empty() && text.back() == '=' && text.size() % 4 != 1) text.remove_suffix(1);
    if (text.size() % 4 == 1) return std::nullopt;
    std::vector<std::uint8_t> bytes;
    bytes.reserve(text.size() / 4 * 3 + 2);
    std::uint32_t bits = 0;
    int bit_count = 0;
    for (const char c : text) {
        const std::optional<std::uint8_t> digit = base64_digit(c);
        if (!digit) return std::nullopt;
        bits = (bits << 6) | *digit;
        bit_count += 6;
        if (bit_count >= 8) {
            bit_count -= 8;
            bytes.push_back(static_cast<std::uint8_t>(bits >> bit_count));
            bits &= (1u << bit_count) - 1;
        }
    }
    return bytes;
}

}  // namespace kestrone::text
