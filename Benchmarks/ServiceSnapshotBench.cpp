// Page text of service snapshots: the time must grow linearly with the page, for ordinary
// pages and for markup that sends backtracking pattern engines quadratic.

#include "QuorlinCore/Connection/ServiceSnapshot.hpp"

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

constexpr std::string_view ordinaryPiece =
    "<div class=\"row\"><p>Build 4711 &amp; tests &nbsp;passed</p><script>var a = 1 < 2;</script>"
    "<style>.row { color: red }</style><!-- note --><span>caf\u00E9 \u4E16\u754C</span></div>\n";

void pageText(benchmark::State& state, std::string_view piece) {
    const std::string page = repeated(piece, static_cast<std::size_t>(state.range(0)));
    for (auto _ : state)
        benchmark::DoNotOptimize(quorlin::ServiceSnapshot::text(page));
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                            static_cast<std::int64_t>(page.size()));
    state.SetComplexityN(state.range(0));
}

void OrdinaryPage(benchmark::State& state) {
    pageText(state, ordinaryPiece);
}
// Openings that never close: each one looks for a closing tag through the rest of the page.
void UnclosedScripts(benchmark::State& state) {
    pageText(state, "<script>x");
}
// Brackets that never end: each one looks for a '>' through the rest of the page.
void UnendedTags(benchmark::State& state) {
    pageText(state, "<script a=1 ");
}

BENCHMARK(OrdinaryPage)->RangeMultiplier(4)->Range(16 << 10, 1 << 20)->Complexity(benchmark::oN);
BENCHMARK(UnclosedScripts)->RangeMultiplier(4)->Range(16 << 10, 1 << 20)->Complexity(benchmark::oN);
BENCHMARK(UnendedTags)->RangeMultiplier(4)->Range(16 << 10, 1 << 20)->Complexity(benchmark::oN);

} // namespace
