/*
 * Measures the save-state container and the payload codec with Google Benchmark. One case encodes
 * and then decodes a 4 MiB payload on each iteration and reports bytes. The other appends 65536
 * 32-bit fields, reads them back and reports items.
 */
#include <benchmark/benchmark.h>

#include "emu_state/payload.hpp"
#include "emu_state/state.hpp"

namespace {

// A DS-sized payload wrapped and checked (CRC over 4 MiB both ways).
void container_round_trip(benchmark::State& state) {
    std::vector<uint8_t> payload(4 << 20, 0x5A);
    for (auto _ : state) {
        auto file = emu_state::encode({1, 7, 3}, payload, std::nullopt);
        auto view = emu_state::decode(file);
        benchmark::DoNotOptimize(view.ok());
    }
    // The payload is counted twice per iteration, once for encode and once for decode, so the
    // reported rate covers both passes.
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(payload.size()) * 2);
}
BENCHMARK(container_round_trip);

// Writing and reading a record of many 32-bit fields.
void payload_u32(benchmark::State& state) {
    std::vector<uint8_t> out;
    for (auto _ : state) {
        // clear keeps the vector's capacity, so iterations after the first time appending without
        // regrowing the buffer.
        out.clear();
        emu_state::payload::Append a(out);
        for (uint32_t i = 0; i < 65536; ++i) a.u32(i * 2654435761u);
        emu_state::payload::Reader r(out);
        uint32_t sum = 0;
        for (uint32_t i = 0; i < 65536; ++i) sum += r.u32();
        benchmark::DoNotOptimize(sum);
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * 65536);
}
BENCHMARK(payload_u32);

}  // namespace
