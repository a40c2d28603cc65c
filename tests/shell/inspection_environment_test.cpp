#include "page/inspection_environment.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/test_support.h"

namespace kestrone::page {
namespace {

using testing::environment_variable;
using testing::set_environment;
using testing::unset_environment;

// The engine's own names, from its documentation (WebKitGTK's remote and HTTP
// inspectors; the WebView2 loader's environment overrides): a misspelt name
// would leave the inspector open and every other test passing.
TEST(InspectionEnvironment, NamesTheEnginesOwnVariables) {
    const std::vector<std::string_view> names(remote_inspection_variables().begin(),
                                              remote_inspection_variables().end());
    const std::vector<std::string_view> linux_names = {"WEBKIT_INSPECTOR_SERVER",
                                                       "WEBKIT_INSPECTOR_HTTP_SERVER"};
    const std::vector<std::string_view> windows_names = {"WEBVIEW2_ADDITIONAL_BROWSER_ARGUMENTS",
                                                         "WEBVIEW2_PIPE_FOR_SCRIPT_DEBUGGER",
                                                         "WEBVIEW2_WAIT_FOR_SCRIPT_DEBUGGER"};
    EXPECT_TRUE(names == linux_names || names == windows_names);
}

TEST(InspectionEnvironment, ClearsThemAndNothingElse) {
    for (const std::string_view name : remote_inspection_variables())
        set_environment(std::string(name), "127.0.0.1:9222");
    set_environment("KESTRONE_UNRELATED", "kept");
    clear_remote_inspection_variables();
    for (const std::string_view name : remote_inspection_variables())
        EXPECT_EQ(environment_variable(std::string(name)), std::nullopt) << name;
    EXPECT_EQ(environment_variable("KESTRONE_UNRELATED"), "kept");
    unset_environment("KESTRONE_UNRELATED");
}

}  // namespace
}  // namespace kestrone::page
