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

// A last-write time in the platform's own units, split so that any time the
// file system can hold fits without overflow. Only ever compared.
struct FileTime {
    std::int64_t seconds = 0;
    std::int64_t fraction = 0;  // below one second; nanoseconds on Linux, 100-ns ticks on Windows
    auto operator<=>(const FileTime&) const = default;
};

// What tells one file from another whatever its path: device and inode on
// Linux, volume serial number and file index on Windows. A log replaced by
// another file under the same name has another identity.
struct FileIdentity {
    std::uint64_t volume = 0;
    std::uint64_t file = 0;
    bool operator==(const FileIdentity&) const = default;
};

// True when the path names an existing directory, links followed. A path that
// cannot be examined is not a directory.
bool is_directory(const std::filesystem::path& path);

// An entry's status as the listing gives it: of the entry itself, a link's
// own and not its target's.
struct DirectoryEntry {
    std::filesystem::path name;  // the entry's own name, no folder
    std::optional<FileTime> last_write;
    std::uint64_t size = 0;
    // Where the listing gives it for free: Linux does, Windows does not (a
    // file's index there takes opening the file).
    std::optional<FileIdentity> identity;
};

// Calls visit once per entry of the folder (never "." or ".."), in the order
// the system lists them; an entry whose status cannot be read comes without
// a time. Returns false when the listing cannot be started, or broke off part
// way (what was visited until then stands).
bool list_directory(const std::filesystem::path& folder,
                    const std::function<void(const DirectoryEntry&)>& visit);

// The entry's own last-write time (a link's own, as list_directory gives it),
// or nothing when it cannot be read.
std::optional<FileTime> last_write_time(const std::filesystem::path& path);

// What tells one folder from another whatever path leads to it: its
// identity as a file, and on Linux the time it was made where the file
// system keeps one. Linux hands a deleted folder's inode to the next one
// made, often at once; the time tells the two apart.
struct FolderIdentity {
    FileIdentity file;
    std::optional<FileTime> made;
    bool operator==(const FolderIdentity&) const = default;
};

// The identity of the folder the path leads to, links followed: a folder
// reached through a link, or renamed, keeps it, and another folder put in its
// place has another. Nothing when the path is no folder or cannot be examined.
std::optional<FolderIdentity> folder_identity(const std::filesystem::path& path);

// The path that `path` finally leads to, links followed, as text: what
// tells a folder from another across runs of the program, where identities
// do not last (some file systems number their files afresh at every mount).
// Spelled as the file system keeps it, whatever the case of `path` on
// Windows. Nothing when the path leads nowhere.
std::optional<std::string> final_path_text(const std::filesystem::path& path);

// Whether the two paths name the same file or folder: spelled alike, or the
// system finds them to be one entry. A path that cannot be examined names
// only itself. Spelled alike is enough, so this cannot tell that another
// file or folder has taken a path's place; folder_identity can.
bool same_file(const std::filesystem::path& a, const std::filesystem::path& b);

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

    // Its length when it was opened, taken with its identity: no second call
    // to the system for a caller that opens the file only to look at it now.
    std::uint64_t size_when_opened() const { return size_when_opened_; }

    // The identity of the file that was opened, taken when it was opened.
    FileIdentity identity() const { return identity_; }

    // Its last-write time, taken with its size: the time of the bytes up to
    // size_when_opened(), or later.
    FileTime last_write_when_opened() const { return last_write_when_opened_; }

    // Reads up to buffer.size() bytes starting at offset. Returns how many were
    // read, 0 at or beyond the end, or nothing on an error.
    std::optional<std::size_t> read_at(std::uint64_t offset, std::span<char> buffer) const;

private:
    ReadOnlyFile(std::intptr_t handle, FileIdentity identity, std::uint64_t size, FileTime last_write)
        : handle_(handle),
          identity_(identity),
          size_when_opened_(size),
          last_write_when_opened_(last_write) {}
    void close();

    std::intptr_t handle_;  // a file descriptor or a HANDLE, by platform
    FileIdentity identity_;
    std::uint64_t size_when_opened_;
    FileTime last_write_when_opened_;
};

}  // namespace kestrone::files
