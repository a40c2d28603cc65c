#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "events/events.h"

namespace kestrone::testing {

// A fresh folder under the system's temporary folder, removed with everything
// in it when the test ends.
class TempFolder {
public:
    TempFolder();
    ~TempFolder();
    TempFolder(const TempFolder&) = delete;
    TempFolder& operator=(const TempFolder&) = delete;

    const std::filesystem::path& path() const { return path_; }
    std::filesystem::path operator/(const std::filesystem::path& name) const { return path_ / name; }

private:
    std::filesystem::path path_;
};

// Creates or replaces the file with exactly these bytes.
void write_file(const std::filesystem::path& file, std::string_view bytes);
// Appends the bytes to the file, creating it if needed, the way the game does.
void append_file(const std::filesystem::path& file, std::string_view bytes);

// What a test needs from the system, one file per platform
// (test_support_linux.cpp, test_support_win.cpp).

// The path as the page would send it: UTF-8 text. (path.string() is the ANSI
// code page on Windows.)
std::string text_of(const std::filesystem::path& path);

// Sets the last-write time of a file or folder to `age` before now.
void set_last_write_ago(const std::filesystem::path& path, std::chrono::seconds age);
// Sets it to a moment given in seconds since 1970 (UTC), even one centuries
// away, which the standard library's clock may not reach.
void set_last_write_unix_seconds(const std::filesystem::path& path, std::int64_t seconds);

// This process's threads, and its open file descriptors or handles.
std::size_t running_thread_count();
std::size_t open_handle_count();

// The processor time this process has used so far, in seconds.
double process_cpu_seconds();

// How many times dearer starting a thread is here than natively on Linux:
// Wine pays for each through its server.
int thread_start_cost();

// Sets or removes a variable of this process's environment.
void set_environment(const std::string& name, const std::string& value);
void unset_environment(const std::string& name);
// A variable of this process's environment, as the system keeps it.
std::optional<std::string> environment_variable(const std::string& name);

// A program started with pipes for its standard input and output; its
// standard error is this process's. Killed, if still running, when it goes.
// A relative program path is taken from the folder of the running test.
class ChildProcess {
public:
    explicit ChildProcess(const std::filesystem::path& program);
    ~ChildProcess();
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    // Writes all of the bytes to its input; false when it cannot.
    bool write(std::string_view bytes);
    // The bytes its output has for us, waiting at most `limit` for the first;
    // nothing after the limit or at the end of its output.
    std::optional<std::string> read_some(std::chrono::milliseconds limit);
    // Closes its input, waits for it to end and returns its exit code (-1
    // when it did not exit by itself).
    int finish();
    // Stops reading its output, as a reader that goes away does.
    void close_output();
    // Waits at most `limit` for it to end by itself, its input still open;
    // its exit code, or nothing when it is still running.
    std::optional<int> wait_for_end(std::chrono::milliseconds limit);

    struct Platform;  // the pipes and the process, by platform

private:
    std::unique_ptr<Platform> platform_;
};

struct RecordedEvent {
    std::string name;
    nlohmann::json payload;
    // A watch event's position and log. Not compared: most tests check what
    // the events carry, and the positions' own tests check where they point.
    events::WatchEventPlace place = {};
    bool operator==(const RecordedEvent& other) const {
        return name == other.name && payload == other.payload;
    }
};

// Prints events readably in test failures.
void PrintTo(const RecordedEvent& event, std::ostream* out);

// The events as one sequence: each line, and "session <name>" for each new session.
std::vector<std::string> stream_of(const std::vector<RecordedEvent>& events);

// Records every event emitted to it, from any thread, and lets a test wait
// for them with a time limit.
class RecordingSink : public events::EventSink {
public:
    void emit(std::string_view event, nlohmann::json payload) override;
    void emit_watch_event(std::string_view event, nlohmann::json payload, events::WatchEventPlace place,
                          events::Receipt taken) override;

    std::vector<RecordedEvent> events() const;
    // Waits until the recorded events satisfy `done`; false after the limit.
    bool wait_until(const std::function<bool(const std::vector<RecordedEvent>&)>& done,
                    std::chrono::milliseconds limit = std::chrono::seconds(5)) const;
    // Waits until at least `count` events have been recorded.
    bool wait_for_count(std::size_t count, std::chrono::milliseconds limit = std::chrono::seconds(5)) const;
    // Waits until the "swtor-log-lines" events hold at least `count` lines.
    bool wait_for_lines(std::size_t count, std::chrono::milliseconds limit = std::chrono::seconds(5)) const;
    // All lines of every "swtor-log-lines" event, in order.
    std::vector<std::string> lines() const;
    static std::vector<std::string> lines_of(const std::vector<RecordedEvent>& events);

private:
    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    std::vector<RecordedEvent> events_;  // guarded by mutex_
};

// An application handle over `sink` whose last copy, when it goes, marks
// `released`: a worker drops its handle last, so this tells when it ended.
class ReleaseWatch {
public:
    events::AppHandle handle_for(std::shared_ptr<events::EventSink> sink);
    bool wait_released(std::chrono::milliseconds limit = std::chrono::seconds(5)) const;

private:
    struct State {
        std::mutex mutex;
        std::condition_variable changed;
        bool released = false;
    };
    std::shared_ptr<State> state_ = std::make_shared<State>();
};

}  // namespace kestrone::testing
