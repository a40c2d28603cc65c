// A big log appears in the watched folder, as when a player moves a raid log
// in: how fast its lines reach the reader of kestrone-bridge's output, next to
// how fast `cat` moves the same file through the same kind of pipe to the same
// reader, in the same run; and how far the bridge's memory rises above its
// idle figure meanwhile.
//
//   burst_bench [megabytes [rounds]]     (default 50 MB, 3 rounds)
//
// With --stalled-reader, the other edge: a log written to a line at a time,
// a million small writes and more, while nothing reads the bridge's output,
// so its worker waits and the folder's notifications pile up. The bridge's
// memory must stay flat, and once the reader reads again every line must
// arrive, in order.
//
//   burst_bench --stalled-reader [writes]    (default 1,100,000)
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr std::string_view end_marker = "END-OF-BURST";

// Lines in the shape the game writes: mostly ASCII, names and texts in
// Windows-1252 (what the game writes) and some in UTF-8 (re-encoded logs),
// CR LF endings.
std::string make_log(std::size_t bytes) {
    const std::vector<std::string> players = {"@Shadow#690124308215230", "@K\xE1ra#689203156732109",
                                              "@Jor\xC3\xABl#689117254330044", "@Vex#690231114566701"};
    const std::vector<std::string> abilities = {
        "Hammer Shot {801299163512832}", "Saber Strike {947978440523776}",
        "Force L\xE9vitation {812225530241024}", "\xC3\x89lan du Guerrier {3063144385691648}",
        "Kolto Probe {985226842996736}"};
    std::mt19937 random(42);
    std::string log;
    log.reserve(bytes + 1024);
    int milliseconds = 0;
    while (log.size() < bytes) {
        milliseconds += static_cast<int>(random() % 400);
        char time[32];
        std::snprintf(time, sizeof time, "[%02d:%02d:%02d.%03d] ", 20 + milliseconds / 3'600'000 % 4,
                      milliseconds / 60'000 % 60, milliseconds / 1000 % 60, milliseconds % 1000);
        const std::string& player = players[random() % players.size()];
        const std::string& ability = abilities[random() % abilities.size()];
        log += time;
        log += "[" + player + "|(169.32,-100.90,-10.42,-1.63)|(482013/482013)] ";
        log +=
            "[Dread Master Bestia {3273941900591104}:5320000112163|(169.86,-119.99,-8.72,90.00)|(19129210/"
            "19129210)] ";
        log += "[" + ability + "] [ApplyEffect {836045448945477}: Damage {836045448945501}] (";
        log += std::to_string(random() % 20000) + (random() % 4 == 0 ? "* " : " ");
        log += "energy {836045448940874}) <" + std::to_string(random() % 5000) + ".0>\r\n";
    }
    log += "[23:59:59.999] [" + players[0] + "] [] [] [Event {836045448945472}: " + std::string(end_marker) +
           " {836045448945488}]\r\n";
    return log;
}

struct Child {
    pid_t pid = -1;
    int input = -1;   // its standard input, or -1
    int output = -1;  // its standard output
};

Child spawn(std::vector<std::string> argv, bool with_input) {
    int out[2];
    int in[2] = {-1, -1};
    if (::pipe2(out, O_CLOEXEC) != 0 || (with_input && ::pipe2(in, O_CLOEXEC) != 0))
        throw std::runtime_error("pipe");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    if (with_input) posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    std::vector<char*> args;
    for (std::string& arg : argv) args.push_back(arg.data());
    args.push_back(nullptr);
    Child child;
    if (posix_spawnp(&child.pid, args[0], &actions, nullptr, args.data(), environ) != 0)
        throw std::runtime_error("cannot start " + argv[0]);
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    child.output = out[0];
    if (with_input) {
        ::close(in[0]);
        child.input = in[1];
    }
    return child;
}

// The reader, the same for both: reads what comes in large pieces until the
// last line of the log has been seen.
void read_until_marker(int fd) {
    std::vector<char> buffer(1 << 20);
    std::size_t kept = 0;  // the end of the previous piece, in case the marker straddles two
    for (;;) {
        const ssize_t count = ::read(fd, buffer.data() + kept, buffer.size() - kept);
        if (count <= 0) throw std::runtime_error("the output ended before the last line");
        const std::size_t filled = kept + static_cast<std::size_t>(count);
        if (::memmem(buffer.data(), filled, end_marker.data(), end_marker.size())) return;
        kept = std::min(filled, end_marker.size() - 1);
        std::memmove(buffer.data(), buffer.data() + filled - kept, kept);
    }
}

std::string read_line(int fd) {
    std::string line;
    char c;
    while (::read(fd, &c, 1) == 1 && c != '\n') line += c;
    return line;
}

// A figure from /proc/<pid>/status, in KiB.
long status_kib(pid_t pid, std::string_view field) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);)
        if (line.starts_with(field)) return std::stol(line.substr(field.size() + 1));
    return -1;
}

