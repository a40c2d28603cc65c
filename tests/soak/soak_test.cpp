// A long run against a writer process that behaves like the game at its
// worst: lines in random pieces, new logs, truncations, replacements by
// rename, rewrites in place and deletions of the followed log, while the watch is started again and again.
// Every line must arrive exactly once, in order, whole and correctly decoded.
//
// KESTRONE_SOAK_LINES and KESTRONE_SOAK_SEED choose the run's length and seed.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <mutex>
#include <random>
#include <sstream>
#include <string>

#include "soak/soak_lines.h"
#include "support/test_support.h"
#include "watch_control/watch_control.h"

// The test's own environment is handed to the spawned writer through posix_spawn.
extern char** environ;

namespace kestrone::soak {
namespace {

using Clock = std::chrono::steady_clock;

// strtoull yields 0 for text that is not a number, so a malformed setting becomes 0 rather than
// the default.
std::uint64_t setting(const char* name, std::uint64_t otherwise) {
    const char* value = std::getenv(name);
    return value ? std::strtoull(value, nullptr, 10) : otherwise;
}

// Checks each line as it arrives, so that a run of a million lines keeps
// nothing but a count.
class CheckingSink : public events::EventSink {
public:
    // Session names must strictly increase as strings. Any other event carries an array of line
    // texts, and each text must equal the decoded text of the next expected sequence number.
    // Duplicates, gaps and reordering therefore all fail, and only the first failure is kept.
    // Waiters are notified after the lock is released.
    void emit(std::string_view event, nlohmann::json payload) override {
        {
            std::lock_guard lock(mutex_);
            if (event == events::new_session) {
                const std::string name = payload.get<std::string>();
                if (name <= last_session_ && failure_.empty())
                    failure_ = "session " + name + " after " + last_session_;
                last_session_ = name;
                ++sessions_;
            } else {
                for (const auto& line : payload) {
                    const std::string& text = line.get_ref<const std::string&>();
                    if (failure_.empty() && text != soak_line(received_).text) {
                        failure_ =
                            "line " + std::to_string(received_) + " came as \"" + text.substr(0, 160) + "\"";
                    }
                    ++received_;
                }
            }
        }
        changed_.notify_all();
    }

    // Returns true once count lines have arrived or a failure has been recorded, and false on
    // timeout. Callers check failure() separately.
    bool wait_for(std::uint64_t count, std::chrono::seconds limit) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, limit, [&] { return received_ >= count || !failure_.empty(); });
    }
    std::uint64_t received() const {
        std::lock_guard lock(mutex_);
        return received_;
    }
    std::uint64_t sessions() const {
        std::lock_guard lock(mutex_);
        return sessions_;
    }
    std::string failure() const {
        std::lock_guard lock(mutex_);
        return failure_;
    }

private:
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::uint64_t received_ = 0;  // guarded by mutex_
    std::uint64_t sessions_ = 0;  // guarded by mutex_
    std::string last_session_;    // guarded by mutex_
    std::string failure_;         // guarded by mutex_
};

// Runs KESTRONE_SOAK_WRITER with the folder, seed and line count. The test writes confirmations to
// its stdin and reads its reports from its stdout. Both pipes are close-on-exec, and dup2 onto
// descriptors 0 and 1 gives the child the ends it needs.
class WriterProcess {
public:
    WriterProcess(const std::filesystem::path& folder, std::uint64_t seed, std::uint64_t lines) {
        int to_writer[2];
        int from_writer[2];
        if (::pipe2(to_writer, O_CLOEXEC) != 0 || ::pipe2(from_writer, O_CLOEXEC) != 0)
            throw std::runtime_error("pipe");
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, to_writer[0], 0);
        posix_spawn_file_actions_adddup2(&actions, from_writer[1], 1);
        const std::string seed_text = std::to_string(seed);
        const std::string lines_text = std::to_string(lines);
        char* argv[] = {const_cast<char*>(KESTRONE_SOAK_WRITER), const_cast<char*>(folder.c_str()),
                        const_cast<char*>(seed_text.c_str()), const_cast<char*>(lines_text.c_str()), nullptr};
        const int spawned = posix_spawn(&pid_, KESTRONE_SOAK_WRITER, &actions, nullptr, argv, environ);
        posix_spawn_file_actions_destroy(&actions);
        ::close(to_writer[0]);
        ::close(from_writer[1]);
        // With the child's ends closed in this process, reading output_ reaches end of file once
        // the writer exits.
        input_ = to_writer[1];
        output_ = from_writer[0];
        if (spawned != 0) throw std::runtime_error("cannot start the writer");
    }
    // Kills the writer only if wait() has not already reaped it; wait() sets pid_ to -1.
    ~WriterProcess() {
        ::close(input_);
        ::close(output_);
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
    }

    // The next line the writer printed, if one comes within `limit`.
    std::optional<std::string> line(std::chrono::milliseconds limit) {
        // Hands out a buffered whole line first. Otherwise it polls up to limit: a timeout gives
        // nullopt, and end of file or a read error gives the text "eof", which the main loop
        // treats as the end.
        for (;;) {
            if (const auto end = buffer_.find('\n'); end != std::string::npos) {
                std::string line = buffer_.substr(0, end);
                buffer_.erase(0, end + 1);
                return line;
            }
            pollfd readable{output_, POLLIN, 0};
            if (::poll(&readable, 1, static_cast<int>(limit.count())) <= 0) return std::nullopt;
            char chunk[4096];
            const ssize_t got = ::read(output_, chunk, sizeof chunk);
            if (got <= 0) return std::string("eof");
            buffer_.append(chunk, static_cast<std::size_t>(got));
        }
    }
    // Tells the writer that count lines arrived, one decimal number per line.
    void confirm(std::uint64_t count) {
        const std::string text = std::to_string(count) + "\n";
        ASSERT_EQ(::write(input_, text.data(), text.size()), static_cast<ssize_t>(text.size()));
    }
    // Returns the writer's exit code, or -1 if it ended by a signal.
    int wait() {
        int status = 0;
        ::waitpid(pid_, &status, 0);
        pid_ = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

private:
    pid_t pid_ = -1;
    int input_ = -1;
    int output_ = -1;
    std::string buffer_;
};

