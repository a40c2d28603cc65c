#include "page/page_scripts.h"

#include <cstddef>

namespace kestrone::embedded {
extern const unsigned char page_interface_js[];
extern const std::size_t page_interface_js_size;
extern const unsigned char link_interception_js[];
extern const std::size_t link_interception_js_size;
}  // namespace kestrone::embedded

namespace kestrone::page {

std::string page_interface_script() {
    return {reinterpret_cast<const char*>(embedded::page_interface_js), embedded::page_interface_js_size};
}

std::string link_interception_script() {
    return {reinterpret_cast<const char*>(embedded::link_interception_js),
            embedded::link_interception_js_size};
}

}  // namespace kestrone::page
