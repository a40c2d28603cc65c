/*
 * Checks on Windows how the combat log folder is placed below the Documents folder. It first tests
 * the plain path join for several spellings of Documents. It then tests the real lookup against
 * this user's known Documents folder, stepping the game folder through four states: absent,
 * present without CombatLogs, with CombatLogs as a file, and with CombatLogs as a folder.
 */
#include <windows.h>
// After windows.h, which they need.
#include <gtest/gtest.h>
#include <knownfolders.h>
#include <shlobj.h>

#include <filesystem>

#include "files/files.h"
#include "log_folder/log_folder.h"
#include "log_folder/log_folder_win.h"
#include "support/test_support.h"

namespace kestrone::log_folder {
namespace {

TEST(LogsBelowDocuments, OneBackslashBetweenComponents) {
    // A trailing separator on Documents, backslash or slash, is kept and no second backslash is
    // added, so "D:\" becomes "D:\<game folder>\CombatLogs"; a path without one gets a single
    // backslash.
    const std::pair<std::wstring, std::wstring> cases[] = {
        {LR"(C:\Users\Ann\Documents)", LR"(C:\Users\Ann\Documents\Star Wars - The Old Republic\CombatLogs)"},
        {LR"(D:\)", LR"(D:\Star Wars - The Old Republic\CombatLogs)"},  // Documents redirected to a drive
        {LR"(D:/)", LR"(D:/Star Wars - The Old Republic\CombatLogs)"},
        {LR"(\\server\share\Docs\)", LR"(\\server\share\Docs\Star Wars - The Old Republic\CombatLogs)"},
    };
    for (const auto& [documents, logs] : cases) EXPECT_EQ(logs_below_documents(documents), logs);
}

// Returns an empty path when the shell lookup does not give S_OK, which the test below fails on;
// the shell's buffer is freed only after the path has copied its text.
std::filesystem::path documents() {
    PWSTR text = nullptr;
    const HRESULT result = ::SHGetKnownFolderPath(FOLDERID_Documents, 0, nullptr, &text);
    std::filesystem::path path = result == S_OK ? std::filesystem::path(text) : std::filesystem::path();
    ::CoTaskMemFree(text);
    return path;
}

// Works in this user's real Documents folder, so it leaves a game folder that
// is already there alone.
TEST(GetSwtorLogFolder, FindsTheFolderBelowTheKnownDocumentsFolder) {
    const std::filesystem::path known = documents();
    ASSERT_FALSE(known.empty());
    const std::filesystem::path game = known / "Star Wars - The Old Republic";
    if (std::filesystem::exists(game)) GTEST_SKIP() << "the game's folder is there already";

    EXPECT_EQ(get_swtor_log_folder(), std::nullopt);
    std::filesystem::create_directory(game);
    EXPECT_EQ(get_swtor_log_folder(), std::nullopt) << "no CombatLogs yet";
    // Only a directory named CombatLogs counts; a plain file by that name still gives no folder.
    testing::write_file(game / "CombatLogs", "");
    EXPECT_EQ(get_swtor_log_folder(), std::nullopt) << "CombatLogs is a file";
    std::filesystem::remove(game / "CombatLogs");
    std::filesystem::create_directory(game / "CombatLogs");
    const std::optional<std::string> found = get_swtor_log_folder();
    EXPECT_EQ(found, testing::text_of(known) + "\\Star Wars - The Old Republic\\CombatLogs");
    EXPECT_EQ(get_swtor_log_folder(), found);
    std::filesystem::remove_all(game);
    EXPECT_EQ(get_swtor_log_folder(), std::nullopt);
}

}  // namespace
}  // namespace kestrone::log_folder
