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
// (or its id, when the line shows it before its fault); so is a line longer
// than max_request_line, which is skipped to its end.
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
// request's id as soon as it is known, for the answer: also when the line
// goes wrong after its id (nested too deep, not JSON further on); it stays
// null only when the line shows no id before its fault.
Result<RequestLine> parse_request_line(std::string_view line, nlohmann::json& id);

// The longest request line that is read; a longer one is skipped to its end
// without being kept, and answered with an error.
inline constexpr std::size_t max_request_line = 16 * 1024 * 1024;

// Cuts the bytes read from the input into request lines, looking at each
// byte once however the reads split a line, and keeping no more than
// `limit` bytes of one: of a longer line only its start is kept, to read
// its id from.
class RequestLineSplitter {
public:
    explicit RequestLineSplitter(std::size_t limit = max_request_line) : limit_(limit) {}

    // Called per line, without its line feed; `too_long` with only its start.
    // Returns false to stop.
    using Visit = std::function<bool(std::string_view line, bool too_long)>;

    // Hands each line that `bytes` completes to `visit`; false once visit
    // has asked to stop (what followed is dropped).
    bool feed(std::string_view bytes, const Visit& visit);

    // The input has ended: a last line without its line feed is a line too.
    void finish(const Visit& visit);

private:
    void keep(std::string_view part);

    std::size_t limit_;
    std::string pending_;  // the line begun so far, or the start of one too long
    bool too_long_ = false;
};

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

    // A line longer than max_request_line, of which only `start` was kept.
    void serve_too_long(std::string_view start);

    // The line as a splitter hands it over; true while the output works.
    bool serve_split(std::string_view line, bool too_long);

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
