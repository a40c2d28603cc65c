#include "page/page_events.h"

#include <iterator>
#include <map>

#include "combat_log/combat_log.h"

namespace kestrone::page {
namespace {
std::size_t size_of(std::string_view name, std::string_view payload_json, std::string_view place_json) {
    return name.size() + payload_json.size() + place_json.size() + PageEventQueue::held_event_allowance;
}
std::size_t size_of(const QueuedEvent& event) {
    return size_of(event.name, event.payload_json, event.place_json);
}

std::string place_json_of(const events::WatchEventPlace& place) {
    nlohmann::json object = nlohmann::json::object();
    if (!place.log.empty()) object["log"] = place.log;
    object["position"] = place.position;
    return object.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}
}  // namespace

void PageEventQueue::PieceInFlight::answer(bool taken) noexcept {
    if (!queue_) return;
    const std::shared_ptr<PageEventQueue> queue = std::move(queue_);
    try {
        queue->answer(number_, taken);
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
    queue_->wake_locked();
}

void PageEventQueue::connect(Wake wake, WakeLater wake_later, Deliver deliver) {
    std::lock_guard lock(mutex_);
    wake_ = std::move(wake);
    wake_later_ = std::move(wake_later);
    deliver_ = std::move(deliver);
    window_thread_ = std::this_thread::get_id();
}

void PageEventQueue::close() {
    std::vector<std::function<void()>> waiting;
    {
        std::lock_guard lock(mutex_);
        closed_ = true;
        pending_.clear();
        pending_bytes_ = 0;
        pending_watch_bytes_ = 0;
        pending_page_events_ = 0;
        in_flight_.clear();
        in_flight_bytes_ = 0;
        page_own_bytes_ = 0;
        watch_pieces_in_flight_ = 0;
        // No page will take what they wait behind.
        taken_early_.clear();
        wake_ = nullptr;
        wake_later_ = nullptr;
        deliver_ = nullptr;
        waiting.assign(std::make_move_iterator(waiting_to_settle_.begin()),
                       std::make_move_iterator(waiting_to_settle_.end()));
        waiting_to_settle_.clear();
        page_took_.notify_all();
    }
    // Nothing is on its way any more: a stop that waited for the page ends
    // its watch now.
    run_settled(std::move(waiting));
}

void PageEventQueue::set_taker(std::uint64_t document, bool taking) {
    std::lock_guard lock(mutex_);
    document_ = document;
    taking_ = taking;
    wake_locked();
}

void PageEventQueue::emit(std::string_view event, nlohmann::json payload) {
    queue(event, std::move(payload), nullptr, false);
}

void PageEventQueue::emit_watch_event(std::string_view event, nlohmann::json payload,
                                      events::WatchEventPlace place, events::Receipt taken) {
    queue(event, std::move(payload), std::move(taken), true, false, &place);
}

bool PageEventQueue::emit_page_event(std::string_view event, nlohmann::json payload) {
    return queue(event, std::move(payload), nullptr, false, true);
}

bool PageEventQueue::queue(std::string_view event, nlohmann::json payload, events::Receipt taken, bool watch,
                           bool page_own, const events::WatchEventPlace* place) {
    try {
        // Every string the program makes is UTF-8; should one ever not be, a
        // replaced character beats a lost batch.
        std::string text = payload.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
        std::string place_text = place ? place_json_of(*place) : std::string();
        std::unique_lock lock(mutex_);
        if (closed_ || !wake_) return true;
        if (!watch || !merge_locked(event, text, place_text, place, taken)) {
            const std::size_t size = size_of(event, text, place_text);
            if (page_own) {
                if (page_own_bytes_ + size > page_events_bound) return false;
                page_own_bytes_ += size;
            }
            pending_bytes_ += size;
            if (watch) pending_watch_bytes_ += size;
            if (!watch) ++pending_page_events_;
            const bool lines = watch && place && event == events::log_lines;
            pending_.push_back({{std::string(event), std::move(text), std::move(place_text)},
                                std::move(taken),
                                watch,
                                watch ? ++last_watch_event_ : 0,
                                page_own,
                                lines ? place->log : std::string()});
        }
        wake_locked();
        // The window's own thread drains the queue: it must never wait for it.
        // The page's own events have their bound and wait for nothing.
        if (page_own || std::this_thread::get_id() == window_thread_) return true;
        page_took_.wait(lock, [this] {
            return closed_ || commands_in_progress_ > 0 ||
                   pending_bytes_ + in_flight_bytes_ - page_own_bytes_ <= held_bytes_bound;
        });
    } catch (...) {
    }
    return true;
}

bool PageEventQueue::merge_locked(std::string_view event, std::string& text, std::string& place_text,
                                  const events::WatchEventPlace* place, events::Receipt& taken) {
    if (!place || place->log.empty() || event != events::log_lines || pending_.empty()) return false;
    Held& last = pending_.back();
    // Only the newest watch event: nothing may come between the two.
    if (!last.watch || last.order != last_watch_event_ || last.log != place->log) return false;
    std::string& joined = last.event.payload_json;
    // An event keeps within what the log's worker puts in one, so that the
    // page sees events of the sizes it always did.
    if (joined.size() + text.size() > combat_log::max_batch_text || joined.size() < 3 || text.size() < 3 ||
        joined.back() != ']' || text.front() != '[')
        return false;
    const std::size_t before = size_of(last.event);
    joined.back() = ',';
    joined.append(text, 1);
    last.event.place_json = std::move(place_text);
    // The later receipt stands for both: it moves the position further.
    last.taken = std::move(taken);
    const std::size_t grown = size_of(last.event) - before;
    pending_bytes_ += grown;
    pending_watch_bytes_ += grown;
    return true;
}

bool PageEventQueue::may_hand_watch_events_locked() const {
    if (!taking_ || refused_ || !waiting_to_settle_.empty()) return false;
    for (const Piece& piece : in_flight_)
        if (!piece.watch_events.empty() && piece.document != document_) return false;
    return true;
}

bool PageEventQueue::has_deliverable_locked() const {
    if (static_cast<int>(in_flight_.size()) >= pieces_in_flight_bound) return false;
    return pending_page_events_ > 0 || (pending_.size() > pending_page_events_ &&
                                        may_hand_watch_events_locked() && !cadence_wait_locked());
}

std::optional<std::chrono::steady_clock::time_point> PageEventQueue::cadence_wait_locked() const {
    if (pending_watch_bytes_ >= piece_bytes) return std::nullopt;
    const auto allowed = last_watch_piece_ + delivery_interval;
    if (std::chrono::steady_clock::now() >= allowed) return std::nullopt;
    return allowed;
}

std::optional<std::chrono::steady_clock::time_point> PageEventQueue::held_by_cadence_locked() const {
    if (pending_.size() == pending_page_events_ ||
        static_cast<int>(in_flight_.size()) >= pieces_in_flight_bound || !may_hand_watch_events_locked())
        return std::nullopt;
    return cadence_wait_locked();
}

void PageEventQueue::wake_locked() {
    if (woken_ || !wake_) return;
    // Only the window's thread may arm the timer: this wake has it do so.
    if (!has_deliverable_locked() && (timer_set_ || !held_by_cadence_locked())) return;
    woken_ = true;
    wake_();
}

void PageEventQueue::wake_later_locked() {
    if (woken_ || timer_set_ || !wake_later_) return;
    const std::optional<std::chrono::steady_clock::time_point> allowed = held_by_cadence_locked();
    if (!allowed) return;
    const auto left =
        std::chrono::ceil<std::chrono::milliseconds>(*allowed - std::chrono::steady_clock::now());
    timer_set_ = true;
    wake_later_(std::max(left, std::chrono::milliseconds(1)));
}

void PageEventQueue::drain() {
    std::vector<QueuedEvent> piece;
    std::uint64_t number = 0;
    bool watch_piece = false;
    {
        std::lock_guard lock(mutex_);
        // From here on a new event wakes the window again; one queued before
        // is taken by this turn or the next it wakes.
        woken_ = false;
        // Whatever armed the timer, this turn is the one it was for.
        timer_set_ = false;
        if (closed_ || !deliver_) return;
        if (!has_deliverable_locked()) {
            wake_later_locked();
            return;
        }
        Piece record{++last_piece_, document_, 0, {}};
        const bool watch_events_too = may_hand_watch_events_locked() && !cadence_wait_locked();
        // One bounded piece per turn: the page gets a message of its size,
        // and the loop gets its turn between pieces. Held watch events keep
        // their place; the page's own go past them.
        std::deque<Held> held;
        while (!pending_.empty()) {
            Held& next = pending_.front();
            if (next.watch && !watch_events_too) {
                held.push_back(std::move(next));
                pending_.pop_front();
                continue;
            }
            const std::size_t size = size_of(next.event);
            if (!piece.empty() && record.bytes + size > piece_bytes) break;
            record.bytes += size;
            if (next.watch) {
                pending_watch_bytes_ -= size;
                // Kept until the page answers: one not taken goes out again.
                piece.push_back(next.event);
                record.watch_events.push_back(std::move(next));
            } else {
                if (next.page_own) record.page_bytes += size;
                piece.push_back(std::move(next.event));
                --pending_page_events_;
            }
            pending_.pop_front();
        }
        pending_.insert(pending_.begin(), std::make_move_iterator(held.begin()),
                        std::make_move_iterator(held.end()));
        if (piece.empty()) return;
        number = record.number;
        pending_bytes_ -= record.bytes;
        in_flight_bytes_ += record.bytes;
        watch_piece = !record.watch_events.empty();
        if (watch_piece) {
            ++watch_pieces_in_flight_;
            last_watch_piece_ = std::chrono::steady_clock::now();
        }
        in_flight_.push_back(std::move(record));
        wake_locked();
    }
    deliver_(std::move(piece), PieceInFlight(shared_from_this(), number));
    std::lock_guard lock(mutex_);
    // The interval runs from when the page had the piece, however long
    // handing it over took.
    if (watch_piece) last_watch_piece_ = std::chrono::steady_clock::now();
    wake_later_locked();
}

void PageEventQueue::answer(std::uint64_t number, bool taken) {
    std::vector<events::Receipt> receipts;
    std::vector<std::function<void()>> settled;
    {
        std::lock_guard lock(mutex_);
        bool found = false;
        for (Piece& piece : in_flight_) {
            if (piece.number != number) continue;
            piece.answered = true;
            piece.taken = taken;
            found = true;
        }
        if (!found) return;
        // Answers count in the order the pieces went out, so receipts keep
        // the order of their events whatever order the answers come in.
        std::deque<Held> back;
        std::size_t back_bytes = 0;
        while (!in_flight_.empty() && in_flight_.front().answered) {
            Piece piece = std::move(in_flight_.front());
            in_flight_.pop_front();
            in_flight_bytes_ -= piece.bytes;
            page_own_bytes_ -= piece.page_bytes;
            if (piece.watch_events.empty()) continue;
            --watch_pieces_in_flight_;
            if (piece.taken) {
                for (Held& event : piece.watch_events) {
                    // Of a watch that ended while it was on its way: no
                    // receipt left to run.
                    if (event.order < next_receipt_) continue;
                    if (event.order == next_receipt_ && taken_early_.empty()) {
                        receipts.push_back(std::move(event.taken));
                        ++next_receipt_;
                    } else {
                        taken_early_.emplace(event.order, std::move(event.taken));
                    }
                }
                continue;
            }
            // This document did not take them: not again until the shell
            // says it takes, lest the queue offer them round and round.
            refused_ = true;
            if (piece.document == document_) taking_ = false;
            for (Held& event : piece.watch_events) {
                if (event.order < next_receipt_) continue;  // of a watch that has ended
                back_bytes += size_of(event.event);
                back.push_back(std::move(event));
            }
        }
        // Pieces are counted in the order they went out, so `back` is in
        // order; it goes behind whatever came back before it, and before what
        // was never sent.
        if (!back.empty()) {
            auto place = pending_.begin();
            for (auto held = pending_.begin();
                 held != pending_.end() && !(held->watch && held->order > back.front().order); ++held)
                if (held->watch) place = std::next(held);
            pending_.insert(place, std::make_move_iterator(back.begin()),
                            std::make_move_iterator(back.end()));
            pending_bytes_ += back_bytes;
            pending_watch_bytes_ += back_bytes;
        }
        // Only over a run of taken events with none before them to take.
        while (!taken_early_.empty() && taken_early_.begin()->first == next_receipt_) {
            receipts.push_back(std::move(taken_early_.begin()->second));
            taken_early_.erase(taken_early_.begin());
            ++next_receipt_;
        }
        if (watch_pieces_in_flight_ == 0) {
            refused_ = false;
            settled.assign(std::make_move_iterator(waiting_to_settle_.begin()),
                           std::make_move_iterator(waiting_to_settle_.end()));
            waiting_to_settle_.clear();
        }
        wake_locked();
        page_took_.notify_all();
    }
    for (events::Receipt& receipt : receipts)
        if (receipt) receipt();
    run_settled(std::move(settled));
}

void PageEventQueue::when_settled(std::function<void()> then) {
    {
        std::lock_guard lock(mutex_);
        if (!closed_ && (watch_pieces_in_flight_ > 0 || !waiting_to_settle_.empty())) {
            waiting_to_settle_.push_back(std::move(then));
            return;
        }
    }
    std::vector<std::function<void()>> now;
    now.push_back(std::move(then));
    run_settled(std::move(now));
}

void PageEventQueue::run_settled(std::vector<std::function<void()>> waiting) {
    if (waiting.empty()) return;
    const CommandInProgress command(shared_from_this());
    for (std::function<void()>& then : waiting) {
        try {
            then();
        } catch (...) {
            // Each answers its own failures; nothing may leave the window's loop.
        }
    }
}

void PageEventQueue::drop_watch_events() {
    std::lock_guard lock(mutex_);
    std::deque<Held> kept;
    for (Held& event : pending_) {
        if (event.watch) {
            pending_bytes_ -= size_of(event.event);
            pending_watch_bytes_ -= size_of(event.event);
        } else {
            kept.push_back(std::move(event));
        }
    }
    pending_ = std::move(kept);
    // The watch has ended: what waited behind events no page took is
    // forgotten with them, and none of its events still on their way moves
    // the position either. Lines read again beat lines lost.
    taken_early_.clear();
    next_receipt_ = last_watch_event_ + 1;
    page_took_.notify_all();
}

}  // namespace kestrone::page
