#pragma once

#include <memory>
#include <nlohmann/json.hpp>
#include <string_view>

// What the native side sends to the page: named events with a JSON payload.
namespace kestrone::events {

inline constexpr std::string_view new_session = "swtor-new-session";
inline constexpr std::string_view log_lines = "swtor-log-lines";

// Where events go: every page of the application. Implemented by the host
// (the window, or the headless bridge). Any thread may emit; the events of one
// thread reach the page in the order they were emitted. A failed emission is
// neither retried nor reported. The payload is moved in: a batch of lines
// can be large, and nothing should copy it on its way to the page.
class EventSink {
public:
    virtual ~EventSink() = default;
    virtual void emit(std::string_view event, nlohmann::json payload) = 0;
};

// The application handle that commands and workers emit through.
using AppHandle = std::shared_ptr<EventSink>;

}  // namespace kestrone::events
