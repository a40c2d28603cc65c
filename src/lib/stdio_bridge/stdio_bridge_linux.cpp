#include <errno.h>
#include <fcntl.h>
#include <malloc.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <array>
#include <iostream>
#include <string>
#include <system_error>

#include "common/unique_fd.h"
#include "stdio_bridge/stdio_bridge.h"

namespace kestrone::stdio_bridge {
namespace {

std::string os_text(int code) {
    return std::generic_category().message(code) + " (os error " + std::to_string(code) + ")";
}

// Standard output as a descriptor, so that a write the system refuses, or
// takes only in part, is seen for what it is.
class DescriptorOutput : public Output {
public:
    explicit DescriptorOutput(int fd) : fd_(fd) {}

    Result<Done> write(std::string_view line) override {
        while (!line.empty()) {
            const ssize_t written = ::write(fd_, line.data(), line.size());
            if (written < 0 && errno == EINTR) continue;
            if (written < 0) return Result<Done>::failure(os_text(errno));
            if (written == 0) return Result<Done>::failure("the system wrote nothing");
            // A pipe takes a long line in parts; the rest follows at once.
            line.remove_prefix(static_cast<std::size_t>(written));
        }
        return Result<Done>::success({});
    }

private:
    int fd_;
};

// Tells the reading loop, from any thread, that the output has failed.
struct WakePipe {
    UniqueFd read_end;
    UniqueFd write_end;
};

std::optional<WakePipe> make_wake_pipe() {
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC | O_NONBLOCK) != 0) return std::nullopt;
    return WakePipe{UniqueFd(ends[0]), UniqueFd(ends[1])};
}

enum class InputEnd { end_of_input, output_failed, read_failed };

// Feeds each line of standard input to the session until the input ends or
// the output fails, whichever comes first.
InputEnd serve_input(Session& session, int wake_fd, std::string& read_failure) {
    RequestLineSplitter lines;
    const RequestLineSplitter::Visit serve = [&](std::string_view line, bool too_long) {
        return session.serve_split(line, too_long);
    };
    std::array<char, 64 * 1024> buffer;
    for (;;) {
        std::array<pollfd, 2> ready{{{STDIN_FILENO, POLLIN, 0}, {wake_fd, POLLIN, 0}}};
        if (::poll(ready.data(), ready.size(), -1) < 0) {
            if (errno == EINTR) continue;
            read_failure = os_text(errno);
            return InputEnd::read_failed;
        }
        if (ready[1].revents != 0 || session.output_failure()) return InputEnd::output_failed;
        if (ready[0].revents == 0) continue;
        const ssize_t count = ::read(STDIN_FILENO, buffer.data(), buffer.size());
        if (count < 0 && (errno == EINTR || errno == EAGAIN)) continue;
        if (count < 0) {
            read_failure = os_text(errno);
            return InputEnd::read_failed;
        }
        if (count == 0) {
            lines.finish(serve);
            return session.output_failure() ? InputEnd::output_failed : InputEnd::end_of_input;
        }
        if (!lines.feed(std::string_view(buffer.data(), static_cast<std::size_t>(count)), serve))
            return InputEnd::output_failed;
    }
}

}  // namespace

int run_stdio_bridge_on_standard_streams() {
    // A reader that goes away must be an error to report, not a signal that
    // kills the program between two lines.
    ::signal(SIGPIPE, SIG_IGN);
    // A catch-up frees and takes again a megabyte or so for every log it
    // reads. By default the C library hands the top of the heap back to the
    // system each time, and maps every event's line of a few hundred KiB on
    // its own, so every page of them faults in again, which costs more than
    // reading the log. Kept instead: the bridge's peak is a few MiB.
    ::mallopt(M_MMAP_THRESHOLD, 4 << 20);
    ::mallopt(M_TRIM_THRESHOLD, 16 << 20);

    Result<access_policy::Grant> grant = access_policy::Grant::built_in();
    if (!grant.ok()) {
        std::cerr << "kestrone-bridge: " << grant.error() << '\n';
        return 1;
    }
    std::optional<WakePipe> wake = make_wake_pipe();
    if (!wake) {
        std::cerr << "kestrone-bridge: cannot start: " << os_text(errno) << '\n';
        return 1;
    }
    // An event carries up to about a megabyte of lines. With room for a whole
    // one in the pipe, the worker goes on to its next read while the reader
    // takes the last, instead of the two taking turns 64 KiB at a time. Not
    // a pipe, or not allowed: it works as well, only slower.
    ::fcntl(STDOUT_FILENO, F_SETPIPE_SZ, 1 << 20);
    DescriptorOutput output(STDOUT_FILENO);
    const int wake_fd = wake->write_end.get();
    Session session(output, std::move(grant.value()), [wake_fd] {
        const char byte = 1;
        // The pipe is never full: one byte is enough, and the loop stops at the first.
        [[maybe_unused]] const ssize_t ignored = ::write(wake_fd, &byte, 1);
    });

    std::string read_failure;
    const InputEnd end = serve_input(session, wake->read_end.get(), read_failure);
    session.finish();
    if (end == InputEnd::output_failed) {
        std::cerr << "kestrone-bridge: cannot write its output: " << session.output_failure().value_or("?")
                  << "; the watch is stopped\n";
        return 1;
    }
    if (end == InputEnd::read_failed) {
        std::cerr << "kestrone-bridge: cannot read its input: " << read_failure << "; the watch is stopped\n";
        return 1;
    }
    return 0;
}

}  // namespace kestrone::stdio_bridge
