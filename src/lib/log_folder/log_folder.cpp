#include "log_folder/log_folder.h"

#include <exception>

#include "files/files.h"

namespace kestrone::log_folder {

std::optional<std::string> get_swtor_log_folder() {
    try {
        std::optional<std::filesystem::path> folder = find_swtor_log_folder();
        if (folder) return files::path_text(*folder);
    } catch (const std::exception&) {
        // Out of memory: the user can still choose the folder by hand.
    }
    return std::nullopt;
}

}  // namespace kestrone::log_folder
