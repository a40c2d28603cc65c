#include <windows.h>
// After windows.h, which it needs.
#include <tlhelp32.h>

#include <stdexcept>
#include <thread>

#include "common/win32.h"
#include "support/test_support.h"

namespace kestrone::testing {

using win32::UniqueHandle;

namespace {

std::wstring wide(const std::string& utf8) {
    if (utf8.empty()) return {};
    const int length = ::MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, utf8.data(),
                                             static_cast<int>(utf8.size()), nullptr, 0);
    if (length <= 0) throw std::runtime_error("not UTF-8: " + utf8);
    std::wstring text(static_cast<std::size_t>(length), L'\0');
    ::MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, utf8.data(), static_cast<int>(utf8.size()),
                          text.data(), length);
    return text;
}

std::filesystem::path own_folder() {
    std::wstring name(32768, L'\0');
    const DWORD length = ::GetModuleFileNameW(nullptr, name.data(), static_cast<DWORD>(name.size()));
    name.resize(length);
    return std::filesystem::path(name).parent_path();
}

}  // namespace

// The system's own conversion, so that the tests do not take the program's on trust.
std::string text_of(const std::filesystem::path& path) {
    const std::wstring& native = path.native();
    if (native.empty()) return {};
    const int length = ::WideCharToMultiByte(CP_UTF8, 0, native.data(), static_cast<int>(native.size()),
                                             nullptr, 0, nullptr, nullptr);
    std::string text(static_cast<std::size_t>(length), '\0');
    ::WideCharToMultiByte(CP_UTF8, 0, native.data(), static_cast<int>(native.size()), text.data(), length,
                          nullptr, nullptr);
    return text;
}

