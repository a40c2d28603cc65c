// The reader at the far end of the pipe in the backfill and resume
// benchmarks: it checks that what comes in is exactly the given logs, every
// line whole, once and in order, and says when the last line has arrived. The
// same reader serves `cat` and kestrone-bridge, so that both rates carry the
// cost of a reader that looks at every byte.
//
//   line_check --plain <log>...
//       the input is the logs' bytes, as `cat <log>...` writes them
//   line_check --events [--announced] <log>...
//       the input is kestrone-bridge's output for a watch that reads the
//       logs from their first line: the first log's lines (after its
//       "swtor-new-session" with --announced, as when a watch resumes in the
//       log before it), then for each further log its "swtor-new-session"
//       and its lines. The logs' lines are ASCII, as the benchmarks write them.
//
// Prints "ready" once it has read the logs, "reply <line>" for each of the
// bridge's replies, "done <lines>" once the last line is in, then reads on
// until the input ends, so that the writer never meets a closed pipe: a line
// after the last is a fault too. On the first fault it prints "fault <what>"
// and exits with 1.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace {

namespace fs = std::filesystem;

struct Fault : std::runtime_error {
    using std::runtime_error::runtime_error;
};

std::string read_file(const fs::path& path) {
    std::ifstream file(path, std::ios::binary);
    std::string bytes(fs::file_size(path), '\0');
    if (!file.read(bytes.data(), static_cast<std::streamsize>(bytes.size())))
        throw std::runtime_error("cannot read " + path.string());
    return bytes;
}

// A log as the watch sends it: its lines without their line ends, empty ones dropped.
struct Log {
    std::string name;
    std::string bytes;
    std::vector<std::string_view> lines;
};

Log load_log(const fs::path& path) {
    Log log{path.filename().string(), read_file(path), {}};
    std::string_view rest = log.bytes;
    while (!rest.empty()) {
        const std::size_t end = rest.find('\n');
        std::string_view line = rest.substr(0, end);
        rest.remove_prefix(end == std::string_view::npos ? rest.size() : end + 1);
        if (line.ends_with('\r')) line.remove_suffix(1);
        if (!line.empty()) log.lines.push_back(line);
    }
    return log;
}

// Calls `take` with each whole line of the input, until the input ends.
template <typename Take>
void for_each_input_line(Take take) {
    std::vector<char> buffer(std::size_t{1} << 20);
    std::size_t filled = 0;
    for (;;) {
        if (filled == buffer.size()) buffer.resize(buffer.size() * 2);
        const ssize_t count = ::read(0, buffer.data() + filled, buffer.size() - filled);
        if (count < 0) throw std::runtime_error("cannot read the input");
        if (count == 0) break;
        const std::size_t end = filled + static_cast<std::size_t>(count);
        std::size_t start = 0;
        for (const char* line_end; (line_end = static_cast<const char*>(
                                        std::memchr(buffer.data() + filled, '\n', end - filled)));) {
            const std::size_t at = static_cast<std::size_t>(line_end - buffer.data());
            take(std::string_view(buffer.data() + start, at - start));
            start = at + 1;
            filled = start;
        }
        std::memmove(buffer.data(), buffer.data() + start, end - start);
        filled = end - start;
    }
    if (filled != 0) throw Fault("the input ends inside a line");
}

void append_utf8(std::string& text, std::uint32_t code) {
    if (code < 0x80) {
        text += static_cast<char>(code);
    } else if (code < 0x800) {
        text += static_cast<char>(0xC0 | (code >> 6));
        text += static_cast<char>(0x80 | (code & 0x3F));
    } else if (code < 0x10000) {
        text += static_cast<char>(0xE0 | (code >> 12));
        text += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
        text += static_cast<char>(0x80 | (code & 0x3F));
    } else {
        text += static_cast<char>(0xF0 | (code >> 18));
        text += static_cast<char>(0x80 | ((code >> 12) & 0x3F));
        text += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
        text += static_cast<char>(0x80 | (code & 0x3F));
    }
}

