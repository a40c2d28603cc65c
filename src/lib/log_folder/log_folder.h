#pragma once

#include <optional>
#include <string>

namespace kestrone::log_folder {

// The folder in which the game writes this user's combat logs, as UTF-8 text,
// or nothing when no such folder exists. Looks afresh on every call, so a
// folder the game creates later is found by the next call. Reads only; any
// thread.
//
// On Windows that is the Documents folder's "Star Wars - The Old Republic\CombatLogs".
// On Linux the game runs under Proton or Wine, so besides the XDG Documents
// folder the prefixes that Steam, Wine and Lutris keep are searched too.
std::optional<std::string> get_swtor_log_folder();

}  // namespace kestrone::log_folder
