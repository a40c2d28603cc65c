// The soak test's writer, a process of its own as the game is: writes the
// soak lines into logs in the folder given, in random pieces, and now and
// then begins a new log, truncates the log, replaces it by a rename, writes
// it again in place or deletes it.
//
//   soak_writer <folder> <seed> <lines>
//
// Before a truncation, a replacement, a rewrite or a deletion, which lose
// whatever had not been read yet (for any follower of a file), it asks the
// reader to confirm that every line so far has arrived: it prints "sync <count>" and waits for a number at
// least that big on its standard input. It prints its figures and "done" at
// the end.
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <random>
#include <string>
#include <thread>

#include "soak/soak_lines.h"

namespace {

namespace fs = std::filesystem;

class Writer {
public:
    Writer(fs::path folder, std::uint64_t seed) : folder_(std::move(folder)), random_(seed) {
        open_new_log();
    }

    void run(std::uint64_t lines) {
        for (std::uint64_t seq = 0; seq < lines;) {
            const unsigned roll = static_cast<unsigned>(random_() % 1000);
            if (roll < 2) {
                new_session();
            } else if (roll < 4 && log_size_ > 65536) {
                seq = truncate(seq);
                continue;
            } else if (roll < 6 && seq + 3 <= lines) {
                seq = replace(seq);
                continue;
            } else if (roll < 7 && log_size_ > 4096) {
                seq = rewrite(seq, lines);
                continue;
            } else if (roll < 8) {
                delete_log(seq);
            }
            pending_ += line(seq++);
            if (random_() % 4 == 0) write_some();
        }
        flush();
        std::cout << "sessions " << sessions_ << " truncations " << truncations_ << " replacements "
                  << replacements_ << " rewrites " << rewrites_ << " deletions " << deletions_ << "\n"
                  << "done" << std::endl;
    }

private:
    fs::path log_path() const {
        char name[32];
        std::snprintf(name, sizeof name, "combat_%04d.txt", sessions_);
        return folder_ / name;
    }

    void open_new_log() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = ::open(log_path().c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
        if (fd_ < 0) fail("cannot open the log");
        log_size_ = 0;
    }

    void write_bytes(std::string_view bytes) {
        while (!bytes.empty()) {
            const ssize_t written = ::write(fd_, bytes.data(), bytes.size());
            if (written <= 0) fail("cannot write the log");
            bytes.remove_prefix(static_cast<std::size_t>(written));
            log_size_ += static_cast<std::size_t>(written);
        }
    }

    // Some of what is pending, in pieces cut anywhere: in a character, between CR and LF.
    void write_some() {
        std::size_t keep = random_() % 2 == 0 ? 0 : random_() % 300;
        while (pending_.size() > keep) {
            const std::size_t piece = std::min<std::size_t>(pending_.size() - keep, 1 + random_() % 700);
            write_bytes(std::string_view(pending_).substr(0, piece));
            pending_.erase(0, piece);
            if (random_() % 32 == 0) std::this_thread::sleep_for(std::chrono::microseconds(random_() % 2000));
        }
    }

    void flush() {
        while (!pending_.empty()) write_some();
    }

    void sync(std::uint64_t count) {
        std::cout << "sync " << count << std::endl;
        std::uint64_t confirmed = 0;
        while (confirmed < count) {
            if (!(std::cin >> confirmed)) fail("the reader went away");
        }
    }

    static std::string line(std::uint64_t seq) { return kestrone::soak::soak_line(seq).bytes + "\r\n"; }

    void new_session() {
        flush();
        // A new log is later than the old one's last write by the file system's clock, which moves in ticks.
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        ++sessions_;
        open_new_log();
    }

    // Cuts the log to nothing and writes one line, then waits for it: the log
    // must be seen shorter than before, whatever comes next. Returns the next seq.
    std::uint64_t truncate(std::uint64_t seq) {
        flush();
        sync(seq);
        if (::ftruncate(fd_, 0) != 0) fail("cannot truncate the log");
        log_size_ = 0;
        write_bytes(line(seq));
        sync(seq + 1);
        ++truncations_;
        return seq + 1;
    }

    // Replaces the log by a rename with a new file of three lines. Returns the next seq.
    std::uint64_t replace(std::uint64_t seq) {
        flush();
        sync(seq);
        const fs::path temporary = folder_ / "new.tmp";
        ::close(fd_);
        fd_ = ::open(temporary.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        if (fd_ < 0) fail("cannot open the replacement");
        log_size_ = 0;
        for (int i = 0; i < 3; ++i) write_bytes(line(seq++));
        std::error_code error;
        fs::rename(temporary, log_path(), error);
        if (error) fail("cannot rename the replacement");
        ++replacements_;
        return seq;
    }

    // Writes the log again from its start, in place and to at least its old
    // length, at once: the same file, so only its bytes tell. Returns the next seq.
    std::uint64_t rewrite(std::uint64_t seq, std::uint64_t lines) {
        flush();
        sync(seq);
        const std::size_t old_size = log_size_;
        std::string bytes;
        while (bytes.size() < old_size && seq < lines) bytes += line(seq++);
        if (::ftruncate(fd_, 0) != 0) fail("cannot truncate the log");
        log_size_ = 0;
        write_bytes(bytes);
        ++rewrites_;
        return seq;
    }

    // Deletes the log the reader follows once it has had every line, and
    // goes on in a new one, as after a player cleared the folder mid-session.
    void delete_log(std::uint64_t seq) {
        flush();
        sync(seq);
        if (::unlink(log_path().c_str()) != 0) fail("cannot delete the log");
        ++deletions_;
        new_session();
    }

    [[noreturn]] static void fail(const char* what) {
        std::cerr << "soak_writer: " << what << std::endl;
        std::exit(2);
    }

    fs::path folder_;
    std::mt19937_64 random_;
    int fd_ = -1;
    std::size_t log_size_ = 0;
    std::string pending_;
    int sessions_ = 0;
    int truncations_ = 0;
    int replacements_ = 0;
    int rewrites_ = 0;
    int deletions_ = 0;
};

}  // namespace

int main(int argc, char** argv) {
    if (argc != 4) {
        std::cerr << "usage: soak_writer <folder> <seed> <lines>\n";
        return 2;
    }
    Writer(argv[1], std::strtoull(argv[2], nullptr, 10)).run(std::strtoull(argv[3], nullptr, 10));
    return 0;
}
