// The settings files that the folder locator reads from the user's home:
// Steam's libraryfolders.vdf and XDG's user-dirs.dirs, whatever their bytes.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "log_folder/log_folder.h"

namespace {

void require(bool promise) {
    if (!promise) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace kestrone::log_folder;
    const std::string_view text(reinterpret_cast<const char*>(data), size);

    for (const std::string& library : settings::steam_libraries(text)) require(library.starts_with('/'));

    for (const std::optional<std::string>& home :
         {std::optional<std::string>(), std::optional<std::string>("/home/u/")}) {
        const std::optional<std::string> documents = settings::documents_folder(text, home);
        require(!documents || documents->starts_with('/'));
    }
    return 0;
}
