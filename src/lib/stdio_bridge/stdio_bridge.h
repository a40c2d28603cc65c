#pragma once

#include <functional>
#include <iostream>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "access_policy/access_policy.h"
#include "bridge/page_request.h"
#include "common/result.h"
#include "shell_operations/shell_operations.h"

// The bridge with standard input and output standing in for the page, so the
// companion page's developers, tests and benchmarks can see and drive what the
// program does without a window. One JSON object per line:
//   in:  {"id": <any>, "cmd": "<name>", "args": <any JSON>}    (no args: {})
//        {"id": <any>, "cmd": "<name>", "bytes": "<base64>"}   (a raw payload)
//        either may name the page it stands for, judged by the page access
//        grant as a page would be: "window" (default "main") and "url"
//        (default "kestrone://localhost/index.html"). The shell operations
//        that need no window ("plugin:app|...", "plugin:path|...") are
//        answered as the window answers them; the others are "not found".
//   out: {"id": <id>, "ok": <value>} or {"id": <id>, "err": "<text>"}
//        {"event": "<name>", "payload": <value>}
// A line that is not such a request is answered with {"id": null, "err": ...}
// (or its id, once that is known).
namespace kestrone::stdio_bridge {

inline constexpr std::string_view default_window = "main";
inline constexpr std::string_view default_page_url = "kestrone://localhost/index.html";

// One input line's request, with the page it says it comes from.
struct RequestLine {
    bridge::IncomingRequest request;
    std::string window = std::string(default_window);
    std::string url = std::string(default_page_url);
};

// The request on one input line, or what is wrong with it. `id` receives the
// request's id as soon as it is known, for the answer; it stays null before.
Result<RequestLine> parse_request_line(std::string_view line, nlohmann::json& id);

// Where the bridge's lines go. Called with one whole line at a time, its line
// feed included, under the writer's lock.
class Output {
public:
    virtual ~Output() = default;
    // Writes all of `line`, or says why it could not.
    virtual Result<Done> write(std::string_view line) = 0;
};

class LineWriter;

// Serves request lines and writes their answers and the watch's events to an
// output. serve() and finish() belong to one thread, the one that reads the
// input; events come from the watch's workers. The first write that fails
// closes the output for good: a reader must not get a stream with a line
// missing in the middle.
class Session {
public:
    // `on_output_failure` runs once, on whichever thread saw the write fail,
    // under the writer's lock: it must be quick and must not write.
    Session(Output& output, access_policy::Grant grant, std::function<void()> on_output_failure = {});
    ~Session();
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;

    // One input line; a blank one is skipped.
    void serve(std::string_view line);

    // Why the output failed, once it has.
    std::optional<std::string> output_failure() const;

    // Ends the watch and closes the output, which takes nothing afterwards
    // (a worker may still be winding down).
    void finish();

private:
    std::shared_ptr<LineWriter> writer_;
    events::AppHandle app_;
    access_policy::Grant grant_;
    shell_operations::PortableOperations operations_;
};

// Serves the lines of `in` until its end, or until a write to `out` fails;
// then ends the watch. Returns 0 at the end of input, 1 (with the reason on
// `diagnostics`) when the output failed or the grant could not be built. A
// failure seen by a worker is noticed at the next input line.
int run_stdio_bridge(std::istream& in, std::ostream& out, std::ostream& diagnostics = std::cerr);

// The same on the process's standard input and output, for kestrone-bridge: a
// reader that goes away or a full disk ends the program at once, however long
// its input stays open.
int run_stdio_bridge_on_standard_streams();

}  // namespace kestrone::stdio_bridge
