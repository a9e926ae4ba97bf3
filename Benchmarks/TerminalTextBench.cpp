// Transcript text and search of terminal output: the time must grow linearly with the output,
// for ordinary output and for the sequences a broken or hostile host can send.

#include "QuorlinCore/Client/TerminalText.hpp"

#include <benchmark/benchmark.h>

#include <string>

namespace {

std::string repeated(std::string_view piece, std::size_t bytes) {
    std::string out;
    out.reserve(bytes + piece.size());
    while (out.size() < bytes)
        out.append(piece);
    return out;
}

void transcript(benchmark::State& state, const std::string& output) {
    for (auto _ : state)
        benchmark::DoNotOptimize(quorlin::TerminalText::transcript(quorlin::asBytes(output)));
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                            static_cast<std::int64_t>(output.size()));
    state.SetComplexityN(state.range(0));
}

std::size_t length(const benchmark::State& state) {
    return static_cast<std::size_t>(state.range(0));
}

void OrdinaryOutput(benchmark::State& state) {
    transcript(state, repeated("\x1b[1;32m\u279C  saltmere\x1b[0m git status\r\n"
                               "\x1b]0;saltmere\x07 M src/main.c  caf\xc3\xa9 \xff\r\n",
                               length(state)));
}
// One operating system command that never ends: the whole output after ESC ].
void UnterminatedCommand(benchmark::State& state) {
    transcript(state, "\x1b]0;" + std::string(length(state), 'x'));
}
// Openings of commands that each end at the next opening, never terminated.
void ManyUnterminatedCommands(benchmark::State& state) {
    transcript(state, repeated("\x1b]0;title", length(state)));
}
// A control sequence whose parameters never end in a final character.
void UnendedControlSequence(benchmark::State& state) {
    transcript(state, "\x1b[" + std::string(length(state), '1'));
}

// A query that nearly matches everywhere: a naive search compares it through at every position.
void NearMatches(benchmark::State& state) {
    const std::string text(length(state), 'a');
    const std::string query = std::string(1'024, 'A') + "b";
    for (auto _ : state)
        benchmark::DoNotOptimize(quorlin::TerminalText::matchSummary(text, query, 100));
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
    state.SetComplexityN(state.range(0));
}

BENCHMARK(OrdinaryOutput)->RangeMultiplier(4)->Range(16 << 10, 1 << 20)->Complexity(benchmark::oN);
BENCHMARK(UnterminatedCommand)->RangeMultiplier(4)->Range(16 << 10, 1 << 20)->Complexity(benchmark::oN);
BENCHMARK(ManyUnterminatedCommands)->RangeMultiplier(4)->Range(16 << 10, 1 << 20)->Complexity(benchmark::oN);
BENCHMARK(UnendedControlSequence)->RangeMultiplier(4)->Range(16 << 10, 1 << 20)->Complexity(benchmark::oN);
BENCHMARK(NearMatches)->RangeMultiplier(4)->Range(16 << 10, 1 << 20)->Complexity(benchmark::oN);

} // namespace
