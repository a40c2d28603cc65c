#pragma once

// Linux only: included by the Linux implementation files.
#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <optional>
#include <string>
#include <vector>

namespace kestrone {

// What the system's user database says of the user running the program.
struct OwnAccount {
    std::string home;  // as the database has it: may be empty, or not absolute
    std::string name;
};

// Nothing when the database has no entry for this user or cannot be read.
inline std::optional<OwnAccount> own_account() {
    const long hint = ::sysconf(_SC_GETPW_R_SIZE_MAX);
    std::vector<char> buffer(hint > 0 ? static_cast<std::size_t>(hint) : 16384);
    for (;;) {
        passwd entry{};
        passwd* found = nullptr;
        const int error = ::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found);
        if (error == EINTR) continue;
        if (error == ERANGE && buffer.size() < 1024 * 1024) {
            buffer.resize(buffer.size() * 2);
            continue;
        }
        if (error != 0 || found == nullptr) return std::nullopt;
        return OwnAccount{entry.pw_dir != nullptr ? entry.pw_dir : "",
                          entry.pw_name != nullptr ? entry.pw_name : ""};
    }
}

}  // namespace kestrone
