#include "shell/page_events.h"

namespace kestrone::shell {
namespace {
std::size_t size_of(const QueuedEvent& event) { return event.name.size() + event.payload_json.size(); }
}  // namespace

PageEventQueue::PieceInFlight::~PieceInFlight() {
    if (!queue_) return;
    try {
        queue_->taken(bytes_);
    } catch (...) {
        // Only a lock that cannot be taken gets here; the process is done for.
    }
}

PageEventQueue::CommandInProgress::CommandInProgress(std::shared_ptr<PageEventQueue> queue)
    : queue_(std::move(queue)) {
    std::lock_guard lock(queue_->mutex_);
    ++queue_->commands_in_progress_;
    queue_->page_took_.notify_all();
}

PageEventQueue::CommandInProgress::~CommandInProgress() {
    std::lock_guard lock(queue_->mutex_);
    --queue_->commands_in_progress_;
}

void PageEventQueue::connect(Wake wake, Deliver deliver) {
    std::lock_guard lock(mutex_);
    wake_ = std::move(wake);
    deliver_ = std::move(deliver);
    window_thread_ = std::this_thread::get_id();
}

void PageEventQueue::close() {
    std::lock_guard lock(mutex_);
    closed_ = true;
    pending_.clear();
    pending_bytes_ = 0;
    wake_ = nullptr;
    deliver_ = nullptr;
    page_took_.notify_all();
}

void PageEventQueue::emit(std::string_view event, nlohmann::json payload) {
    try {
        // Every string the program makes is UTF-8; should one ever not be, a
        // replaced character beats a lost batch.
        std::string text = payload.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
        std::unique_lock lock(mutex_);
        if (closed_ || !wake_) return;
        pending_bytes_ += event.size() + text.size();
        pending_.push_back({std::string(event), std::move(text)});
        wake_locked();
        // The window's own thread drains the queue: it must never wait for it.
        if (std::this_thread::get_id() == window_thread_) return;
        page_took_.wait(lock, [this] {
            return closed_ || commands_in_progress_ > 0 ||
                   pending_bytes_ + in_flight_bytes_ <= held_bytes_bound;
        });
    } catch (...) {
    }
}

void PageEventQueue::wake_locked() {
    if (woken_ || !wake_ || pending_.empty() || pieces_in_flight_ >= pieces_in_flight_bound) return;
    woken_ = true;
    wake_();
}

void PageEventQueue::drain() {
    std::vector<QueuedEvent> piece;
    std::size_t bytes = 0;
    {
        std::lock_guard lock(mutex_);
        // From here on a new event wakes the window again; one queued before
        // is taken by this turn or the next it wakes.
        woken_ = false;
        if (closed_ || !deliver_ || pending_.empty() || pieces_in_flight_ >= pieces_in_flight_bound) return;
        // One bounded piece per turn: the page gets a message of its size,
        // and the loop gets its turn between pieces.
        while (!pending_.empty()) {
            const std::size_t size = size_of(pending_.front());
            if (!piece.empty() && bytes + size > piece_bytes) break;
            bytes += size;
            piece.push_back(std::move(pending_.front()));
            pending_.pop_front();
        }
        pending_bytes_ -= bytes;
        in_flight_bytes_ += bytes;
        ++pieces_in_flight_;
        wake_locked();
    }
    deliver_(std::move(piece), PieceInFlight(shared_from_this(), bytes));
}

void PageEventQueue::taken(std::size_t bytes) {
    std::lock_guard lock(mutex_);
    in_flight_bytes_ -= bytes;
    --pieces_in_flight_;
    wake_locked();
    page_took_.notify_all();
}

}  // namespace kestrone::shell
