#pragma once

#include <chrono>
#include <deque>

// What a window does when its web process dies (crashes, or is killed for
// its memory): it loads the companion page again, but once the process has
// died `deaths_bound` times within `span`, it shows our own page instead, so
// that a page that takes its process down each time cannot keep the machine
// busy. The window's thread only.
namespace kestrone::page {

class PageRecovery {
public:
    using Clock = std::chrono::steady_clock;
    static constexpr int deaths_bound = 5;
    static constexpr std::chrono::seconds span{120};

    // A web process died at `now`: true to load the page again, false to
    // show our page.
    bool reload_after_death(Clock::time_point now);

    // The player asked for the page again from our page: it gets the whole
    // bound once more.
    void reset() { deaths_.clear(); }

    // Whether our page is what the window shows now.
    bool gave_up() const { return static_cast<int>(deaths_.size()) >= deaths_bound; }

private:
    std::deque<Clock::time_point> deaths_;
};

}  // namespace kestrone::page
