#include "stdio_bridge/stdio_bridge.h"

#include <algorithm>
#include <array>
#include <optional>
#include <string>
#include <utility>

#include "json_text/json_text.h"
#include "text/text.h"
#include "watch_control/watch_control.h"

namespace kestrone::stdio_bridge {

using nlohmann::json;

// Writes whole lines, one at a time, from any thread. Workers may outlive the
// session and keep their handle to it, so after close() lines are dropped
// instead of written to an output that may be gone.
class LineWriter {
public:
    LineWriter(Output& output, std::function<void()> on_failure)
        : output_(output), on_failure_(std::move(on_failure)) {}

    // `line` without its line feed, which is added here so that the whole
    // line goes out in one write.
    // True once the line is written.
    bool write(std::string& line) {
        line += '\n';
        std::lock_guard lock(mutex_);
        if (closed_) return false;
        Result<Done> written = output_.write(line);
        if (written.ok()) return true;
        closed_ = true;
        failure_ = written.error();
        if (on_failure_) on_failure_();
        return false;
    }

    std::optional<std::string> failure() const {
        std::lock_guard lock(mutex_);
        return failure_;
    }

    void close() {
        std::lock_guard lock(mutex_);
        closed_ = true;
    }

private:
    mutable std::mutex mutex_;
    Output& output_;                      // guarded by mutex_
    std::function<void()> on_failure_;    // guarded by mutex_
    bool closed_ = false;                 // guarded by mutex_
    std::optional<std::string> failure_;  // guarded by mutex_
};

namespace {

// An output line with its two members in a fixed order, id or event first,
// which is how a person reading the stream expects them.
std::string line_of(std::string_view first_key, const json& first, std::string_view second_key,
                    const json& second) {
    std::string line;
    line += '{';
    json_text::append_string(line, first_key);
    line += ':';
    json_text::append_value(line, first);
    line += ',';
    json_text::append_string(line, second_key);
    line += ':';
    json_text::append_value(line, second);
    line += '}';
    return line;
}

void write_reply(LineWriter& writer, const json& id, const bridge::CommandReply& reply) {
    std::string line = line_of("id", id, reply.ok ? "ok" : "err", reply.value);
    writer.write(line);
}

class StdoutEventSink : public events::EventSink {
public:
    explicit StdoutEventSink(std::shared_ptr<LineWriter> writer) : writer_(std::move(writer)) {}

    void emit(std::string_view event, json payload) override { write(event, std::move(payload), nullptr); }

    // There is no page here: an event is taken once it is written out.
    void emit_watch_event(std::string_view event, json payload, events::WatchEventPlace place,
                          events::Receipt taken) override {
        if (write(event, std::move(payload), &place) && taken) taken();
    }

private:
    // The event's line: its name and payload, then the place of a watch
    // event, its log before its position.
    bool write(std::string_view event, json payload, const events::WatchEventPlace* place) {
        try {
            std::string line = line_of("event", event, "payload", payload);
            // The batch is written; its lines need not wait for the write.
            payload = nullptr;
            if (place) {
                line.pop_back();
                if (!place->log.empty()) {
                    line += ",\"log\":";
                    json_text::append_string(line, place->log);
                }
                line += ",\"position\":";
                json_text::append_string(line, place->position);
                line += '}';
            }
            return writer_->write(line);
        } catch (...) {
            // A failed emission is dropped, as the page's own would be.
            return false;
        }
    }