void write_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t written = ::write(fd, bytes.data(), bytes.size());
        if (written <= 0) throw std::runtime_error("write");
        bytes.remove_prefix(static_cast<std::size_t>(written));
    }
}

// Waits for the child and returns the processor time it used, in seconds.
double wait_for_cpu_seconds(pid_t pid) {
    int status = 0;
    rusage usage{};
    ::wait4(pid, &status, 0, &usage);
    const auto seconds = [](const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; };
    return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

double seconds_since(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

struct Round {
    double seconds;
    double cpu_seconds;
};

Round cat_round(const fs::path& log) {
    const auto start = Clock::now();
    Child cat = spawn({"cat", log.string()}, false);
    read_until_marker(cat.output);
    const double seconds = seconds_since(start);
    ::close(cat.output);
    return {seconds, wait_for_cpu_seconds(cat.pid)};
}

struct BridgeRound {
    double seconds;
    double cpu_seconds;
    long idle_kib;
    long peak_kib;
};

BridgeRound bridge_round(const fs::path& folder, const fs::path& source) {
    fs::remove_all(folder);
    fs::create_directories(folder);
    Child bridge = spawn({KESTRONE_BRIDGE_PROGRAM}, true);
    write_all(bridge.input, R"({"id": 1, "cmd": "start_swtor_folder_watcher", "args": {"folder": ")" +
                                folder.string() + "\"}}\n");
    if (read_line(bridge.output) != R"({"id":1,"ok":""})")
        throw std::runtime_error("the watch did not start");
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    const long idle = status_kib(bridge.pid, "VmRSS:");

    // The whole log appears at once, as after `mv raid.txt CombatLogs/`: the
    // figure is the bridge's, not the disk's while a copy is written.
    const auto start = Clock::now();
    fs::create_hard_link(source, folder / "combat_2026-12-16_20_00_00_000000.txt");
    read_until_marker(bridge.output);
    const double seconds = seconds_since(start);
    const long peak = status_kib(bridge.pid, "VmHWM:");

    write_all(bridge.input, "{\"id\": 2, \"cmd\": \"stop_swtor_log_watcher\"}\n");
    ::close(bridge.input);
    // Drain what is left so that the bridge can end.
    char sink[1 << 16];
    while (::read(bridge.output, sink, sizeof sink) > 0) {
    }
    ::close(bridge.output);
    return {seconds, wait_for_cpu_seconds(bridge.pid), idle, peak};
}

// Starts kestrone-bridge on an empty log in `folder`: the bridge, with the
// reply to its start read.
Child start_bridge(const fs::path& folder, const fs::path& log) {
    fs::remove_all(folder);
    fs::create_directories(folder);
    std::ofstream(log, std::ios::binary).flush();
    Child bridge = spawn({KESTRONE_BRIDGE_PROGRAM}, true);
    write_all(bridge.input, R"({"id": 1, "cmd": "start_swtor_folder_watcher", "args": {"folder": ")" +
                                folder.string() + "\"}}\n");
    if (read_line(bridge.output) != R"({"id":1,"ok":")" + log.filename().string() + "\"}")
        throw std::runtime_error("the watch did not start");
    return bridge;
}

