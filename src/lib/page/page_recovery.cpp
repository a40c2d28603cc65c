#include "page/page_recovery.h"

namespace kestrone::page {

bool PageRecovery::reload_after_death(Clock::time_point now) {
    while (!deaths_.empty() && now - deaths_.front() >= span) deaths_.pop_front();
    deaths_.push_back(now);
    return !gave_up();
}

}  // namespace kestrone::page
