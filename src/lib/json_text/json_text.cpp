#include "json_text/json_text.h"

#include <array>
#include <cstdint>
#include <cstring>

#include "text/text.h"

namespace kestrone::json_text {
namespace {

using nlohmann::json;

constexpr std::uint64_t every_byte(std::uint8_t byte) { return 0x0101010101010101ull * byte; }

// Whether any byte of the word is below 0x20, a quote or a backslash: the
// bytes that a JSON string cannot hold as they are. Bytes from 0x80 up are
// left alone (the text is valid UTF-8 by now), which is why the zero-byte
// tests below mask with ~word.
bool needs_escape(std::uint64_t word) {
    constexpr std::uint64_t high_bits = every_byte(0x80);
    const auto has_zero_byte = [](std::uint64_t x) { return (x - every_byte(0x01)) & ~x & high_bits; };
    const std::uint64_t control = (word - every_byte(0x20)) & ~word & high_bits;
    return (control | has_zero_byte(word ^ every_byte('"')) | has_zero_byte(word ^ every_byte('\\'))) != 0;
}

bool needs_escape(unsigned char c) { return c < 0x20 || c == '"' || c == '\\'; }

// How many bytes from p on can be copied as they are.
std::size_t plain_run_length(const char* p, std::size_t size) {
    std::size_t i = 0;
    for (; i + 8 <= size; i += 8) {
        std::uint64_t word;
        std::memcpy(&word, p + i, sizeof word);
        if (needs_escape(word)) break;
    }
    while (i < size && !needs_escape(static_cast<unsigned char>(p[i]))) ++i;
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

void append_valid_utf8_string(std::string& out, std::string_view text) {
    out += '"';
    std::size_t i = 0;
    while (i < text.size()) {
        const std::size_t run = plain_run_length(text.data() + i, text.size() - i);
        out.append(text.data() + i, run);
        i += run;
        if (i == text.size()) break;
        append_escape(out, static_cast<unsigned char>(text[i++]));
    }
    out += '"';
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
    if (text::is_valid_utf8(text))
        append_valid_utf8_string(out, text);
    else
        append_valid_utf8_string(out, text::utf8_lossy(text));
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
