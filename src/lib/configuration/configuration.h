#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"

// The application's configuration: who it is, its one window and what the
// build bundles. The text is kestrone.conf at the root of the tree, embedded by
// the build. Values are plain data; any thread may read them.
namespace kestrone::configuration {

struct Identity {
    std::string product_name;
    std::string version;
    std::string identifier;  // reverse-domain form; also names the web engine's data folder
    std::string package_name;
    std::string description;
    std::string authors;
};

struct WindowSettings {
    std::string label;
    std::string title;
    int width = 0;  // inner size, logical pixels
    int height = 0;
    std::string start_page;  // a page of the built-in page table
    bool resizable = true;
    bool maximizable = true;
    bool minimizable = true;
    bool closable = true;
    bool decorated = true;
    bool visible = true;
    bool focused = true;
    bool fullscreen = false;
    bool maximized = false;
    bool always_on_top = false;
    bool private_browsing = false;
};

struct Bundle {
    std::vector<std::string> icons;  // the first is the window icon
    std::string front_end;           // folder of the built front-end
};

struct Configuration {
    Identity identity;
    WindowSettings window;
    Bundle bundle;
};

// Reads the configuration text. Every key of every section must be given once
// and be valid; an unknown section or key, a repeated key, a value of the
// wrong kind or a missing key is a failure that names the line.
Result<Configuration> parse_configuration(std::string_view text);

}  // namespace kestrone::configuration
