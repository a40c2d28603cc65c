#include "shell/page_events_linux.h"

namespace kestrone::shell {

void PageEventQueue::close() {
    std::lock_guard lock(mutex_);
    closed_ = true;
    pending_.clear();
    deliver_ = nullptr;
}

void PageEventQueue::emit(std::string_view event, nlohmann::json payload) {
    try {
        // Every string the program makes is UTF-8; should one ever not be, a
        // replaced character beats a lost batch.
        std::string text = payload.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
        std::lock_guard lock(mutex_);
        if (closed_) return;
        pending_.push_back({std::string(event), std::move(text)});
        if (drain_scheduled_) return;
        drain_scheduled_ = true;
        g_idle_add_full(G_PRIORITY_DEFAULT_IDLE, &PageEventQueue::drain,
                        new std::shared_ptr<PageEventQueue>(shared_from_this()),
                        [](gpointer queue) { delete static_cast<std::shared_ptr<PageEventQueue>*>(queue); });
    } catch (...) {
    }
}

gboolean PageEventQueue::drain(gpointer data) noexcept {
    PageEventQueue& queue = **static_cast<std::shared_ptr<PageEventQueue>*>(data);
    std::vector<QueuedEvent> batch;
    {
        std::lock_guard lock(queue.mutex_);
        batch.swap(queue.pending_);
        queue.drain_scheduled_ = false;
        if (queue.closed_) return G_SOURCE_REMOVE;
    }
    try {
        if (queue.deliver_) queue.deliver_(std::move(batch));
    } catch (...) {
        // Lost, like any event whose delivery fails.
    }
    return G_SOURCE_REMOVE;
}

}  // namespace kestrone::shell