    std::shared_ptr<LineWriter> writer_;
};

Result<bridge::BytesPayload> decode_base64(std::string_view text) {
    std::optional<std::vector<std::uint8_t>> bytes = text::decode_base64(text);
    if (!bytes) return Result<bridge::BytesPayload>::failure("\"bytes\" is not valid base64");
    return Result<bridge::BytesPayload>::success(std::move(*bytes));
}

// The text of an optional string member, moved out of the request.
Result<std::optional<std::string>> take_string(json& request, const char* key) {
    const auto member = request.find(key);
    if (member == request.end()) return Result<std::optional<std::string>>::success(std::nullopt);
    if (!member->is_string()) {
        // Built up piece by piece: GCC 12 at -O3 warns falsely (-Wrestrict) on "\"" + text + "...".
        std::string message(1, '"');
        message += key;
        message += "\" must be a string";
        return Result<std::optional<std::string>>::failure(std::move(message));
    }
    return Result<std::optional<std::string>>::success(std::move(member->get_ref<std::string&>()));
}

bool is_blank(std::string_view line) { return line.find_first_not_of(" \t\r") == std::string_view::npos; }

struct DeepEnough {};

// The request's id as far as `text` shows it before whatever is wrong with
// it, or null. When `text` is only the start of a line, a value that ends
// where the text ends may have been cut short (a number), so it counts only
// once something follows it.
json id_before_fault(std::string_view text, bool cut) {
    json id = nullptr;
    std::optional<json> unconfirmed;
    bool under_id = false;  // the last key of the request's own object was "id"
    const json::parser_callback_t watch = [&](int depth, json::parse_event_t event, json& parsed) {
        if (unconfirmed) {
            id = std::move(*unconfirmed);
            unconfirmed.reset();
        }
        const bool opens =
            event == json::parse_event_t::object_start || event == json::parse_event_t::array_start;
        if (opens && depth + 1 > bridge::max_request_depth) throw DeepEnough{};
        if (depth != 1) return true;
        if (event == json::parse_event_t::key) {
            under_id = parsed == "id";
            return under_id;  // the rest is not kept
        }
        const bool ends = event == json::parse_event_t::value || event == json::parse_event_t::object_end ||
                          event == json::parse_event_t::array_end;
        if (ends && under_id) {
            if (cut) {
                unconfirmed = parsed;
            } else {
                id = parsed;
            }
            under_id = false;
        }
        return true;
    };
    try {
        const json ignored = json::parse(text.begin(), text.end(), watch, false);
    } catch (...) {
        // Too deep, or out of memory: the id stands as far as it was read.
    }
    return id;
}

}  // namespace

Result<RequestLine> parse_request_line(std::string_view line, json& id) {
    using Failure = Result<RequestLine>;
    Result<json> parsed = bridge::parse_request_json(line);
    if (!parsed.ok()) {
        id = id_before_fault(line, false);
        return Failure::failure(parsed.error());
    }
    json& request = parsed.value();
    if (!request.is_object()) return Failure::failure("request must be a JSON object");
    const auto id_field = request.find("id");
    if (id_field == request.end()) return Failure::failure("request has no \"id\"");
    id = std::move(*id_field);

    RequestLine parsed_line{{{}, json::object()}};
    Result<std::optional<std::string>> cmd = take_string(request, "cmd");
    if (!cmd.ok() || !cmd.value())
        return Failure::failure("request needs \"cmd\", the command name as a string");
    parsed_line.request.cmd = std::move(*cmd.value());

    for (auto [key, field] : {std::pair{"window", &parsed_line.window}, std::pair{"url", &parsed_line.url}}) {
        Result<std::optional<std::string>> text = take_string(request, key);
        if (!text.ok()) return Failure::failure(text.error());
        if (text.value()) *field = std::move(*text.value());
    }

    const auto args = request.find("args");
    const auto bytes = request.find("bytes");
    if (args != request.end() && bytes != request.end())
        return Failure::failure("request has both \"args\" and \"bytes\"; send one");
    if (args != request.end()) parsed_line.request.args = std::move(*args);
    if (bytes != request.end()) {
        if (!bytes->is_string()) return Failure::failure("\"bytes\" must be a base64 string");
        Result<bridge::BytesPayload> payload = decode_base64(bytes->get_ref<const std::string&>());
        if (!payload.ok()) return Failure::failure(payload.error());
        parsed_line.request.args = std::move(payload.value());
    }
    return Result<RequestLine>::success(std::move(parsed_line));
}

Session::Session(Output& output, access_policy::Grant grant, std::function<void()> on_output_failure)
    : writer_(std::make_shared<LineWriter>(output, std::move(on_output_failure))),
      app_(std::make_shared<StdoutEventSink>(writer_)),
      grant_(std::move(grant)) {}

Session::~Session() { finish(); }

void Session::serve(std::string_view line) {
    if (is_blank(line)) return;
    json id = nullptr;
    Result<RequestLine> parsed = parse_request_line(line, id);
    if (!parsed.ok()) {
        write_reply(*writer_, id, bridge::CommandReply::failure(parsed.error()));
        return;
    }
    RequestLine& request = parsed.value();
    const access_policy::RequestSource source{request.window, request.url};
    bridge::serve_page_request(std::move(request.request), source, grant_, &operations_, app_,
                               [writer = writer_, id = std::move(id)](bridge::CommandReply reply) {
                                   write_reply(*writer, id, reply);
                               });
}

void Session::serve_too_long(std::string_view start) {
    // The start is all that was kept of the line: its end is cut off.
    const json id = id_before_fault(start, true);
    write_reply(*writer_, id,
                bridge::CommandReply::failure("request line is longer than " +
                                              std::to_string(max_request_line / (1024 * 1024)) +
                                              " MiB; it was skipped"));
}

bool Session::serve_split(std::string_view line, bool too_long) {
    if (too_long) {
        serve_too_long(line);
    } else {
        serve(line);
    }
    return !output_failure();
}

std::optional<std::string> Session::output_failure() const { return writer_->failure(); }

namespace {

// Enough of an over-long line to find its id in, when it comes first.
constexpr std::size_t kept_start_of_a_long_line = 64 * 1024;

}  // namespace

void RequestLineSplitter::keep(std::string_view part) {
    if (too_long_) {
        if (pending_.size() < kept_start_of_a_long_line)
            pending_.append(part.substr(0, kept_start_of_a_long_line - pending_.size()));
        return;
    }
    if (pending_.size() + part.size() <= limit_) {
        pending_.append(part);
        return;
    }
    too_long_ = true;
    pending_.append(
        part.substr(0, kept_start_of_a_long_line - std::min(pending_.size(), kept_start_of_a_long_line)));
    pending_.resize(std::min(pending_.size(), kept_start_of_a_long_line));
    pending_.shrink_to_fit();
}

bool RequestLineSplitter::feed(std::string_view bytes, const Visit& visit) {
    for (std::size_t end; (end = bytes.find('\n')) != std::string_view::npos; bytes.remove_prefix(end + 1)) {
        const std::string_view part = bytes.substr(0, end);
        bool go_on = true;
        if (pending_.empty() && !too_long_ && part.size() <= limit_) {
            // The usual case: a whole line within one read, served where it lies.
            go_on = visit(part, false);
        } else {
            keep(part);
            go_on = visit(pending_, too_long_);
            pending_.clear();
            too_long_ = false;
        }
        if (!go_on) return false;
    }
    keep(bytes);
    return true;
}

void RequestLineSplitter::finish(const Visit& visit) {
    if (pending_.empty() && !too_long_) return;
    visit(pending_, too_long_);
    pending_.clear();
    too_long_ = false;
}

void Session::finish() {
    watch_control::stop_swtor_log_watcher();
    writer_->close();
}

namespace {

class StreamOutput : public Output {
public:
    explicit StreamOutput(std::ostream& out) : out_(out) {}

