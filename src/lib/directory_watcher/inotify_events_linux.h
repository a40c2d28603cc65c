#pragma once

// Linux only: included by directory_watcher_linux.cpp and its tests.
#include <array>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <span>
#include <vector>

#include "directory_watcher/directory_watcher.h"
#include "files/files.h"

namespace kestrone::directory_watcher {

// What turning inotify events into messages remembers from one read to the
// next: the folder of each watch descriptor, and the last few moves out of a
// folder, so that the move into the same folder reads as a rename. One
// thread at a time.
struct InotifyWatches {
    struct Watch {
        std::filesystem::path folder;
        bool end_reported = false;  // set once the watch's end has been told to the receiver
        // Of the folder registered, as its path named it then, links followed.
        std::optional<files::FileIdentity> identity = std::nullopt;
    };
    struct MoveOut {
        std::uint32_t cookie;
        int wd;
    };

    std::map<int, Watch> by_descriptor;
    // A rename shows as a pair of events sharing a cookie; the two are queued
    // together, so only the last few need remembering.
    std::array<std::optional<MoveOut>, 16> moves{};
    std::size_t next_move = 0;
};

struct DecodedEvents {
    std::vector<WatchMessage> messages;
    // Watches to end with inotify_rm_watch: a folder moved away keeps its
    // watch, but its later events would carry its old path.
    std::vector<int> watches_to_end;
};

// Appends to `out` what the events in `bytes` (whole events, as one read of
// an inotify descriptor gives them) have to say.
void decode_inotify_events(std::span<const char> bytes, InotifyWatches& watches, DecodedEvents& out);

}  // namespace kestrone::directory_watcher
