#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

// The few file-system operations the program needs, in the form it needs them.
// Implemented once per platform (files_linux.cpp, files_win.cpp). Every
// function may be called from any thread.
namespace kestrone::files {

// A last-write time in the platform's own units. Only ever compared.
using FileTime = std::int64_t;

// True when the path names an existing directory, links followed. A path that
// cannot be examined is not a directory.
bool is_directory(const std::filesystem::path& path);

struct DirectoryEntry {
    std::filesystem::path name;          // the entry's own name, no folder
    std::optional<FileTime> last_write;  // a link's own time, not its target's
};

// Calls visit once per entry of the folder (never "." or ".."), in the order
// the system lists them; an entry whose time cannot be read comes without
// one. Returns false when the listing cannot be started, or broke off part
// way (what was visited until then stands).
bool list_directory(const std::filesystem::path& folder,
                    const std::function<void(const DirectoryEntry&)>& visit);

// A path or file name as UTF-8 text for the page; what cannot be converted
// exactly becomes U+FFFD.
std::string path_text(const std::filesystem::path& path);

// The path named by UTF-8 text from the page, unchanged.
std::filesystem::path path_from_text(std::string_view text);

// A file open for reading only, shared with a writer that may append to,
// rename or delete it meanwhile. Sole owner of its handle.
class ReadOnlyFile {
public:
    // Nothing when the file cannot be opened (missing, no access) or is not a
    // regular file (a folder, a pipe).
    static std::optional<ReadOnlyFile> open(const std::filesystem::path& path);

    ReadOnlyFile(ReadOnlyFile&& other) noexcept;
    ReadOnlyFile& operator=(ReadOnlyFile&& other) noexcept;
    ReadOnlyFile(const ReadOnlyFile&) = delete;
    ReadOnlyFile& operator=(const ReadOnlyFile&) = delete;
    ~ReadOnlyFile();

    // The file's length in bytes now.
    std::optional<std::uint64_t> size() const;

    // Reads up to buffer.size() bytes starting at offset. Returns how many were
    // read, 0 at or beyond the end, or nothing on an error.
    std::optional<std::size_t> read_at(std::uint64_t offset, std::span<char> buffer) const;

private:
    explicit ReadOnlyFile(std::intptr_t handle) : handle_(handle) {}
    void close();

    std::intptr_t handle_;  // a file descriptor or a HANDLE, by platform
};

}  // namespace kestrone::files
