/*
 * Tests PortableOperations, the built-in answers to app and path operations, behind the
 * bridge::ShellOperations interface. A run either claims an operation and replies exactly once, or
 * declines it and never replies. The tests cover app identity, path arithmetic on text, argument
 * errors, and which names are left to the host. They also cover chaining behind a host's own
 * operations in OperationChain, and the full route through serve_page_request, where the built-in
 * access grant is checked before any operation is looked up.
 */
#include "shell_operations/shell_operations.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "access_policy/access_policy.h"
#include "bridge/page_request.h"
#include "support/test_support.h"

namespace kestrone::shell_operations {
namespace {

using bridge::CommandReply;
using nlohmann::json;

// The companion's main window at the companion origin. Direct run calls made with it skip the
// access grant entirely.
const access_policy::RequestSource companion{"main", access_policy::companion_origin};

// Runs the operation as a host would; nothing when it is not one of ours.
std::optional<CommandReply> run(bridge::ShellOperations& operations, std::string_view name,
                                const json& args = json::object()) {
    // The callback keeps only the last reply, so the separate counter is what catches a second
    // reply.
    std::optional<CommandReply> reply;
    int replies = 0;
    std::function<void(CommandReply)> record = [&](CommandReply r) {
        ++replies;
        reply = std::move(r);
    };
    const bool ran = operations.run(name, args, companion, record);
    // Encodes the contract: a claimed operation replies exactly once, and a declined one never
    // replies.
    EXPECT_EQ(replies, ran ? 1 : 0) << name;
    return reply;
}

// A fresh PortableOperations for each call, so no state carries over between cases. It returns "no
// reply" when the operation was declined.
json value_of(std::string_view name, const json& args = json::object()) {
    PortableOperations operations;
    const auto reply = run(operations, name, args);
    if (!reply) return "no reply";
    EXPECT_TRUE(reply->ok) << name << " " << args.dump() << ": " << reply->value.dump();
    return reply->value;
}

TEST(PortableOperations, TellTheApplicationsIdentity) {
    EXPECT_EQ(value_of("plugin:app|name"), "Kestrone Companion");
    EXPECT_EQ(value_of("plugin:app|version"), "0.6.0");
    EXPECT_EQ(value_of("plugin:app|identifier"), "kestrone.companion");
    EXPECT_EQ(value_of("plugin:app|shell_version"), "0.6.0");
}

TEST(PortableOperations, WorkOnPathTextsAlone) {
    // The expected strings use '/', so the table only holds where that is the native separator.
    if (std::filesystem::path::preferred_separator != '/')
        GTEST_SKIP() << "the table is written in POSIX paths";
    struct Case {
        const char* operation;
        json args;
        json result;
    };
    // Worked cases. "/../x" gives "/x" because ".." at the root stays at the root, but "../x"
    // keeps its "..". join does not restart on an absolute piece ("a","/b" gives "a/b"), while
    // resolve does ("/c" restarts, giving "/c/d"). basename leaves ".txt" whole when stripping
    // ".txt" would leave nothing. extname of ".bashrc" is empty because a leading dot is not an
    // extension, and "/a.d/b" looks only at the last component.
    const Case cases[] = {
        {"normalize", {{"path", "/a/./b/../c/"}}, "/a/c"},
        {"normalize", {{"path", "a//b"}}, "a/b"},
        {"normalize", {{"path", "a/.."}}, "."},
        {"normalize", {{"path", ""}}, "."},
        {"normalize", {{"path", "/../x"}}, "/x"},
        {"normalize", {{"path", "../x"}}, "../x"},
        {"normalize", {{"path", "/"}}, "/"},
        {"join", {{"paths", {"/a", "b/", "../c", "d.txt"}}}, "/a/c/d.txt"},
        {"join", {{"paths", {"a", "/b"}}}, "a/b"},
        {"join", {{"paths", {"", "a", ""}}}, "a"},
        {"join", {{"paths", json::array()}}, "."},
        {"resolve", {{"paths", {"/a", "b", "/c", "d"}}}, "/c/d"},
        {"resolve", {{"paths", {"/a/b", "../x/"}}}, "/a/x"},
        {"dirname", {{"path", "/a/b/c.txt"}}, "/a/b"},
        {"dirname", {{"path", "/a/b/"}}, "/a"},
        {"dirname", {{"path", "/a"}}, "/"},
        {"dirname", {{"path", "/"}}, "/"},
        {"dirname", {{"path", "a"}}, "."},
        {"dirname", {{"path", ""}}, "."},
        {"basename", {{"path", "/a/b/c.txt"}}, "c.txt"},
        {"basename", {{"path", "/a/b/"}}, "b"},
        {"basename", {{"path", "/a/b/c.txt"}, {"ext", ".txt"}}, "c"},
        {"basename", {{"path", "/a/.txt"}, {"ext", ".txt"}}, ".txt"},
        {"basename", {{"path", "/"}}, ""},
        {"extname", {{"path", "/a/combat_2024.txt"}}, ".txt"},
        {"extname", {{"path", "a.b.c"}}, ".c"},
        {"extname", {{"path", "a."}}, "."},
        {"extname", {{"path", ".bashrc"}}, ""},
        {"extname", {{"path", "/a.d/b"}}, ""},
        {"extname", {{"path", ".."}}, ""},
        {"is_absolute", {{"path", "/a"}}, true},
        {"is_absolute", {{"path", "a/b"}}, false},
        {"is_absolute", {{"path", ""}}, false},
    };
    for (const auto& [operation, args, result] : cases)
        EXPECT_EQ(value_of(std::string("plugin:path|") + operation, args), result)
            << operation << " " << args.dump();
}

TEST(PortableOperations, ResolveStartsFromTheWorkingFolder) {
    if (std::filesystem::path::preferred_separator != '/')
        GTEST_SKIP() << "the test is written in POSIX paths";
    testing::TempFolder folder;
    // current_path is process-wide. It is restored right after the call, and value_of only uses
    // EXPECT, so the restore always runs.
    const auto previous = std::filesystem::current_path();
    std::filesystem::current_path(folder.path());
    const json resolved = value_of("plugin:path|resolve", {{"paths", {"a", "../b"}}});
    std::filesystem::current_path(previous);
    // Relative pieces start from the working folder: "a" then "../b" lands on folder/b, compared
    // in canonical form.
    EXPECT_EQ(resolved, (std::filesystem::canonical(folder.path()) / "b").string());
}

// Messages follow "invalid args `key` for command `name`: reason". Arguments given as an array
// count as a missing key, and a bad element inside a sequence reports that element's own type. An
// unknown folder name gets a plain message of its own instead.
TEST(PortableOperations, RefuseBadArgumentsWithAReason) {
    PortableOperations operations;
    const std::pair<std::pair<const char*, json>, std::string> cases[] = {
        {{"plugin:path|normalize", json::object()},
         "invalid args `path` for command `plugin:path|normalize`: missing required key path"},
        {{"plugin:path|normalize", json::array()},
         "invalid args `path` for command `plugin:path|normalize`: missing required key path"},
        {{"plugin:path|dirname", {{"path", 5}}},
         "invalid args `path` for command `plugin:path|dirname`: invalid type: integer `5`, expected a "
         "string"},
        {{"plugin:path|join", {{"paths", "a"}}},
         "invalid args `paths` for command `plugin:path|join`: invalid type: string \"a\", expected a "
         "sequence of "
         "strings"},
        {{"plugin:path|join", {{"paths", {"a", nullptr}}}},
         "invalid args `paths` for command `plugin:path|join`: invalid type: null, expected a string"},
        {{"plugin:path|basename", {{"path", "a"}, {"ext", true}}},
         "invalid args `ext` for command `plugin:path|basename`: invalid type: boolean `true`, expected a "
         "string"},
        {{"plugin:path|resolve_directory", {{"directory", "documents"}}}, "unknown folder: documents"},
    };
    for (const auto& [request, error] : cases) {
        const auto reply = run(operations, request.first, request.second);
        // ASSERT rather than EXPECT, since the next lines dereference the reply.
        ASSERT_TRUE(reply.has_value()) << request.first;
        EXPECT_FALSE(reply->ok) << request.first;
        EXPECT_EQ(reply->value, error);
    }
}

// Matching is exact: an empty operation after "plugin:path|", the wrong-case "Join" and a trailing
// space after "name" are all declined. So are app operations such as register_listener and exit.
TEST(PortableOperations, LeaveEveryOtherOperationToTheHost) {
    PortableOperations operations;
    for (const char* name :
         {"plugin:event|listen", "plugin:opener|open", "plugin:window|inner_size",
          "plugin:app|register_listener", "plugin:app|exit", "plugin:path|", "plugin:path|Join",
          "plugin:menu|new", "plugin:tray|new", "get_swtor_log_folder", "plugin:app|name "})
        EXPECT_FALSE(run(operations, name).has_value()) << name;
}

// A host's own operation in front of the portable ones.
class WindowTitle : public bridge::ShellOperations {
public:
    // Claims only these two names and declines everything else, so the chain falls through to the
    // next link.
    bool run(std::string_view operation, const json&, const access_policy::RequestSource&,
             std::function<void(CommandReply)>& reply) override {
        if (operation != "plugin:window|title" && operation != "plugin:app|name") return false;
        reply(CommandReply::success("from the window"));
        return true;
    }
};

// Links are asked in order. plugin:app|name is answered by the window link even though the
// portable link also has it, and a name that no link claims gets no reply at all.
TEST(OperationChain, TheFirstLinkThatHasTheOperationAnswers) {
    WindowTitle window;
    PortableOperations portable;
    OperationChain chain({&window, &portable});
    EXPECT_EQ(run(chain, "plugin:window|title")->value, "from the window");
    EXPECT_EQ(run(chain, "plugin:app|name")->value, "from the window");
    EXPECT_EQ(run(chain, "plugin:app|version")->value, "0.6.0");
    EXPECT_FALSE(run(chain, "plugin:menu|new").has_value());
}

// Through the one entry point, as a page's request travels.
TEST(PortableOperations, ServeGrantedRequestsAndLeaveTheRestNotFound) {
    const auto grant = access_policy::Grant::built_in();
    ASSERT_TRUE(grant.ok()) << grant.error();
    PortableOperations operations;
    // Falls back to a failure reading "no reply" if serve_page_request never calls back, so the
    // value comparisons below still fail readably.
    const auto serve = [&](std::string cmd, const access_policy::RequestSource& source) {
        std::optional<CommandReply> reply;
        bridge::serve_page_request({std::move(cmd), json::object()}, source, grant.value(), &operations,
                                   nullptr, [&](CommandReply r) { reply = std::move(r); });
        return reply.value_or(CommandReply::failure("no reply"));
    };
    const std::string companion_page = std::string(access_policy::companion_origin) + "/";
    const access_policy::RequestSource page{"main", companion_page};
    const access_policy::RequestSource start_page{"main", "kestrone://localhost/index.html"};
    const access_policy::RequestSource elsewhere{"main", "https://evil.example/"};

    EXPECT_EQ(serve("plugin:app|version", page).value, "0.6.0");
    EXPECT_EQ(serve("plugin:app|identifier", start_page).value, "kestrone.companion");
    // These names are granted but no link claims them, so they come back as "not found".
    EXPECT_EQ(serve("plugin:menu|new", page).value, "Command plugin:menu|new not found");
    EXPECT_EQ(serve("plugin:tray|new", page).value, "Command plugin:tray|new not found");
    EXPECT_EQ(serve("plugin:app|register_listener", page).value,
              "Command plugin:app|register_listener not found");
    // A name the grant does not cover is refused before any lookup, even one that exists nowhere,
    // like plugin:no|such.
    EXPECT_EQ(serve("plugin:window|close", page).value, "Command plugin:window|close not allowed by ACL");
    EXPECT_EQ(serve("plugin:no|such", page).value, "Command plugin:no|such not allowed by ACL");
    EXPECT_EQ(serve("plugin:app|version", elsewhere).value, "Command plugin:app|version not allowed by ACL");
    // The window label counts too: "other" is refused even at the companion origin.
    EXPECT_EQ(serve("plugin:app|version", {"other", companion_page}).value,
              "Command plugin:app|version not allowed by ACL");
}

}  // namespace
}  // namespace kestrone::shell_operations
