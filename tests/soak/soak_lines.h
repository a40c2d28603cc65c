#pragma once

#include <cstdint>
#include <random>
#include <string>

// The lines of the soak test, the same in the writer and the reader: line
// `seq` as the game would write it (without its CR LF) and as the page must
// receive it. About one in three is Windows-1252, the rest UTF-8.
namespace kestrone::soak {

struct SoakLine {
    std::string bytes;
    std::string text;
};

inline SoakLine soak_line(std::uint64_t seq) {
    std::mt19937_64 random(seq * 0x9E3779B97F4A7C15ull + 1);
    const bool windows_1252 = random() % 3 == 0;
    SoakLine line;
    const auto add = [&line](const std::string& bytes, const std::string& text) {
        line.bytes += bytes;
        line.text += text;
    };
    const std::string start = "[20:00:00.000] seq=" + std::to_string(seq) + " ";
    add(start, start);
    // A Windows-1252 line always holds a byte that is not UTF-8, so it cannot pass for UTF-8.
    if (windows_1252) add("[@Sh\xE0'd\xF8w#690124308215230] ", "[@Sh\xC3\xA0'd\xC3\xB8w#690124308215230] ");
    const int words = 1 + static_cast<int>(random() % (random() % 20 == 0 ? 300 : 30));
    for (int word = 0; word < words; ++word) {
        switch (random() % 5) {
            case 0:
                add("[Hammer Shot {801299163512832}] ", "[Hammer Shot {801299163512832}] ");
                break;
            case 1:
                add(windows_1252 ? "Gr\xFC\xDF"
                                   "e "
                                 : "Gr\xC3\xBC\xC3\x9F"
                                   "e ",
                    "Gr\xC3\xBC\xC3\x9F"
                    "e ");
                break;
            case 2:
                add(windows_1252 ? "\x80 " : "\xE2\x82\xAC ", "\xE2\x82\xAC ");
                break;
            case 3:
                add("(0 -immune {836045448945506}) ", "(0 -immune {836045448945506}) ");
                break;
            default:
                add("<1893.0> ", "<1893.0> ");
        }
    }
    add("end", "end");
    return line;
}

}  // namespace kestrone::soak
