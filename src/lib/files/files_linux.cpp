#if !defined(__linux__)
static_assert(false, "files_linux.cpp builds on Linux only; other systems have their own files_*.cpp");
#endif

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <limits>
#include <memory>
#include <utility>

#include "files/files.h"
#include "text/text.h"

namespace kestrone::files {

namespace {

struct DirCloser {
    void operator()(DIR* dir) const { ::closedir(dir); }
};
using UniqueDir = std::unique_ptr<DIR, DirCloser>;

FileTime to_file_time(const struct timespec& time) {
    return FileTime{static_cast<std::int64_t>(time.tv_sec), static_cast<std::int64_t>(time.tv_nsec)};
}

// The system reads a path only up to its first NUL, so a path from the page
// with one inside would quietly name another file or folder; it names none.
bool is_system_path(const std::filesystem::path& path) {
    return path.native().find('\0') == std::filesystem::path::string_type::npos;
}

}  // namespace

bool is_directory(const std::filesystem::path& path) {
    struct stat info {};
    return is_system_path(path) && ::stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

bool list_directory(const std::filesystem::path& folder,
                    const std::function<void(const DirectoryEntry&)>& visit) {
    if (!is_system_path(folder)) return false;
    UniqueDir dir(::opendir(folder.c_str()));
    if (!dir) return false;
    const int dir_fd = ::dirfd(dir.get());

    for (;;) {
        // readdir tells the end of the listing from a failure only through errno.
        errno = 0;
        const dirent* entry = ::readdir(dir.get());
        if (entry == nullptr) {
            // A listing that broke off is not the whole folder; a caller that took it for one would
            // believe the missing entries gone.
            return errno == 0;
        }
        const std::string_view name = entry->d_name;
        if (name == "." || name == "..") continue;

        DirectoryEntry item{std::filesystem::path(name), std::nullopt, 0, std::nullopt};
        struct stat info {};
        if (::fstatat(dir_fd, entry->d_name, &info, AT_SYMLINK_NOFOLLOW) == 0) {
            item.last_write = to_file_time(info.st_mtim);
            item.size = static_cast<std::uint64_t>(std::max<off_t>(info.st_size, 0));
            item.identity = FileIdentity{static_cast<std::uint64_t>(info.st_dev),
                                         static_cast<std::uint64_t>(info.st_ino)};
        }
        visit(item);
    }
}

std::optional<FolderIdentity> folder_identity(const std::filesystem::path& path) {
    struct statx info {};
    if (!is_system_path(path) ||
        ::statx(AT_FDCWD, path.c_str(), 0, STATX_INO | STATX_TYPE | STATX_BTIME, &info) != 0 ||
        (info.stx_mask & (STATX_INO | STATX_TYPE)) != (STATX_INO | STATX_TYPE) || !S_ISDIR(info.stx_mode))
        return std::nullopt;
    FolderIdentity identity{{::makedev(info.stx_dev_major, info.stx_dev_minor), info.stx_ino}, std::nullopt};
    // Not every file system keeps the time a folder was made.
    if ((info.stx_mask & STATX_BTIME) != 0)
        identity.made = FileTime{info.stx_btime.tv_sec, info.stx_btime.tv_nsec};
    return identity;
}

std::optional<FileTime> last_write_time(const std::filesystem::path& path) {
    struct stat info {};
    if (!is_system_path(path) || ::lstat(path.c_str(), &info) != 0) return std::nullopt;
    return to_file_time(info.st_mtim);
}

std::optional<std::string> final_path_text(const std::filesystem::path& path) {
    if (!is_system_path(path)) return std::nullopt;
    struct Freer {
        void operator()(char* text) const { ::free(text); }
    };
    const std::unique_ptr<char, Freer> resolved(::realpath(path.c_str(), nullptr));
    if (!resolved) return std::nullopt;
    return path_text(std::filesystem::path(resolved.get()));
}

std::string path_text(const std::filesystem::path& path) { return text::utf8_lossy(path.native()); }

std::filesystem::path path_from_text(std::string_view text) { return std::filesystem::path(text); }

std::optional<ReadOnlyFile> ReadOnlyFile::open(const std::filesystem::path& path) {
    if (!is_system_path(path)) return std::nullopt;
    int fd = -1;
    do {
        // O_NONBLOCK only so that a FIFO in the folder cannot stall the open until some writer
        // appears; it changes nothing for the regular files that are accepted below.
        fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) return std::nullopt;

    struct stat info {};
    const bool examined = ::fstat(fd, &info) == 0;
    ReadOnlyFile file(
        fd, FileIdentity{static_cast<std::uint64_t>(info.st_dev), static_cast<std::uint64_t>(info.st_ino)},
        static_cast<std::uint64_t>(std::max<off_t>(info.st_size, 0)), to_file_time(info.st_mtim));
    // Linux opens a folder for reading without complaint; only a regular file gives what callers
    // expect of size() and read_at().
    if (!examined || !S_ISREG(info.st_mode)) return std::nullopt;
    return file;
}

std::optional<std::uint64_t> ReadOnlyFile::size() const {
    struct stat info {};
    if (handle_ < 0 || ::fstat(static_cast<int>(handle_), &info) != 0 || info.st_size < 0)
        return std::nullopt;
    return static_cast<std::uint64_t>(info.st_size);
}

std::optional<std::size_t> ReadOnlyFile::read_at(std::uint64_t offset, std::span<char> buffer) const {
    if (handle_ < 0) return std::nullopt;
    // No file can hold bytes past the largest offset; pread would call such an offset invalid.
    if (buffer.empty() || offset > static_cast<std::uint64_t>(std::numeric_limits<off_t>::max())) return 0;
    const std::size_t wanted = std::min(buffer.size(), static_cast<std::size_t>(SSIZE_MAX));
    for (;;) {
        const ssize_t got =
            ::pread(static_cast<int>(handle_), buffer.data(), wanted, static_cast<off_t>(offset));
        if (got >= 0) return static_cast<std::size_t>(got);
        if (errno != EINTR) return std::nullopt;
    }
}

void ReadOnlyFile::close() {
    // Not retried on EINTR: Linux has released the descriptor by then, and a retry could close a
    // descriptor another thread has just been given.
    if (handle_ >= 0) ::close(static_cast<int>(handle_));
    handle_ = -1;
}

}  // namespace kestrone::files
