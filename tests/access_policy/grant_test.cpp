/*
 * Tests the access grant, both the built-in one and grants parsed from text. The built-in grant is
 * built once and shared by every test. The tests check how many catalogue operations are granted
 * in each facility, and that each granted operation has a local entry and then a remote entry,
 * both for window "main". They check which named operations pass or fail from the start page and
 * from the companion page, which window and URL pairs count as covered, and that parse errors name
 * their line.
 */
#include <gtest/gtest.h>

#include <map>
#include <string>

#include "access_policy/access_policy.h"

namespace kestrone::access_policy {
namespace {

// Built on the first call and returned for every later one. If building fails it throws with the
// grant's error text, so a test that uses it fails instead of running against no grant at all.
const Grant& built_in() {
    static const Grant grant = [] {
        auto result = Grant::built_in();
        if (!result.ok()) throw std::runtime_error(result.error());
        return result.value();
    }();
    return grant;
}

// The two pages a request may come from: the companion origin's root, and the start page on the
// local origin.
const std::string companion_page = std::string(companion_origin) + "/";
const std::string start_page = std::string(local_origin) + "/index.html";

// Takes the text between the seven characters of "plugin:" and the first '|'. For example,
// "plugin:window|close" gives "window". Callers assert the prefix first.
std::string facility_of(const std::string& name) {
    return name.substr(7, name.find('|') - 7);  // after "plugin:"
}

// A refused operation must have no entries at all. The ten facility counts add up to 89, and the
// running total is checked against that number separately.
TEST(Grant, GrantsEachFamilyItsOperations) {
    std::map<std::string, int> granted;
    int total = 0;
    for (const auto& operation : built_in().catalogue()) {
        ASSERT_TRUE(operation.name.starts_with("plugin:")) << operation.name;
        if (!operation.granted) {
            EXPECT_TRUE(built_in().entries(operation.name).empty()) << operation.name;
            continue;
        }
        ++granted[facility_of(operation.name)];
        ++total;
    }
    const std::map<std::string, int> expected = {
        {"event", 4}, {"opener", 1}, {"app", 7},       {"window", 26}, {"webview", 4},
        {"path", 8},  {"image", 5},  {"resources", 1}, {"menu", 22},   {"tray", 11},
    };
    EXPECT_EQ(granted, expected);
    EXPECT_EQ(total, 89);
}

TEST(Grant, EveryGrantedOperationHasOneLocalAndOneRemoteEntryForMain) {
    for (const auto& operation : built_in().catalogue()) {
        if (!operation.granted) continue;
        const auto& entries = built_in().entries(operation.name);
        ASSERT_EQ(entries.size(), 2u) << operation.name;
        EXPECT_EQ(entries[0].kind, GrantEntry::Kind::local) << operation.name;
        EXPECT_EQ(entries[1].kind, GrantEntry::Kind::remote) << operation.name;
        for (const auto& entry : entries) EXPECT_EQ(entry.windows, std::vector<std::string>{"main"});
        ASSERT_TRUE(entries[1].pattern.has_value());
        EXPECT_EQ(entries[1].pattern->text(), std::string(companion_origin) + "/*");
    }
}

// Three groups of names: granted from both pages, listed in the catalogue but refused from both,
// and names outside the catalogue. The last group holds near misses of granted names, differing by
// case, a trailing space, a missing operation or an extra segment, and each of them must still be
// refused.
TEST(Grant, NamedOperationsAreGrantedOrRefused) {
    const auto in_catalogue = [](std::string_view name) {
        for (const auto& operation : built_in().catalogue())
            if (operation.name == name) return true;
        return false;
    };
    const RequestSource companion{"main", companion_page};
    const RequestSource local{"main", start_page};
    for (const char* name : {"plugin:event|listen", "plugin:event|unlisten", "plugin:event|emit",
                             "plugin:event|emit_to", "plugin:opener|open", "plugin:menu|new",
                             "plugin:tray|new", "plugin:path|join", "plugin:window|inner_size"}) {
        EXPECT_TRUE(in_catalogue(name)) << name;
        EXPECT_EQ(built_in().check(name, companion), Verdict::granted) << name;
        EXPECT_EQ(built_in().check(name, local), Verdict::granted) << name;
    }
    for (const char* name : {"plugin:window|close", "plugin:window|create", "plugin:window|set_size",
                             "plugin:window|set_position", "plugin:window|set_title", "plugin:webview|create",
                             "plugin:opener|spawn", "plugin:opener|execute", "plugin:opener|kill"}) {
        EXPECT_TRUE(in_catalogue(name)) << name;
        EXPECT_EQ(built_in().check(name, companion), Verdict::not_allowed) << name;
        EXPECT_EQ(built_in().check(name, local), Verdict::not_allowed) << name;
    }
    // Names the shell has never heard of, and near misses of granted ones.
    for (const char* name : {"plugin:nothing|here", "plugin:event|Listen", "plugin:event|listen ",
                             "plugin:event", "plugin:", "plugin:event|listen|x", "get_swtor_log_folder"}) {
        EXPECT_FALSE(in_catalogue(name)) << name;
        EXPECT_EQ(built_in().check(name, companion), Verdict::not_allowed) << name;
    }
    // The exact wording of the two refusal messages.
    EXPECT_EQ(not_allowed_text("plugin:nothing|here"), "Command plugin:nothing|here not allowed by ACL");
    EXPECT_EQ(not_found_text("plugin:menu|new"), "Command plugin:menu|new not found");
}

// Builds the companion host's root URL with the given port in place of the usual one.
std::string with_port(std::string_view port) {
    return "https://" + std::string(companion_host) + ":" + std::string(port) + "/";
}

TEST(Grant, CoversTheStartPageAndTheCompanionInTheMainWindowOnly) {
    // Picks whichever of 8443 and 8444 is not companion_port, so the URL always differs from the
    // companion's by its port alone.
    const std::string other_port = with_port(companion_port == "8443" ? "8444" : "8443");
    struct Case {
        std::string window;
        std::string url;
        bool covered;
    };
    const Case cases[] = {
        {"main", start_page, true},
        {"main", "kestrone://localhost/", true},
        {"main", "kestrone://localhost", true},
        {"main", companion_page, true},
        {"main", std::string(companion_origin) + "/any/path?q#h", true},
        {"main", std::string(companion_origin), true},
        {"other", start_page, false},
        {"other", companion_page, false},
        {"", companion_page, false},
        {"Main", companion_page, false},
        {"main ", companion_page, false},
        {"main", "http://" + std::string(companion_origin.substr(8)) + "/", false},
        {"main", other_port, false},
        {"main", "https://sub." + std::string(companion_origin.substr(8)) + "/", false},
        {"main", std::string(companion_origin) + "@evil.example/", false},
        {"main", "https://evil.example/", false},
        {"main", "kestrone://localhost:1/", false},
        {"main", "kestrone://user@localhost/", false},
        {"main", "kestrone://otherhost/index.html", false},
        {"main", "about:blank", false},
        {"main", "", false},
        {"main", "not a url", false},
    };
    for (const auto& [window, url, covered] : cases) {
        const RequestSource source{window, url};
        // For each case, covers and the verdict on a granted operation must agree.
        EXPECT_EQ(built_in().covers(source), covered) << window << " " << url;
        EXPECT_EQ(built_in().check("plugin:event|listen", source) == Verdict::granted, covered)
            << window << " " << url;
    }
}

// Each text must fail to parse, and its error must contain the listed fragment rather than equal
// it. Lines are counted from 1. The last case names no line, since the missing page entry belongs
// to the whole text.
TEST(Grant, ParseFailuresNameTheLine) {
    const std::pair<const char*, const char*> cases[] = {
        {"local main\n[event]\nfrobnicate listen", "line 3: unknown statement \"frobnicate\""},
        {"local main\ngrant listen", "line 2: an operation needs a [facility]"},
        {"local main\n[event]\ngrant listen\ngrant listen\n", "line 4: plugin:event|listen is listed twice"},
        {"local main\n[Event]\n", "line 2: the facility name"},
        {"local main\n[event]\ngrant Listen\n", "line 3: the operation name \"Listen\""},
        {"local\n", "line 1: local needs a window label"},
        {"remote main\n", "line 1: remote needs a window label and a URL pattern"},
        {"remote main https://companion.example/:x\n", "line 1: the URL pattern"},
        {"local main extra\n", "line 1: unexpected text"},
        {"[event]\ngrant listen\nlocal main\n", "line 3: page entries come before"},
        {"[event]\ngrant listen\n", "no page entry"},
    };
    for (const auto& [text, error] : cases) {
        const auto parsed = Grant::parse(text);
        ASSERT_FALSE(parsed.ok()) << text;
        EXPECT_NE(parsed.error().find(error), std::string::npos) << parsed.error();
    }
}

// Comments, blank lines, leading spaces and a CR LF ending are all accepted. Words after an
// operation name become its description. Window "side" is allowed only under /app/. Because "main"
// has only the local entry, "main" loading a companion URL is refused. The refused operation still
// appears in the catalogue, second and in listed order.
TEST(Grant, AParsedGrantJudgesByItsOwnEntries) {
    const auto parsed = Grant::parse(
        "# a comment\n\n  local main\r\nremote side https://companion.example/app/*\n"
        "[event]\ngrant listen  subscribe\nrefuse emit  send\n");
    ASSERT_TRUE(parsed.ok()) << parsed.error();
    const Grant& grant = parsed.value();
    EXPECT_EQ(grant.check("plugin:event|listen", {"main", "kestrone://localhost/index.html"}),
              Verdict::granted);
    EXPECT_EQ(grant.check("plugin:event|listen", {"side", "https://companion.example/app/x"}),
              Verdict::granted);
    EXPECT_EQ(grant.check("plugin:event|listen", {"main", "https://companion.example/app/x"}),
              Verdict::not_allowed);
    EXPECT_EQ(grant.check("plugin:event|listen", {"side", "https://companion.example/other"}),
              Verdict::not_allowed);
    EXPECT_EQ(grant.check("plugin:event|emit", {"main", "kestrone://localhost/index.html"}),
              Verdict::not_allowed);
    ASSERT_EQ(grant.catalogue().size(), 2u);
    EXPECT_EQ(grant.catalogue()[1].description, "send");
}

}  // namespace
}  // namespace kestrone::access_policy
