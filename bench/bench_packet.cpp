// Cost of one streaming tick's packet: seven reads of the stand-in source, the clock and the JSON text.
#include <benchmark/benchmark.h>

#include "telemetry/packet.h"
#include "telemetry/simulated_source.h"

static void BM_BuildPacket(benchmark::State& state) {
    corvane::SimulatedSource source;
    const auto t0 = std::chrono::steady_clock::now();
    for (auto _ : state) benchmark::DoNotOptimize(build_packet(source, t0));
}
BENCHMARK(BM_BuildPacket);

static void BM_ReadOneVariable(benchmark::State& state) {
    corvane::SimulatedSource source;
    for (auto _ : state) benchmark::DoNotOptimize(source.read("RPM"));
}
BENCHMARK(BM_ReadOneVariable);

BENCHMARK_MAIN();
