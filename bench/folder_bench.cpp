// A combat-log folder of years of play: what a start, a restart and a start
// from a position (a page's first start after the program ran again) cost in
// kestrone-bridge, next to a listing of the same folder with a stat for each
// entry, in the same run; and what the bridge's memory and its
// restarts come to after thousands of restarts and hundreds of relogs, next
// to a fresh bridge on the same folder.
//
//   folder_bench [logs...]     (default 5000 20000 50000)
//
// A start and a restart are timed from the request to its reply, as the page
// sees them. Machines here are shared and noisy: read the ratios.
#include <dirent.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

extern char** environ;

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr int repetitions = 7;

// The game's name for a log begun at `login` (seconds since 1970, UTC).
std::string log_name(std::time_t login, int micros) {
    std::tm parts{};
    ::gmtime_r(&login, &parts);
    char name[64];
    std::snprintf(name, sizeof name, "combat_%04d-%02d-%02d_%02d_%02d_%02d_%06d.txt", parts.tm_year + 1900,
                  parts.tm_mon + 1, parts.tm_mday, parts.tm_hour, parts.tm_min, parts.tm_sec, micros);
    return name;
}

void set_times(const fs::path& file, std::time_t seconds) {
    const timespec times[2] = {{seconds, 0}, {seconds, 0}};
    if (::utimensat(AT_FDCWD, file.c_str(), times, 0) != 0) throw std::runtime_error("utimensat");
}

// Logs begun one every few hours back from the end of 2026, each written to
// for up to an hour after its login. Most are empty; every twentieth is a
// raid night of tens of MB, sparse so that the folder costs no disk.
std::time_t make_folder(const fs::path& folder, int logs) {
    fs::remove_all(folder);
    fs::create_directories(folder);
    const std::time_t newest = 1'797'000'000;
    for (int i = 0; i < logs; ++i) {
        const std::time_t login =
            newest - static_cast<std::time_t>(logs - 1 - i) * 4 * 3600 - (i * 7919) % 3600;
        const fs::path log = folder / log_name(login, (i * 104729) % 1'000'000);
        const int fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        if (fd < 0) throw std::runtime_error("cannot make " + log.string());
        if (i % 20 == 0 && ::ftruncate(fd, 30 << 20) != 0) throw std::runtime_error("ftruncate");
        ::close(fd);
        set_times(log, login + (i * 31) % 3600);
    }
    return newest + 3600;
}

// The least a start could cost: every entry of the folder and its status.
std::size_t list_with_stat(const fs::path& folder) {
    DIR* dir = ::opendir(folder.c_str());
    if (!dir) throw std::runtime_error("opendir");
    std::size_t entries = 0;
    while (const dirent* entry = ::readdir(dir)) {
        struct stat info {};
        if (::fstatat(::dirfd(dir), entry->d_name, &info, AT_SYMLINK_NOFOLLOW) == 0) ++entries;
    }
    ::closedir(dir);
    return entries;
}

class Bridge {
public:
    Bridge() {
        int in[2];
        int out[2];
        if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, in[0], 0);
        posix_spawn_file_actions_adddup2(&actions, out[1], 1);
        std::string program = KESTRONE_BRIDGE_PROGRAM;
        char* argv[] = {program.data(), nullptr};
        if (posix_spawn(&pid_, argv[0], &actions, nullptr, argv, environ) != 0)
            throw std::runtime_error("cannot start " + program);
        posix_spawn_file_actions_destroy(&actions);
        ::close(in[0]);
        ::close(out[1]);
        input_ = in[1];
        output_ = out[0];
    }
    ~Bridge() {
        ::close(input_);
        ::close(output_);
        int status = 0;
        ::waitpid(pid_, &status, 0);
    }
    Bridge(const Bridge&) = delete;
    Bridge& operator=(const Bridge&) = delete;

    // Sends the request and waits for its reply; the seconds in between.
    double request(const std::string& command, const std::string& args = "") {
        const std::string id = std::to_string(++id_);
        std::string line = "{\"id\": " + id + ", \"cmd\": \"" + command + "\"";
        if (!args.empty()) line += ", \"args\": " + args;
        line += "}\n";
        const auto start = Clock::now();
        for (std::string_view rest = line; !rest.empty();) {
            const ssize_t written = ::write(input_, rest.data(), rest.size());
            if (written <= 0) throw std::runtime_error("write");
            rest.remove_prefix(static_cast<std::size_t>(written));
        }
        const std::string reply = "{\"id\":" + id + ",";
        while (!(last_reply_ = read_line()).starts_with(reply)) {
        }
        return std::chrono::duration<double>(Clock::now() - start).count();
    }
    // `from`, when given, is put in the request as it is: a position needs no escaping.
    double start_watch(const fs::path& folder, const std::string& from = "") {
        std::string args = "{\"folder\": \"" + folder.string() + "\"";
        if (!from.empty()) args += ", \"from\": \"" + from + "\"";
        return request("start_swtor_folder_watcher", args + "}");
    }
    // The last request's reply, as the bridge wrote it.
    const std::string& last_reply() const { return last_reply_; }
    // Reads lines until one holds `text`, and returns it.
    std::string wait_for(const std::string& text) {
        for (;;) {
            std::string line = read_line();
            if (line.find(text) != std::string::npos) return line;
        }
    }
    // Resident memory, in KiB.
    long resident_kib() const {
        std::ifstream status("/proc/" + std::to_string(pid_) + "/status");
        for (std::string line; std::getline(status, line);)
            if (line.starts_with("VmRSS:")) return std::stol(line.substr(6));
        return -1;
    }

