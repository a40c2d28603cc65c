#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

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

// The same folder as the system names it, for handing back to the system
// (where a folder chooser starts).
std::optional<std::filesystem::path> find_swtor_log_folder();

// This user's Documents folder, the one the look-up above starts from, when
// it exists.
std::optional<std::filesystem::path> find_documents_folder();

// The settings files that the Linux look-up reads, parsed. Files from the
// user's home that anyone's program may have written, so they are parsed with
// care; exposed for the fuzz tests.
namespace settings {

// The Documents folder that an XDG user-dirs.dirs sets, as an absolute path
// ("$HOME" stands for `home`); nothing when it sets none in a form we take.
std::optional<std::string> documents_folder(std::string_view user_dirs,
                                            const std::optional<std::string>& home);

// The absolute library paths that a Steam libraryfolders.vdf lists, in its order.
std::vector<std::string> steam_libraries(std::string_view libraryfolders_vdf);

}  // namespace settings

}  // namespace kestrone::log_folder
