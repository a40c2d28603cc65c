// Writing one batch of log lines (about 1 MiB, the most an event carries) as
// JSON text: the program's writer next to nlohmann's own dump().
#include <benchmark/benchmark.h>

#include <nlohmann/json.hpp>
#include <string>

#include "json_text/json_text.h"

namespace {

// Log lines as the page gets them, decoded: mostly ASCII, a few accented
// names, and quotes inside some texts.
nlohmann::json batch() {
    const std::string lines[] = {
        "[18:43:09.307] [@Shadow#690124308215230|(169.32,-100.90,-10.42,-1.63)|(482013/482013)] [Dread "
        "Master "
        "Bestia {3273941900591104}:5320000112163|(169.86,-119.99,-8.72,90.00)|(19129210/19129210)] [Hammer "
        "Shot "
        "{801299163512832}] [ApplyEffect {836045448945477}: Damage {836045448945501}] (1893 energy "
        "{836045448940874}) <1893.0>",
        "[18:43:09.412] [@K\xC3\xA1ra#689203156732109|(12.00,4.50,-1.00,90.00)|(1/1)] [] [] [Event "
        "{836045448945472}: AbilityActivate {836045448945479}] [\"L\xC3\xA9vitation\" \xE2\x80\x94 quoted]",
    };
    nlohmann::json batch = nlohmann::json::array();
    std::size_t size = 0;
    for (std::size_t i = 0; size < (1 << 20); ++i) {
        batch.push_back(lines[i % 2]);
        size += lines[i % 2].size();
    }
    return batch;
}

std::int64_t text_bytes(const nlohmann::json& lines) {
    std::int64_t bytes = 0;
    for (const auto& line : lines)
        bytes += static_cast<std::int64_t>(line.get_ref<const std::string&>().size());
    return bytes;
}

void json_text_writer(benchmark::State& state) {
    const nlohmann::json lines = batch();
    for (auto _ : state) benchmark::DoNotOptimize(kestrone::json_text::to_text(lines));
    state.SetBytesProcessed(state.iterations() * text_bytes(lines));
}

void nlohmann_dump(benchmark::State& state) {
    const nlohmann::json lines = batch();
    for (auto _ : state)
        benchmark::DoNotOptimize(lines.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
    state.SetBytesProcessed(state.iterations() * text_bytes(lines));
}

BENCHMARK(json_text_writer);
BENCHMARK(nlohmann_dump);

}  // namespace

BENCHMARK_MAIN();
