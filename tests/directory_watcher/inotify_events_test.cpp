#include <gtest/gtest.h>
#include <sys/inotify.h>

#include <cstring>
#include <string>

#include "directory_watcher/inotify_events_linux.h"

namespace kestrone::directory_watcher {
namespace {

namespace fs = std::filesystem;

// Appends one event as the kernel lays it out: the header, then the name
// padded with NULs to its length.
void add_event(std::string& bytes, int wd, std::uint32_t mask, std::string name = {},
               std::uint32_t cookie = 0) {
    inotify_event event{};
    event.wd = wd;
    event.mask = mask;
    event.cookie = cookie;
    event.len = name.empty() ? 0 : static_cast<std::uint32_t>((name.size() / 16 + 1) * 16);
    bytes.append(reinterpret_cast<const char*>(&event), sizeof event);
    name.resize(event.len, '\0');
    bytes += name;
}

std::string describe(const WatchMessage& message) {
    if (const auto* error = std::get_if<NotificationError>(&message)) {
        const char* kind = error->kind == NotificationErrorKind::missed_changes ? "missed"
                           : error->kind == NotificationErrorKind::watch_ended  ? "ended"
                                                                                : "failed";
        std::string text = std::string("error ") + kind;
        if (!error->paths.empty()) {
            text += ' ';
            text += error->paths.front().string();
        }
        return text;
    }
    const auto& notification = std::get<Notification>(message);
    const char* kinds[] = {"any", "access", "created", "modified", "removed", "other"};
    return std::string(kinds[static_cast<int>(notification.kind)]) + " " +
           notification.paths.front().string();
}

struct Case {
    const char* name;
    std::function<void(std::string&)> events;
    std::vector<std::string> messages;
    std::vector<int> watches_to_end;
};

void PrintTo(const Case& c, std::ostream* out) { *out << c.name; }

class InotifyEvents : public ::testing::TestWithParam<Case> {};

TEST_P(InotifyEvents, BecomeTheseMessages) {
    InotifyWatches watches;
    watches.by_descriptor[1] = {"/logs", false};
    std::string bytes;
    GetParam().events(bytes);
    DecodedEvents decoded;
    decode_inotify_events(std::span<const char>(bytes.data(), bytes.size()), watches, decoded);
    std::vector<std::string> messages;
    for (const auto& message : decoded.messages) messages.push_back(describe(message));
    EXPECT_EQ(messages, GetParam().messages);
    EXPECT_EQ(decoded.watches_to_end, GetParam().watches_to_end);
}

const Case cases[] = {
    {"Overflow", [](std::string& b) { add_event(b, -1, IN_Q_OVERFLOW); }, {"error missed"}, {}},
    {"Created",
     [](std::string& b) { add_event(b, 1, IN_CREATE, "combat_a.txt"); },
     {"created /logs/combat_a.txt"},
     {}},
    {"Written",
     [](std::string& b) { add_event(b, 1, IN_MODIFY, "combat_a.txt"); },
     {"modified /logs/combat_a.txt"},
     {}},
    {"RenamedWithin",
     [](std::string& b) {
         add_event(b, 1, IN_MOVED_FROM, "new.tmp", 7);
         add_event(b, 1, IN_MOVED_TO, "combat_a.txt", 7);
     },
     {"removed /logs/new.tmp", "modified /logs/combat_a.txt"},
     {}},
    {"MovedIn",
     [](std::string& b) { add_event(b, 1, IN_MOVED_TO, "combat_a.txt", 9); },
     {"created /logs/combat_a.txt"},
     {}},
    {"WatchGoneWithoutWarning",
     [](std::string& b) {
         add_event(b, 1, IN_IGNORED);
         add_event(b, 1, IN_CREATE, "late.txt");  // a descriptor no longer known says nothing
     },
     {"error ended /logs"},
     {}},
    {"FolderRemoved",
     [](std::string& b) {
         add_event(b, 1, IN_DELETE_SELF);
         add_event(b, 1, IN_IGNORED);
     },
     {"error ended /logs"},
     {}},
    {"FolderMovedAway",
     [](std::string& b) {
         add_event(b, 1, IN_MOVE_SELF);
         add_event(b, 1, IN_CREATE, "after.txt");  // would carry the old path
     },
     {"error ended /logs"},
     {1}},
    {"UnknownDescriptor", [](std::string& b) { add_event(b, 5, IN_CREATE, "x.txt"); }, {}, {}},
    {"CutShort",
     [](std::string& b) {
         add_event(b, 1, IN_CREATE, "whole.txt");
         add_event(b, 1, IN_CREATE, "cut.txt");
         b.resize(b.size() - 20);
     },
     {"created /logs/whole.txt"},
     {}},
};

INSTANTIATE_TEST_SUITE_P(Cases, InotifyEvents, ::testing::ValuesIn(cases),
                         [](const auto& test_case) { return std::string(test_case.param.name); });

}  // namespace
}  // namespace kestrone::directory_watcher
