/*
 * Builds and consults the access grant. Grant::parse reads the access-grant.conf format line by
 * line into page entries, a catalogue of every listed operation, and a table from each granted
 * operation name to a copy of all page entries. Grant::built_in parses the embedded text once and
 * keeps that result, failure included. Each check parses the request's address once and then tries
 * the entries: the window label must be listed, and the address must be the local origin or fit
 * the entry's remote pattern.
 */
#include "access_policy/access_policy.h"

#include <algorithm>
#include <set>

namespace kestrone::access_policy {

// The text of access-grant.conf, embedded by the build.
extern const std::string_view built_in_grant_text;

namespace {

// Who asked, parsed once per request.
struct ParsedSource {
    std::string_view window_label;
    std::optional<WebUrl> url;  // none when the page's address does not parse
};

// A failed parse leaves url empty, and entry_matches then refuses every entry.
ParsedSource parsed(const RequestSource& source) {
    auto url = parse_web_url(source.page_url);
    return {source.window_label, url.ok() ? std::optional<WebUrl>(std::move(url.value())) : std::nullopt};
}

bool is_local(const WebUrl& url) {
    static const WebUrl local = parse_web_url(local_origin).value();
    return url.scheme == local.scheme && url.host == local.host && url.port == local.port &&
           url.username.empty() && url.password.empty();
}

// The window label is compared exactly before the address is looked at. A remote entry without a
// pattern matches nothing.
bool entry_matches(const GrantEntry& entry, const ParsedSource& source) {
    if (std::find(entry.windows.begin(), entry.windows.end(), source.window_label) == entry.windows.end())
        return false;
    if (!source.url) return false;
    if (entry.kind == GrantEntry::Kind::local) return is_local(*source.url);
    return entry.pattern && entry.pattern->matches(*source.url);
}

// A lower-case letter, then lower-case letters, digits or underscores: "save_2" passes, while
// "Save", "2x" and the empty text fail.
bool is_name(std::string_view text) {
    if (text.empty() || !(text[0] >= 'a' && text[0] <= 'z')) return false;
    return std::all_of(text.begin(), text.end(),
                       [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_'; });
}

std::string_view trimmed(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
    // A trailing carriage return also goes, so CRLF files read like LF ones.
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r'))
        text.remove_suffix(1);
    return text;
}

// The next blank-separated word of the line, taken off it.
std::string_view next_word(std::string_view& line) {
    line = trimmed(line);
    const std::size_t end = std::min(line.find_first_of(" \t"), line.size());
    const std::string_view word = line.substr(0, end);
    line = trimmed(line.substr(end));
    return word;
}

}  // namespace

std::string not_allowed_text(std::string_view name) {
    return "Command " + std::string(name) + " not allowed by ACL";
}
std::string not_found_text(std::string_view name) { return "Command " + std::string(name) + " not found"; }

bool GrantEntry::matches(const RequestSource& source) const { return entry_matches(*this, parsed(source)); }

Result<Grant> Grant::built_in() {
    // Built once, under the language's one-time static initialisation. A broken text stays a
    // failure, and every call returns that same failure.
    static const Result<Grant> grant = [] {
        auto result = parse(built_in_grant_text);
        if (!result.ok())
            return Result<Grant>::failure("the built-in access grant is broken: " + result.error());
        return result;
    }();
    return grant;
}

Result<Grant> Grant::parse(std::string_view text) {
    Grant grant;
    std::string facility;
    std::set<std::string, std::less<>> names;
    std::vector<std::string> granted;
    // Blank and comment lines are counted too, so a failure names the line of the file.
    int line_number = 0;
    while (!text.empty()) {
        const std::size_t end = std::min(text.find('\n'), text.size());
        std::string_view line = trimmed(text.substr(0, end));
        // On a last line without a line feed, end equals the size, and the min keeps the prefix in
        // range.
        text.remove_prefix(std::min(end + 1, text.size()));
        ++line_number;
        const auto fail = [&](const std::string& why) {
            return Result<Grant>::failure("line " + std::to_string(line_number) + ": " + why);
        };
        if (line.empty() || line.front() == '#') continue;

        if (line.front() == '[') {
            if (line.back() != ']') return fail("a facility is written [name]");
            // "[ files ]" names files. "[]" fails as no plain name, and a lone "[" fails on its
            // last character.
            facility = std::string(trimmed(line.substr(1, line.size() - 2)));
            if (!is_name(facility)) return fail("the facility name \"" + facility + "\" is not a plain name");
            continue;
        }
        const std::string_view keyword = next_word(line);
        if (keyword == "local" || keyword == "remote") {
            // names holds every operation listed so far, refused ones too. So all page entries
            // must come first, and each granted operation's copy of pages_ is complete.
            if (!names.empty()) return fail("page entries come before the operations");
            GrantEntry entry{keyword == "local" ? GrantEntry::Kind::local : GrantEntry::Kind::remote, {}, {}};
            const std::string_view window = next_word(line);
            if (window.empty()) return fail(std::string(keyword) + " needs a window label");
            entry.windows.emplace_back(window);
            if (entry.kind == GrantEntry::Kind::remote) {
                const std::string_view pattern = next_word(line);
                if (pattern.empty()) return fail("remote needs a window label and a URL pattern");
                auto parsed_pattern = UrlPattern::parse(pattern);
                if (!parsed_pattern.ok()) return fail(parsed_pattern.error());
                entry.pattern = std::move(parsed_pattern.value());
            }
            if (!line.empty()) return fail("unexpected text after the page entry: " + std::string(line));
            grant.pages_.push_back(std::move(entry));
        } else if (keyword == "grant" || keyword == "refuse") {
            if (facility.empty()) return fail("an operation needs a [facility] line before it");
            const std::string_view operation = next_word(line);
            if (!is_name(operation))
                return fail("the operation name \"" + std::string(operation) + "\" is not a plain name");
            std::string name = "plugin:" + facility + "|" + std::string(operation);
            if (!names.insert(name).second) return fail(name + " is listed twice");
            const bool is_granted = keyword == "grant";
            if (is_granted) granted.push_back(name);
            // The rest of the line becomes the description. Refused operations stay in the
            // catalogue with granted false.
            grant.catalogue_.push_back({std::move(name), is_granted, std::string(line)});
        } else {
            return fail("unknown statement \"" + std::string(keyword) + "\"");
        }
    }
    // Refused operations alone need no page entry. A granted one without any page entry would be
    // granted to no one.
    if (grant.pages_.empty() && !granted.empty())
        return Result<Grant>::failure("operations are granted, but no page entry says to whom");
    for (auto& name : granted) grant.table_.emplace(std::move(name), grant.pages_);
    return Result<Grant>::success(std::move(grant));
}

bool Grant::covers(const RequestSource& source) const {
    const ParsedSource parsed_source = parsed(source);
    return std::any_of(pages_.begin(), pages_.end(),
                       [&](const GrantEntry& entry) { return entry_matches(entry, parsed_source); });
}

Verdict Grant::check(std::string_view operation, const RequestSource& source) const {
    const auto found = table_.find(operation);
    // Refused and unknown names both end here, since only granted names are in table_.
    if (found == table_.end()) return Verdict::not_allowed;
    const ParsedSource parsed_source = parsed(source);
    for (const auto& entry : found->second)
        if (entry_matches(entry, parsed_source)) return Verdict::granted;
    return Verdict::not_allowed;
}

const std::vector<GrantEntry>& Grant::entries(std::string_view operation) const {
    // A static empty vector gives unknown names a reference that stays valid.
    static const std::vector<GrantEntry> none;
    const auto found = table_.find(operation);
    return found == table_.end() ? none : found->second;
}

}  // namespace kestrone::access_policy
