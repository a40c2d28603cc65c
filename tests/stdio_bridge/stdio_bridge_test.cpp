/*
 * Tests the stdio bridge both in process and as the kestrone-bridge program. The in-process tests
 * feed run_stdio_bridge a string of request lines and parse each answer line as JSON. They check
 * replies by id, errors for malformed, too deep, too long or badly typed requests, the page a
 * request names and what that page may call, flushing, and a failing output. BridgeProcess spawns
 * the real program with pipes for its standard input, output and error. With it, later tests
 * follow a temporary folder, feed a large log to a slow reader, close the reader or write to
 * /dev/full, and check exit statuses and error text.
 */
#include "stdio_bridge/stdio_bridge.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <sstream>
#include <thread>

#include "common/unique_fd.h"
#include "support/test_support.h"
#include "watch_state/watch_state.h"

// Passed to posix_spawn so the program runs with this process's environment.
extern char** environ;

namespace kestrone::stdio_bridge {
namespace {

using nlohmann::json;
using testing::append_file;
using testing::TempFolder;
using testing::write_file;

// Runs the bridge to the end of the input and expects exit status 0. Returns every line it wrote,
// each parsed as JSON; a line that is not JSON throws and fails the test.
std::vector<json> run(const std::string& input) {
    std::istringstream in(input);
    std::ostringstream out;
    EXPECT_EQ(run_stdio_bridge(in, out), 0);
    std::vector<json> lines;
    std::istringstream written(out.str());
    for (std::string line; std::getline(written, line);) lines.push_back(json::parse(line));
    return lines;
}

TEST(StdioBridge, AnswersEveryRequestByItsId) {
    // The empty line gets no answer, and the CRLF-ended line is still read. Ids of any JSON type
    // (number, string, object) come back as given. A bytes payload where args are expected fails
    // on the folder argument.
    const auto answers =
        run(R"({"id": 1, "cmd": "stop_swtor_log_watcher"})"
            "\n"
            "\n"
            R"({"id": "two", "cmd": "nope", "args": {}})"
            "\r\n"
            R"({"id": {"n": 3}, "cmd": "start_swtor_folder_watcher", "bytes": "AAEC"})"
            "\n"
            R"({"id": 4, "cmd": "start_swtor_folder_watcher", "args": {"folder": "/no/such/folder"}})"
            "\n");
    EXPECT_THAT(
        answers,
        ::testing::ElementsAre(
            json{{"id", 1}, {"ok", nullptr}}, json{{"id", "two"}, {"err", "Command nope not found"}},
            json{{"id", {{"n", 3}}},
                 {"err",
                  "invalid args `folder` for command `start_swtor_folder_watcher`: command "
                  "start_swtor_folder_watcher expected a value for key folder but the IPC call used a bytes "
                  "payload"}},
            json{{"id", 4}, {"err", "Folder not found: /no/such/folder"}}));
}

TEST(StdioBridge, ALineThatIsNoRequestIsAnsweredAndTheBridgeGoesOn) {
    // Byte numbers in parse errors count from 1. In "not json" the fault is the "o", the second
    // byte. The 0xFF sits at index 18 and is reported as 19. A 401-digit integer is beyond a
    // double's range, so it is refused like 1e400.
    const std::pair<std::string, std::string> cases[] = {
        {"not json", "request is not JSON: parse error at byte 2"},
        {"[1, 2]", "request must be a JSON object"},
        {R"({"cmd": "stop_swtor_log_watcher"})", "request has no \"id\""},
        {R"({"id": 7})", "request needs \"cmd\", the command name as a string"},
        {R"({"id": 7, "cmd": 5})", "request needs \"cmd\", the command name as a string"},
        {R"({"id": 7, "cmd": "x", "args": {}, "bytes": ""})",
         "request has both \"args\" and \"bytes\"; send one"},
        {R"({"id": 7, "cmd": "x", "bytes": 5})", "\"bytes\" must be a base64 string"},
        {R"({"id": 7, "cmd": "x", "bytes": "a*=="})", "\"bytes\" is not valid base64"},
        {"{\"id\": 7, \"cmd\": \"\xFF\"}", "request is not JSON: parse error at byte 19"},
        {std::string(100'000, '['), "request is nested deeper than 64 levels"},
        {R"({"id": 7, "cmd": "x", "args": )" + std::string(100'000, '[') + std::string(100'000, ']') + "}",
         "request is nested deeper than 64 levels"},
        {R"({"id": 7, "cmd": "stop_swtor_log_watcher", "args": {"n": 1e400}})",
         "request is not JSON: it holds a number too large for a double"},
        {R"({"id": 7, "cmd": "stop_swtor_log_watcher", "args": )" + std::string(401, '7') + "}",
         "request is not JSON: it holds a number too large for a double"},
        {R"({"id": 7, "cmd": "x", "window": 5})", "\"window\" must be a string"},
        {R"({"id": 7, "cmd": "x", "url": null})", "\"url\" must be a string"},
    };
    // Each bad line is followed by a good request, so every case also checks that the bridge
    // answers the bad line with exactly one error and then goes on.
    for (const auto& [line, message] : cases) {
        const auto answers = run(line + "\n" + R"({"id": 8, "cmd": "stop_swtor_log_watcher"})" + "\n");
        ASSERT_EQ(answers.size(), 2u) << line;
        EXPECT_EQ(answers[0]["err"], message) << line;
        EXPECT_EQ(answers[1], (json{{"id", 8}, {"ok", nullptr}}));
    }
}

// A caller waits for the answer by its id: a line that goes wrong after its
// id must still be answered under that id.
TEST(StdioBridge, AnErrorCarriesTheIdWheneverTheLineShowsItBeforeItsFault) {
    // An id read before the fault is echoed, and a repeated id gives the later value (2). An id
    // only inside args, after the fault, itself faulty, or in a line that is an array gives null.
    const std::string deep = std::string(100'000, '[');
    const std::pair<std::string, json> cases[] = {
        {R"({"id":1,"cmd":"start_swtor_folder_watcher","args":{"folder":)" + deep, 1},
        {R"({"id": "one", "cmd": "x", "args": [1e400]})", "one"},
        {R"({"id": {"n": [1, 2]}, "cmd": "x", "args": tru})", json{{"n", {1, 2}}}},
        {R"({"id": 1, "id": 2, "cmd": "x", "args": {)", 2},
        {R"({"id": 12)", 12},
        {R"({"args": {"id": 3}, "cmd": "x", "args": )" + deep, nullptr},
        {R"({"args": )" + deep + R"(, "id": 1})", nullptr},
        {R"({"id": )" + deep, nullptr},
        {R"([{"id": 1}, )", nullptr},
        {"not json", nullptr},
    };
    for (const auto& [line, id] : cases) {
        const auto answers = run(line + "\n");
        ASSERT_EQ(answers.size(), 1u) << line.substr(0, 80);
        EXPECT_EQ(answers[0]["id"], id) << line.substr(0, 80);
        EXPECT_TRUE(answers[0].contains("err")) << line.substr(0, 80);
    }
}

// Reads of any size, split anywhere, give the same lines.
TEST(RequestLineSplitter, CutsLinesHoweverTheReadsFallAndSkipsAnOverLongOne) {
    // The splitter's limit is 10. The 20-x line comes to visit marked too long, while the 10-y
    // line, exactly at the limit, does not. A CR before LF stays in the line, and an unterminated
    // last line is still delivered.
    const std::string input =
        "one\n\ntwo\r\n" + std::string(20, 'x') + "\n" + std::string(10, 'y') + "\nlast";
    const std::vector<std::pair<std::string, bool>> expected = {{"one", false},
                                                                {"", false},
                                                                {"two\r", false},
                                                                {std::string(20, 'x'), true},
                                                                {std::string(10, 'y'), false},
                                                                {"last", false}};
    // Reads of 1, 3, 7 bytes and of the whole input cut the text at every kind of place, between
    // CR and LF included.
    for (const std::size_t read : {std::size_t{1}, std::size_t{3}, std::size_t{7}, input.size()}) {
        RequestLineSplitter splitter(10);
        std::vector<std::pair<std::string, bool>> lines;
        const RequestLineSplitter::Visit visit = [&](std::string_view line, bool too_long) {
            lines.emplace_back(line, too_long);
            return true;
        };
        for (std::size_t at = 0; at < input.size(); at += read)
            ASSERT_TRUE(splitter.feed(std::string_view(input).substr(at, read), visit));
        splitter.finish(visit);
        EXPECT_EQ(lines, expected) << "reads of " << read;
    }
}

TEST(StdioBridge, ALineLongerThanTheLimitIsSkippedAndAnsweredUnderItsId) {
    // The id-bearing line is max_request_line plus its JSON wrapper long, so it is over the limit,
    // yet it is answered under id 5. The line of max_request_line + 1 spaces shows no id and is
    // answered under null.
    const std::string long_line = R"({"id": 5, "cmd": "stop_swtor_log_watcher", "args": ")" +
                                  std::string(max_request_line, 'a') + "\"}";
    const auto answers = run(long_line + "\n" + std::string(max_request_line + 1, ' ') + "\n" +
                             R"({"id": 8, "cmd": "stop_swtor_log_watcher"})" + "\n");
    const json too_long = "request line is longer than 16 MiB; it was skipped";
    EXPECT_THAT(answers, ::testing::ElementsAre(json{{"id", 5}, {"err", too_long}},
                                                json{{"id", nullptr}, {"err", too_long}},
                                                json{{"id", 8}, {"ok", nullptr}}));
}

TEST(StdioBridge, NamesThePageItStandsForAndIsJudgedAsThatPage) {
    const std::string companion(access_policy::companion_origin);
    const std::string host = companion.substr(std::string_view("https://").size());
    const std::string not_allowed = " not allowed by ACL";
    // The page a request names, and what it gets; no "window" or "url" is the start page in "main".
    struct Case {
        json page;
        std::string cmd;
        json answer;
    };
    // Only the companion origin over https, with any path, query or fragment, and the start page
    // in "main" pass the ACL. Plain http, another site, a subdomain, the settings window, or a
    // window command for the start page are refused. pick_swtor_log_folder passes the ACL for the
    // companion page but then needs a window.
    const Case cases[] = {
        {json::object(), "stop_swtor_log_watcher", {{"ok", nullptr}}},
        {{{"window", "main"}, {"url", "kestrone://localhost/index.html"}},
         "stop_swtor_log_watcher",
         {{"ok", nullptr}}},
        {{{"url", companion + "/raid/42?tab=dps#top"}}, "stop_swtor_log_watcher", {{"ok", nullptr}}},
        {{{"url", companion + "/"}}, "plugin:app|name", {{"ok", "Kestrone Companion"}}},
        {{{"url", "http://" + host + "/"}},
         "stop_swtor_log_watcher",
         {{"err", "Command stop_swtor_log_watcher" + not_allowed}}},
        {{{"url", "http://" + host + "/"}},
         "plugin:app|name",
         {{"err", "Command plugin:app|name" + not_allowed}}},
        {{{"url", "https://elsewhere.example/"}},
         "stop_swtor_log_watcher",
         {{"err", "Command stop_swtor_log_watcher" + not_allowed}}},
        {{{"url", "https://sub." + host + "/"}},
         "get_swtor_log_folder",
         {{"err", "Command get_swtor_log_folder" + not_allowed}}},
        {{{"window", "settings"}, {"url", companion + "/"}},
         "stop_swtor_log_watcher",
         {{"err", "Command stop_swtor_log_watcher" + not_allowed}}},
        {{{"window", "settings"}},
         "plugin:event|listen",
         {{"err", "Command plugin:event|listen" + not_allowed}}},
        {json::object(), "plugin:window|close", {{"err", "Command plugin:window|close" + not_allowed}}},
        {{{"url", companion + "/"}},
         "pick_swtor_log_folder",
         {{"err", "pick_swtor_log_folder needs the program's window"}}},
        {{{"url", "http://" + host + "/"}},
         "pick_swtor_log_folder",
         {{"err", "Command pick_swtor_log_folder" + not_allowed}}},
        // Granted, but a program without a window has no events to subscribe to.
        {json::object(), "plugin:event|listen", {{"err", "Command plugin:event|listen not found"}}},
    };
    int id = 0;
    for (const Case& test : cases) {
        // The page fields become the request with a fresh id each time. The expected answer is
        // that id merged with the case's ok or err.
        json request = test.page;
        request["id"] = ++id;
        request["cmd"] = test.cmd;
        json answer = {{"id", id}};
        answer.update(test.answer);
        EXPECT_THAT(run(request.dump() + "\n"), ::testing::ElementsAre(answer)) << request.dump();
    }
}

// Counts the flushes it is asked for.
class CountingStreamBuffer : public std::stringbuf {
public:
    int flushes = 0;

protected:
    // Called by flush on the stream, so flushes counts every flush of the ostream built on this
    // buffer.
    int sync() override {
        ++flushes;
        return std::stringbuf::sync();
    }
};

// A read that flushed a tied output would write to it on the reading thread,
// without the lock under which the watch's workers write to it.
TEST(StdioBridge, ReadingTheInputNeverFlushesTheOutputItIsTiedTo) {
    CountingStreamBuffer counting;
    std::ostream out(&counting);
    std::istringstream in(
        "\n \n\n"
        R"({"id": 1, "cmd": "stop_swtor_log_watcher"})"
        "\n\n\n");
    // With in tied to out, a standard read would flush out first. The test expects only the single
    // flush that follows the one answer, however many blank lines are read.
    in.tie(&out);
    EXPECT_EQ(run_stdio_bridge(in, out), 0);
    EXPECT_EQ(counting.flushes, 1) << "one flush for the one answer, none for the reads";
}

// Takes nothing, as a full disk does.
class FullStreamBuffer : public std::streambuf {
protected:
    // overflow returning eof and xsputn taking no bytes make every write on the stream fail,
    // setting badbit.
    int_type overflow(int_type) override { return traits_type::eof(); }
    std::streamsize xsputn(const char*, std::streamsize) override { return 0; }
};

TEST(StdioBridge, AFailedWriteStopsTheWatchAndTheBridge) {
    TempFolder folder;
    FullStreamBuffer full;
    std::ostream out(&full);
    std::ostringstream diagnostics;
    // The start request is answered into the full stream. That failed write must end the bridge
    // before it reads the second line.
    std::istringstream in(R"({"id": 1, "cmd": "start_swtor_folder_watcher", "args": {"folder": ")" +
                          folder.path().string() + "\"}}\n" + R"({"id": 2, "cmd": "get_swtor_log_folder"})" +
                          "\n");
    // Exit status 1 marks the failed output, and the diagnostics stream gets exactly one line.
    EXPECT_EQ(run_stdio_bridge(in, out, diagnostics), 1);
    EXPECT_EQ(diagnostics.str(),
              "kestrone-bridge: cannot write its output: the output stream failed; the watch is stopped\n");
    // The process-wide watch state must show no active watcher once the bridge has given up.
    EXPECT_TRUE(watch_state::process_watch_state().active_watcher.empty());
    std::string unread;
    std::getline(in, unread);
    EXPECT_EQ(unread, R"({"id": 2, "cmd": "get_swtor_log_folder"})") << "nothing is read after the failure";
}

// The real kestrone-bridge program, with pipes for its standard input and output.
class BridgeProcess {
public:
    // With `output_file`, the program writes there instead of to a pipe.
    explicit BridgeProcess(const char* output_file = nullptr) {
        // All three pipes are opened close-on-exec, so only the dup2 actions below place the
        // child's ends on descriptors 0, 1 and 2. dup2 clears close-on-exec on the copies.
        int to_child[2];
        int from_child[2];
        int errors_from_child[2];
        if (::pipe2(to_child, O_CLOEXEC) != 0 || ::pipe2(from_child, O_CLOEXEC) != 0 ||
            ::pipe2(errors_from_child, O_CLOEXEC) != 0)
            throw std::runtime_error("pipe");
        // The child's ends are kept in locals just for the spawn. The parent keeps the other ends
        // in members for writing requests and reading output and errors.
        UniqueFd child_in(to_child[0]), child_out(from_child[1]), child_errors(errors_from_child[1]);
        input_.reset(to_child[1]);
        output_.reset(from_child[0]);
        errors_.reset(errors_from_child[0]);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, child_in.get(), 0);
        // With output_file, descriptor 1 is opened from that path write-only instead of the pipe,
        // so /dev/full yields the no-space error.
        if (output_file)
            posix_spawn_file_actions_addopen(&actions, 1, output_file, O_WRONLY, 0);
        else
            posix_spawn_file_actions_adddup2(&actions, child_out.get(), 1);
        posix_spawn_file_actions_adddup2(&actions, child_errors.get(), 2);
        char program[] = KESTRONE_BRIDGE_PROGRAM;
        char* argv[] = {program, nullptr};
        const int error = posix_spawn(&pid_, program, &actions, nullptr, argv, environ);
        posix_spawn_file_actions_destroy(&actions);
        if (error != 0) throw std::runtime_error("cannot start " + std::string(program));
    }
    // A process not yet reaped by wait_for_end or finish is killed and reaped here, so no child
    // outlives the test.
    ~BridgeProcess() {
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
    }

    // Stops reading its output, as `| head -n 1` does after the first line.
    void close_output() { output_.reset(); }

    // Waits for it to end by itself, its input still open, and returns its
    // wait status (or -1 when it does not end in time).
    int wait_for_end(std::chrono::milliseconds limit = std::chrono::seconds(5)) {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < deadline) {
            int status = 0;
            // WNOHANG checks every 10 ms without blocking. Once the child is reaped, pid_ is
            // cleared so the destructor neither kills nor waits again.
            if (::waitpid(pid_, &status, WNOHANG) == pid_) {
                pid_ = -1;
                return status;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return -1;
    }

    // What it wrote to standard error; once it has ended.
    std::string error_text() {
        std::string text;
        char buffer[4096];
        // Reads until end of file, which comes only when the program's end of the error pipe is
        // closed, so call it once the program has ended.
        for (ssize_t count; (count = ::read(errors_.get(), buffer, sizeof buffer)) > 0;)
            text.append(buffer, static_cast<std::size_t>(count));
        return text;
    }

    void send(const json& request) { send_text(request.dump() + "\n"); }

    // Starts a watch on `folder` as request 1; true when the reply names `followed`.
    bool start_watch(const std::filesystem::path& folder, std::string_view followed) {
        send({{"id", 1}, {"cmd", "start_swtor_folder_watcher"}, {"args", {{"folder", folder.string()}}}});
        // The reply must be exactly id 1 with ok naming followed; any event or error makes this
        // false.
        return next() == json{{"id", 1}, {"ok", followed}};
    }
    void send_text(const std::string& text) {
        ASSERT_EQ(::write(input_.get(), text.data(), text.size()), static_cast<ssize_t>(text.size()));
    }

    // The next line the program writes, or null when none comes in time.
    json next(std::chrono::milliseconds limit = std::chrono::seconds(5)) {
        // A single deadline covers the whole call, so several partial reads together still wait at
        // most limit.
        const auto deadline = std::chrono::steady_clock::now() + limit;
        for (;;) {
            if (const auto end = pending_.find('\n'); end != std::string::npos) {
                json line = json::parse(pending_.substr(0, end));
                pending_.erase(0, end + 1);
                return line;
            }
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            pollfd readable{output_.get(), POLLIN, 0};
            // A timeout, a poll error, end of file or a read error returns null. Bytes already
            // read stay in pending_ for the next call.
            if (left.count() <= 0 || ::poll(&readable, 1, static_cast<int>(left.count())) <= 0)
                return nullptr;
            char buffer[4096];
            const ssize_t count = ::read(output_.get(), buffer, sizeof buffer);
            if (count <= 0) return nullptr;
            pending_.append(buffer, static_cast<std::size_t>(count));
        }
    }

    // The lines of the next "swtor-log-lines" events, until there are `count`:
    // a pass may catch an append half-way and deliver its lines in two events.
    json next_lines(std::size_t count) {
        json lines = json::array();
        while (lines.size() < count) {
            json event = next();
            // Returns the first event that is not a lines event in place of the array, so the
            // comparison with the expected lines fails and shows that event.
            if (event.value("event", "") != "swtor-log-lines") return event;
            for (auto& line : event["payload"]) lines.push_back(std::move(line));
        }
        return lines;
    }

    // Closes its input and returns its exit status.
    int finish() {
        // Closing the input is the bridge's end of input. The result is the exit code, or -1 when
        // a signal ended the program.
        input_.reset();
        int status = 0;
        ::waitpid(pid_, &status, 0);
        pid_ = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

private:
    UniqueFd input_;
    UniqueFd output_;
    UniqueFd errors_;
    pid_t pid_ = -1;
    std::string pending_;
};

TEST(KestroneBridgeProgram, FollowsAFolderFromStartToStop) {
    TempFolder folder;
    const auto log = folder / "combat_2026-12-15_20_00_00_000000.txt";
    write_file(log, "[20:00:00.000] before the watch\r\n");
    BridgeProcess bridge;

    EXPECT_TRUE(bridge.start_watch(folder.path(), "combat_2026-12-15_20_00_00_000000.txt"));

    // The single bytes 0xE0 and 0xF8 must arrive as the two-byte UTF-8 forms of à and ø.
    append_file(log, "[20:00:01.000] Sh\xE0'd\xF8w hits\r\n[20:00:01.100] and again\r\n");
    EXPECT_EQ(bridge.next_lines(2),
              (json{"[20:00:01.000] Sh\xC3\xA0'd\xC3\xB8w hits", "[20:00:01.100] and again"}));

    // A log with a later name starts a new session: its session event comes before that log's
    // lines.
    write_file(folder / "combat_2026-12-15_21_00_00_000000.txt", "[21:00:00.000] new session\r\n");
    // Each watch event says where it leaves the page; its lines' log too.
    json session = bridge.next();
    EXPECT_TRUE(session["position"].is_string()) << session;
    // The position is opaque, so the test checks only that it is a string and removes it before
    // comparing the rest exactly.
    session.erase("position");
    EXPECT_EQ(session,
              (json{{"event", "swtor-new-session"}, {"payload", "combat_2026-12-15_21_00_00_000000.txt"}}));
    json lines = bridge.next();
    EXPECT_TRUE(lines["position"].is_string()) << lines;
    lines.erase("position");
    EXPECT_EQ(lines, (json{{"event", "swtor-log-lines"},
                           {"log", "combat_2026-12-15_21_00_00_000000.txt"},
                           {"payload", {"[21:00:00.000] new session"}}}));

    bridge.send({{"id", 2}, {"cmd", "stop_swtor_log_watcher"}});
    EXPECT_EQ(bridge.next(), (json{{"id", 2}, {"ok", nullptr}}));
    EXPECT_EQ(bridge.finish(), 0);
    EXPECT_EQ(bridge.next(), nullptr) << "nothing may follow the end of input";
}

// A raid log moved in while the reader is busy: the bridge waits for its
// reader, and every line it delivered before the stop's reply is whole, in
// order and there once, with nothing after the reply.
TEST(KestroneBridgeProgram, ABigLogForAReaderThatFallsBehindArrivesInOrderUpToTheStop) {
    TempFolder folder;
    const auto log = folder / "combat_2026-12-15_20_00_00_000000.txt";
    write_file(log, "");
    BridgeProcess bridge;
    ASSERT_TRUE(bridge.start_watch(folder.path(), "combat_2026-12-15_20_00_00_000000.txt"));
    std::string raid;
    int written = 0;
    // About 6 MiB of numbered lines, far more than a pipe buffer holds, so the bridge must block
    // on this reader instead of dropping lines.
    while (raid.size() < (std::size_t{6} << 20))
        raid += "[20:00:00.000] line " + std::to_string(written++) + " of the raid \xE0\r\n";
    append_file(log, raid);
    // The pause lets the bridge fill the pipe and wait on the reader before the stop request
    // arrives.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    bridge.send({{"id", 2}, {"cmd", "stop_swtor_log_watcher"}});

    int received = 0;
    // Lines must run 0, 1, 2 and on with none missing or repeated. The stop may cut the raid
    // short, so received need only be between 1 and written.
    for (json line = bridge.next(); line != nullptr; line = bridge.next()) {
        if (line.contains("id")) {
            EXPECT_EQ(line, (json{{"id", 2}, {"ok", nullptr}}));
            break;
        }
        ASSERT_EQ(line.value("event", ""), "swtor-log-lines");
        for (const json& text : line["payload"])
            ASSERT_EQ(text, "[20:00:00.000] line " + std::to_string(received++) + " of the raid \xC3\xA0");
    }
    EXPECT_GT(received, 0);
    EXPECT_LE(received, written);
    EXPECT_EQ(bridge.finish(), 0);
    EXPECT_EQ(bridge.next(), nullptr) << "nothing may follow the stop's reply";
}

TEST(KestroneBridgeProgram, EndsWithAnErrorWhenItsReaderGoesAway) {
    TempFolder folder;
    const auto log = folder / "combat_2026-12-15_20_00_00_000000.txt";
    write_file(log, "");
    BridgeProcess bridge;
    ASSERT_TRUE(bridge.start_watch(folder.path(), "combat_2026-12-15_20_00_00_000000.txt"));
    // With the read end closed, the next write to stdout fails with a broken pipe. The test
    // expects a normal exit with status 1, not death by a signal.
    bridge.close_output();
    append_file(log, "[20:00:01.000] nobody reads this\r\n");
    const int status = bridge.wait_for_end();
    ASSERT_TRUE(WIFEXITED(status)) << "status " << status
                                   << (WIFSIGNALED(status) ? ", killed by a signal" : "");
    EXPECT_EQ(WEXITSTATUS(status), 1);
    EXPECT_EQ(bridge.error_text(),
              "kestrone-bridge: cannot write its output: Broken pipe (os error 32); the watch is stopped\n");
}

TEST(KestroneBridgeProgram, EndsWithAnErrorWhenItsOutputIsFull) {
    // Every write to /dev/full fails with no space left, so the first answer already ends the
    // program.
    BridgeProcess bridge("/dev/full");
    bridge.send({{"id", 1}, {"cmd", "stop_swtor_log_watcher"}});
    const int status = bridge.wait_for_end();
    ASSERT_TRUE(WIFEXITED(status)) << "status " << status;
    EXPECT_EQ(WEXITSTATUS(status), 1);
    EXPECT_EQ(bridge.error_text(),
              "kestrone-bridge: cannot write its output: No space left on device (os error 28); the watch is "
              "stopped\n");
}

TEST(KestroneBridgeProgram, SkipsAnOverLongLineAndAnswersItUnderItsId) {
    BridgeProcess bridge;
    // Sent in pieces, as a pipe carries it, while the program reads.
    std::thread writer([&bridge] {
        bridge.send_text(R"({"id": 4, "cmd": "x", "args": ")");
        const std::string piece(1 << 20, 'a');
        // One-MiB pieces are sent until more than max_request_line bytes have gone. With the 16
        // MiB limit named in the message, that is 17 pieces.
        for (std::size_t sent = 0; sent <= max_request_line; sent += piece.size()) bridge.send_text(piece);
        bridge.send_text("\"}\n");
        bridge.send({{"id", 5}, {"cmd", "stop_swtor_log_watcher"}});
    });
    // Thirty seconds, because the program must read the whole over-long line before it can answer.
    EXPECT_EQ(bridge.next(std::chrono::seconds(30)),
              (json{{"id", 4}, {"err", "request line is longer than 16 MiB; it was skipped"}}));
    EXPECT_EQ(bridge.next(), (json{{"id", 5}, {"ok", nullptr}}));
    writer.join();
    EXPECT_EQ(bridge.finish(), 0);
}

TEST(KestroneBridgeProgram, SurvivesHostileRequestsAndGoesOn) {
    BridgeProcess bridge;
    const std::string deep = std::string(1'000'000, '[');
    for (const std::string& line : {deep, std::string(R"({"id": 1, "cmd": "x", "args": [1e400]})"),
                                    R"({"id": 2, "cmd": "x", "args": )" + std::string(401, '9') + "}"})
        bridge.send_text(line + "\n");
    // The million open brackets show no id before the fault, so that answer carries a null id. The
    // next two lines are answered under ids 1 and 2, and a normal request still succeeds
    // afterwards.
    EXPECT_EQ(bridge.next(), (json{{"id", nullptr}, {"err", "request is nested deeper than 64 levels"}}));
    for (int id = 1; id <= 2; ++id)
        EXPECT_EQ(
            bridge.next(),
            (json{{"id", id}, {"err", "request is not JSON: it holds a number too large for a double"}}));
    bridge.send({{"id", 3}, {"cmd", "stop_swtor_log_watcher"}});
    EXPECT_EQ(bridge.next(), (json{{"id", 3}, {"ok", nullptr}}));
    EXPECT_EQ(bridge.finish(), 0);
}

}  // namespace
}  // namespace kestrone::stdio_bridge
