#pragma once

#include <glib.h>

#include <functional>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "events/events.h"

// Carries events from any thread to the window's thread. An emitter only
// serialises its payload and appends it under a short lock; the window's
// thread takes everything queued in one idle callback and delivers it as one
// batch, so each thread's events keep their order and a burst costs one
// hand-over, not one per event.
namespace kestrone::shell {

struct QueuedEvent {
    std::string name;
    std::string payload_json;
};

class PageEventQueue final : public events::EventSink, public std::enable_shared_from_this<PageEventQueue> {
public:
    using Deliver = std::function<void(std::vector<QueuedEvent>)>;

    // The window's thread only: where batches go. Until then and after
    // close(), events are dropped.
    void connect(Deliver deliver) { deliver_ = std::move(deliver); }

    // The window's thread only: drops every event from now on, also those of
    // workers that outlive the window.
    void close();

    // Any thread. Never blocks on the window and never throws; an event that
    // cannot be queued is lost, which the bridge allows.
    void emit(std::string_view event, nlohmann::json payload) override;

private:
    static gboolean drain(gpointer queue) noexcept;

    std::mutex mutex_;
    std::vector<QueuedEvent> pending_;  // guarded by mutex_
    bool drain_scheduled_ = false;      // guarded by mutex_
    bool closed_ = false;               // guarded by mutex_
    Deliver deliver_;                   // the window's thread only
};

}  // namespace kestrone::shell
