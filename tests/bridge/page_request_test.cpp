#include "bridge/page_request.h"

#include <gtest/gtest.h>

#include <optional>

#include "support/test_support.h"
#include "text/text.h"

namespace kestrone::bridge {
namespace {

using nlohmann::json;

std::string nested(std::size_t depth, std::string_view open, std::string_view inner, std::string_view close) {
    std::string text;
    for (std::size_t i = 0; i < depth; ++i) text += open;
    text += inner;
    for (std::size_t i = 0; i < depth; ++i) text += close;
    return text;
}

TEST(ParseRequestJson, RefusesWhatWouldHurtWithAReasonAndNeverThrows) {
    const std::string too_deep = "request is nested deeper than 64 levels";
    const std::string too_large = "request is not JSON: it holds a number too large for a double";
    const std::pair<std::string, std::string> cases[] = {
        {nested(65, "[", "", "]"), too_deep},
        {nested(65, "{\"a\":", "1", "}"), too_deep},
        {"{\"id\": 1, \"args\": " + nested(64, "[", "", "]") + "}", too_deep},
        {nested(100'000, "[", "", ""), too_deep},
        {nested(100'000, "[", "", "]"), too_deep},
        {"1e400", too_large},
        {"{\"id\": [-1e400]}", too_large},
        {std::string(401, '9'), too_large},
        {"{\"args\": {\"folder\": " + std::string(401, '1') + "}}", too_large},
        {"[1, 2", "request is not JSON: parse error at byte 6"},
        {"", "request is not JSON: parse error at byte 1"},
        {"\"\\ud800\"", "request is not JSON: parse error at byte 8"},
    };
    for (const auto& [text, message] : cases) {
        Result<json> parsed = parse_request_json(text);
        ASSERT_FALSE(parsed.ok()) << text.substr(0, 80);
        EXPECT_EQ(parsed.error(), message) << text.substr(0, 80);
    }
}

TEST(ParseRequestJson, TakesAnythingUpToTheLimit) {
    for (const std::string& text :
         {nested(64, "[", "", "]"), nested(63, "{\"a\":", "[]", "}"), std::string("1.7976931348623157e308"),
          std::string(300, '9'),
          std::string("{\"id\": 1, \"cmd\": \"x\", \"args\": {\"folder\": \"\xC3\xA4\"}}")}) {
        Result<json> parsed = parse_request_json(text);
        ASSERT_TRUE(parsed.ok()) << text.substr(0, 80) << ": " << parsed.error();
        EXPECT_EQ(parsed.value(), json::parse(text));
    }
}

// Serves a request as the window would and returns what the page would get.
CommandReply serve(IncomingRequest request, std::string_view window, std::string_view url) {
    const Result<access_policy::Grant> grant = access_policy::Grant::built_in();
    EXPECT_TRUE(grant.ok());
    std::vector<CommandReply> replies;
    serve_page_request(std::move(request), {window, url}, grant.value(), nullptr,
                       std::make_shared<testing::RecordingSink>(),
                       [&](CommandReply reply) { replies.push_back(std::move(reply)); });
    EXPECT_EQ(replies.size(), 1u);
    return replies.empty() ? CommandReply::failure("no reply") : std::move(replies.front());
}

TEST(ServePageRequest, OnlyCoveredPagesReachTheProgramsCommands) {
    constexpr std::string_view start_page = "kestrone://localhost/index.html";
    EXPECT_TRUE(serve({"stop_swtor_log_watcher", json::object()}, "main", start_page).ok);
    EXPECT_EQ(
        serve({"stop_swtor_log_watcher", json::object()}, "main", "kestrone://localhost/other/page.html")
            .value,
        nullptr);
    const std::pair<std::string_view, std::string_view> refused[] = {
        {"main", "http://companion.kestrone.example/"},
        {"main", "https://elsewhere.example/"},
        {"main", "kestrone://localhost.elsewhere.example/index.html"},
        {"other", start_page},
        {"Main", start_page},
        {"main", ""},
    };
    for (const auto& [window, url] : refused) {
        for (const char* name :
             {"stop_swtor_log_watcher", "pick_swtor_log_folder", "no_such_command", "plugin:event|listen"}) {
            const CommandReply reply = serve({name, json::object()}, window, url);
            EXPECT_FALSE(reply.ok) << window << " " << url;
            EXPECT_EQ(reply.value, std::string("Command ") + name + " not allowed by ACL")
                << window << " " << url;
        }
    }
}

TEST(ServePageRequest, ACoveredPageGetsTheBridgesOwnAnswers) {
    constexpr std::string_view start_page = "kestrone://localhost/index.html";
    EXPECT_EQ(serve({"no_such_command", json::object()}, "main", start_page).value,
              "Command no_such_command not found");
    EXPECT_EQ(serve({"plugin:window|close", json::object()}, "main", start_page).value,
              "Command plugin:window|close not allowed by ACL");
    EXPECT_EQ(serve({"pick_swtor_log_folder", json::object()}, "main", start_page).value,
              "pick_swtor_log_folder needs the program's window");
    EXPECT_EQ(
        serve({"start_swtor_folder_watcher", BytesPayload{1}}, "main", start_page).value,
        "invalid args `folder` for command `start_swtor_folder_watcher`: command start_swtor_folder_watcher "
        "expected a value for key folder but the IPC call used a bytes payload");
}

TEST(ServePageRequest, RefusalsAreValidUtf8WhateverTheBytesTheyQuote) {
    for (const std::string_view url : {"kestrone://localhost/index.html", "http://x.example/"}) {
        const CommandReply reply = serve({"get\xFF\xC0_folder", json::object()}, "main", url);
        ASSERT_TRUE(reply.value.is_string());
        EXPECT_TRUE(text::is_valid_utf8(reply.value.get<std::string>()));
        EXPECT_TRUE(
            reply.value.get<std::string>().starts_with("Command get\xEF\xBF\xBD\xEF\xBF\xBD_folder not "));
    }
}

}  // namespace
}  // namespace kestrone::bridge
