// A request line of kestrone-bridge, whatever its bytes: it is taken apart or
// refused with a reason, never crashes, and what the bridge would write back
// is JSON that reads as the value it came from.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "bridge/page_request.h"
#include "json_text/json_text.h"
#include "stdio_bridge/stdio_bridge.h"
#include "text/text.h"

namespace {

void require(bool promise) {
    if (!promise) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace kestrone;
    using nlohmann::json;
    const std::string_view line(reinterpret_cast<const char*>(data), size);

    json id = nullptr;
    Result<stdio_bridge::RequestLine> request = stdio_bridge::parse_request_line(line, id);
    if (!request.ok()) require(text::is_valid_utf8(request.error()));

    Result<json> value = bridge::parse_request_json(line);
    if (!value.ok()) {
        require(text::is_valid_utf8(value.error()));
        return 0;
    }
    // The program's writer against the value it wrote.
    const std::string written = json_text::to_text(value.value());
    require(json::parse(written) == value.value());
    require(written == value.value().dump());
    return 0;
}
