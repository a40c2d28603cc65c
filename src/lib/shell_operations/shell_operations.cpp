/*
 * Answers the shell commands that need no window. PortableOperations::run answers each
 * "plugin:app|" read from its stored AppInfo and passes the eight "plugin:path|" names to
 * path_operation. path_operation reads its arguments through the string_argument helpers and works
 * on std::filesystem paths by their text alone, except resolve, which reads the working folder,
 * and resolve_directory, which asks standard_folder. A wrong argument is thrown as ArgumentError
 * and turned into a failure reply in run. OperationChain offers each call to its links in order
 * and stops at the first that takes it.
 */
#include "shell_operations/shell_operations.h"

#include <algorithm>
#include <system_error>

#include "files/files.h"

namespace kestrone::shell_operations {

namespace {

using bridge::CommandReply;
using nlohmann::json;
using std::filesystem::path;

// An argument the page got wrong, in the words of the command bridge's own
// argument errors.
struct ArgumentError {
    // The whole message, already in the bridge's wording, which run sends as the failure reply.
    std::string text;
};

// For operation "plugin:path|join" and key "paths" this gives "invalid args `paths` for command
// `plugin:path|join`: ..." and so on; the full operation name, prefix included, is what appears.
ArgumentError invalid(std::string_view operation, std::string_view key, std::string_view why) {
    return {"invalid args `" + std::string(key) + "` for command `" + std::string(operation) +
            "`: " + std::string(why)};
}

// A missing key and a non-object args both count as missing. A key that is present but not a
// string, null included, is a type error that names what was found.
std::string string_argument(std::string_view operation, const json& args, const char* key) {
    if (!args.is_object() || !args.contains(key))
        throw invalid(operation, key, "missing required key " + std::string(key));
    const json& value = args.at(key);
    if (!value.is_string())
        throw invalid(operation, key,
                      "invalid type: " + bridge::describe_json_value(value) + ", expected a string");
    return value.get<std::string>();
}

std::optional<std::string> optional_string_argument(std::string_view operation, const json& args,
                                                    const char* key) {
    // An absent key or an explicit null means no value; any other non-string still throws through
    // string_argument.
    if (!args.is_object() || !args.contains(key) || args.at(key).is_null()) return std::nullopt;
    return string_argument(operation, args, key);
}

std::vector<std::string> strings_argument(std::string_view operation, const json& args, const char* key) {
    if (!args.is_object() || !args.contains(key))
        throw invalid(operation, key, "missing required key " + std::string(key));
    const json& value = args.at(key);
    if (!value.is_array())
        throw invalid(
            operation, key,
            "invalid type: " + bridge::describe_json_value(value) + ", expected a sequence of strings");
    std::vector<std::string> texts;
    // Every element must be a string, and the first one that is not throws for the whole argument.
    // An empty array is accepted and gives an empty list.
    for (const json& item : value) {
        if (!item.is_string())
            throw invalid(operation, key,
                          "invalid type: " + bridge::describe_json_value(item) + ", expected a string");
        texts.push_back(item.get<std::string>());
    }
    return texts;
}

std::string text_of(const path& p) { return files::path_text(p); }

// A path without separators at its end, the root itself excepted.
path without_trailing_separator(path p) {
    while (!p.empty() && !p.has_filename() && p.has_relative_path()) p = p.parent_path();
    return p;
}

// "." and ".." resolved by the text alone; never a separator at the end
// (but for the root); "." for nothing left.
path normalized(const path& p) {
    // lexically_normal can leave a separator at the end, as "foo/./bar/.." gives "foo/"; stripping
    // it makes "foo". An empty input normalizes to empty and so becomes ".".
    path result = without_trailing_separator(p.lexically_normal());
    return result.empty() ? path(".") : result;
}

// Empty parts are skipped so that they add no doubled separator. A later absolute part is simply
// appended as text, so on Linux {"a", "/b"} gives "a//b", normalized to "a/b", and {"a", "",
// "../b"} gives "b".
path joined(const std::vector<std::string>& parts) {
    std::string text;
    for (const auto& part : parts) {
        if (part.empty()) continue;
        if (!text.empty()) text += static_cast<char>(path::preferred_separator);
        text += part;
    }
    return normalized(files::path_from_text(text));
}

// The parts from the last absolute one on, in front of the working folder
// when none is absolute.
Result<path> resolved(const std::vector<std::string>& parts) {
    path result;
    // Walks backward, putting each earlier part in front, and stops once the path is absolute:
    // {"/x", "/a", "b"} gives "/a/b" without looking at "/x".
    for (auto part = parts.rbegin(); part != parts.rend(); ++part) {
        if (part->empty()) continue;
        result = result.empty() ? files::path_from_text(*part) : files::path_from_text(*part) / result;
        if (result.is_absolute()) break;
    }
    // With no absolute part, or no parts at all, the working folder goes in front, so an empty
    // list resolves to the working folder itself, its trailing separator stripped by normalized.
    if (!result.is_absolute()) {
        std::error_code error;
        const path working = std::filesystem::current_path(error);
        // Here a bad result is returned as an error, not thrown, so run reports it through
        // result.error().
        if (error) return Result<path>::failure("the working folder is not known: " + error.message());
        result = working / result;
    }
    return Result<path>::success(normalized(result));
}

// Trailing separators go first, so "a/b/" gives "a". A bare root such as "/" is its own dirname,
// and an empty path or a single name like "a" gives ".".
path dirname(const path& p) {
    const path trimmed = without_trailing_separator(p);
    if (!trimmed.has_relative_path()) return trimmed.empty() ? path(".") : trimmed;
    const path parent = trimmed.parent_path();
    return parent.empty() ? path(".") : parent;
}

std::string basename(const path& p, const std::optional<std::string>& extension) {
    std::string name = text_of(without_trailing_separator(p).filename());
    // The suffix is removed only when it is non-empty and strictly shorter than the name:
    // "a/x.txt" with ".txt" gives "x", but a name that is just ".txt" stays whole.
    if (extension && !extension->empty() && name.size() > extension->size() && name.ends_with(*extension))
        name.resize(name.size() - extension->size());
    return name;
}

Result<json> path_operation(std::string_view operation, std::string_view name, const json& args,
                            const AppInfo& info) {
    if (name == "normalize")
        return Result<json>::success(
            text_of(normalized(files::path_from_text(string_argument(operation, args, "path")))));
    if (name == "join")
        return Result<json>::success(text_of(joined(strings_argument(operation, args, "paths"))));
    if (name == "resolve") {
        auto result = resolved(strings_argument(operation, args, "paths"));
        if (!result.ok()) return Result<json>::failure(result.error());
        return Result<json>::success(text_of(result.value()));
    }
    if (name == "dirname")
        return Result<json>::success(
            text_of(dirname(files::path_from_text(string_argument(operation, args, "path")))));
    if (name == "basename") {
        const path p = files::path_from_text(string_argument(operation, args, "path"));
        return Result<json>::success(basename(p, optional_string_argument(operation, args, "ext")));
    }
    if (name == "extname") {
        const path p = files::path_from_text(string_argument(operation, args, "path"));
        // Taken from the basename so that trailing separators do not hide the name: "a/b.tar.gz/"
        // gives ".gz", and a name without a dot gives "".
        return Result<json>::success(text_of(path(basename(p, std::nullopt)).extension()));
    }
    // Judged by std::filesystem's own rule, so on Windows "/x" is not absolute because it has no
    // root name.
    if (name == "is_absolute")
        return Result<json>::success(
            files::path_from_text(string_argument(operation, args, "path")).is_absolute());
    // resolve_directory
    const std::string directory = string_argument(operation, args, "directory");
    // Any name not tested above arrives here as resolve_directory; run lets through only the eight
    // listed names, so nothing else reaches this point.
    const auto folder = standard_folder(directory, info.identifier);
    if (!folder) return Result<json>::failure("unknown folder: " + directory);
    // A given "path" is joined below the folder and the whole is normalized; without one, the
    // folder is returned as standard_folder gave it.
    const auto below = optional_string_argument(operation, args, "path");
    return Result<json>::success(
        text_of(below ? normalized(*folder / files::path_from_text(*below)) : *folder));
}

}  // namespace

PortableOperations::PortableOperations(AppInfo info) : info_(std::move(info)) {}

bool PortableOperations::run(std::string_view operation, const json& args,
                             const access_policy::RequestSource&, std::function<void(CommandReply)>& reply) {
    constexpr std::string_view app_prefix = "plugin:app|";
    constexpr std::string_view path_prefix = "plugin:path|";
    if (operation.starts_with(app_prefix)) {
        const std::string_view name = operation.substr(app_prefix.size());
        // Each app read maps to one AppInfo field. An unknown name after the prefix is declined
        // with false, without replying, so a later link may answer it.
        const std::string* value = name == "name"            ? &info_.name
                                   : name == "version"       ? &info_.version
                                   : name == "identifier"    ? &info_.identifier
                                   : name == "bundle_type"   ? &info_.bundle_type
                                   : name == "shell_version" ? &info_.shell_version
                                                             : nullptr;
        if (!value) return false;
        reply(CommandReply::success(*value));
        return true;
    }
    if (!operation.starts_with(path_prefix)) return false;
    const std::string_view name = operation.substr(path_prefix.size());
    // This list guards path_operation, which treats every name it does not test as
    // resolve_directory. A path name left out of the list is therefore declined, not misrouted.
    static constexpr std::string_view path_operations[] = {
        "resolve_directory", "resolve", "normalize", "join", "dirname", "extname", "basename", "is_absolute"};
    if (std::find(std::begin(path_operations), std::end(path_operations), name) == std::end(path_operations))
        return false;
    try {
        auto result = path_operation(operation, name, args, info_);
        reply(result.ok() ? CommandReply::success(std::move(result.value()))
                          : CommandReply::failure(result.error()));
    } catch (const ArgumentError& error) {
        reply(CommandReply::failure(error.text));
    }
    return true;
}

bool OperationChain::run(std::string_view operation, const json& args,
                         const access_policy::RequestSource& source,
                         std::function<void(CommandReply)>& reply) {
    // Links are asked in vector order and null entries are skipped. The first that returns true
    // has taken the reply, so no later link is asked.
    for (auto* link : links_)
        if (link && link->run(operation, args, source, reply)) return true;
    return false;
}

bridge::ChooserOpening OperationChain::pick_folder(const std::optional<path>& start_folder,
                                                   std::string_view title,
                                                   std::function<void(bridge::FolderChoice)> chosen) {
    for (auto* link : links_) {
        if (!link) continue;
        const bridge::ChooserOpening opening = link->pick_folder(start_folder, title, chosen);
        // A link without a window answers no_window. The first other answer is passed back, so
        // only one chooser opens.
        if (opening != bridge::ChooserOpening::no_window) return opening;
    }
    return bridge::ChooserOpening::no_window;
}

}  // namespace kestrone::shell_operations
