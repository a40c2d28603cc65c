#if !defined(__linux__)
static_assert(false,
              "log_folder_linux.cpp builds on Linux only; other systems have their own log_folder_*.cpp");
#endif

#include <algorithm>
#include <array>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <string_view>
#include <vector>

#include "common/own_account_linux.h"
#include "files/files.h"
#include "log_folder/log_folder.h"

namespace kestrone::log_folder {

namespace {

constexpr std::string_view game_folder = "Star Wars - The Old Republic";
constexpr std::string_view logs_folder = "CombatLogs";
constexpr std::string_view proton_logs_below_library =
    "steamapps/compatdata/1286830/pfx/drive_c/users/steamuser/Documents/Star Wars - The Old "
    "Republic/CombatLogs";

// The files read here are a few kilobytes; anything far larger is not what we are looking for.
constexpr std::size_t max_settings_file = 4 * 1024 * 1024;
// Deeper than any real libraryfolders.vdf, shallow enough that a hostile file cannot exhaust the stack.
constexpr int max_vdf_depth = 32;

// Paths are kept as the bytes the system uses, joined by hand so that nothing is normalised.
void append(std::string& path, std::string_view component) {
    if (!path.empty() && path.back() != '/') path += '/';
    path += component;
}

std::string joined(std::string path, std::string_view component) {
    append(path, component);
    return path;
}

// A relative folder in the environment would make the answer depend on the working folder, so such a
// value is ignored (as the XDG base directory rules say for XDG_*_HOME; Wine refuses it too).
std::optional<std::string> absolute_env(const char* name) {
    const char* value = std::getenv(name);
    if (value == nullptr || value[0] != '/') return std::nullopt;
    return std::string(value);
}

// What the candidates are built from, read afresh on every look-up.
struct Places {
    std::optional<std::string> home;
    std::optional<std::string> user_name;  // a single path component, never "." or ".."
};

bool is_plain_component(std::string_view name) {
    return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos;
}

Places current_places() {
    Places places;
    const auto account = own_account();
    places.home = absolute_env("HOME");
    if (!places.home && account && account->home.starts_with('/')) places.home = account->home;

    // $USER is whatever the caller's environment says, so it only stands in when the system has no name
    // for us, and neither may climb out of the prefix's users folder.
    if (account && is_plain_component(account->name)) {
        places.user_name = account->name;
    } else if (const char* user = std::getenv("USER"); user != nullptr && is_plain_component(user)) {
        places.user_name = std::string(user);
    }
    return places;
}

std::optional<std::string> read_settings_file(const std::string& path) {
    auto file = files::ReadOnlyFile::open(path);
    if (!file) return std::nullopt;
    std::string content;
    std::array<char, 16384> chunk{};
    for (;;) {
        const auto got = file->read_at(content.size(), chunk);
        if (!got) return std::nullopt;
        if (*got == 0) return content;
        if (content.size() + *got > max_settings_file) return std::nullopt;
        content.append(chunk.data(), *got);
    }
}

std::string_view skip_blanks(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
    return text;
}

// One line of user-dirs.dirs in the form xdg-user-dirs-update writes: XDG_DOCUMENTS_DIR="$HOME/Path"
// or XDG_DOCUMENTS_DIR="/absolute/path". Anything else is not taken, as the xdg-user-dirs tools do.
std::optional<std::string> documents_setting(std::string_view line, const std::optional<std::string>& home) {
    constexpr std::string_view key = "XDG_DOCUMENTS_DIR";
    line = skip_blanks(line);
    if (!line.starts_with(key)) return std::nullopt;
    line = skip_blanks(line.substr(key.size()));
    if (!line.starts_with('=')) return std::nullopt;
    line = skip_blanks(line.substr(1));
    if (!line.starts_with('"')) return std::nullopt;
    line.remove_prefix(1);

    // The raw text up to the closing quote, so that an escaped "\$HOME" is not taken for the variable.
    std::size_t end = 0;
    while (end < line.size() && line[end] != '"') end += line[end] == '\\' ? 2 : 1;
    if (end >= line.size()) return std::nullopt;
    std::string_view raw = line.substr(0, end);
    const std::string_view after = skip_blanks(line.substr(end + 1));
    if (!after.empty() && !after.starts_with('#')) return std::nullopt;

    std::string value;
    constexpr std::string_view home_variable = "$HOME";
    if (raw.starts_with(home_variable) &&
        (raw.size() == home_variable.size() || raw[home_variable.size()] == '/')) {
        if (!home) return std::nullopt;
        value = *home;
        raw.remove_prefix(home_variable.size());
        // "$HOME/x" with a home of "/home/u/" should not come out as "/home/u//x".
        if (!value.empty() && value.back() == '/' && raw.starts_with('/')) raw.remove_prefix(1);
    } else if (!raw.starts_with('/')) {
        return std::nullopt;
    }
    for (std::size_t i = 0; i < raw.size(); ++i) {
        if (raw[i] == '\\' && i + 1 < raw.size()) ++i;
        value += raw[i];
    }
    return value;
}

std::optional<std::string> documents_folder(const Places& places) {
    std::optional<std::string> config = absolute_env("XDG_CONFIG_HOME");
    if (!config && places.home) config = joined(*places.home, ".config");

    std::optional<std::string> documents;
    if (config) {
        if (const auto user_dirs = read_settings_file(joined(*config, "user-dirs.dirs")))
            documents = settings::documents_folder(*user_dirs, places.home);
    }
    if (!documents && places.home) documents = joined(*places.home, "Documents");
    return documents;
}

// Valve's KeyValues text, as much of it as libraryfolders.vdf uses: "key" "value" pairs and
// "key" { ... } blocks, // comments, and quoted strings with backslash escapes.
struct VdfNode {
    std::string key;
    std::string value;              // when not a block
    std::vector<VdfNode> children;  // when a block
    bool block = false;
};

class VdfParser {
public:
    explicit VdfParser(std::string_view text) : rest_(text) {}