int stalled_reader(const fs::path& work, long writes) {
    const fs::path folder = work / "CombatLogs";
    const fs::path log = folder / "combat_2026-12-16_20_00_00_000000.txt";
    Child bridge = start_bridge(folder, log);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    const long idle = status_kib(bridge.pid, "VmRSS:");

    const int fd = ::open(log.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
    const auto start = Clock::now();
    for (long i = 0; i < writes; ++i) {
        const std::string line = "[20:00:00.000] line " + std::to_string(i) + "\r\n";
        write_all(fd, line);
    }
    ::close(fd);
    const double writing = seconds_since(start);
    const long stalled = status_kib(bridge.pid, "VmRSS:");

    // The reader comes back: every line, in order, up to the last.
    std::string pending;
    long next = 0;
    std::vector<char> buffer(1 << 20);
    const std::string last = "line " + std::to_string(writes - 1) + "\"";
    while (next < writes) {
        const ssize_t count = ::read(bridge.output, buffer.data(), buffer.size());
        if (count <= 0) throw std::runtime_error("the output ended early");
        pending.append(buffer.data(), static_cast<std::size_t>(count));
        std::size_t at = 0;
        for (std::size_t found; (found = pending.find("line ", at)) != std::string::npos;) {
            const std::size_t end = pending.find('"', found);
            if (end == std::string::npos) break;
            const long number = std::stol(pending.substr(found + 5, end - found - 5));
            if (number != next) {
                std::printf("line %ld arrived where line %ld was due\n", number, next);
                return 1;
            }
            ++next;
            at = end;
        }
        pending.erase(0, at);
    }
    const long peak = status_kib(bridge.pid, "VmHWM:");
    write_all(bridge.input, "{\"id\": 2, \"cmd\": \"stop_swtor_log_watcher\"}\n");
    ::close(bridge.input);
    char sink[1 << 16];
    while (::read(bridge.output, sink, sizeof sink) > 0) {
    }
    wait_for_cpu_seconds(bridge.pid);
    std::printf("%ld writes of one line each in %.1f s while nothing read the bridge's output\n", writes,
                writing);
    std::printf("  every line arrived, in order, once the reader read again\n");
    std::printf(
        "  bridge memory: idle %.1f MiB, %.1f MiB above idle after the writes, peak %.1f MiB above idle"
        "   (target: a few MiB)\n",
        idle / 1024.0, (stalled - idle) / 1024.0, (peak - idle) / 1024.0);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc > 1 && std::string_view(argv[1]) == "--stalled-reader") {
        const fs::path work = fs::temp_directory_path() / ("kestrone-stalled-" + std::to_string(::getpid()));
        const int result = stalled_reader(work, argc > 2 ? std::stol(argv[2]) : 1'100'000);
        fs::remove_all(work);
        return result;
    }
    const std::size_t megabytes = argc > 1 ? std::stoul(argv[1]) : 50;
    const int rounds = argc > 2 ? std::stoi(argv[2]) : 3;
    const fs::path work = fs::temp_directory_path() / ("kestrone-burst-" + std::to_string(::getpid()));
    fs::create_directories(work);
    const fs::path source = work / "raid.txt";
    const std::string log = make_log(megabytes * 1'000'000);
    std::ofstream(source, std::ios::binary).write(log.data(), static_cast<std::streamsize>(log.size()));

    std::vector<double> cat_seconds, bridge_seconds, cat_cpu, bridge_cpu;
    long idle = 0, peak_above_idle = 0;
    for (int round = 0; round < rounds; ++round) {
        const Round cat = cat_round(source);
        cat_seconds.push_back(cat.seconds);
        cat_cpu.push_back(cat.cpu_seconds);
        const BridgeRound bridge = bridge_round(work / "CombatLogs", source);
        bridge_seconds.push_back(bridge.seconds);
        bridge_cpu.push_back(bridge.cpu_seconds);
        idle = bridge.idle_kib;
        peak_above_idle = std::max(peak_above_idle, bridge.peak_kib - bridge.idle_kib);
    }
    fs::remove_all(work);

    const auto median = [](std::vector<double> values) {
        std::sort(values.begin(), values.end());
        return values[values.size() / 2];
    };
    const double mb = static_cast<double>(log.size()) / 1e6;
    const double cat_rate = mb / median(cat_seconds);
    const double bridge_rate = mb / median(bridge_seconds);
    std::printf("burst of %.0f MB, median of %d rounds\n", mb, rounds);
    std::printf("  cat | reader             %8.1f MB/s  (%.3f s)\n", cat_rate, median(cat_seconds));
    std::printf("  kestrone-bridge | reader %8.1f MB/s  (%.3f s)   %.3f x cat   (target >= 0.300)\n",
                bridge_rate, median(bridge_seconds), bridge_rate / cat_rate);
    // On a machine that other work keeps busy the rates above fall with the
    // share of a core each process gets; the processor time does not.
    std::printf("  processor time: cat %.3f s, kestrone-bridge %.3f s (start to end, idle included)\n",
                median(cat_cpu), median(bridge_cpu));
    std::printf("  bridge memory: idle %.1f MiB, peak %.1f MiB above idle   (target <= 32)\n", idle / 1024.0,
                peak_above_idle / 1024.0);
    return 0;
}