// The C runtime's call, which std::filesystem uses, refuses folders.
namespace {

void set_last_write_ticks(const std::filesystem::path& path, std::uint64_t ticks) {
    UniqueHandle item(::CreateFileW(path.c_str(), FILE_WRITE_ATTRIBUTES,
                                    FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                    OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
    const FILETIME time{static_cast<DWORD>(ticks), static_cast<DWORD>(ticks >> 32)};
    if (!item.valid() || !::SetFileTime(item.get(), nullptr, nullptr, &time))
        throw std::runtime_error("cannot set the time of " + text_of(path));
}

}  // namespace

void set_last_write_ago(const std::filesystem::path& path, std::chrono::seconds age) {
    FILETIME now{};
    ::GetSystemTimeAsFileTime(&now);
    set_last_write_ticks(path, ((std::uint64_t{now.dwHighDateTime} << 32) | now.dwLowDateTime) -
                                   static_cast<std::uint64_t>(age.count()) * 10'000'000);
}

void set_last_write_unix_seconds(const std::filesystem::path& path, std::int64_t seconds) {
    // FILETIME counts 100 ns ticks from 1601-01-01, 11644473600 s before 1970.
    set_last_write_ticks(path, static_cast<std::uint64_t>(seconds + 11'644'473'600) * 10'000'000);
}

std::size_t running_thread_count() {
    UniqueHandle snapshot(::CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0));
    if (!snapshot.valid()) throw std::runtime_error("cannot list the threads");
    const DWORD self = ::GetCurrentProcessId();
    std::size_t count = 0;
    THREADENTRY32 entry{};
    entry.dwSize = sizeof entry;
    for (BOOL more = ::Thread32First(snapshot.get(), &entry); more;
         more = ::Thread32Next(snapshot.get(), &entry))
        if (entry.th32OwnerProcessID == self) ++count;
    return count;
}

std::size_t open_handle_count() {
    DWORD count = 0;
    if (!::GetProcessHandleCount(::GetCurrentProcess(), &count))
        throw std::runtime_error("cannot count handles");
    return count;
}

double process_cpu_seconds() {
    FILETIME created, exited, kernel, user;
    if (!::GetProcessTimes(::GetCurrentProcess(), &created, &exited, &kernel, &user)) return 0;
    const auto ticks = [](const FILETIME& time) {
        return static_cast<double>((std::uint64_t{time.dwHighDateTime} << 32) | time.dwLowDateTime);
    };
    return (ticks(kernel) + ticks(user)) / 1e7;  // in 100-ns ticks
}

int thread_start_cost() { return 25; }

void set_environment(const std::string& name, const std::string& value) {
    ::SetEnvironmentVariableW(wide(name).c_str(), wide(value).c_str());
}

void unset_environment(const std::string& name) { ::SetEnvironmentVariableW(wide(name).c_str(), nullptr); }

std::optional<std::string> environment_variable(const std::string& name) {
    // Test values are ASCII: one wide character per byte.
    wchar_t value[1024] = {};
    const DWORD length = ::GetEnvironmentVariableW(wide(name).c_str(), value, 1024);
    if (length == 0 && ::GetLastError() == ERROR_ENVVAR_NOT_FOUND) return std::nullopt;
    std::string text;
    for (DWORD i = 0; i < length && i < 1024; ++i) text += static_cast<char>(value[i]);
    return text;
}

struct ChildProcess::Platform {
    UniqueHandle input;
    UniqueHandle output;
    UniqueHandle process;
};

ChildProcess::ChildProcess(const std::filesystem::path& program) : platform_(std::make_unique<Platform>()) {
    SECURITY_ATTRIBUTES inherited{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
    HANDLE read_end = nullptr;
    HANDLE write_end = nullptr;
    if (!::CreatePipe(&read_end, &write_end, &inherited, 0)) throw std::runtime_error("pipe");
    UniqueHandle child_in(read_end);
    platform_->input.reset(write_end);
    if (!::CreatePipe(&read_end, &write_end, &inherited, 0)) throw std::runtime_error("pipe");
    UniqueHandle child_out(write_end);
    platform_->output.reset(read_end);
    // Only the child's ends are for the child.
    ::SetHandleInformation(platform_->input.get(), HANDLE_FLAG_INHERIT, 0);
    ::SetHandleInformation(platform_->output.get(), HANDLE_FLAG_INHERIT, 0);

    const std::filesystem::path full = program.is_relative() ? own_folder() / program : program;
    std::wstring command_line = L"\"" + full.native() + L"\"";
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = child_in.get();
    startup.hStdOutput = child_out.get();
    startup.hStdError = ::GetStdHandle(STD_ERROR_HANDLE);
    PROCESS_INFORMATION started{};
    if (!::CreateProcessW(full.c_str(), command_line.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr,
                          &startup, &started))
        throw std::runtime_error("cannot start " + text_of(full));
    ::CloseHandle(started.hThread);
    platform_->process.reset(started.hProcess);
}

ChildProcess::~ChildProcess() {
    if (platform_->process.valid()) {
        ::TerminateProcess(platform_->process.get(), 1);
        ::WaitForSingleObject(platform_->process.get(), INFINITE);
    }
}

bool ChildProcess::write(std::string_view bytes) {
    while (!bytes.empty()) {
        DWORD written = 0;
        if (!::WriteFile(platform_->input.get(), bytes.data(), static_cast<DWORD>(bytes.size()), &written,
                         nullptr) ||
            written == 0)
            return false;
        bytes.remove_prefix(written);
    }
    return true;
}

std::optional<std::string> ChildProcess::read_some(std::chrono::milliseconds limit) {
    // An anonymous pipe cannot be waited on, so it is looked at every few milliseconds.
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        DWORD available = 0;
        if (!::PeekNamedPipe(platform_->output.get(), nullptr, 0, nullptr, &available, nullptr))
            return std::nullopt;  // the program has closed its output
        if (available > 0) break;
        if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    char buffer[4096];
    DWORD count = 0;
    if (!::ReadFile(platform_->output.get(), buffer, sizeof buffer, &count, nullptr) || count == 0)
        return std::nullopt;
    return std::string(buffer, count);
}

int ChildProcess::finish() {
    platform_->input.reset();
    ::WaitForSingleObject(platform_->process.get(), INFINITE);
    DWORD code = 0;
    ::GetExitCodeProcess(platform_->process.get(), &code);
    platform_->process.reset();
    return static_cast<int>(code);
}

void ChildProcess::close_output() { platform_->output.reset(); }

std::optional<int> ChildProcess::wait_for_end(std::chrono::milliseconds limit) {
    if (::WaitForSingleObject(platform_->process.get(), static_cast<DWORD>(limit.count())) != WAIT_OBJECT_0)
        return std::nullopt;
    DWORD code = 0;
    ::GetExitCodeProcess(platform_->process.get(), &code);
    platform_->process.reset();
    return static_cast<int>(code);
}

}  // namespace kestrone::testing
