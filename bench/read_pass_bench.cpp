// What a read pass costs, next to the least the same work could cost: the
// system calls that no pass can avoid, and a bare scan of the same bytes.
// Machines here are shared and noisy, so read the ratios, not the times.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

#include "combat_log/combat_log.h"

namespace {

using kestrone::combat_log::LogCursor;

// One real line is about 260 bytes; the busiest 100 ms of an 8-player boss
// fight wrote 26 of them.
std::string burst(bool windows_1252) {
    const std::string player = windows_1252 ? "@Sh\xE0'd\xF8w" : "@Shadow";
    std::string bytes;
    for (int i = 0; i < 26; ++i) {
        bytes +=
            "[18:43:09.307] [" + player +
            "#690124308215230|(169.32,-100.90,-10.42,-1.63)|(482013/482013)] "
            "[Dread Master Bestia {3273941900591104}:5320000112163|(169.86,-119.99,-8.72,90.00)|"
            "(19129210/19129210)] [Hammer Shot {801299163512832}] [ApplyEffect {836045448945477}: Damage "
            "{836045448945501}] (0 -immune {836045448945506}) <1893.0>\r\n";
    }
    return bytes;
}

class LogFile {
public:
    explicit LogFile(const std::string& bytes, std::size_t padding = 0)
        : path_(std::filesystem::temp_directory_path() /
                ("kestrone-bench-" + std::to_string(::getpid()) + ".txt")) {
        std::ofstream out(path_, std::ios::binary);
        out << std::string(padding, 'x') << bytes;
    }
    ~LogFile() { std::filesystem::remove(path_); }
    const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_;
};

// The pass that runs ten times a second while the game writes nothing: a log
// of a raid night (20 MB) with nothing new.
void idle_pass(benchmark::State& state) {
    LogFile log(burst(false), 20 << 20);
    LogCursor cursor = LogCursor::at_end(log.path());
    for (auto _ : state) benchmark::DoNotOptimize(cursor.read_pass());
}
BENCHMARK(idle_pass);

void baseline_open_stat_close(benchmark::State& state) {
    LogFile log(burst(false), 20 << 20);
    for (auto _ : state) {
        const int fd = ::open(log.path().c_str(), O_RDONLY | O_CLOEXEC);
        struct stat info;
        benchmark::DoNotOptimize(::fstat(fd, &info));
        ::close(fd);
    }
}
BENCHMARK(baseline_open_stat_close);

// A pass that finds the busiest 100 ms of a fight: open, read, split, decode.
void busy_pass(benchmark::State& state) {
    LogFile log(burst(state.range(0) != 0));
    for (auto _ : state) {
        LogCursor cursor = LogCursor::at_start(log.path());
        benchmark::DoNotOptimize(cursor.read_pass());
    }
}
BENCHMARK(busy_pass)->Arg(0)->Arg(1)->ArgNames({"windows_1252"});

// The same file opened, read whole and scanned for line feeds, and nothing else.
void baseline_read_and_scan(benchmark::State& state) {
    const std::string bytes = burst(false);
    LogFile log(bytes);
    std::string buffer(bytes.size(), '\0');
    for (auto _ : state) {
        const int fd = ::open(log.path().c_str(), O_RDONLY | O_CLOEXEC);
        struct stat info;
        ::fstat(fd, &info);
        const ssize_t count = ::pread(fd, buffer.data(), buffer.size(), 0);
        ::close(fd);
        std::size_t lines = 0;
        for (const char* p = buffer.data();
             (p = static_cast<const char*>(std::memchr(p, '\n', buffer.data() + count - p))); ++p)
            ++lines;
        benchmark::DoNotOptimize(lines);
    }
}
BENCHMARK(baseline_read_and_scan);

// A log growing by 4 KiB between passes (the game writes in small chunks),
// 4 MiB in all: as ordinary lines, and as one line that has not ended yet,
// whose passes only look at what was added and which goes out a piece at a
// time.
void growing_log(benchmark::State& state) {
    constexpr std::size_t chunk_size = 4096;
    const bool one_line = state.range(0) != 0;
    std::string chunk;
    if (one_line) {
        chunk.assign(chunk_size, 'x');
    } else {
        // Whole lines of the usual length, the last cut where the chunk ends.
        const std::string lines = burst(false);
        while (chunk.size() < chunk_size) chunk += lines;
        chunk.resize(chunk_size);
    }
    constexpr int chunks = 1024;
    for (auto _ : state) {
        LogFile log("");
        LogCursor cursor = LogCursor::at_end(log.path());
        const int fd = ::open(log.path().c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
        for (int i = 0; i < chunks; ++i) {
            benchmark::DoNotOptimize(::write(fd, chunk.data(), chunk.size()));
            benchmark::DoNotOptimize(cursor.read_pass());
        }
        ::close(fd);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * chunks * chunk_size);
}
BENCHMARK(growing_log)->Arg(0)->Arg(1)->ArgNames({"one_unfinished_line"})->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
