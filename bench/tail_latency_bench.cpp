// How long a line takes from the game's write to its event line on
// kestrone-bridge's output, next to how long `tail -F` takes to print the
// same kind of line: both real programs behind real pipes, measured in turns
// in one run so that both meet the same machine. Prints percentiles of each
// and the ratio of their 99th percentiles.
//
//   tail_latency_bench <kestrone-bridge> [lines]
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

// Passed to posix_spawnp so each child starts with this process's environment.
extern char** environ;

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// Follows the marker in every written line, so the marker is the only part that differs from line
// to line.
const std::string line_body =
    "] [@Shadow#690124308215230|(169.32,-100.90,-10.42,-1.63)|(482013/482013)] [Dread Master Bestia "
    "{3273941900591104}:5320000112163|(169.86,-119.99,-8.72,90.00)|(19129210/19129210)] [Hammer Shot "
    "{801299163512832}] [ApplyEffect {836045448945477}: Damage {836045448945501}] <1893.0>";

class Child {
public:
    // Both pipes are close-on-exec, so only the dup2 copies on the child's stdin and stdout reach
    // the child; dup2 clears the flag on the new descriptors.
    explicit Child(std::vector<std::string> args) {
        int to_child[2];
        int from_child[2];
        if (::pipe2(to_child, O_CLOEXEC) != 0 || ::pipe2(from_child, O_CLOEXEC) != 0)
            throw std::runtime_error("pipe");
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, to_child[0], 0);
        posix_spawn_file_actions_adddup2(&actions, from_child[1], 1);
        std::vector<char*> argv;
        // The pointers point into `args`, which this constructor holds by value, so they stay
        // valid through the spawn.
        for (std::string& arg : args) argv.push_back(arg.data());
        argv.push_back(nullptr);
        if (posix_spawnp(&pid_, argv[0], &actions, nullptr, argv.data(), environ) != 0)
            throw std::runtime_error("cannot start " + args[0]);
        posix_spawn_file_actions_destroy(&actions);
        ::close(to_child[0]);
        ::close(from_child[1]);
        // With the child's ends closed in the parent, a read of output_ returns 0 once the child
        // exits, and closing input_ gives the child end of file on its stdin.
        input_ = to_child[1];
        output_ = from_child[0];
    }
    // The pipes are closed first, then the child is sent SIGTERM and waited for, so no exited
    // child is left unreaped; waitpid blocks until it exits.
    ~Child() {
        ::close(input_);
        ::close(output_);
        ::kill(pid_, SIGTERM);
        ::waitpid(pid_, nullptr, 0);
    }
    void send(const std::string& text) {
        if (::write(input_, text.data(), text.size()) != static_cast<ssize_t>(text.size()))
            throw std::runtime_error("cannot write to the child");
    }
    // Reads until `marker` has appeared in the output; false after 5 s.
    bool wait_for(const std::string& marker) {
        for (;;) {
            // seen_ keeps output across calls; everything up to and including the found marker is
            // erased, so the next call searches only what came after it, and any text beyond it
            // waits for later calls.
            if (const auto found = seen_.find(marker); found != std::string::npos) {
                seen_.erase(0, found + marker.size());
                return true;
            }
            pollfd readable{output_, POLLIN, 0};
            // The 5 s limit applies to each wait for readable output, not to the whole call, so
            // steady output that never contains the marker keeps it reading.
            if (::poll(&readable, 1, 5000) <= 0) return false;
            char chunk[65536];
            const ssize_t got = ::read(output_, chunk, sizeof chunk);
            if (got <= 0) return false;
            seen_.append(chunk, static_cast<std::size_t>(got));
        }
    }

private:
    pid_t pid_ = -1;
    int input_ = -1;
    int output_ = -1;
    std::string seen_;
};

