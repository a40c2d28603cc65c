/*
 * Moves and releases ReadOnlyFile handles the same way on every platform, and compares paths first
 * by spelling, then by file-system equivalence.
 */
#include "files/files.h"

#include <utility>

// What is the same on every platform; each has the rest in files_*.cpp.
namespace kestrone::files {

// The source is left holding handle -1, which close() skips, so its destructor releases nothing.
ReadOnlyFile::ReadOnlyFile(ReadOnlyFile&& other) noexcept
    : handle_(std::exchange(other.handle_, -1)),
      identity_(other.identity_),
      size_when_opened_(other.size_when_opened_),
      last_write_when_opened_(other.last_write_when_opened_) {}

ReadOnlyFile& ReadOnlyFile::operator=(ReadOnlyFile&& other) noexcept {
    if (this != &other) {
        // Closes this file's own handle first; the self check stops a self-move from closing the
        // handle it keeps.
        close();
        handle_ = std::exchange(other.handle_, -1);
        identity_ = other.identity_;
        size_when_opened_ = other.size_when_opened_;
        last_write_when_opened_ = other.last_write_when_opened_;
    }
    return *this;
}

ReadOnlyFile::~ReadOnlyFile() { close(); }

bool same_file(const std::filesystem::path& a, const std::filesystem::path& b) {
    std::error_code error;
    return a == b || (std::filesystem::equivalent(a, b, error) && !error);
}

}  // namespace kestrone::files
