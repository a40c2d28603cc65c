// What the events held for a page that does not listen really cost, beside
// what the queue's bound counts. Not a Google Benchmark: the figure is memory,
// not time.
//
// The real worker follows a log in a folder as deep as a Proton prefix puts
// it, and the game writes one 150-byte line at a time, each read on a pass of
// its own: the case where each held event is smallest beside its record and
// receipt. The window's queue holds them, no document taking them, until its
// bound makes the worker wait. Then the heap in use, and the process's
// resident memory, are set beside the event text and the bytes the bound
// counted (the text and an allowance per event).
//
//   held_memory_bench [--without-receipts]

#include <malloc.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>

#include "events/events.h"
#include "page/page_events.h"
#include "watch_control/watch_control.h"

namespace {

using namespace kestrone;

// Passes every event on to the queue, counting what the bound counts of it:
// the event's text.
class CountingSink final : public events::EventSink {
public:
    CountingSink(std::shared_ptr<page::PageEventQueue> queue, bool receipts)
        : queue_(std::move(queue)), receipts_(receipts) {}

    void emit(std::string_view event, nlohmann::json payload) override {
        queue_->emit(event, std::move(payload));
    }
    void emit_watch_event(std::string_view event, nlohmann::json payload, events::WatchEventPlace place,
                          events::Receipt taken) override {
        const std::size_t text = event.size() + payload.dump().size();
        {
            std::lock_guard lock(mutex_);
            ++events_;
            text_ += text;
        }
        changed_.notify_all();
        queue_->emit_watch_event(event, std::move(payload), std::move(place),
                                 receipts_ ? std::move(taken) : nullptr);
    }

    // False when no new event came within the time: the worker waits for the page.
    bool wait_for_events(std::size_t count) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, std::chrono::milliseconds(500), [&] { return events_ >= count; });
    }
    std::size_t events() {
        std::lock_guard lock(mutex_);
        return events_;
    }
    std::size_t text() {
        std::lock_guard lock(mutex_);
        return text_;
    }

private:
    std::shared_ptr<page::PageEventQueue> queue_;
    bool receipts_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::size_t events_ = 0;  // guarded by mutex_
    std::size_t text_ = 0;    // guarded by mutex_
};

std::size_t heap_in_use() { return mallinfo2().uordblks; }

std::size_t resident_bytes() {
    std::ifstream statm("/proc/self/statm");
    std::size_t pages = 0, resident = 0;
    statm >> pages >> resident;
    return resident * 4096;
}

}  // namespace

int main(int argc, char** argv) {
    const bool receipts = !(argc > 1 && std::strcmp(argv[1], "--without-receipts") == 0);
    const std::filesystem::path base =
        std::filesystem::temp_directory_path() / ("held-memory-bench-" + std::to_string(::getpid()));
    const std::filesystem::path folder =
        base / "home/player/.local/share/Steam/steamapps/compatdata/1286830/pfx" /
        "drive_c/users/steamuser/Documents/Star Wars - The Old Republic/CombatLogs";
    std::filesystem::create_directories(folder);
    const std::filesystem::path log = folder / "combat_2026-12-17_22_00_00_000000.txt";
    std::ofstream(log).close();

    auto queue = std::make_shared<page::PageEventQueue>();
    queue->connect([] {}, [](std::vector<page::QueuedEvent>, page::PageEventQueue::PieceInFlight) {});
    auto sink = std::make_shared<CountingSink>(queue, receipts);
    if (!watch_control::start_swtor_folder_watcher(sink, folder.string()).ok()) return 1;

    // A line of the game's own shape, 148 bytes before its CR LF.
    std::string line =
        "[22:14:03.118] [@Kestrone#689203217747912|(-12.34,56.78,9.01,180.00)|(412345/412345)] "
        "[=] [Force Lightning {812345678901234}] [Event {836045448945472}: ";
    line.resize(148, 'x');
    line += "\r\n";

    const std::size_t heap_before = heap_in_use();
    const std::size_t resident_before = resident_bytes();
    std::ofstream out(log, std::ios::app | std::ios::binary);
    for (std::size_t written = 1; written <= 200'000; ++written) {
        out << line << std::flush;
        if (!sink->wait_for_events(written)) break;
    }
    const std::size_t heap = heap_in_use() - heap_before;
    const std::size_t resident = resident_bytes() - resident_before;
    const std::size_t text = sink->text();
    std::printf("%s: %zu events held, %zu bytes of event text (%.0f each)\n",
                receipts ? "with receipts" : "without receipts", sink->events(), text,
                static_cast<double>(text) / static_cast<double>(sink->events()));
    const std::size_t counted = text + sink->events() * page::PageEventQueue::held_event_allowance;
    std::printf(
        "heap in use +%.1f MB: %.2f bytes per byte of text, %.2f per byte counted; resident +%.1f MB\n",
        heap / 1e6, static_cast<double>(heap) / static_cast<double>(text),
        static_cast<double>(heap) / static_cast<double>(counted), resident / 1e6);

    queue->close();
    watch_control::stop_swtor_log_watcher();
    std::filesystem::remove_all(base);
    return 0;
}