// Reads the JSON string that `rest` begins with, just after its opening
// quote, and moves `rest` past its closing quote. A string without escapes
// comes back as a view into the input; one with them is decoded into `decoded`.
std::string_view json_string(std::string_view& rest, std::string& decoded) {
    // The first quote, then whether a backslash comes before it: two
    // passes of memchr beat one of a byte at a time.
    const void* quote = std::memchr(rest.data(), '"', rest.size());
    if (!quote) throw Fault("a string that does not end");
    std::size_t plain = static_cast<std::size_t>(static_cast<const char*>(quote) - rest.data());
    if (const void* backslash = std::memchr(rest.data(), '\\', plain))
        plain = static_cast<std::size_t>(static_cast<const char*>(backslash) - rest.data());
    if (rest[plain] == '"') {
        const std::string_view text = rest.substr(0, plain);
        rest.remove_prefix(plain + 1);
        return text;
    }
    decoded.assign(rest.substr(0, plain));
    const auto hex4 = [&](std::size_t at) {
        if (rest.size() < at + 4) throw Fault("a short \\u escape");
        std::uint32_t value = 0;
        for (std::size_t i = at; i < at + 4; ++i) {
            const char c = rest[i];
            const int digit = c >= '0' && c <= '9'   ? c - '0'
                              : c >= 'a' && c <= 'f' ? c - 'a' + 10
                              : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                                     : -1;
            if (digit < 0) throw Fault("a bad \\u escape");
            value = value * 16 + static_cast<std::uint32_t>(digit);
        }
        return value;
    };
    for (std::size_t i = plain; i < rest.size(); ++i) {
        const char c = rest[i];
        if (c == '"') {
            rest.remove_prefix(i + 1);
            return decoded;
        }
        if (c != '\\') {
            decoded += c;
            continue;
        }
        if (++i == rest.size()) break;
        switch (rest[i]) {
            case '"':
            case '\\':
            case '/':
                decoded += rest[i];
                break;
            case 'b':
                decoded += '\b';
                break;
            case 'f':
                decoded += '\f';
                break;
            case 'n':
                decoded += '\n';
                break;
            case 'r':
                decoded += '\r';
                break;
            case 't':
                decoded += '\t';
                break;
            case 'u': {
                std::uint32_t code = hex4(i + 1);
                i += 4;
                if (code >= 0xD800 && code < 0xDC00 && rest.substr(i + 1, 2) == "\\u") {
                    const std::uint32_t low = hex4(i + 3);
                    if (low >= 0xDC00 && low < 0xE000) {
                        code = 0x10000 + ((code - 0xD800) << 10) + (low - 0xDC00);
                        i += 6;
                    }
                }
                append_utf8(decoded, code);
                break;
            }
            default:
                throw Fault("a bad escape");
        }
    }
    throw Fault("a string that does not end");
}

void expect(std::string_view& rest, std::string_view text, std::string_view what) {
    if (!rest.starts_with(text)) throw Fault("no " + std::string(what) + " where it was due");
    rest.remove_prefix(text.size());
}

void say(const std::string& text) {
    std::printf("%s\n", text.c_str());
    std::fflush(stdout);
}

// Follows the logs through the bridge's output.
class EventCheck {
public:
    EventCheck(std::vector<Log> logs, bool first_announced)
        : logs_(std::move(logs)), announced_(!first_announced) {}

    void take(std::string_view line) {
        constexpr std::string_view lines_head = R"({"event":"swtor-log-lines","payload":[)";
        constexpr std::string_view session_head = R"({"event":"swtor-new-session","payload":")";
        if (line.starts_with(R"({"id":)")) {
            say("reply " + std::string(line));
        } else if (line.starts_with(lines_head)) {
            line.remove_prefix(lines_head.size());
            take_lines(line);
        } else if (line.starts_with(session_head)) {
            line.remove_prefix(session_head.size());
            take_session(line);
        } else {
            throw Fault("a line of another kind: " + std::string(line.substr(0, 200)));
        }
        if (!done_ && current_ + 1 == logs_.size() && announced_ &&
            next_line_ == logs_[current_].lines.size()) {
            done_ = true;
            say("done " + std::to_string(received_));
        }
    }