private:
    std::string read_line() {
        for (;;) {
            const std::size_t end = buffer_.find('\n');
            if (end != std::string::npos) {
                std::string line = buffer_.substr(0, end);
                buffer_.erase(0, end + 1);
                return line;
            }
            char piece[65536];
            const ssize_t count = ::read(output_, piece, sizeof piece);
            if (count <= 0) throw std::runtime_error("the bridge's output ended");
            buffer_.append(piece, static_cast<std::size_t>(count));
        }
    }

    pid_t pid_ = -1;
    int input_ = -1;
    int output_ = -1;
    int id_ = 0;
    std::string buffer_;
    std::string last_reply_;
};

// The text of a string member of an event line: positions and file names
// hold no quotes.
std::string member_of(const std::string& line, const std::string& name) {
    const std::string key = "\"" + name + "\":\"";
    const std::size_t start = line.find(key);
    if (start == std::string::npos) throw std::runtime_error("no " + name + " in " + line);
    const std::size_t from = start + key.size();
    return line.substr(from, line.find('"', from) - from);
}

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

template <typename Measure>
double median_of(Measure measure, int times = repetitions) {
    std::vector<double> values;
    for (int i = 0; i < times; ++i) values.push_back(measure());
    return median(values);
}

double seconds_of(const auto& work) {
    const auto start = Clock::now();
    work();
    return std::chrono::duration<double>(Clock::now() - start).count();
}

void starts(const fs::path& root, const std::vector<int>& sizes) {
    std::printf("%8s %12s %12s %8s %12s %8s %14s %8s\n", "logs", "listing s", "first start", "ratio",
                "restart", "ratio", "from position", "ratio");
    for (const int logs : sizes) {
        const fs::path folder = root / ("logs-" + std::to_string(logs));
        make_folder(folder, logs);
        Bridge bridge;
        bridge.start_watch(folder);  // the folder's pages in the cache, as for the listing
        bridge.request("stop_swtor_log_watcher");
        const double listing = median_of([&] { return seconds_of([&] { list_with_stat(folder); }); });
        const double first = median_of([&] {
            bridge.request("stop_swtor_log_watcher");
            return bridge.start_watch(folder);
        });
        const double restart = median_of([&] { return bridge.start_watch(folder); });
        // A page's position in the newest log, where the game writes a line
        // while the watch runs; then the program's first start for a page
        // that hands it in.
        const std::string newest = member_of(bridge.last_reply(), "ok");
        std::ofstream(folder / newest, std::ios::app) << "[20:00:00.000] the position's line\r\n";
        const std::string position = member_of(bridge.wait_for("swtor-log-lines"), "position");
        const double from_position = median_of([&] {
            bridge.request("stop_swtor_log_watcher");
            const double seconds = bridge.start_watch(folder, position);
            if (bridge.last_reply().find("\"ok\":\"" + newest + "\"") == std::string::npos)
                throw std::runtime_error("the start from a position answered " + bridge.last_reply());
            return seconds;
        });
        std::printf("%8d %12.4f %12.4f %7.2fx %12.4f %7.2fx %14.4f %7.2fx\n", logs, listing, first,
                    first / listing, restart, restart / listing, from_position, from_position / listing);
        std::fflush(stdout);
        fs::remove_all(folder);
    }
}

// 3,000 page reloads and 300 relogs, then the same folder in a fresh bridge.
void reloads(const fs::path& root) {
    const fs::path folder = root / "reloads";
    std::time_t now = make_folder(folder, 55);
    Bridge used;
    used.start_watch(folder);
    for (int restart = 1; restart <= 3000; ++restart) {
        used.start_watch(folder);
        if (restart % 10 == 0) {
            now += 3600;
            const fs::path log = folder / log_name(now, restart);
            std::ofstream(log) << "[20:00:00.000] relog " << restart << "\r\n";
            set_times(log, now);
            used.wait_for("swtor-new-session");
        }
    }
    // A restart here takes a millisecond or two, so many more of them.
    const double used_restart = median_of([&] { return used.start_watch(folder); }, 51);
    Bridge fresh;
    fresh.start_watch(folder);
    const double fresh_restart = median_of([&] { return fresh.start_watch(folder); }, 51);
    const long used_kib = used.resident_kib();
    const long fresh_kib = fresh.resident_kib();
    std::printf("\nafter 3000 restarts and 300 relogs (%zu logs): %ld KiB resident, a restart %.2f ms\n",
                list_with_stat(folder) - 2, used_kib, used_restart * 1e3);
    std::printf("a fresh bridge on the same folder:              %ld KiB resident, a restart %.2f ms\n",
                fresh_kib, fresh_restart * 1e3);
    std::printf("difference: %+ld KiB (target: within 1024), restart %.2fx the fresh one's\n",
                used_kib - fresh_kib, used_restart / fresh_restart);
    fs::remove_all(folder);
}

}  // namespace

int main(int argc, char** argv) {
    try {
        std::vector<int> sizes;
        for (int i = 1; i < argc; ++i) sizes.push_back(std::stoi(argv[i]));
        if (sizes.empty()) sizes = {5000, 20000, 50000};
        const fs::path root =
            fs::temp_directory_path() / ("kestrone-folder-bench-" + std::to_string(::getpid()));
        starts(root, sizes);
        reloads(root);
        fs::remove_all(root);
    } catch (const std::exception& error) {
        std::fprintf(stderr, "folder_bench: %s\n", error.what());
        return 1;
    }
    return 0;
}
