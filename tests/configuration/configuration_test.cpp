/*
 * Checks parse_configuration against the configuration file committed with the program, read from
 * a path the build supplies as a macro. One test pins the identity, window and bundle values the
 * file gives; the other breaks the text in one place per case and checks that parsing fails with
 * an error that names the problem.
 */
#include "configuration/configuration.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>

namespace kestrone::configuration {
namespace {

// Reads the whole file into a string; if the file cannot be opened, the string is empty.
std::string committed_configuration() {
    std::ifstream file(KESTRONE_CONFIGURATION_FILE);
    std::ostringstream text;
    text << file.rdbuf();
    return text.str();
}

TEST(Configuration, TheCommittedFileGivesTheProgramItsIdentityAndWindow) {
    const Result<Configuration> parsed = parse_configuration(committed_configuration());
    ASSERT_TRUE(parsed.ok()) << parsed.error();
    const Configuration& config = parsed.value();
    EXPECT_EQ(config.identity.product_name, "Kestrone Companion");
    EXPECT_EQ(config.identity.version, "0.6.0");
    EXPECT_EQ(config.identity.identifier, "kestrone.companion");
    EXPECT_EQ(config.identity.package_name, "kestrone-companion");
    EXPECT_EQ(config.identity.description, "A companion bridge for Kestrone");
    EXPECT_EQ(config.identity.authors, "Kestrone");
    EXPECT_EQ(config.window.label, "main");
    EXPECT_EQ(config.window.title, "Kestrone Companion");
    EXPECT_EQ(config.window.width, 1200);
    EXPECT_EQ(config.window.height, 800);
    EXPECT_EQ(config.window.start_page, "index.html");
    EXPECT_TRUE(config.window.resizable && config.window.decorated && config.window.visible &&
                config.window.focused && config.window.closable && config.window.maximizable &&
                config.window.minimizable);
    EXPECT_FALSE(config.window.fullscreen || config.window.maximized || config.window.always_on_top ||
                 config.window.private_browsing);
    EXPECT_EQ(config.bundle.icons,
              (std::vector<std::string>{"icons/32x32.png", "icons/128x128.png", "icons/128x128@2x.png",
                                        "icons/icon.icns", "icons/icon.ico"}));
    EXPECT_EQ(config.bundle.front_end, "dist");
}

// Each broken variant of the committed file, and a word of the error it must give.
TEST(Configuration, MistakesAreFailuresThatSayWhere) {
    const std::string good = committed_configuration();
    // Replaces only the first occurrence. It also flags a case whose `from` text is missing from
    // the committed file, since a key renamed there would otherwise leave the case testing
    // nothing.
    const auto replaced = [&good](const std::string& from, const std::string& to) {
        std::string text = good;
        const std::size_t at = text.find(from);
        EXPECT_NE(at, std::string::npos) << from;
        return text.replace(at, from.size(), to);
    };
    // Each broken text is paired with a fragment the error must contain, not with the whole
    // message.
    const struct {
        std::string text;
        std::string error;
    } cases[] = {
        {replaced("width = 1200", "width = 1200.5"), "expected a size in pixels"},
        {replaced("width = 1200", "width = -3"), "expected a size in pixels"},
        {replaced("width = 1200", "width = "), "expected a size in pixels"},
        {replaced("resizable = yes", "resizable = true"), "expected yes or no"},
        {replaced("label = main", "labl = main"), "unknown key window.labl"},
        {replaced("label = main", "label = main\nlabel = other"), "window.label is given twice"},
        {replaced("[bundle]", "[bundel]"), "unknown section [bundel]"},
        {replaced("[bundle]", "[bundle"), "closing ]"},
        {replaced("title = Kestrone Companion\n", ""), "missing key window.title"},
        {replaced("version = 0.6.0", "version"), "expected key = value"},
        {"product-name = x\n", "before the first [section]"},
    };
    for (const auto& [text, error] : cases) {
        const Result<Configuration> parsed = parse_configuration(text);
        ASSERT_FALSE(parsed.ok()) << error;
        EXPECT_NE(parsed.error().find(error), std::string::npos) << parsed.error();
    }
    // Errors also carry a "line " position; this is checked once, with a value that is neither yes
    // nor no.
    EXPECT_NE(parse_configuration(replaced("resizable = yes", "resizable = maybe")).error().find("line "),
              std::string::npos);
}

}  // namespace
}  // namespace kestrone::configuration
