#include "files/files.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <filesystem>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "support/test_support.h"

namespace kestrone::files {
namespace {

namespace fs = std::filesystem;
using kestrone::testing::TempFolder;
using kestrone::testing::write_file;

std::map<std::string, std::optional<FileTime>> listing(const fs::path& folder) {
    std::map<std::string, std::optional<FileTime>> entries;
    const bool started = list_directory(folder, [&](const DirectoryEntry& entry) {
        EXPECT_TRUE(entries.emplace(entry.name.native(), entry.last_write).second) << entry.name;
    });
    EXPECT_TRUE(started);
    return entries;
}

std::size_t open_descriptors() {
    std::size_t count = 0;
    for ([[maybe_unused]] const auto& entry : fs::directory_iterator("/proc/self/fd")) ++count;
    return count;
}

// Root reads through any permission bits, so tests of refused access cannot run as root.
bool access_is_enforced(const fs::path& denied) { return ::access(denied.c_str(), R_OK) != 0; }

std::string read_all_at(const ReadOnlyFile& file, std::uint64_t offset, std::size_t length) {
    std::string buffer(length, '\0');
    const auto got = file.read_at(offset, buffer);
    EXPECT_TRUE(got.has_value());
    buffer.resize(got.value_or(0));
    return buffer;
}

TEST(IsDirectory, FollowsLinksAndTreatsWhatCannotBeExaminedAsNoFolder) {
    TempFolder temp;
    fs::create_directory(temp / "folder");
    write_file(temp / "file", "x");
    fs::create_directory_symlink(temp / "folder", temp / "link-to-folder");
    fs::create_symlink(temp / "file", temp / "link-to-file");
    fs::create_symlink(temp / "missing", temp / "dangling");

    const struct {
        fs::path path;
        bool expected;
    } cases[] = {
        {temp / "folder", true},          {temp / "link-to-folder", true},
        {temp / "file", false},           {temp / "link-to-file", false},
        {temp / "missing", false},        {temp / "dangling", false},
        {temp / "file" / "below", false}, {fs::path(), false},
    };
    for (const auto& c : cases) EXPECT_EQ(files::is_directory(c.path), c.expected) << c.path;
}

TEST(FolderIdentity, FollowsTheFolderNotThePath) {
    TempFolder temp;
    fs::create_directory(temp / "CombatLogs");
    const std::optional<FolderIdentity> first = folder_identity(temp / "CombatLogs");
    ASSERT_TRUE(first);
    fs::create_directory_symlink(temp / "CombatLogs", temp / "link");
    EXPECT_EQ(folder_identity(temp / "link"), first) << "reached through a link";
    EXPECT_EQ(folder_identity(temp / "CombatLogs" / "."), first) << "spelled otherwise";

    fs::rename(temp / "CombatLogs", temp / "moved");
    EXPECT_EQ(folder_identity(temp / "moved"), first) << "renamed";
    EXPECT_EQ(folder_identity(temp / "CombatLogs"), std::nullopt) << "nothing there";
    fs::create_directory(temp / "CombatLogs");
    EXPECT_NE(folder_identity(temp / "CombatLogs"), first) << "another in its place";
    fs::create_directory(temp / "other");
    fs::remove(temp / "link");
    fs::create_directory_symlink(temp / "other", temp / "link");
    EXPECT_NE(folder_identity(temp / "link"), first) << "the link pointed elsewhere";
    // ext4 hands the inode of a folder deleted to the next one made; its clock
    // moves in ticks of a few milliseconds.
    fs::remove(temp / "moved");
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    fs::create_directory(temp / "made after");
    EXPECT_NE(folder_identity(temp / "made after"), first) << "made after it was deleted";
    EXPECT_EQ(folder_identity(fs::path(std::string("a\0b", 3))), std::nullopt);
}

TEST(ListDirectory, GivesEveryEntryButDotAndDotDot) {
    TempFolder temp;
    write_file(temp / "combat_2024-01-01_10_00_00_000000.txt", "");
    write_file(temp / ".hidden", "");
    fs::create_directory(temp / "sub");
    fs::create_symlink(temp / "nowhere", temp / "dangling");

    const auto entries = listing(temp.path());
    std::vector<std::string> names;
    for (const auto& [name, time] : entries) {
        names.push_back(name);
        EXPECT_TRUE(time.has_value()) << name;
    }
    EXPECT_EQ(names, (std::vector<std::string>{".hidden", "combat_2024-01-01_10_00_00_000000.txt", "dangling",
                                               "sub"}));
}

TEST(ListDirectory, GivesALinksOwnTimeInNanoseconds) {
    TempFolder temp;
    write_file(temp / "target.txt", "data");
    fs::create_symlink(temp / "target.txt", temp / "link.txt");
    const timespec target_time[2] = {{1'600'000'000, 111'111'111}, {1'600'000'000, 111'111'111}};
    const timespec link_time[2] = {{1'700'000'000, 222'222'222}, {1'700'000'000, 222'222'222}};
    ASSERT_EQ(::utimensat(AT_FDCWD, (temp / "target.txt").c_str(), target_time, 0), 0);
    ASSERT_EQ(::utimensat(AT_FDCWD, (temp / "link.txt").c_str(), link_time, AT_SYMLINK_NOFOLLOW), 0);

    const auto entries = listing(temp.path());
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_EQ(entries.at("target.txt"), (FileTime{1'600'000'000, 111'111'111}));
    EXPECT_EQ(entries.at("link.txt"), (FileTime{1'700'000'000, 222'222'222}));
}

TEST(ListDirectory, KeepsTimesFarInTheFutureAndOrdersThem) {
    TempFolder temp;
    // 2262 is where nanoseconds since 1970 stop fitting in 64 bits; ext4 holds times to 2446.
    const std::pair<const char*, std::int64_t> cases[] = {
        {"now.txt", 1'765'000'000}, {"y2300.txt", 10'413'792'000}, {"y2440.txt", 14'831'769'600}};
    for (const auto& [name, seconds] : cases) {
        write_file(temp / name, "");
        const timespec times[2] = {{seconds, 999'999'999}, {seconds, 999'999'999}};
        ASSERT_EQ(::utimensat(AT_FDCWD, (temp / name).c_str(), times, 0), 0);
    }
    const auto entries = listing(temp.path());
    for (const auto& [name, seconds] : cases) {
        if (entries.at(name)->seconds != seconds) GTEST_SKIP() << "this file system cannot hold " << seconds;
        EXPECT_EQ(entries.at(name), (FileTime{seconds, 999'999'999})) << name;
    }
    EXPECT_LT(entries.at("now.txt"), entries.at("y2300.txt"));
    EXPECT_LT(entries.at("y2300.txt"), entries.at("y2440.txt"));
}

TEST(ListDirectory, ReportsAFolderThatCannotBeListed) {
    TempFolder temp;
    write_file(temp / "file", "x");
    fs::create_directory(temp / "denied");
    write_file(temp / "denied" / "inside", "x");
    fs::permissions(temp / "denied", fs::perms::none);

    std::vector<fs::path> refused = {temp / "missing", temp / "file", fs::path()};
    if (access_is_enforced(temp / "denied")) refused.push_back(temp / "denied");
    for (const auto& folder : refused) {
        int visits = 0;
        EXPECT_FALSE(list_directory(folder, [&](const DirectoryEntry&) { ++visits; })) << folder;
        EXPECT_EQ(visits, 0) << folder;
    }
}

TEST(PathText, ReplacesWhatIsNotUtf8AndKeepsTheRest) {
    TempFolder temp;
    const std::string latin1_name = "Sh\xe0'd\xf8w.txt";  // how the game's own encoding would spell it
    const std::string utf8_name = "Sh\xc3\xa0'd\xc3\xb8w.txt";
    write_file(temp / latin1_name, "");
    write_file(temp / utf8_name, "");

    std::vector<std::string> texts;
    ASSERT_TRUE(list_directory(temp.path(),
                               [&](const DirectoryEntry& entry) { texts.push_back(path_text(entry.name)); }));
    std::ranges::sort(texts);
    EXPECT_EQ(texts,
              (std::vector<std::string>{"Sh\xc3\xa0'd\xc3\xb8w.txt", "Sh\xef\xbf\xbd'd\xef\xbf\xbdw.txt"}));
    EXPECT_EQ(path_text(temp / utf8_name), temp.path().native() + "/" + utf8_name);
}

TEST(PathFromText, KeepsTheBytes) {
    for (const std::string text : {"/home/u/Documents/Star Wars - The Old Republic/CombatLogs/", "relative/x",
                                   "/h\xc3\xa9/", "/bad\xff", ""})
        EXPECT_EQ(path_from_text(text).native(), text);
}

TEST(ReadOnlyFile, ReadsAtAnOffsetAndNothingPastTheEnd) {
    TempFolder temp;
    write_file(temp / "log.txt", "0123456789");
    const auto file = ReadOnlyFile::open(temp / "log.txt");
    ASSERT_TRUE(file);
    EXPECT_EQ(file->size(), 10u);

    const struct {
        std::uint64_t offset;
        std::size_t length;
        std::string expected;
    } cases[] = {
        {0, 4, "0123"}, {3, 4, "3456"},      {6, 100, "6789"}, {10, 4, ""},
        {11, 4, ""},    {1ull << 62, 4, ""}, {~0ull, 4, ""},   {2, 0, ""},
    };
    for (const auto& c : cases) EXPECT_EQ(read_all_at(*file, c.offset, c.length), c.expected) << c.offset;
}

TEST(ReadOnlyFile, SeesWhatIsAppendedAfterOpening) {
    TempFolder temp;
    write_file(temp / "log.txt", "first\r\n");
    const auto file = ReadOnlyFile::open(temp / "log.txt");
    ASSERT_TRUE(file);
    kestrone::testing::append_file(temp / "log.txt", "second\r\n");
    EXPECT_EQ(file->size(), 15u);
    EXPECT_EQ(read_all_at(*file, 7, 100), "second\r\n");
}

TEST(ReadOnlyFile, StillReadsAFileDeletedWhileOpen) {
    TempFolder temp;
    write_file(temp / "log.txt", "kept after delete");
    const auto file = ReadOnlyFile::open(temp / "log.txt");
    ASSERT_TRUE(file);
    fs::remove(temp / "log.txt");
    ASSERT_FALSE(fs::exists(temp / "log.txt"));
    EXPECT_EQ(file->size(), 17u);
    EXPECT_EQ(read_all_at(*file, 5, 100), "after delete");
}

TEST(ReadOnlyFile, TellsAReplacedFileFromTheOneBefore) {
    TempFolder temp;
    write_file(temp / "log.txt", "first");
    const FileIdentity before = ReadOnlyFile::open(temp / "log.txt")->identity();
    EXPECT_EQ(ReadOnlyFile::open(temp / "log.txt")->identity(), before);
    fs::create_hard_link(temp / "log.txt", temp / "same.txt");
    EXPECT_EQ(ReadOnlyFile::open(temp / "same.txt")->identity(), before);
    write_file(temp / "new.tmp", "second");
    fs::rename(temp / "new.tmp", temp / "log.txt");
    EXPECT_NE(ReadOnlyFile::open(temp / "log.txt")->identity(), before);
}

TEST(ReadOnlyFile, OpensOnlyRegularFiles) {
    TempFolder temp;
    fs::create_directory(temp / "folder");
    ASSERT_EQ(::mkfifo((temp / "fifo").c_str(), 0600), 0);  // opening it must not wait for a writer
    write_file(temp / "denied.txt", "x");
    fs::permissions(temp / "denied.txt", fs::perms::none);
    write_file(temp / "target.txt", "through a link");
    fs::create_symlink(temp / "target.txt", temp / "link.txt");

    std::vector<fs::path> refused = {temp / "missing", temp / "folder", temp / "fifo", fs::path()};
    if (access_is_enforced(temp / "denied.txt")) refused.push_back(temp / "denied.txt");
    for (const auto& path : refused) EXPECT_FALSE(ReadOnlyFile::open(path)) << path;

    const auto linked = ReadOnlyFile::open(temp / "link.txt");
    ASSERT_TRUE(linked);
    EXPECT_EQ(read_all_at(*linked, 0, 100), "through a link");
}

TEST(ReadOnlyFile, MovingAndDestroyingCloseEachDescriptorOnce) {
    TempFolder temp;
    write_file(temp / "a.txt", "aaa");
    write_file(temp / "b.txt", "bbb");
    const std::size_t before = open_descriptors();
    {
        auto a = ReadOnlyFile::open(temp / "a.txt");
        auto b = ReadOnlyFile::open(temp / "b.txt");
        ASSERT_TRUE(a && b);
        EXPECT_EQ(open_descriptors(), before + 2);

        ReadOnlyFile moved(std::move(*a));
        EXPECT_EQ(read_all_at(moved, 0, 10), "aaa");
        EXPECT_FALSE(a->size());  // the moved-from file owns nothing any more
        EXPECT_FALSE(a->read_at(0, std::span<char>()));

        moved = std::move(*b);  // closes a.txt, takes over b.txt
        EXPECT_EQ(open_descriptors(), before + 1);
        EXPECT_EQ(read_all_at(moved, 0, 10), "bbb");

        auto& self = moved;
        moved = std::move(self);
        EXPECT_EQ(read_all_at(moved, 0, 10), "bbb");
    }
    EXPECT_EQ(open_descriptors(), before);
}

}  // namespace
}  // namespace kestrone::files
