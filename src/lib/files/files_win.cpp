#if !defined(_WIN32)
static_assert(false, "files_win.cpp builds on Windows only; other systems have their own files_*.cpp");
#endif

#include <windows.h>

#include <algorithm>
#include <limits>
#include <string>
#include <utility>

#include "common/win32.h"
#include "files/files.h"
#include "text/text.h"

namespace kestrone::files {

namespace {

using win32::system_path;
using win32::UniqueFind;
using win32::UniqueHandle;

constexpr std::int64_t ticks_per_second = 10'000'000;

// The 64-bit count of 100-nanosecond intervals since 1601, taken as signed so that
// a time the system reports with its top bit set orders below every ordinary one.
// Split with the fraction never negative, so the pair orders as the count does.
FileTime to_file_time(const FILETIME& time) {
    const auto ticks =
        static_cast<std::int64_t>((std::uint64_t{time.dwHighDateTime} << 32) | time.dwLowDateTime);
    std::int64_t seconds = ticks / ticks_per_second;
    std::int64_t fraction = ticks % ticks_per_second;
    if (fraction < 0) {
        seconds -= 1;
        fraction += ticks_per_second;
    }
    return FileTime{seconds, fraction};
}

// A name-surrogate reparse point is a symbolic link or a junction; other reparse
// points (deduplicated or cloud files, for one) are the files or folders they hold.
constexpr DWORD name_surrogate_bit = 0x20000000;

// The directory entry's own attributes, and its reparse tag when it has one.
// Used only when the path cannot be opened; FindFirstFileW takes no trailing
// separator and no drive root, which the open always handles.
bool entry_is_directory(const std::wstring& path) {
    WIN32_FIND_DATAW data{};
    UniqueFind find(
        ::FindFirstFileExW(path.c_str(), FindExInfoBasic, &data, FindExSearchNameMatch, nullptr, 0));
    if (!find.valid()) return false;
    if ((data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0) return false;
    // A link that cannot be followed has a target that is gone or out of reach.
    const bool is_link = (data.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0 &&
                         (data.dwReserved0 & name_surrogate_bit) != 0;
    return !is_link;
}

}  // namespace

bool is_directory(const std::filesystem::path& path) {
    const std::wstring native = system_path(path);
    if (native.empty()) return false;
    // Opening follows every link and junction to what the path finally leads to;
    // backup semantics let a folder be opened at all. No access is asked for
    // beyond the attributes, so a folder the user may not list still counts.
    UniqueHandle item(::CreateFileW(native.c_str(), FILE_READ_ATTRIBUTES,
                                    FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                    OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
    if (item.valid()) {
        BY_HANDLE_FILE_INFORMATION info{};
        if (::GetFileInformationByHandle(item.get(), &info))
            return (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
        return false;
    }
    const DWORD error = ::GetLastError();
    if (error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND || error == ERROR_INVALID_NAME)
        return false;
    return entry_is_directory(native);
}

bool list_directory(const std::filesystem::path& folder,
                    const std::function<void(const DirectoryEntry&)>& visit) {
    std::wstring pattern = folder.native();
    if (pattern.find(L'\0') != std::wstring::npos) return false;
    if (!pattern.empty() && pattern.back() != L'\\' && pattern.back() != L'/') pattern += L'\\';
    pattern += L'*';
    pattern = system_path(pattern);

    WIN32_FIND_DATAW data{};
    UniqueFind find(::FindFirstFileExW(pattern.c_str(), FindExInfoBasic, &data, FindExSearchNameMatch,
                                       nullptr, FIND_FIRST_EX_LARGE_FETCH));
    if (!find.valid()) return false;
    for (;;) {
        const std::wstring_view name = data.cFileName;
        if (name != L"." && name != L"..") {
            // The listing carries each entry's own time and size (a link's, not
            // its target's), so nothing is opened per entry.
            visit(
                DirectoryEntry{std::filesystem::path(std::wstring(name)), to_file_time(data.ftLastWriteTime),
                               (std::uint64_t{data.nFileSizeHigh} << 32) | data.nFileSizeLow, std::nullopt});
        }
        if (!::FindNextFileW(find.get(), &data)) return ::GetLastError() == ERROR_NO_MORE_FILES;
    }
}

std::optional<FolderIdentity> folder_identity(const std::filesystem::path& path) {
    const std::wstring native = system_path(path);
    if (native.empty()) return std::nullopt;
    // Followed to what the path finally leads to, as for is_directory; backup
    // semantics let a folder be opened.
    UniqueHandle item(::CreateFileW(native.c_str(), FILE_READ_ATTRIBUTES,
                                    FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                    OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
    BY_HANDLE_FILE_INFORMATION info{};
    if (!item.valid() || !::GetFileInformationByHandle(item.get(), &info) ||
        (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0)
        return std::nullopt;
    // NTFS gives a folder made where another was deleted another index (the
    // index counts how often its record was used), so no time is needed here;
    // nor would Wine's do, which changes with the folder's entries.
    return FolderIdentity{
        {info.dwVolumeSerialNumber, (std::uint64_t{info.nFileIndexHigh} << 32) | info.nFileIndexLow},
        std::nullopt};
}

std::optional<FileTime> last_write_time(const std::filesystem::path& path) {
    const std::wstring native = system_path(path);
    if (native.empty()) return std::nullopt;
    // The entry itself, a link's own time as the listing gives it: the open does
    // not follow a reparse point, and backup semantics let a folder open.
    UniqueHandle item(::CreateFileW(
        native.c_str(), FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
        OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
    FILETIME written{};
    if (!item.valid() || !::GetFileTime(item.get(), nullptr, nullptr, &written)) return std::nullopt;
    return to_file_time(written);
}

std::optional<std::string> final_path_text(const std::filesystem::path& path) {
    const std::wstring native = system_path(path);
    if (native.empty()) return std::nullopt;
    UniqueHandle item(::CreateFileW(native.c_str(), FILE_READ_ATTRIBUTES,
                                    FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                    OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
    if (!item.valid()) return std::nullopt;
    std::wstring final(MAX_PATH, L'\0');
    for (;;) {
        const DWORD length = ::GetFinalPathNameByHandleW(
            item.get(), final.data(), static_cast<DWORD>(final.size()), FILE_NAME_NORMALIZED);
        if (length == 0) return std::nullopt;
        // Too small, the length asked for counts the terminating NUL.
        if (length >= final.size()) {
            final.resize(length);
            continue;
        }
        final.resize(length);
        return path_text(std::filesystem::path(final));
    }
}

std::string path_text(const std::filesystem::path& path) {
    const std::wstring& native = path.native();
    return text::utf16_to_utf8_lossy(std::u16string(native.begin(), native.end()));
}

std::filesystem::path path_from_text(std::string_view text) {
    const std::optional<std::u16string> units = text::utf8_to_utf16(text);
    // Text from the page is JSON, so always UTF-8. Should anything else arrive,
    // it names no file rather than one it was never meant to: a NUL does that.
    if (!units) return std::filesystem::path(std::wstring(1, L'\0'));
    return std::filesystem::path(std::wstring(units->begin(), units->end()));
}

std::optional<ReadOnlyFile> ReadOnlyFile::open(const std::filesystem::path& path) {
    const std::wstring native = system_path(path);
    if (native.empty()) return std::nullopt;
    // Shared for reading, writing and deleting: the game goes on appending to,
    // renaming and deleting its log while it is open here. No flags, so a folder
    // does not open.
    HANDLE handle =
        ::CreateFileW(native.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                      nullptr, OPEN_EXISTING, 0, nullptr);
    if (handle == INVALID_HANDLE_VALUE) return std::nullopt;
    BY_HANDLE_FILE_INFORMATION info{};
    const bool examined = ::GetFileInformationByHandle(handle, &info) != 0;
    ReadOnlyFile file(reinterpret_cast<std::intptr_t>(handle),
                      FileIdentity{info.dwVolumeSerialNumber,
                                   (std::uint64_t{info.nFileIndexHigh} << 32) | info.nFileIndexLow},
                      (std::uint64_t{info.nFileSizeHigh} << 32) | info.nFileSizeLow,
                      to_file_time(info.ftLastWriteTime));
    // A pipe or a console device opens too, but has no size or offsets.
    if (!examined || ::GetFileType(handle) != FILE_TYPE_DISK) return std::nullopt;
    return file;
}

std::optional<std::uint64_t> ReadOnlyFile::size() const {
    LARGE_INTEGER size{};
    if (handle_ == -1 || !::GetFileSizeEx(reinterpret_cast<HANDLE>(handle_), &size) || size.QuadPart < 0)
        return std::nullopt;
    return static_cast<std::uint64_t>(size.QuadPart);
}

std::optional<std::size_t> ReadOnlyFile::read_at(std::uint64_t offset, std::span<char> buffer) const {
    if (handle_ == -1) return std::nullopt;
    if (buffer.empty() || offset > static_cast<std::uint64_t>(std::numeric_limits<LONGLONG>::max())) return 0;
    const HANDLE handle = reinterpret_cast<HANDLE>(handle_);
    // A move beyond the end succeeds, and the read there finds nothing.
    LARGE_INTEGER position{};
    position.QuadPart = static_cast<LONGLONG>(offset);
    if (!::SetFilePointerEx(handle, position, nullptr, FILE_BEGIN)) return std::nullopt;
    const DWORD wanted =
        static_cast<DWORD>(std::min<std::size_t>(buffer.size(), std::numeric_limits<DWORD>::max()));
    DWORD got = 0;
    if (!::ReadFile(handle, buffer.data(), wanted, &got, nullptr)) return std::nullopt;
    return got;
}

void ReadOnlyFile::close() {
    if (handle_ != -1) ::CloseHandle(reinterpret_cast<HANDLE>(handle_));
    handle_ = -1;
}

}  // namespace kestrone::files
