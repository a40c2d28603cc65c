// kestrone-simulated-game: writes combat logs into a folder the way the game
// does, for trying the companion page and the program without the game.
//
//   kestrone-simulated-game --folder DIR [--rate LINES_PER_SECOND] [--session-seconds S]
//                           [--seconds S] [--seed N]
//   kestrone-simulated-game --folder DIR --replay LOG [--speed FACTOR]
//
// Prints the path of every log it begins, one a line. Ends on SIGINT or
// SIGTERM after writing what it holds.
#include <atomic>
#include <cmath>
#include <csignal>
#include <cstdlib>
#include <iostream>
#include <map>
#include <optional>
#include <string>

#include "simulated_game.h"

namespace {

std::atomic<bool> stop_requested{false};

extern "C" void request_stop(int) { stop_requested.store(true); }

constexpr const char* usage =
    "usage: kestrone-simulated-game --folder DIR [--rate LINES_PER_SECOND] [--session-seconds S]\n"
    "                               [--seconds S] [--seed N] [--chunk-bytes N]\n"
    "       kestrone-simulated-game --folder DIR --replay LOG [--speed FACTOR] [--chunk-bytes N]\n";

// The number in `text`, whole, or nothing.
std::optional<double> number(const std::string& text) {
    try {
        std::size_t used = 0;
        double value = std::stod(text, &used);
        if (used == text.size() && std::isfinite(value)) return value;
    } catch (const std::exception&) {
    }
    return std::nullopt;
}

}  // namespace

int main(int argc, char** argv) {
    using namespace kestrone::simulated_game;
    const std::map<std::string, std::string> known{
        {"--folder", ""}, {"--rate", ""},   {"--session-seconds", ""}, {"--seconds", ""},
        {"--seed", ""},   {"--replay", ""}, {"--speed", ""},           {"--chunk-bytes", ""},
    };
    std::map<std::string, std::string> given;
    for (int i = 1; i < argc; ++i) {
        std::string option = argv[i];
        if (option == "--help" || option == "-h") {
            std::cout << usage;
            return 0;
        }
        if (!known.contains(option) || i + 1 >= argc) {
            std::cerr << (known.contains(option) ? option + " needs a value\n"
                                                 : "unknown option " + option + "\n")
                      << usage;
            return 2;
        }
        given[option] = argv[++i];
    }
    if (!given.contains("--folder")) {
        std::cerr << "--folder is required\n" << usage;
        return 2;
    }
    auto positive = [&](const char* option, double fallback) -> std::optional<double> {
        if (!given.contains(option)) return fallback;
        auto value = number(given[option]);
        if (!value || *value <= 0) {
            std::cerr << option << " needs a number above 0, not " << given[option] << "\n";
            return std::nullopt;
        }
        return value;
    };
    auto chunk = positive("--chunk-bytes", 4096);
    if (!chunk) return 2;
    if (given.contains("--replay") &&
        (given.contains("--rate") || given.contains("--session-seconds") || given.contains("--seconds"))) {
        std::cerr << "--replay takes only --folder, --speed and --chunk-bytes\n" << usage;
        return 2;
    }

    std::signal(SIGINT, request_stop);
    std::signal(SIGTERM, request_stop);
    RealPacer pacer(stop_requested);
    auto announce = [](const std::filesystem::path& log) { std::cout << log.string() << std::endl; };

    kestrone::Result<kestrone::Done> result = kestrone::Result<kestrone::Done>::success({});
    if (given.contains("--replay")) {
        auto speed = positive("--speed", 1);
        if (!speed) return 2;
        ReplayOptions options;
        options.log = given["--replay"];
        options.folder = given["--folder"];
        options.speed = *speed;
        options.chunk_size = static_cast<std::size_t>(*chunk);
        result = replay(options, pacer, announce);
    } else {
        auto rate = positive("--rate", 56);
        auto session = positive("--session-seconds", 120);
        auto seconds = positive("--seconds", 0);
        auto seed = positive("--seed", 1);
        if (!rate || !session || !seconds || !seed) return 2;
        GameOptions options;
        options.folder = given["--folder"];
        options.lines_per_second = *rate;
        options.session_length = std::chrono::seconds(static_cast<long long>(*session));
        if (given.contains("--seconds"))
            options.run_for = std::chrono::seconds(static_cast<long long>(*seconds));
        options.seed = static_cast<std::uint32_t>(*seed);
        options.chunk_size = static_cast<std::size_t>(*chunk);
        result = play(options, pacer, announce);
    }
    if (!result.ok()) {
        std::cerr << "kestrone-simulated-game: " << result.error() << "\n";
        return 1;
    }
    return 0;
}
