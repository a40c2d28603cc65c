#include <fcntl.h>
#include <io.h>
#include <windows.h>

#include <condition_variable>
#include <cstdio>
#include <iostream>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>

#include "common/win32.h"
#include "stdio_bridge/stdio_bridge.h"

namespace kestrone::stdio_bridge {
namespace {

// Between the thread that reads standard input and the one that serves it.
// A read of a pipe cannot be woken, so it runs on a thread of its own, and
// the serving thread waits here for its next piece of input or for a failed
// write, whichever comes first. One piece at a time: the reader waits until
// the last is taken, so nothing is read far ahead.
class InputHandOver {
public:
    enum class Next { bytes, end_of_input, read_failed, output_failed };

    // The reader's side; false once the server takes nothing more.
    bool put(std::string bytes) {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [&] { return !bytes_ || server_gone_; });
        if (server_gone_) return false;
        bytes_ = std::move(bytes);
        changed_.notify_all();
        return true;
    }

    void end(std::optional<std::string> read_failure) {
        std::lock_guard lock(mutex_);
        input_ended_ = true;
        read_failure_ = std::move(read_failure);
        changed_.notify_all();
    }

    // From whichever thread saw a write fail.
    void output_failed() {
        std::lock_guard lock(mutex_);
        output_failed_ = true;
        changed_.notify_all();
    }

    // The server's side.
    Next take(std::string& bytes, std::string& read_failure) {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [&] { return bytes_ || input_ended_ || output_failed_; });
        if (output_failed_) return Next::output_failed;
        if (bytes_) {
            bytes = std::move(*bytes_);
            bytes_.reset();
            changed_.notify_all();
            return Next::bytes;
        }
        if (!read_failure_) return Next::end_of_input;
        read_failure = *read_failure_;
        return Next::read_failed;
    }

    void server_gone() {
        std::lock_guard lock(mutex_);
        server_gone_ = true;
        changed_.notify_all();
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::optional<std::string> bytes_;         // guarded by mutex_
    bool input_ended_ = false;                 // guarded by mutex_
    std::optional<std::string> read_failure_;  // guarded by mutex_
    bool output_failed_ = false;               // guarded by mutex_
    bool server_gone_ = false;                 // guarded by mutex_
};

void read_standard_input(std::shared_ptr<InputHandOver> hand_over) noexcept {
    try {
        const HANDLE input = ::GetStdHandle(STD_INPUT_HANDLE);
        for (;;) {
            std::string bytes(64 * 1024, '\0');
            DWORD count = 0;
            if (!::ReadFile(input, bytes.data(), static_cast<DWORD>(bytes.size()), &count, nullptr)) {
                const DWORD error = ::GetLastError();
                // The writer closed its end of the pipe: the input has ended.
                hand_over->end(error == ERROR_BROKEN_PIPE || error == ERROR_HANDLE_EOF
                                   ? std::nullopt
                                   : std::optional(win32::error_message(error)));
                return;
            }
            if (count == 0) {
                hand_over->end(std::nullopt);
                return;
            }
            bytes.resize(count);
            if (!hand_over->put(std::move(bytes))) return;
        }
    } catch (...) {
        hand_over->end("the input could not be read");
    }
}

// Standard output as the C runtime's descriptor, so that a write the system
// refuses is seen for what it is.
class DescriptorOutput : public Output {
public:
    Result<Done> write(std::string_view line) override {
        const HANDLE output = ::GetStdHandle(STD_OUTPUT_HANDLE);
        while (!line.empty()) {
            DWORD written = 0;
            if (!::WriteFile(output, line.data(), static_cast<DWORD>(line.size()), &written, nullptr))
                return Result<Done>::failure(win32::error_message(::GetLastError()));
            if (written == 0) return Result<Done>::failure("the system wrote nothing");
            line.remove_prefix(written);
        }
        return Result<Done>::success({});
    }
};

}  // namespace

// A failed write ends the program at once, however long its input stays
// open, as on Linux.
int run_stdio_bridge_on_standard_streams() {
    Result<access_policy::Grant> grant = access_policy::Grant::built_in();
    if (!grant.ok()) {
        std::cerr << "kestrone-bridge: " << grant.error() << '\n';
        return 1;
    }
    auto hand_over = std::make_shared<InputHandOver>();
    DescriptorOutput output;
    Session session(output, std::move(grant.value()), [hand_over] { hand_over->output_failed(); });
    try {
        // Not joined: it may be waiting in a read that nothing can end, which
        // the end of the process ends.
        std::thread(read_standard_input, hand_over).detach();
    } catch (const std::system_error& error) {
        std::cerr << "kestrone-bridge: cannot start: " << error.what() << '\n';
        return 1;
    }

    RequestLineSplitter lines;
    const RequestLineSplitter::Visit serve = [&](std::string_view line, bool too_long) {
        return session.serve_split(line, too_long);
    };
    std::string bytes;
    std::string read_failure;
    InputHandOver::Next next;
    while ((next = hand_over->take(bytes, read_failure)) == InputHandOver::Next::bytes) {
        if (!lines.feed(bytes, serve)) {
            next = InputHandOver::Next::output_failed;
            break;
        }
    }
    if (next == InputHandOver::Next::end_of_input) lines.finish(serve);
    hand_over->server_gone();
    session.finish();
    if (next == InputHandOver::Next::output_failed || session.output_failure()) {
        std::cerr << "kestrone-bridge: cannot write its output: " << session.output_failure().value_or("?")
                  << "; the watch is stopped\n";
        return 1;
    }
    if (next == InputHandOver::Next::read_failed) {
        std::cerr << "kestrone-bridge: cannot read its input: " << read_failure << "; the watch is stopped\n";
        return 1;
    }
    return 0;
}

}  // namespace kestrone::stdio_bridge