    // The top-level pairs, or nothing when the text is not well formed.
    std::optional<std::vector<VdfNode>> parse() {
        std::vector<VdfNode> top;
        if (!parse_pairs(top, 0)) return std::nullopt;
        return top;
    }

private:
    enum class TokenKind { string, open, close, end, bad };
    struct Token {
        TokenKind kind;
        std::string text;
    };

    static bool is_space(char c) {
        return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v';
    }

    Token next() {
        for (;;) {
            while (!rest_.empty() && is_space(rest_.front())) rest_.remove_prefix(1);
            if (!rest_.starts_with("//")) break;
            rest_.remove_prefix(std::min(rest_.find('\n'), rest_.size()));
        }
        if (rest_.empty()) return {TokenKind::end, {}};
        const char first = rest_.front();
        if (first == '{' || first == '}') {
            rest_.remove_prefix(1);
            return {first == '{' ? TokenKind::open : TokenKind::close, {}};
        }
        if (first == '"') return quoted();
        // Steam quotes everything it writes, but the format allows bare words too.
        std::size_t end = 0;
        while (end < rest_.size() && !is_space(rest_[end]) && rest_[end] != '{' && rest_[end] != '}' &&
               rest_[end] != '"')
            ++end;
        Token token{TokenKind::string, std::string(rest_.substr(0, end))};
        rest_.remove_prefix(end);
        return token;
    }

    Token quoted() {
        rest_.remove_prefix(1);
        std::string text;
        while (!rest_.empty()) {
            const char c = rest_.front();
            rest_.remove_prefix(1);
            if (c == '"') return {TokenKind::string, std::move(text)};
            if (c != '\\' || rest_.empty()) {
                text += c;
                continue;
            }
            const char escaped = rest_.front();
            rest_.remove_prefix(1);
            switch (escaped) {
                case '\\':
                    text += '\\';
                    break;
                case '"':
                    text += '"';
                    break;
                case 'n':
                    text += '\n';
                    break;
                case 't':
                    text += '\t';
                    break;
                default:
                    text += '\\';
                    text += escaped;
            }
        }
        return {TokenKind::bad, {}};
    }

    // Pairs up to the end of the text (depth 0) or the brace that closes the block.
    bool parse_pairs(std::vector<VdfNode>& into, int depth) {
        for (;;) {
            Token key = next();
            if (key.kind == TokenKind::end) return depth == 0;
            if (key.kind == TokenKind::close) return depth > 0;
            if (key.kind != TokenKind::string) return false;

            VdfNode node{std::move(key.text), {}, {}, false};
            Token value = next();
            if (value.kind == TokenKind::string) {
                node.value = std::move(value.text);
            } else if (value.kind == TokenKind::open && depth < max_vdf_depth) {
                node.block = true;
                if (!parse_pairs(node.children, depth + 1)) return false;
            } else {
                return false;
            }
            into.push_back(std::move(node));
        }
    }

