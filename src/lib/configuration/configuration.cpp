/*
 * Reads the configuration text line by line into a Configuration. setters_for maps every qualified
 * key ("section.key") to a setter that checks one kind of value and writes it into a field of the
 * configuration being built, so the map's keys are also the full list of required keys.
 * parse_configuration tracks the current section, looks each key up in that map, records which
 * keys it has set, and at the end fails on the first key never given.
 */
#include "configuration/configuration.h"

#include <charconv>
#include <functional>
#include <map>
#include <set>

namespace kestrone::configuration {
namespace {

using Setter = std::function<Result<Done>(std::string_view value)>;

// Line feeds never reach here, since lines are split on them first; dropping '\r' is what lets CR
// LF text read like LF text.
std::string_view trim(std::string_view text) {
    const auto is_blank = [](char c) { return c == ' ' || c == '\t' || c == '\r'; };
    while (!text.empty() && is_blank(text.front())) text.remove_prefix(1);
    while (!text.empty() && is_blank(text.back())) text.remove_suffix(1);
    return text;
}

Setter text_setter(std::string& target) {
    // The value arrives already trimmed, so a value of only blanks fails here as empty.
    return [&target](std::string_view value) {
        if (value.empty()) return Result<Done>::failure("the value is empty");
        target = std::string(value);
        return Result<Done>::success({});
    };
}

Setter flag_setter(bool& target) {
    // Exactly "yes" or "no", case included: "Yes" or "true" is a failure.
    return [&target](std::string_view value) {
        if (value == "yes")
            target = true;
        else if (value == "no")
            target = false;
        else
            return Result<Done>::failure("expected yes or no, found \"" + std::string(value) + "\"");
        return Result<Done>::success({});
    };
}

// Decimal digits only, so that the reading does not depend on the locale.
Setter size_setter(int& target) {
    return [&target](std::string_view value) {
        int number = 0;
        // The whole value must be digits: from_chars stops at "px" in "12px", so end falls short
        // and it fails; "-5" parses but fails the range, and a number past int fails with an
        // error. Accepted range is 1 to 100000.
        const auto [end, error] = std::from_chars(value.data(), value.data() + value.size(), number);
        if (error != std::errc() || end != value.data() + value.size() || number <= 0 || number > 100000)
            return Result<Done>::failure("expected a size in pixels, found \"" + std::string(value) + "\"");
        target = number;
        return Result<Done>::success({});
    };
}

Setter list_setter(std::vector<std::string>& target) {
    return [&target](std::string_view value) {
        // A repeated key is rejected before a setter runs, so clearing only drops the defaults.
        target.clear();
        while (!value.empty()) {
            const std::size_t end = value.find_first_of(" \t");
            target.emplace_back(value.substr(0, end));
            // Trimming after each item swallows runs of blanks: "a.png  b.png" gives two items,
            // not an empty one between them.
            value = trim(end == std::string_view::npos ? std::string_view() : value.substr(end));
        }
        if (target.empty()) return Result<Done>::failure("the list is empty");
        return Result<Done>::success({});
    };
}

// Every setter holds a reference into config, so the map must not outlive the configuration it was
// built from.
std::map<std::string, Setter, std::less<>> setters_for(Configuration& config) {
    Identity& id = config.identity;
    WindowSettings& window = config.window;
    return {
        {"identity.product-name", text_setter(id.product_name)},
        {"identity.version", text_setter(id.version)},
        {"identity.identifier", text_setter(id.identifier)},
        {"identity.package-name", text_setter(id.package_name)},
        {"identity.description", text_setter(id.description)},
        {"identity.authors", text_setter(id.authors)},
        {"window.label", text_setter(window.label)},
        {"window.title", text_setter(window.title)},
        {"window.width", size_setter(window.width)},
        {"window.height", size_setter(window.height)},
        {"window.start-page", text_setter(window.start_page)},
        {"window.resizable", flag_setter(window.resizable)},
        {"window.maximizable", flag_setter(window.maximizable)},
        {"window.minimizable", flag_setter(window.minimizable)},
        {"window.closable", flag_setter(window.closable)},
        {"window.decorated", flag_setter(window.decorated)},
        {"window.visible", flag_setter(window.visible)},
        {"window.focused", flag_setter(window.focused)},
        {"window.fullscreen", flag_setter(window.fullscreen)},
        {"window.maximized", flag_setter(window.maximized)},
        {"window.always-on-top", flag_setter(window.always_on_top)},
        {"window.private-browsing", flag_setter(window.private_browsing)},
        {"bundle.icons", list_setter(config.bundle.icons)},
        {"bundle.front-end", text_setter(config.bundle.front_end)},
    };
}

}  // namespace

Result<Configuration> parse_configuration(std::string_view text) {
    using Failure = Result<Configuration>;
    Configuration config;
    const auto setters = setters_for(config);
    std::set<std::string, std::less<>> seen;
    std::string section;
    int line_number = 0;
    while (!text.empty()) {
        ++line_number;
        const std::size_t end = text.find('\n');
        const std::string_view line = trim(text.substr(0, end));
        // A last line without a line feed is still read; text ending in a line feed stops the loop
        // without counting an extra line.
        text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
        const std::string where = "line " + std::to_string(line_number) + ": ";
        // Only a line starting with '#' is a comment; a '#' later in a line stays part of its
        // value.
        if (line.empty() || line.front() == '#') continue;
        if (line.front() == '[') {
            if (line.back() != ']') return Failure::failure(where + "a section name needs a closing ]");
            // "[ window ]" names the section "window"; "[]" gives an empty name and fails as
            // unknown.
            section = std::string(trim(line.substr(1, line.size() - 2)));
            if (section != "identity" && section != "window" && section != "bundle")
                return Failure::failure(where + "unknown section [" + section + "]");
            continue;
        }
        const std::size_t equals = line.find('=');
        if (equals == std::string_view::npos) return Failure::failure(where + "expected key = value");
        if (section.empty()) return Failure::failure(where + "a key before the first [section]");
        const std::string key = section + "." + std::string(trim(line.substr(0, equals)));
        const auto setter = setters.find(key);
        if (setter == setters.end()) return Failure::failure(where + "unknown key " + key);
        // Duplicates are caught across repeated section headers too, since seen holds qualified
        // keys.
        if (!seen.insert(key).second) return Failure::failure(where + key + " is given twice");
        const Result<Done> set = setter->second(trim(line.substr(equals + 1)));
        if (!set.ok()) return Failure::failure(where + key + ": " + set.error());
    }
    // The map is sorted, so of several missing keys the first in alphabetical order is named,
    // without a line number.
    for (const auto& [key, setter] : setters) {
        if (!seen.contains(key)) return Failure::failure("missing key " + key);
    }
    return Result<Configuration>::success(std::move(config));
}

}  // namespace kestrone::configuration
