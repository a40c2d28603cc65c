#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "access_policy/access_policy.h"
#include "common/result.h"
#include "configuration/configuration.h"
#include "page/built_in_pages.h"
#include "page/url_opener.h"

// The desktop shell: the window "main" with its web view, the built-in pages
// of the program's own origin, the bridge between the page and the program,
// and the delivery of events to the page. This header is the same for every
// platform; each platform's web view sits behind it in shell_<platform>.cpp.
namespace kestrone::shell {

struct WindowIcon {
    int size = 0;                    // width and height in pixels
    std::vector<std::uint8_t> rgba;  // rows top to bottom, four bytes a pixel
};

// Everything the program fixes about itself before the first page runs.
// Built once, on the context thread, then handed to the builder's run.
struct ApplicationContext {
    configuration::Configuration configuration;
    std::vector<page::BuiltInPage> pages;
    WindowIcon window_icon;
    std::string page_interface_script;     // window.kestrone, in every frame
    std::string link_interception_script;  // opens target="_blank" links outside
    access_policy::Grant grant;
    // The companion web service, "https://host[:port]", and a certificate
    // (a PEM file) to trust for its host alone. Development builds only; a
    // release build leaves it empty and trusts the system's authorities.
    std::string companion_origin;
    std::string development_certificate;
    // The web engine's developer tools, for the page's developers: on in
    // Debug builds and in those with a development certificate, off in a
    // release build.
    bool developer_tools = false;
};

// Creates and runs the application. Main thread only, once per process.
class ApplicationBuilder {
public:
    // The facility that opens links outside the window for the pages.
    void add_url_opener(page::UrlOpener opener) { url_opener_ = std::move(opener); }

    // Opens the window, shows the start page and runs the event loop until the
    // window is closed. A failure to start (no display, a missing certificate
    // file, a window that cannot be made) is returned and nothing runs.
    Result<Done> run(ApplicationContext context);

private:
    std::optional<page::UrlOpener> url_opener_;
};

}  // namespace kestrone::shell