private:
    void take_lines(std::string_view rest) {
        if (!announced_) throw Fault("lines before the session of " + logs_[current_].name);
        const Log& log = logs_[current_];
        for (bool first = true; !rest.starts_with(']'); first = false) {
            if (!first) expect(rest, ",", "comma");
            expect(rest, "\"", "string");
            const std::string_view got = json_string(rest, decoded_);
            if (next_line_ == log.lines.size())
                throw Fault("a line after the last of " + log.name + ": " + std::string(got.substr(0, 200)));
            if (got != log.lines[next_line_])
                throw Fault("line " + std::to_string(next_line_ + 1) + " of " + log.name +
                            " arrived as: " + std::string(got.substr(0, 200)));
            ++next_line_;
            ++received_;
        }
        rest.remove_prefix(1);
        expect(rest, R"(,"log":")", "log");
        if (json_string(rest, decoded_) != log.name)
            throw Fault("lines of " + log.name + " named another log");
        expect(rest, R"(,"position":")", "position");
    }

    void take_session(std::string_view rest) {
        const std::string_view name = json_string(rest, decoded_);
        if (announced_) {
            if (next_line_ != logs_[current_].lines.size())
                throw Fault("a new session after line " + std::to_string(next_line_) + " of " +
                            logs_[current_].name);
            if (++current_ == logs_.size()) throw Fault("a session after the last log: " + std::string(name));
            next_line_ = 0;
        }
        announced_ = true;
        if (name != logs_[current_].name)
            throw Fault("the session of " + std::string(name) + " where " + logs_[current_].name +
                        " was due");
    }

    std::vector<Log> logs_;
    std::size_t current_ = 0;
    std::size_t next_line_ = 0;
    bool announced_;
    bool done_ = false;
    std::size_t received_ = 0;
    std::string decoded_;
};

int check_plain(const std::vector<Log>& logs) {
    std::size_t total_lines = 0;
    for (const Log& log : logs) total_lines += log.lines.size();
    std::size_t current = 0;  // the log whose bytes come now
    std::size_t at = 0;       // in it
    std::size_t lines = 0;
    for_each_input_line([&](std::string_view line) {
        while (current < logs.size() && at == logs[current].bytes.size()) ++current, at = 0;
        const std::string_view expected = current < logs.size() ? logs[current].bytes : std::string_view();
        if (expected.size() - at < line.size() + 1 || expected.compare(at, line.size(), line) != 0 ||
            expected[at + line.size()] != '\n')
            throw Fault("the input differs from the logs after byte " + std::to_string(at) + " of log " +
                        std::to_string(current + 1));
        at += line.size() + 1;
        // The lines that the watch would send, to compare the counts.
        if (!line.empty() && line != "\r") ++lines;
        if (current + 1 == logs.size() && at == expected.size()) say("done " + std::to_string(lines));
    });
    if (current + 1 != logs.size() || at != logs.back().bytes.size() || lines != total_lines)
        throw Fault("the input ended early");
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    try {
        std::vector<std::string_view> args(argv + 1, argv + argc);
        if (args.empty() || (args[0] != "--plain" && args[0] != "--events"))
            throw std::runtime_error("usage: line_check --plain <log>... | --events [--announced] <log>...");
        const bool events = args[0] == "--events";
        args.erase(args.begin());
        const bool announced = events && !args.empty() && args[0] == "--announced";
        if (announced) args.erase(args.begin());
        if (args.empty()) throw std::runtime_error("no logs");
        std::vector<Log> logs;
        for (const std::string_view path : args) logs.push_back(load_log(fs::path(path)));
        say("ready");
        if (!events) return check_plain(logs);
        EventCheck check(std::move(logs), announced);
        for_each_input_line([&](std::string_view line) { check.take(line); });
        return 0;
    } catch (const Fault& fault) {
        say(std::string("fault ") + fault.what());
        return 1;
    } catch (const std::exception& error) {
        std::fprintf(stderr, "line_check: %s\n", error.what());
        return 2;
    }
}
