#pragma once

// Between the portable part of the watcher (directory_watcher.cpp) and the
// platform's; included by those files only.
#include <filesystem>

#include "directory_watcher/directory_watcher.h"

namespace kestrone::directory_watcher {

// The platform's registration of an absolute folder.
Result<Done> register_folder(DirectoryWatcher::Service& service, const std::filesystem::path& folder);

// Bounds the channel's queue, so that a receiver that has stalled costs a
// few MiB at the most however fast the folder changes: past the bound it
// hears that changes were missed, and looks for itself.
void bound_queue(channel::Sender<WatchMessage>& sender);

// Sends one message; a modification of the entry whose modification is
// still the last thing queued is not queued again. False when the receiver
// is gone.
bool send_message(channel::Sender<WatchMessage>& sender, WatchMessage message);

}  // namespace kestrone::directory_watcher
