#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <stdexcept>
#include <thread>

#include "common/unique_fd.h"
#include "support/test_support.h"

extern char** environ;

namespace kestrone::testing {

std::string text_of(const std::filesystem::path& path) { return path.native(); }

void set_last_write_ago(const std::filesystem::path& path, std::chrono::seconds age) {
    std::filesystem::last_write_time(path, std::filesystem::file_time_type::clock::now() - age);
}

void set_last_write_unix_seconds(const std::filesystem::path& path, std::int64_t seconds) {
    const timespec times[2] = {{seconds, 0}, {seconds, 0}};
    if (::utimensat(AT_FDCWD, path.c_str(), times, 0) != 0)
        throw std::runtime_error("cannot set the time of " + path.string());
}

namespace {

std::size_t count_entries(const char* folder) {
    std::size_t count = 0;
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator(folder)) ++count;
    return count;
}

}  // namespace

std::size_t running_thread_count() { return count_entries("/proc/self/task"); }
std::size_t open_handle_count() { return count_entries("/proc/self/fd"); }

double process_cpu_seconds() {
    timespec time{};
    ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &time);
    return static_cast<double>(time.tv_sec) + static_cast<double>(time.tv_nsec) / 1e9;
}

int thread_start_cost() { return 1; }

void set_environment(const std::string& name, const std::string& value) {
    ::setenv(name.c_str(), value.c_str(), 1);
}

void unset_environment(const std::string& name) { ::unsetenv(name.c_str()); }

std::optional<std::string> environment_variable(const std::string& name) {
    const char* value = ::getenv(name.c_str());
    return value ? std::optional<std::string>(value) : std::nullopt;
}

struct ChildProcess::Platform {
    UniqueFd input;
    UniqueFd output;
    pid_t pid = -1;
};

ChildProcess::ChildProcess(const std::filesystem::path& program) : platform_(std::make_unique<Platform>()) {
    int to_child[2];
    int from_child[2];
    if (::pipe2(to_child, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    UniqueFd child_in(to_child[0]);
    platform_->input.reset(to_child[1]);
    if (::pipe2(from_child, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    UniqueFd child_out(from_child[1]);
    platform_->output.reset(from_child[0]);

    const std::filesystem::path full =
        program.is_relative() ? std::filesystem::canonical("/proc/self/exe").parent_path() / program
                              : program;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, child_in.get(), 0);
    posix_spawn_file_actions_adddup2(&actions, child_out.get(), 1);
    std::string name = full.native();
    char* argv[] = {name.data(), nullptr};
    const int error = ::posix_spawn(&platform_->pid, name.c_str(), &actions, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    if (error != 0) throw std::runtime_error("cannot start " + name);
}

ChildProcess::~ChildProcess() {
    if (platform_->pid > 0) {
        ::kill(platform_->pid, SIGKILL);
        ::waitpid(platform_->pid, nullptr, 0);
    }
}

bool ChildProcess::write(std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t written = ::write(platform_->input.get(), bytes.data(), bytes.size());
        if (written <= 0) return false;
        bytes.remove_prefix(static_cast<std::size_t>(written));
    }
    return true;
}

std::optional<std::string> ChildProcess::read_some(std::chrono::milliseconds limit) {
    pollfd readable{platform_->output.get(), POLLIN, 0};
    if (::poll(&readable, 1, static_cast<int>(limit.count())) <= 0) return std::nullopt;
    char buffer[4096];
    const ssize_t count = ::read(platform_->output.get(), buffer, sizeof buffer);
    if (count <= 0) return std::nullopt;
    return std::string(buffer, static_cast<std::size_t>(count));
}

int ChildProcess::finish() {
    platform_->input.reset();
    int status = 0;
    ::waitpid(platform_->pid, &status, 0);
    platform_->pid = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

void ChildProcess::close_output() { platform_->output.reset(); }

std::optional<int> ChildProcess::wait_for_end(std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        int status = 0;
        if (::waitpid(platform_->pid, &status, WNOHANG) == platform_->pid) {
            platform_->pid = -1;
            return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        }
        if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

}  // namespace kestrone::testing
