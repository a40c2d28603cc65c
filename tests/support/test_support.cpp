#include "support/test_support.h"

#include <fstream>
#include <ostream>
#include <random>
#include <stdexcept>

namespace kestrone::testing {

TempFolder::TempFolder() {
    std::random_device random;
    auto base = std::filesystem::temp_directory_path();
    for (int attempt = 0; attempt < 100; ++attempt) {
        auto candidate = base / ("kestrone-test-" + std::to_string(random()));
        if (std::filesystem::create_directory(candidate)) {
            path_ = candidate;
            return;
        }
    }
    throw std::runtime_error("cannot create a temporary folder");
}

TempFolder::~TempFolder() {
    std::error_code ignored;
    // Tests may leave folders without access rights behind; give them back first.
    for (auto it = std::filesystem::recursive_directory_iterator(
             path_, std::filesystem::directory_options::skip_permission_denied, ignored);
         it != std::filesystem::recursive_directory_iterator(); it.increment(ignored)) {
        if (it->is_directory(ignored) && !it->is_symlink(ignored))
            std::filesystem::permissions(it->path(), std::filesystem::perms::owner_all,
                                         std::filesystem::perm_options::add, ignored);
    }
    std::filesystem::remove_all(path_, ignored);
}

void write_file(const std::filesystem::path& file, std::string_view bytes) {
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    if (!out) throw std::runtime_error("cannot write " + text_of(file));
}

void append_file(const std::filesystem::path& file, std::string_view bytes) {
    std::ofstream out(file, std::ios::binary | std::ios::app);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    if (!out) throw std::runtime_error("cannot append to " + text_of(file));
}

void PrintTo(const RecordedEvent& event, std::ostream* out) {
    *out << event.name << " " << event.payload.dump();
}

std::vector<std::string> stream_of(const std::vector<RecordedEvent>& events) {
    std::vector<std::string> stream;
    for (const RecordedEvent& event : events) {
        if (event.name == events::new_session)
            stream.push_back("session " + event.payload.get<std::string>());
        if (event.name == events::log_lines)
            for (const auto& line : event.payload) stream.push_back(line.get<std::string>());
    }
    return stream;
}

void RecordingSink::emit(std::string_view event, nlohmann::json payload) {
    {
        std::lock_guard lock(mutex_);
        events_.push_back({std::string(event), std::move(payload)});
    }
    changed_.notify_all();
}

void RecordingSink::emit_watch_event(std::string_view event, nlohmann::json payload,
                                     events::WatchEventPlace place, events::Receipt taken) {
    {
        std::lock_guard lock(mutex_);
        events_.push_back({std::string(event), std::move(payload), std::move(place)});
    }
    changed_.notify_all();
    if (taken) taken();
}

std::vector<RecordedEvent> RecordingSink::events() const {
    std::lock_guard lock(mutex_);
    return events_;
}

bool RecordingSink::wait_until(const std::function<bool(const std::vector<RecordedEvent>&)>& done,
                               std::chrono::milliseconds limit) const {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, limit, [&] { return done(events_); });
}

bool RecordingSink::wait_for_count(std::size_t count, std::chrono::milliseconds limit) const {
    return wait_until([count](const auto& events) { return events.size() >= count; }, limit);
}

bool RecordingSink::wait_for_lines(std::size_t count, std::chrono::milliseconds limit) const {
    return wait_until([count](const auto& events) { return lines_of(events).size() >= count; }, limit);
}

std::vector<std::string> RecordingSink::lines() const { return lines_of(events()); }

std::vector<std::string> RecordingSink::lines_of(const std::vector<RecordedEvent>& events) {
    std::vector<std::string> lines;
    for (const auto& event : events) {
        if (event.name != events::log_lines) continue;
        for (const auto& line : event.payload) lines.push_back(line.get<std::string>());
    }
    return lines;
}

events::AppHandle ReleaseWatch::handle_for(std::shared_ptr<events::EventSink> sink) {
    auto state = state_;
    // The deleter runs when the last copy of the handle goes; it keeps the
    // sink alive until then and marks the release.
    return events::AppHandle(sink.get(), [state, sink](events::EventSink*) {
        {
            std::lock_guard lock(state->mutex);
            state->released = true;
        }
        state->changed.notify_all();
    });
}

bool ReleaseWatch::wait_released(std::chrono::milliseconds limit) const {
    std::unique_lock lock(state_->mutex);
    return state_->changed.wait_for(lock, limit, [&] { return state_->released; });
}

}  // namespace kestrone::testing
