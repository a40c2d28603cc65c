#include "stdio_bridge/stdio_bridge.h"

#include <array>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "bridge/command_bridge.h"
#include "common/result.h"
#include "watch_control/watch_control.h"

namespace kestrone::stdio_bridge {
namespace {

using nlohmann::json;

// Writes whole lines, one at a time, from any thread. Workers may outlive the
// bridge's run and keep their handle to it, so after close() lines are dropped
// instead of written to a stream that may be gone.
// Every string the program makes is UTF-8, but a replaced character beats a
// lost line should one ever not be.
std::string to_text(const json& value) { return value.dump(-1, ' ', false, json::error_handler_t::replace); }

// An output line with its two members in a fixed order, id or event first,
// which is how a person reading the stream expects them.
std::string line_of(std::string_view first_key, const json& first, std::string_view second_key,
                    const json& second) {
    return "{" + to_text(first_key) + ":" + to_text(first) + "," + to_text(second_key) + ":" +
           to_text(second) + "}";
}

// Writes whole lines, one at a time, from any thread. Workers may outlive the
// bridge's run and keep their handle to it, so after close() lines are dropped
// instead of written to a stream that may be gone.
class LineWriter {
public:
    explicit LineWriter(std::ostream& out) : out_(out) {}

    void write(const std::string& line) {
        std::lock_guard lock(mutex_);
        if (closed_) return;
        out_ << line << '\n';
        out_.flush();
    }

    void reply(const json& id, std::string_view outcome, const json& value) {
        write(line_of("id", id, outcome, value));
    }

    void close() {
        std::lock_guard lock(mutex_);
        closed_ = true;
    }

private:
    std::mutex mutex_;
    std::ostream& out_;    // guarded by mutex_
    bool closed_ = false;  // guarded by mutex_
};

class StdoutEventSink : public events::EventSink {
public:
    explicit StdoutEventSink(std::shared_ptr<LineWriter> writer) : writer_(std::move(writer)) {}

    void emit(std::string_view event, json payload) override {
        try {
            writer_->write(line_of("event", event, "payload", payload));
        } catch (...) {
            // A failed emission is dropped, as the page's own would be.
        }
    }

private:
    std::shared_ptr<LineWriter> writer_;
};

std::optional<std::uint8_t> base64_digit(char c) {
    if (c >= 'A' && c <= 'Z') return static_cast<std::uint8_t>(c - 'A');
    if (c >= 'a' && c <= 'z') return static_cast<std::uint8_t>(c - 'a' + 26);
    if (c >= '0' && c <= '9') return static_cast<std::uint8_t>(c - '0' + 52);
    if (c == '+') return 62;
    if (c == '/') return 63;
    return std::nullopt;
}

// Standard base64; the padding may be left off.
Result<bridge::BytesPayload> decode_base64(std::string_view text) {
    while (!text.empty() && text.back() == '=' && text.size() % 4 != 1) text.remove_suffix(1);
    if (text.size() % 4 == 1) return Result<bridge::BytesPayload>::failure("\"bytes\" is not valid base64");
    bridge::BytesPayload bytes;
    std::uint32_t bits = 0;
    int bit_count = 0;
    for (const char c : text) {
        const std::optional<std::uint8_t> digit = base64_digit(c);
        if (!digit) return Result<bridge::BytesPayload>::failure("\"bytes\" is not valid base64");
        bits = (bits << 6) | *digit;
        bit_count += 6;
        if (bit_count >= 8) {
            bit_count -= 8;
            bytes.push_back(static_cast<std::uint8_t>(bits >> bit_count));
            bits &= (1u << bit_count) - 1;
        }
    }
    return Result<bridge::BytesPayload>::success(std::move(bytes));
}

struct ParsedRequest {
    std::string cmd;
    std::variant<json, bridge::BytesPayload> args;
};

// The request on one input line, or what is wrong with it; `id` is kept for
// the answer as soon as it is known.
Result<ParsedRequest> parse_request(const std::string& line, json& id) {
    using Failure = Result<ParsedRequest>;
    json request;
    try {
        request = json::parse(line);
    } catch (const json::parse_error& error) {
        return Failure::failure("request is not JSON: parse error at byte " + std::to_string(error.byte));
    }
    if (!request.is_object()) return Failure::failure("request must be a JSON object");
    const auto id_field = request.find("id");
    if (id_field == request.end()) return Failure::failure("request has no \"id\"");
    id = *id_field;
    const auto cmd = request.find("cmd");
    if (cmd == request.end() || !cmd->is_string())
        return Failure::failure("request needs \"cmd\", the command name as a string");
    const auto args = request.find("args");
    const auto bytes = request.find("bytes");
    if (args != request.end() && bytes != request.end())
        return Failure::failure("request has both \"args\" and \"bytes\"; send one");

    ParsedRequest parsed{cmd->get<std::string>(), json::object()};
    if (args != request.end()) parsed.args = *args;
    if (bytes != request.end()) {
        if (!bytes->is_string()) return Failure::failure("\"bytes\" must be a base64 string");
        Result<bridge::BytesPayload> payload = decode_base64(bytes->get_ref<const std::string&>());
        if (!payload.ok()) return Failure::failure(payload.error());
        parsed.args = std::move(payload.value());
    }
    return Result<ParsedRequest>::success(std::move(parsed));
}

void serve_line(const std::string& line, LineWriter& writer, const events::AppHandle& app) {
    json id = nullptr;
    Result<ParsedRequest> request = parse_request(line, id);
    if (!request.ok()) {
        writer.reply(id, "err", request.error());
        return;
    }
    bool answered = false;
    auto reply = [&writer, &answered, id](bridge::CommandReply command_reply) {
        answered = true;
        writer.reply(id, command_reply.ok ? "ok" : "err", command_reply.value);
    };
    try {
        bridge::answer_page_request(
            {std::move(request.value().cmd), std::move(request.value().args), reply, app});
    } catch (const std::exception& error) {
        // Out of memory, or no thread could be started: the call must not
        // hang, so it is answered with what went wrong.
        if (!answered) writer.reply(id, "err", std::string("internal error: ") + error.what());
    }
}

bool is_blank(const std::string& line) { return line.find_first_not_of(" \t\r") == std::string::npos; }

}  // namespace

int run_stdio_bridge(std::istream& in, std::ostream& out) {
    auto writer = std::make_shared<LineWriter>(out);
    const events::AppHandle app = std::make_shared<StdoutEventSink>(writer);
    std::string line;
    while (std::getline(in, line)) {
        if (!is_blank(line)) serve_line(line, *writer, app);
    }
    watch_control::stop_swtor_log_watcher();
    writer->close();
    return 0;
}

}  // namespace kestrone::stdio_bridge
