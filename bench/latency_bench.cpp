// How long a line takes from the game's write to the page's event, through
// the real watch (notification thread, channel, worker, read pass), next to
// how long the system itself takes to tell a reader about the same write.
#include <benchmark/benchmark.h>
#include <poll.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>

#include "watch_control/watch_control.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// CountingSink counts payload entries and line_to_event waits for one more entry after each
// append, so each append must add exactly one line; this one is a single line ending in CR LF.
const std::string line =
    "[18:43:09.307] [@Shadow#690124308215230|(169.32,-100.90,-10.42,-1.63)|(482013/482013)] [Dread Master "
    "Bestia {3273941900591104}:5320000112163|(169.86,-119.99,-8.72,90.00)|(19129210/19129210)] [Hammer Shot "
    "{801299163512832}] [ApplyEffect {836045448945477}: Damage {836045448945501}] (0 -immune "
    "{836045448945506}) "
    "<1893.0>\r\n";

class Folder {
public:
    // The process id in the folder name keeps concurrent runs apart, and the constructor creates
    // the empty log before any watch is started on the folder.
    Folder() : path_(fs::temp_directory_path() / ("kestrone-latency-" + std::to_string(::getpid()))) {
        fs::create_directories(path_);
        std::ofstream(log()).flush();
    }
    ~Folder() { fs::remove_all(path_); }
    const fs::path& path() const { return path_; }
    fs::path log() const { return path_ / "combat_2026-12-15_20_00_00_000000.txt"; }
    // The temporary ofstream is destroyed at the end of this statement, so each call opens, writes
    // one line, flushes and closes before returning.
    void append() const { std::ofstream(log(), std::ios::app | std::ios::binary) << line; }

private:
    fs::path path_;
};

class CountingSink : public kestrone::events::EventSink {
public:
    // The event name is ignored; only the number of elements in the payload is added, under the
    // lock, and every waiter is woken after the lock is released.
    void emit(std::string_view, nlohmann::json payload) override {
        {
            std::lock_guard lock(mutex_);
            lines_ += payload.size();
        }
        changed_.notify_all();
    }
    // The predicate form returns at once if the count was reached before the wait began and rides
    // out spurious wakeups; there is no timeout, so lines that never arrive stall the benchmark.
    void wait_for(std::size_t lines) {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [&] { return lines_ >= lines; });
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::size_t lines_ = 0;
};

void line_to_event(benchmark::State& state) {
    Folder folder;
    auto sink = std::make_shared<CountingSink>();
    if (!kestrone::watch_control::start_swtor_folder_watcher(sink, folder.path().string()).ok()) {
        state.SkipWithError("cannot watch");
        return;
    }
    std::size_t sent = 0;
    // `sent` runs on across iterations, so waiting for ++sent ends an iteration when the total
    // reaches this write's line: on the third iteration it waits for a count of 3.
    for (auto _ : state) {
        const auto start = Clock::now();
        folder.append();
        sink->wait_for(++sent);
        state.SetIterationTime(std::chrono::duration<double>(Clock::now() - start).count());
    }
    kestrone::watch_control::stop_swtor_log_watcher();
}
BENCHMARK(line_to_event)->UseManualTime()->Iterations(2000);

void baseline_line_to_notification(benchmark::State& state) {
    Folder folder;
    // Each append's write raises IN_MODIFY on the folder; poll waits with no timeout, and the read
    // drains the queued events so that the next poll waits for the next write. The buffer is
    // aligned for inotify_event records.
    const int fd = ::inotify_init1(IN_CLOEXEC);
    ::inotify_add_watch(fd, folder.path().c_str(), IN_MODIFY);
    alignas(inotify_event) char buffer[4096];
    for (auto _ : state) {
        const auto start = Clock::now();
        folder.append();
        pollfd readable{fd, POLLIN, 0};
        ::poll(&readable, 1, -1);
        benchmark::DoNotOptimize(::read(fd, buffer, sizeof buffer));
        state.SetIterationTime(std::chrono::duration<double>(Clock::now() - start).count());
    }
    ::close(fd);
}
BENCHMARK(baseline_line_to_notification)->UseManualTime()->Iterations(2000);

}  // namespace

BENCHMARK_MAIN();