    Result<Done> write(std::string_view line) override {
        out_.write(line.data(), static_cast<std::streamsize>(line.size()));
        out_.flush();
        if (!out_) return Result<Done>::failure("the output stream failed");
        return Result<Done>::success({});
    }

private:
    std::ostream& out_;
};

}  // namespace

int run_stdio_bridge(std::istream& in, std::ostream& out, std::ostream& diagnostics) {
    Result<access_policy::Grant> grant = access_policy::Grant::built_in();
    if (!grant.ok()) {
        diagnostics << "kestrone-bridge: " << grant.error() << '\n';
        return 1;
    }
    // A tied output would be flushed by every read, on this thread and
    // without the writer's lock, while workers write to it under the lock.
    in.tie(nullptr);
    StreamOutput output(out);
    Session session(output, std::move(grant.value()));
    RequestLineSplitter lines;
    const RequestLineSplitter::Visit serve = [&](std::string_view line, bool too_long) {
        return session.serve_split(line, too_long);
    };
    std::array<char, 64 * 1024> buffer;
    bool going = true;
    while (going && !session.output_failure()) {
        // Never past the end of a line: after a failed write nothing more is read.
        in.get(buffer.data(), static_cast<std::streamsize>(buffer.size()), '\n');
        const auto count = static_cast<std::size_t>(in.gcount());
        if (count == 0 && in.fail() && !in.eof()) in.clear();  // an empty line
        going = lines.feed(std::string_view(buffer.data(), count), serve);
        const auto next = in.peek();
        if (next == std::istream::traits_type::eof()) break;
        if (next == '\n' && going) {
            in.ignore();
            going = lines.feed("\n", serve);
        }
    }
    if (going && !session.output_failure()) lines.finish(serve);
    session.finish();
    if (const std::optional<std::string> failure = session.output_failure()) {
        diagnostics << "kestrone-bridge: cannot write its output: " << *failure << "; the watch is stopped\n";
        return 1;
    }
    return 0;
}

}  // namespace kestrone::stdio_bridge
