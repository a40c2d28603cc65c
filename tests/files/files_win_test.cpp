#include <gtest/gtest.h>
#include <windows.h>

#include <array>
#include <map>

#include "combat_log/combat_log.h"
#include "common/win32.h"
#include "files/files.h"
#include "support/test_support.h"
#include "watch_control/watch_control.h"

namespace kestrone::files {
namespace {

using testing::TempFolder;
using testing::write_file;
using win32::UniqueHandle;

std::string text(std::span<const char> bytes, std::size_t count) { return std::string(bytes.data(), count); }

std::string read_all_at(const ReadOnlyFile& file, std::uint64_t offset) {
    std::array<char, 256> buffer{};
    const std::optional<std::size_t> got = file.read_at(offset, buffer);
    return got ? text(buffer, *got) : "<error>";
}

// A folder deeper than the classic 260-character limit, made with the prefix that allows it.
std::filesystem::path make_long_folder(const std::filesystem::path& base) {
    std::wstring path = LR"(\\?\)" + base.native();
    for (int i = 0; i < 12; ++i) {
        path += L"\\" + std::wstring(30, static_cast<wchar_t>(L'a' + i));
        if (!::CreateDirectoryW(path.c_str(), nullptr)) throw std::runtime_error("cannot create a long path");
    }
    return std::filesystem::path(path.substr(4));
}

TEST(DirectoryTest, WhatCountsAsAFolder) {
    TempFolder temp;
    std::filesystem::create_directory(temp / "folder");
    write_file(temp / "file.txt", "");
    const std::filesystem::path long_folder = make_long_folder(temp.path());
    ASSERT_GT(long_folder.native().size(), 300u);

    const std::pair<std::wstring, bool> cases[] = {
        {temp.path().native(), true},
        {(temp / "folder").native(), true},
        {(temp / "folder").native() + L"\\", true},
        {(temp / "folder").native() + L"/", true},
        {LR"(\\?\)" + (temp / "folder").native(), true},
        {(temp / "FOLDER").native(), true},  // the file system ignores case
        {L"C:\\", true},
        {long_folder.native(), true},
        {(temp / "file.txt").native(), false},
        {(temp / "file.txt").native() + L"\\", false},
        {(temp / "missing").native(), false},
        {(temp / "missing" / "below").native(), false},
        {L"", false},
        {(temp / "folder").native() + std::wstring(1, L'\0') + L"x", false},
    };
    for (const auto& [path, directory] : cases)
        EXPECT_EQ(files::is_directory(std::filesystem::path(path)), directory) << testing::text_of(path);
}

TEST(DirectoryTest, LinksAreFollowedToTheirTarget) {
    TempFolder temp;
    std::filesystem::create_directory(temp / "target");
    const std::wstring link = (temp / "link").native();
    ::CreateSymbolicLinkW(link.c_str(), (temp / "target").c_str(),
                          SYMBOLIC_LINK_FLAG_DIRECTORY | SYMBOLIC_LINK_FLAG_ALLOW_UNPRIVILEGED_CREATE);
    // Wine 8 answers the call with success and makes nothing.
    if (::GetFileAttributesW(link.c_str()) == INVALID_FILE_ATTRIBUTES)
        GTEST_SKIP() << "this system makes no symbolic links";
    EXPECT_TRUE(files::is_directory(temp / "link"));
    std::filesystem::remove(temp / "target");
    EXPECT_FALSE(files::is_directory(temp / "link")) << "a link whose target is gone";
}

TEST(FolderIdentity, FollowsTheFolderNotThePath) {
    TempFolder temp;
    std::filesystem::create_directory(temp / "CombatLogs");
    const std::optional<FolderIdentity> first = folder_identity(temp / "CombatLogs");
    ASSERT_TRUE(first);
    EXPECT_EQ(folder_identity(temp / "CombatLogs\\"), first) << "spelled otherwise";
    std::filesystem::rename(temp / "CombatLogs", temp / "moved");
    EXPECT_EQ(folder_identity(temp / "moved"), first) << "renamed";
    EXPECT_EQ(folder_identity(temp / "CombatLogs"), std::nullopt) << "nothing there";
    std::filesystem::create_directory(temp / "CombatLogs");
    EXPECT_NE(folder_identity(temp / "CombatLogs"), first) << "another in its place";
}

void set_last_write(const std::filesystem::path& path, std::int64_t ticks) {
    UniqueHandle file(::CreateFileW(path.c_str(), FILE_WRITE_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                    nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
    ASSERT_TRUE(file.valid());
    const FILETIME time{static_cast<DWORD>(ticks), static_cast<DWORD>(ticks >> 32)};
    ASSERT_TRUE(::SetFileTime(file.get(), nullptr, nullptr, &time));
}

FileTime from_ticks(std::int64_t ticks) { return FileTime{ticks / 10'000'000, ticks % 10'000'000}; }

TEST(Listing, NamesAndEachEntrysOwnLastWriteTime) {
    TempFolder temp;
    // 2026-12-15 and 1990-01-01, in 100-nanosecond ticks since 1601.
    const std::int64_t recent = 134102592000000000;
    const std::int64_t old = 126227808000000000;
    write_file(temp / "combat_a.txt", "");
    write_file(temp / L"combat_\u00e4\u65e5\U0001F600.txt", "");
    std::filesystem::create_directory(temp / "old.txt");
    set_last_write(temp / "combat_a.txt", old);
    set_last_write(temp / L"combat_\u00e4\u65e5\U0001F600.txt", recent);
    set_last_write(temp / "old.txt", old + 1);

    std::map<std::string, std::optional<FileTime>> listed;
    EXPECT_TRUE(list_directory(
        temp.path(), [&](const DirectoryEntry& entry) { listed[path_text(entry.name)] = entry.last_write; }));
    EXPECT_EQ(listed, (std::map<std::string, std::optional<FileTime>>{
                          {"combat_a.txt", from_ticks(old)},
                          {"combat_\xC3\xA4\xE6\x97\xA5\xF0\x9F\x98\x80.txt", from_ticks(recent)},
                          {"old.txt", from_ticks(old + 1)},
                      }));
    // One entry's time alone is the listing's, for a folder too.
    EXPECT_EQ(files::last_write_time(temp / "old.txt"), from_ticks(old + 1));
    EXPECT_EQ(files::last_write_time(temp / "combat_a.txt"), from_ticks(old));
    EXPECT_FALSE(files::last_write_time(temp / "missing.txt"));
    // A trailing separator on the folder changes nothing.
    std::size_t count = 0;
    EXPECT_TRUE(list_directory(temp.path().native() + L"\\", [&](const DirectoryEntry&) { ++count; }));
    EXPECT_EQ(count, 3u);
    EXPECT_FALSE(list_directory(temp / "missing", [](const DirectoryEntry&) { FAIL(); }));

    const auto newest = combat_log::select_newest_log(temp.path());
    ASSERT_TRUE(newest);
    EXPECT_EQ(newest->name, "combat_\xC3\xA4\xE6\x97\xA5\xF0\x9F\x98\x80.txt");
    set_last_write(temp / "old.txt", recent + 1);
    EXPECT_EQ(combat_log::select_newest_log(temp.path())->name, "old.txt");
}

// The game's side: a handle that appends, shared as the game shares its log.
UniqueHandle open_as_writer(const std::filesystem::path& path) {
    return UniqueHandle(::CreateFileW(path.c_str(), FILE_APPEND_DATA,
                                      FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                      OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
}

void append(const UniqueHandle& writer, std::string_view bytes) {
    DWORD written = 0;
    ASSERT_TRUE(::WriteFile(writer.get(), bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr));
    ASSERT_EQ(written, bytes.size());
}

TEST(ReadOnlyFile, ReadsWhileTheGameAppendsRenamesAndDeletes) {
    TempFolder temp;
    const auto log = temp / "combat.txt";
    UniqueHandle writer = open_as_writer(log);
    ASSERT_TRUE(writer.valid());
    append(writer, "one\r\n");

    std::optional<ReadOnlyFile> reader = ReadOnlyFile::open(log);
    ASSERT_TRUE(reader);
    EXPECT_EQ(reader->size(), 5u);
    append(writer, "two\r\n");
    EXPECT_EQ(reader->size(), 10u);
    EXPECT_EQ(read_all_at(*reader, 5), "two\r\n");
    EXPECT_EQ(read_all_at(*reader, 10), "");
    EXPECT_EQ(read_all_at(*reader, 1000), "") << "beyond the end";

    // A second reader does not stand in the game's way either.
    EXPECT_TRUE(ReadOnlyFile::open(log));
    ASSERT_TRUE(::MoveFileExW(log.c_str(), (temp / "renamed.txt").c_str(), 0)) << ::GetLastError();
    append(writer, "three\r\n");
    EXPECT_EQ(read_all_at(*reader, 10), "three\r\n");
    ASSERT_TRUE(::DeleteFileW((temp / "renamed.txt").c_str())) << ::GetLastError();
    EXPECT_EQ(read_all_at(*reader, 0), "one\r\ntwo\r\nthree\r\n");
}

TEST(ReadOnlyFile, IdentityTellsAReplacedFileFromTheSameOne) {
    TempFolder temp;
    write_file(temp / "combat.txt", "a");
    FileIdentity first;
    {
        const auto one = ReadOnlyFile::open(temp / "combat.txt");
        const auto again = ReadOnlyFile::open(temp / "combat.txt");
        ASSERT_TRUE(one && again);
        EXPECT_EQ(one->identity(), again->identity());
        first = one->identity();
    }
    // Closed first: a name deleted while open stays taken until it is closed.
    write_file(temp / "other.txt", "b");
    std::filesystem::remove(temp / "combat.txt");
    std::filesystem::rename(temp / "other.txt", temp / "combat.txt");
    const auto replaced = ReadOnlyFile::open(temp / "combat.txt");
    ASSERT_TRUE(replaced);
    EXPECT_NE(first, replaced->identity());
}

TEST(ReadOnlyFile, OpensOnlyExistingFiles) {
    TempFolder temp;
    std::filesystem::create_directory(temp / "folder.txt");
    EXPECT_FALSE(ReadOnlyFile::open(temp / "folder.txt"));
    EXPECT_FALSE(ReadOnlyFile::open(temp / "missing.txt"));
    EXPECT_FALSE(std::filesystem::exists(temp / "missing.txt")) << "nothing is created";
    EXPECT_FALSE(ReadOnlyFile::open(std::filesystem::path(std::wstring(L"a\0b", 3))));

    const std::filesystem::path deep = make_long_folder(temp.path()) / "combat.txt";
    {
        UniqueHandle writer(::CreateFileW((LR"(\\?\)" + deep.native()).c_str(), GENERIC_WRITE, 0, nullptr,
                                          CREATE_NEW, 0, nullptr));
        ASSERT_TRUE(writer.valid());
        append(writer, "long\n");
    }
    std::optional<ReadOnlyFile> file = ReadOnlyFile::open(deep);
    ASSERT_TRUE(file) << "a path longer than 260 characters";
    EXPECT_EQ(read_all_at(*file, 0), "long\n");
    EXPECT_FALSE(ReadOnlyFile::open(deep.parent_path()));
}

TEST(PathText, AnUnpairedSurrogateInANameBecomesTheReplacementCharacter) {
    EXPECT_EQ(path_text(std::filesystem::path(L"C:\\logs\\combat_\xD800.txt")),
              "C:\\logs\\combat_\xEF\xBF\xBD.txt");
    EXPECT_EQ(path_text(std::filesystem::path(L"\U0001F600\xDE00")), "\xF0\x9F\x98\x80\xEF\xBF\xBD");

    TempFolder temp;
    const std::wstring name = L"combat_\xD800.txt";
    UniqueHandle file(
        ::CreateFileW((temp / name).c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, 0, nullptr));
    if (!file.valid()) GTEST_SKIP() << "this file system takes no such name";
    file.reset();
    const auto newest = combat_log::select_newest_log(temp.path());
    ASSERT_TRUE(newest);
    EXPECT_EQ(newest->name, "combat_\xEF\xBF\xBD.txt");
}

TEST(PathFromText, TheFolderTextOfThePageIsTakenExactly) {
    TempFolder temp;
    const std::string folder =
        testing::text_of(temp.path()) + "\\\xC3\x9Cn\xC3\xAF \xE6\x97\xA5\xE6\x9C\xAC \xF0\x9F\x98\x80";
    EXPECT_EQ(path_from_text(folder).native(),
              temp.path().native() + L"\\\u00DCn\u00EF \u65E5\u672C \U0001F600");
    std::filesystem::create_directory(path_from_text(folder));
    EXPECT_TRUE(files::is_directory(path_from_text(folder)));
    write_file(path_from_text(folder) / "combat_a.txt", "");

    auto sink = std::make_shared<testing::RecordingSink>();
    Result<std::string> started = watch_control::start_swtor_folder_watcher(sink, folder);
    ASSERT_TRUE(started.ok()) << started.error();
    EXPECT_EQ(started.value(), "combat_a.txt");
    testing::append_file(path_from_text(folder) / "combat_a.txt", "line\r\n");
    EXPECT_TRUE(sink->wait_for_lines(1));
    EXPECT_EQ(sink->lines(), std::vector<std::string>{"line"});
    watch_control::stop_swtor_log_watcher();

    // Not UTF-8, so it cannot have come from a page: it names nothing.
    EXPECT_FALSE(files::is_directory(path_from_text(testing::text_of(temp.path()) + "\\\xDC")));
}

}  // namespace
}  // namespace kestrone::files