class Log {
public:
    explicit Log(fs::path path) : path_(std::move(path)) {
        fd_ = ::open(path_.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    }
    ~Log() { ::close(fd_); }
    // Writes one line as the game does, in one write, and returns when it did.
    Clock::time_point append(const std::string& marker) {
        const std::string line = "[20:00:00.000] " + marker + line_body + "\r\n";
        // The time is taken just before the write, so a measurement includes the write call
        // itself.
        const auto at = Clock::now();
        if (::write(fd_, line.data(), line.size()) != static_cast<ssize_t>(line.size()))
            throw std::runtime_error("cannot write the log");
        return at;
    }

private:
    fs::path path_;
    int fd_ = -1;
};

// `values` is taken by value, so sorting leaves the caller's vector as it was. The index is
// floor(p * n), capped at n - 1: with 1000 values, p = 0.99 picks index 990 and p = 0.50 picks
// index 500.
double percentile(std::vector<double> values, double p) {
    std::sort(values.begin(), values.end());
    return values[std::min(values.size() - 1,
                           static_cast<std::size_t>(p * static_cast<double>(values.size())))];
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: tail_latency_bench <kestrone-bridge> [lines]\n");
        return 2;
    }
    const int lines = argc > 2 ? std::atoi(argv[2]) : 1000;
    const fs::path folder =
        fs::temp_directory_path() / ("kestrone-tail-latency-" + std::to_string(::getpid()));
    // Separate folders keep the bridge's watch from seeing writes to tail's log.
    fs::create_directories(folder / "ours");
    fs::create_directories(folder / "tail");
    {
        // Both logs are created before either program starts, with the same file name, so each
        // program meets the same kind of file.
        Log ours(folder / "ours" / "combat_2026-12-15_20_00_00_000000.txt");
        Log theirs(folder / "tail" / "combat_2026-12-15_20_00_00_000000.txt");
        Child bridge({argv[1]});
        bridge.send(R"({"id": 1, "cmd": "start_swtor_folder_watcher", "args": {"folder": ")" +
                    (folder / "ours").string() + "\"}}\n");
        // The request writes "id": 1 with a space, but the wait matches "id":1 without one, so it
        // succeeds only when the bridge's reply is written in that compact form.
        if (!bridge.wait_for("\"id\":1")) throw std::runtime_error("the bridge did not answer");
        // -n 0 prints nothing already in the file, and -F follows the file by name.
        Child tail(
            {"tail", "-n", "0", "-F", (folder / "tail" / "combat_2026-12-15_20_00_00_000000.txt").string()});
        // A fixed pause rather than a handshake: tail gives no sign that it has started watching.
        std::this_thread::sleep_for(std::chrono::milliseconds(300));  // tail opens and watches

        std::vector<double> our_times;
        std::vector<double> tail_times;
        // A fixed seed gives every run the same sequence of gaps between lines.
        std::mt19937 random(1);
        const auto measure = [](Log& log, Child& child, const std::string& marker,
                                std::vector<double>& times) {
            const auto written = log.append(marker);
            if (!child.wait_for(marker)) throw std::runtime_error("a line never came: " + marker);
            times.push_back(std::chrono::duration<double, std::micro>(Clock::now() - written).count());
        };
        for (int i = 0; i < lines; ++i) {
            // The game writes a line every 20 ms or so; each measurement starts from quiet.
            std::this_thread::sleep_for(std::chrono::microseconds(2000 + random() % 8000));
            // The trailing '#' keeps one marker from matching inside another: "seq=1#" is not
            // found in the line carrying "seq=12#".
            const std::string marker = "seq=" + std::to_string(i) + "#";
            // The order alternates so that neither program is always measured right after the
            // other; the second write starts only once the first line has arrived.
            if (i % 2 == 0) {
                measure(ours, bridge, marker, our_times);
                measure(theirs, tail, marker, tail_times);
            } else {
                measure(theirs, tail, marker, tail_times);
                measure(ours, bridge, marker, our_times);
            }
        }
        const auto show = [](const char* name, const std::vector<double>& times) {
            std::printf("%-34s p50 %7.0f us   p90 %7.0f us   p99 %7.0f us   max %7.0f us\n", name,
                        percentile(times, 0.50), percentile(times, 0.90), percentile(times, 0.99),
                        *std::max_element(times.begin(), times.end()));
        };
        std::printf("line to event line, %d lines each, taken in turns:\n", lines);
        show("kestrone-bridge", our_times);
        show("tail -F (baseline)", tail_times);
        // Above 1 means kestrone-bridge's 99th percentile is slower than tail's; 1.50 means it is
        // half as long again.
        std::printf("p99 ratio: %.2f x tail -F\n",
                    percentile(our_times, 0.99) / percentile(tail_times, 0.99));
    }
    fs::remove_all(folder);
    return 0;
}
