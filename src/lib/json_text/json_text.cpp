#include "json_text/json_text.h"

#include <array>
#include <bit>
#include <cstdint>
#include <cstring>

#include "text/text.h"

namespace kestrone::json_text {
namespace {

using nlohmann::json;

constexpr std::uint64_t every_byte(std::uint8_t byte) { return 0x0101010101010101ull * byte; }

// Whether any byte of the word needs more than a copy: below 0x20, a quote
// or a backslash (JSON escapes them), or from 0x80 up (part of a character
// that must be checked). A borrow between bytes only starts at a byte that
// already counts, so the answer for the word as a whole is exact.
std::uint64_t attention_bits(std::uint64_t word) {
    return (word | (word - every_byte(0x20)) | ((word ^ every_byte('"')) - every_byte(0x01)) |
            ((word ^ every_byte('\\')) - every_byte(0x01))) &
           every_byte(0x80);
}

bool needs_attention(unsigned char c) { return c < 0x20 || c == '"' || c == '\\' || c >= 0x80; }

// How many bytes from p on are plain ASCII that can be copied as they are.
// Almost every byte of a log line is, so they are looked at a word at a time.
std::size_t plain_run_length(const char* p, std::size_t size) {
    std::size_t i = 0;
    for (; i + 8 <= size; i += 8) {
        std::uint64_t word;
        std::memcpy(&word, p + i, sizeof word);
        if (const std::uint64_t bits = attention_bits(word); bits != 0) {
            // In memory order the lowest byte comes first, and no borrow
            // reaches below the first byte that counts.
            if constexpr (std::endian::native == std::endian::little)
                return i + static_cast<std::size_t>(std::countr_zero(bits)) / 8;
            break;
        }
    }
    while (i < size && !needs_attention(static_cast<unsigned char>(p[i]))) ++i;
    return i;
}

void append_escape(std::string& out, unsigned char c) {
    switch (c) {
        case '"':
            out += "\\\"";
            return;
        case '\\':
            out += "\\\\";
            return;
        case '\b':
            out += "\\b";
            return;
        case '\f':
            out += "\\f";
            return;
        case '\n':
            out += "\\n";
            return;
        case '\r':
            out += "\\r";
            return;
        case '\t':
            out += "\\t";
            return;
        default: {
            constexpr std::string_view digits = "0123456789abcdef";
            const std::array<char, 6> escape = {'\\', 'u', '0', '0', digits[c >> 4], digits[c & 0xF]};
            out.append(escape.data(), escape.size());
        }
    }
}

// Appends the string literal in one pass over the text, checking the
// characters from 0x80 up on the way; false, with `out` as it was, when the
// text is not valid UTF-8.
bool append_if_valid_utf8(std::string& out, std::string_view text) {
    const std::size_t start = out.size();
    out += '"';
    std::size_t i = 0;
    while (i < text.size()) {
        const std::size_t run = plain_run_length(text.data() + i, text.size() - i);
        out.append(text.data() + i, run);
        i += run;
        if (i == text.size()) break;
        const auto c = static_cast<unsigned char>(text[i]);
        if (c < 0x80) {
            append_escape(out, c);
            ++i;
            continue;
        }
        // A well-formed character is bytes from 0x80 up only, so the run of
        // such bytes is valid exactly when each of its characters is.
        std::size_t end = i + 1;
        while (end < text.size() && static_cast<unsigned char>(text[end]) >= 0x80) ++end;
        if (!text::is_valid_utf8(text.substr(i, end - i))) {
            out.resize(start);
            return false;
        }
        out.append(text.data() + i, end - i);
        i = end;
    }
    out += '"';
    return true;
}

// An upper bound is not needed, only a good first guess: most strings need
// two quotes and nothing else.
std::size_t guessed_size(const json& value) {
    if (value.is_string()) return value.get_ref<const std::string&>().size() + 3;
    if (value.is_array()) {
        std::size_t size = 2;
        for (const json& element : value) size += element.is_string() ? guessed_size(element) : 8;
        return size;
    }
    return 16;
}

void append_any(std::string& out, const json& value) {
    switch (value.type()) {
        case json::value_t::string:
            append_string(out, value.get_ref<const std::string&>());
            return;
        case json::value_t::array: {
            out += '[';
            bool first = true;
            for (const json& element : value) {
                if (!first) out += ',';
                first = false;
                append_any(out, element);
            }
            out += ']';
            return;
        }
        case json::value_t::object: {
            out += '{';
            bool first = true;
            for (const auto& [key, member] : value.items()) {
                if (!first) out += ',';
                first = false;
                append_string(out, key);
                out += ':';
                append_any(out, member);
            }
            out += '}';
            return;
        }
        default:
            // Numbers, booleans, null, binary: rare here, and nlohmann's own
            // forms are the ones the page expects.
            out += value.dump(-1, ' ', false, json::error_handler_t::replace);
    }
}

}  // namespace

void append_string(std::string& out, std::string_view text) {
    if (!append_if_valid_utf8(out, text)) append_if_valid_utf8(out, text::utf8_lossy(text));
}

void append_value(std::string& out, const json& value) {
    // Room for a few escapes and for what the caller adds after the value (the
    // line's closing brace and line feed), so that a long batch is not copied
    // again just for those.
    const std::size_t guess = guessed_size(value);
    out.reserve(out.size() + guess + guess / 32 + 64);
    append_any(out, value);
}

}  // namespace kestrone::json_text