    std::string_view rest_;
};

bool equals_ignoring_case(std::string_view a, std::string_view b) {
    return std::ranges::equal(a, b, [](char x, char y) {
        const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
        return lower(x) == lower(y);
    });
}

bool is_number(std::string_view text) {
    return !text.empty() && std::ranges::all_of(text, [](char c) { return c >= '0' && c <= '9'; });
}

// The libraries a libraryfolders.vdf lists. Current Steam writes
//   "libraryfolders" { "0" { "path" "/x" ... } ... }
// and older Steam wrote "LibraryFolders" { "1" "/x" ... } beside non-numbered keys of its own.
std::vector<std::string> listed_libraries(std::string_view vdf) {
    std::vector<std::string> libraries;
    const auto top = VdfParser(vdf).parse();
    if (!top) return libraries;
    const auto add = [&](const std::string& path) {
        if (path.starts_with('/')) libraries.push_back(path);
    };
    for (const VdfNode& root : *top) {
        if (!root.block || !equals_ignoring_case(root.key, "libraryfolders")) continue;
        for (const VdfNode& entry : root.children) {
            if (!is_number(entry.key)) continue;
            if (!entry.block) {
                add(entry.value);
                continue;
            }
            const auto path = std::ranges::find_if(entry.children, [](const VdfNode& field) {
                return !field.block && equals_ignoring_case(field.key, "path");
            });
            if (path != entry.children.end()) add(path->value);
        }
    }
    return libraries;
}

std::vector<std::string> steam_roots(const Places& places) {
    std::vector<std::string> roots;
    if (places.home) roots.push_back(joined(*places.home, ".local/share/Steam"));
    if (auto data = absolute_env("XDG_DATA_HOME")) roots.push_back(joined(std::move(*data), "Steam"));
    if (places.home) {
        for (const std::string_view below_home :
             {".steam/steam", ".steam/root", ".steam/debian-installation",
              ".var/app/com.valvesoftware.Steam/.local/share/Steam", "snap/steam/common/.local/share/Steam"})
            roots.push_back(joined(*places.home, below_home));
    }
    return roots;
}

std::vector<std::string> wine_prefixes(const Places& places) {
    std::vector<std::string> prefixes;
    if (auto prefix = absolute_env("WINEPREFIX")) prefixes.push_back(std::move(*prefix));
    if (!places.home) return prefixes;
    prefixes.push_back(joined(*places.home, ".wine"));

    // Lutris gives every game a prefix of its own under ~/Games.
    const std::string games = joined(*places.home, "Games");
    std::vector<std::string> names;
    files::list_directory(games,
                          [&](const files::DirectoryEntry& entry) { names.push_back(entry.name.native()); });
    std::ranges::sort(names);
    for (const std::string& name : names) prefixes.push_back(joined(games, name));
    return prefixes;
}

// Every folder the game may be writing to, most likely first; the same folder is listed once.
std::vector<std::string> candidate_folders() {
    const Places places = current_places();
    std::vector<std::string> candidates;

    if (auto documents = documents_folder(places)) {
        append(*documents, game_folder);
        append(*documents, logs_folder);
        candidates.push_back(std::move(*documents));
    }

    for (const std::string& root : steam_roots(places)) {
        if (!files::is_directory(root)) continue;
        std::vector<std::string> libraries{root};
        if (const auto vdf = read_settings_file(joined(root, "steamapps/libraryfolders.vdf"))) {
            const auto listed = settings::steam_libraries(*vdf);
            libraries.insert(libraries.end(), listed.begin(), listed.end());
        }
        for (const std::string& library : libraries)
            candidates.push_back(joined(library, proton_logs_below_library));
    }

    if (places.user_name) {
        for (std::string prefix : wine_prefixes(places)) {
            for (const std::string_view component :
                 {std::string_view("drive_c/users"), std::string_view(*places.user_name),
                  std::string_view("Documents"), game_folder, logs_folder})
                append(prefix, component);
            candidates.push_back(std::move(prefix));
        }
    }

    // ~/.steam/steam is usually a link to ~/.local/share/Steam, and XDG_DATA_HOME is often the default.
    std::vector<std::string> unique;
    for (std::string& candidate : candidates)
        if (std::ranges::find(unique, candidate) == unique.end()) unique.push_back(std::move(candidate));
    return unique;
}

}  // namespace

namespace settings {

std::optional<std::string> documents_folder(std::string_view user_dirs,
                                            const std::optional<std::string>& home) {
    std::optional<std::string> documents;
    std::string_view rest = user_dirs;
    while (!rest.empty()) {
        const std::size_t end = std::min(rest.find('\n'), rest.size());
        std::string_view line = rest.substr(0, end);
        rest.remove_prefix(std::min(end + 1, rest.size()));
        if (line.ends_with('\r')) line.remove_suffix(1);
        // As in a shell script, a later assignment overrides an earlier one.
        if (auto setting = documents_setting(line, home)) documents = std::move(setting);
    }
    return documents;
}

std::vector<std::string> steam_libraries(std::string_view libraryfolders_vdf) {
    return listed_libraries(libraryfolders_vdf);
}

}  // namespace settings

std::optional<std::filesystem::path> find_swtor_log_folder() {
    try {
        for (const std::string& candidate : candidate_folders())
            if (files::is_directory(candidate)) return std::filesystem::path(candidate);
    } catch (const std::exception&) {
        // Out of memory or a path the library refuses: the user can still choose the folder by hand.
    }
    return std::nullopt;
}

std::optional<std::filesystem::path> find_documents_folder() {
    try {
        std::optional<std::string> documents = documents_folder(current_places());
        if (documents && files::is_directory(*documents)) return std::filesystem::path(*documents);
    } catch (const std::exception&) {
        // Out of memory: the chooser starts where the system likes.
    }
    return std::nullopt;
}

}  // namespace kestrone::log_folder
