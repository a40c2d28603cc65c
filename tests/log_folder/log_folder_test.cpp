#include "log_folder/log_folder.h"

#include <gtest/gtest.h>
#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "support/test_support.h"

namespace kestrone::log_folder {
namespace {

namespace fs = std::filesystem;
using kestrone::testing::TempFolder;
using kestrone::testing::write_file;

const std::string game_logs = "Star Wars - The Old Republic/CombatLogs";
const std::string proton_logs =
    "steamapps/compatdata/1286830/pfx/drive_c/users/steamuser/Documents/" + game_logs;

// Wine names the user folder after the account, whatever $USER says.
std::string account_name() {
    if (const passwd* entry = ::getpwuid(::getuid())) return entry->pw_name;
    return std::getenv("USER");
}

std::string wine_logs() { return "drive_c/users/" + account_name() + "/Documents/" + game_logs; }

std::string replaced(std::string text, const std::string& from, const std::string& to) {
    for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
        text.replace(at, from.size(), to);
    return text;
}

// Every case gets a home of its own in a temporary folder and an environment that names nothing else.
class LogFolderTest : public ::testing::Test {
protected:
    LogFolderTest() {
        for (const char* name : {"XDG_CONFIG_HOME", "XDG_DATA_HOME", "WINEPREFIX"}) ::unsetenv(name);
        ::setenv("USER", "someone-else", 1);
        use_home(temp_.path().native() + "/home");
    }

    void use_home(const std::string& home) {
        fs::create_directories(home);
        ::setenv("HOME", home.c_str(), 1);
        home_ = home;
    }

    std::string at_home(const std::string& below) const { return home_ + "/" + below; }
    std::string in_temp(const std::string& below) const { return temp_.path().native() + "/" + below; }

    static std::string make(const std::string& folder) {
        fs::create_directories(folder);
        return folder;
    }