TEST(
    Soak,
    EveryLineArrivesOnceInOrderWholeAndDecodedThroughRestartsSessionsTruncationsReplacementsRewritesAndDeletions) {
#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
    // Shorter by default under the thread or address sanitizer.
    const std::uint64_t lines = setting("KESTRONE_SOAK_LINES", 4000);
#else
    const std::uint64_t lines = setting("KESTRONE_SOAK_LINES", 30000);
#endif
    const std::uint64_t seed = setting("KESTRONE_SOAK_SEED", 20261216);
    testing::TempFolder folder;
    auto sink = std::make_shared<CheckingSink>();
    // The first watcher starts on the still-empty folder, before the writer exists.
    ASSERT_TRUE(watch_control::start_swtor_folder_watcher(sink, folder.path().string()).ok());

    const auto started = Clock::now();
    WriterProcess writer(folder.path(), seed, lines);
    std::mt19937_64 random(seed);
    int restarts = 0;
    std::string writer_figures;
    // Restarts come at random gaps of 0 to 199 ms, drawn from the same seed, so a run can be
    // repeated.
    auto next_restart = Clock::now() + std::chrono::milliseconds(random() % 200);
    for (;;) {
        // A short 10 ms poll keeps the restart schedule running even while the writer is silent.
        const std::optional<std::string> said = writer.line(std::chrono::milliseconds(10));
        // "sync N" is a checkpoint. The writer waits until the sink has all N lines with no
        // failure and the test has confirmed. Only then does it go on.
        if (said && said->rfind("sync ", 0) == 0) {
            const std::uint64_t count = std::stoull(said->substr(5));
            ASSERT_TRUE(sink->wait_for(count, std::chrono::seconds(60)))
                << "waiting for line " << count << ", have " << sink->received();
            ASSERT_EQ(sink->failure(), "");
            writer.confirm(count);
            // Half the time a restart meets what the writer does next.
            if (random() % 2 == 0) next_restart = Clock::now();
        } else if (said && said->rfind("sessions ", 0) == 0) {
            // Keeps the writer's final figures line for the summary printed at the end.
            writer_figures = *said;
        } else if (said && (*said == "done" || *said == "eof")) {
            break;
        }
        // Starting the watcher again while one is running must succeed each time, however often it
        // happens.
        if (Clock::now() >= next_restart) {
            Result<std::string> again =
                watch_control::start_swtor_folder_watcher(sink, folder.path().string());
            ASSERT_TRUE(again.ok()) << again.error();
            ++restarts;
            next_restart = Clock::now() + std::chrono::milliseconds(random() % 200);
        }
    }
    // A nonzero exit means the writer itself failed.
    ASSERT_EQ(writer.wait(), 0);
    EXPECT_TRUE(sink->wait_for(lines, std::chrono::seconds(60)));
    const double seconds = std::chrono::duration<double>(Clock::now() - started).count();
    std::this_thread::sleep_for(std::chrono::milliseconds(300));  // time for a line sent twice to show
    watch_control::stop_swtor_log_watcher();
    EXPECT_EQ(sink->failure(), "");
    // Exactly lines arrived: a line delivered twice would push the count past it.
    EXPECT_EQ(sink->received(), lines);
    std::cout << "soak: " << lines << " lines in " << seconds << " s ("
              << static_cast<std::uint64_t>(lines / seconds) << " lines/s), " << restarts << " restarts, "
              << sink->sessions() << " sessions seen; writer: " << writer_figures << "; seed " << seed
              << std::endl;
}

}  // namespace
}  // namespace kestrone::soak
