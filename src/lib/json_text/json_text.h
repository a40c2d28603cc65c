#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

// JSON text for what goes out to the page. Batches of log lines are long
// arrays of strings that are nearly all ASCII with nothing to escape, so a
// string is copied a run at a time rather than a character at a time. The
// text is what nlohmann's compact dump() writes (keys in order, non-ASCII
// characters as they are), except that a string which is not valid UTF-8 is
// written with U+FFFD in place of each ill-formed sequence: a replaced
// character beats a lost line. Any thread.
namespace kestrone::json_text {

// Appends the JSON string literal of `text`, quotes included.
void append_string(std::string& out, std::string_view text);

// Appends the compact JSON text of `value`.
void append_value(std::string& out, const nlohmann::json& value);

inline std::string to_text(const nlohmann::json& value) {
    std::string out;
    append_value(out, value);
    return out;
}

}  // namespace kestrone::json_text