    TempFolder temp_;
    std::string home_;
};

TEST_F(LogFolderTest, FindsTheDocumentsFolder) {
    const std::string logs = make(at_home("Documents/" + game_logs));
    EXPECT_EQ(get_swtor_log_folder(), logs);
}

TEST_F(LogFolderTest, NothingAnywhereGivesNothing) {
    make(at_home("Documents/Star Wars - The Old Republic"));
    make(at_home(".local/share/Steam/steamapps/compatdata/1286830/pfx"));
    make(at_home(".wine/drive_c/users"));
    make(at_home("Games/swtor"));
    EXPECT_EQ(get_swtor_log_folder(), std::nullopt);
}

TEST_F(LogFolderTest, FollowsTheUserDirsSetting) {
    // @HOME@ and @TEMP@ stand for the case's home and temporary folder.
    const struct {
        const char* name;
        std::string settings;
        std::string made;  // the folder that holds the logs
    } cases[] = {
        {"home relative", "XDG_DOCUMENTS_DIR=\"$HOME/Dokumente\"\n", "@HOME@/Dokumente"},
        {"absolute", "XDG_DOCUMENTS_DIR=\"@TEMP@/other disk/docs\"\n", "@TEMP@/other disk/docs"},
        {"trailing slash", "XDG_DOCUMENTS_DIR=\"@TEMP@/docs/\"\n", "@TEMP@/docs/"},
        {"last one counts", "XDG_DOCUMENTS_DIR=\"$HOME/First\"\nXDG_DOCUMENTS_DIR=\"$HOME/Second\"\n",
         "@HOME@/Second"},
        {"comments, spacing, other keys, CRLF",
         "# XDG_DOCUMENTS_DIR=\"$HOME/Commented\"\r\n  XDG_DESKTOP_DIR=\"$HOME/Desktop\"\r\n"
         "\tXDG_DOCUMENTS_DIR = \"$HOME/Spaced\"  # a note\r\n",
         "@HOME@/Spaced"},
        {"escaped quote", "XDG_DOCUMENTS_DIR=\"$HOME/My \\\"Docs\\\"\"\n", "@HOME@/My \"Docs\""},
        {"malformed values are skipped",
         "XDG_DOCUMENTS_DIR=\"$HOME/Good\"\nXDG_DOCUMENTS_DIR=\"relative/bad\"\nXDG_DOCUMENTS_DIR=$HOME/"
         "Bare\n"
         "XDG_DOCUMENTS_DIR=\"$HOMEWORK/x\"\nXDG_DOCUMENTS_DIR=\"$HOME/unterminated\n"
         "XDG_DOCUMENTS_DIR=\"$HOME/trailing\" junk\nXDG_DOCUMENTS_DIRS=\"$HOME/Other\"\n",
         "@HOME@/Good"},
        {"nothing usable falls back", "XDG_DOCUMENTS_DIR=\"~/Docs\"\n", "@HOME@/Documents"},
    };
    int index = 0;
    for (const auto& c : cases) {
        use_home(in_temp("home" + std::to_string(++index)));
        const auto expand = [&](const std::string& text) {
            return replaced(replaced(text, "@HOME@", home_), "@TEMP@", temp_.path().native());
        };
        make(at_home(".config"));
        write_file(at_home(".config/user-dirs.dirs"), expand(c.settings));
        const std::string folder = expand(c.made);
        const std::string logs = folder + (folder.ends_with('/') ? "" : "/") + game_logs;
        make(logs);
        EXPECT_EQ(get_swtor_log_folder(), logs) << c.name;
    }
}

TEST_F(LogFolderTest, ReadsUserDirsFromXdgConfigHome) {
    make(at_home(".config"));
    write_file(at_home(".config/user-dirs.dirs"), "XDG_DOCUMENTS_DIR=\"$HOME/Ignored\"\n");
    make(in_temp("config"));
    write_file(in_temp("config/user-dirs.dirs"), "XDG_DOCUMENTS_DIR=\"$HOME/Chosen\"\n");
    ::setenv("XDG_CONFIG_HOME", in_temp("config").c_str(), 1);
    make(at_home("Ignored/" + game_logs));
    const std::string chosen = make(at_home("Chosen/" + game_logs));
    EXPECT_EQ(get_swtor_log_folder(), chosen);
}

TEST_F(LogFolderTest, AHomeEndingInASlashGivesNoDoubledSlash) {
    use_home(in_temp("slashed") + "/");
    make(home_ + "Documents/" + game_logs);
    EXPECT_EQ(get_swtor_log_folder(), home_ + "Documents/" + game_logs);

    make(home_ + ".config");
    write_file(home_ + ".config/user-dirs.dirs", "XDG_DOCUMENTS_DIR=\"$HOME/Docs\"\n");
    make(home_ + "Docs/" + game_logs);
    EXPECT_EQ(get_swtor_log_folder(), home_ + "Docs/" + game_logs);
}

TEST_F(LogFolderTest, ACombatLogsFileIsNoFolder) {
    make(at_home("Documents/Star Wars - The Old Republic"));
    write_file(at_home("Documents/" + game_logs), "not a folder");
    EXPECT_EQ(get_swtor_log_folder(), std::nullopt);

    const std::string proton = make(at_home(".local/share/Steam/" + proton_logs));
    EXPECT_EQ(get_swtor_log_folder(), proton);
}

TEST_F(LogFolderTest, ALinkToAFolderCountsUnderItsOwnName) {
    const std::string target = make(in_temp("real logs"));
    make(at_home("Documents/Star Wars - The Old Republic"));
    fs::create_directory_symlink(target, at_home("Documents/" + game_logs));
    EXPECT_EQ(get_swtor_log_folder(), at_home("Documents/" + game_logs));

    fs::remove_all(target);
    EXPECT_EQ(get_swtor_log_folder(), std::nullopt);
}

TEST_F(LogFolderTest, FindsAFolderCreatedAfterAFruitlessLook) {
    EXPECT_EQ(get_swtor_log_folder(), std::nullopt);
    const std::string logs = make(at_home("Documents/" + game_logs));
    EXPECT_EQ(get_swtor_log_folder(), logs);
}

TEST_F(LogFolderTest, FindsTheProtonPrefixInEverySteamRoot) {
    const struct {
        std::string root;  // below the home, or in the temporary folder for XDG_DATA_HOME
        bool xdg_data_home;
    } cases[] = {
        {".local/share/Steam", false},
        {"data/Steam", true},
        {".steam/steam", false},
        {".steam/root", false},
        {".steam/debian-installation", false},
        {".var/app/com.valvesoftware.Steam/.local/share/Steam", false},
        {"snap/steam/common/.local/share/Steam", false},
    };
    int index = 0;
    for (const auto& c : cases) {
        use_home(in_temp("home" + std::to_string(++index)));
        ::unsetenv("XDG_DATA_HOME");
        std::string root = at_home(c.root);
        if (c.xdg_data_home) {
            ::setenv("XDG_DATA_HOME", (home_ + "-data").c_str(), 1);
            root = home_ + "-data/Steam";
        }
        const std::string logs = make(root + "/" + proton_logs);
        EXPECT_EQ(get_swtor_log_folder(), logs) << c.root;
    }
}

TEST_F(LogFolderTest, FindsTheProtonPrefixInALibraryListedBySteam) {
    const std::string root = make(at_home(".local/share/Steam"));
    make(root + "/steamapps");

    std::string deep;
    for (int i = 0; i < 100000; ++i) deep += "\"k\" {";
    const struct {
        const char* name;
        std::string library;  // in the temporary folder
        std::string vdf;      // @LIB@ stands for the library's path
        bool found;
    } cases[] = {
        {"current format", "SteamLibrary",
         "\"libraryfolders\"\n{\n\t\"0\"\n\t{\n\t\t\"path\"\t\t\"" + root +
             "\"\n\t\t\"apps\" { \"228980\" \"1\" }\n\t}\n\t\"1\"\n\t{\n\t\t\"path\"\t\t\"@LIB@\"\n"
             "\t\t\"label\"\t\t\"\"\n\t\t\"apps\"\n\t\t{\n\t\t\t\"1286830\"\t\t\"51234567890\"\n\t\t}\n\t}\n}"
             "\n",
         true},
        {"old format", "OldLibrary",
         "\"LibraryFolders\"\n{\n\t\"TimeNextStatsReport\"\t\t\"1600000000\"\n\t\"ContentStatsID\"\t\t\"-"
         "1\"\n"
         "\t\"1\"\t\t\"@LIB@\"\n}\n",
         true},
        {"comments, escapes and other cases", "Lib \"2\" \\ x",
         "// written by Steam\n\"LIBRARYFOLDERS\" // libraries\n{\n\"1\" { \"Path\" \"@ESCAPED@\" }\n}\n",
         true},
        {"unterminated string", "Unterminated", "\"libraryfolders\" { \"1\" { \"path\" \"@LIB@\" } } \"x",
         false},
        {"unclosed block", "Unclosed", "\"libraryfolders\" { \"1\" { \"path\" \"@LIB@\" }", false},
        {"extra brace", "Extra", "\"libraryfolders\" { \"1\" { \"path\" \"@LIB@\" } } }", false},
        {"key without value", "NoValue", "\"libraryfolders\" { \"1\" { \"path\" \"@LIB@\" } } \"dangling\"",
         false},
        {"nesting without end", "Deep", "\"libraryfolders\" { \"1\" \"@LIB@\" } " + deep, false},
        {"not numbered", "Unnumbered", "\"libraryfolders\" { \"main\" { \"path\" \"@LIB@\" } }", false},
        {"relative path", "Relative", "\"libraryfolders\" { \"1\" { \"path\" \"Relative\" } }", false},
        {"empty", "Empty", "", false},
        {"binary", "Binary", std::string("\0\x01\x02{{\"\xff", 7), false},
    };
    for (const auto& c : cases) {
        const std::string library = in_temp(c.library);
        const std::string logs = make(library + "/" + proton_logs);
        const std::string escaped = replaced(replaced(library, "\\", "\\\\"), "\"", "\\\"");
        write_file(root + "/steamapps/libraryfolders.vdf",
                   replaced(replaced(c.vdf, "@LIB@", library), "@ESCAPED@", escaped));
        EXPECT_EQ(get_swtor_log_folder(), c.found ? std::optional(logs) : std::nullopt) << c.name;
        fs::remove_all(library);
    }
}

TEST_F(LogFolderTest, AMalformedLibraryListStillLeavesTheRootItself) {
    const std::string logs = make(at_home(".local/share/Steam/" + proton_logs));
    write_file(at_home(".local/share/Steam/steamapps/libraryfolders.vdf"), "\"libraryfolders\" { \"1\" {");
    EXPECT_EQ(get_swtor_log_folder(), logs);
}

TEST_F(LogFolderTest, FindsWineAndLutrisPrefixes) {
    const std::string from_env = make(in_temp("prefix/" + wine_logs()));
    ::setenv("WINEPREFIX", in_temp("prefix").c_str(), 1);
    EXPECT_EQ(get_swtor_log_folder(), from_env);

    ::unsetenv("WINEPREFIX");
    const std::string wine = make(at_home(".wine/" + wine_logs()));
    EXPECT_EQ(get_swtor_log_folder(), wine);

    fs::remove_all(at_home(".wine"));
    make(at_home("Games"));
    write_file(at_home("Games/notes.txt"), "not a prefix");
    make(at_home("Games/Other game/drive_c"));
    const std::string later = make(at_home("Games/zz-swtor/" + wine_logs()));
    const std::string first = make(at_home("Games/star-wars-the-old-republic/" + wine_logs()));
    EXPECT_EQ(get_swtor_log_folder(), first);
    fs::remove_all(at_home("Games/star-wars-the-old-republic"));
    EXPECT_EQ(get_swtor_log_folder(), later);
}

TEST_F(LogFolderTest, ThePlayersOwnUserFolderIsTheOneSearched) {
    make(at_home(".wine/drive_c/users/steamuser/Documents/" + game_logs));
    make(at_home(".wine/drive_c/users/someone-else/Documents/" + game_logs));
    if (account_name() == "someone-else") GTEST_SKIP() << "the account has the name $USER was given";
    EXPECT_EQ(get_swtor_log_folder(), std::nullopt);
}

TEST_F(LogFolderTest, PrefersTheMostLikelyFolder) {
    make(at_home(".local/share/Steam/steamapps"));
    write_file(at_home(".local/share/Steam/steamapps/libraryfolders.vdf"),
               "\"libraryfolders\" { \"1\" { \"path\" \"" + in_temp("library") + "\" } }");
    ::setenv("WINEPREFIX", in_temp("prefix").c_str(), 1);
    const std::vector<std::string> in_order = {
        make(at_home("Documents/" + game_logs)),
        make(at_home(".local/share/Steam/" + proton_logs)),
        make(in_temp("library/" + proton_logs)),
        make(at_home(".steam/steam/" + proton_logs)),
        make(at_home(".var/app/com.valvesoftware.Steam/.local/share/Steam/" + proton_logs)),
        make(in_temp("prefix/" + wine_logs())),
        make(at_home(".wine/" + wine_logs())),
        make(at_home("Games/a/" + wine_logs())),
        make(at_home("Games/b/" + wine_logs())),
    };
    for (const std::string& expected : in_order) {
        EXPECT_EQ(get_swtor_log_folder(), expected);
        fs::remove(expected);
    }
    EXPECT_EQ(get_swtor_log_folder(), std::nullopt);
}

}  // namespace
}  // namespace kestrone::log_folder
