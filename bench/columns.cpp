// pkt64colbench FILE [benchmark flags]: the speed of the library's column
// decoder in memory, in packets per second, against a loop of decode_event
// into EventFields, over FILE's packets in batches of 8192 (Google
// Benchmark). bench/reader.sh runs it.
#include <pkt64/columns.h>
#include <pkt64/pkt64.h>
#include <pkt64/reader.h>

#include "columns_room.h"

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstring>
#include <vector>

namespace {

using namespace pkt64::bench;

// Filled by main before the benchmarks run and only read by them, so both time the same packets
// with no file access.
std::vector<pkt64::Packet64> packets;

void decode_event_loop(benchmark::State& state)
{
    std::vector<pkt64::EventFields> out(batch);
    for (auto _ : state) {
        for (std::size_t base = 0; base < packets.size(); base += batch) {
            // The last batch is the remainder: 10000 packets make one batch of 8192 and one of
            // 1808.
            std::size_t const n = std::min(batch, packets.size() - base);
            std::size_t k = 0;
            // k counts the events kept, so they lie together at the front of out; k never passes i
            // and n is at most batch, so the writes stay inside out.
            for (std::size_t i = 0; i < n; ++i)
                if (!pkt64::is_tag(packets[base + i])) out[k++] = pkt64::decode_event(packets[base + i]);
            // Nothing reads the decoded fields, so without these two calls the compiler could drop
            // the stores being timed.
            benchmark::DoNotOptimize(out.data());
            benchmark::ClobberMemory();
        }
    }
    state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(packets.size()));
}

void decode_columns(benchmark::State& state)
{
    Columns c;
    pkt64::EventColumns const ev = c.ev();
    pkt64::TagColumns const tags = c.tags();
    for (auto _ : state) {
        for (std::size_t base = 0; base < packets.size(); base += batch) {
            std::size_t const n = std::min(batch, packets.size() - base);
            // Packets are counted from 1 over the whole file, so the second batch starts at 8193.
            // Each batch overwrites the same columns.
            benchmark::DoNotOptimize(pkt64::decode_columns({packets.data() + base, n}, base + 1, ev, tags));
            benchmark::ClobberMemory();
        }
    }
    state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(packets.size()));
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc < 2) {
        std::fprintf(stderr, "usage: pkt64colbench FILE [benchmark flags]\n");
        return 2;
    }
    pkt64::Reader r;
    if (pkt64::open_reader(r, argv[1]) != 0) return 1;
    std::vector<pkt64::Packet64> buf(batch);
    for (pkt64::Batch b; !(b = pkt64::read_batch(r, buf)).packets.empty();)
        packets.insert(packets.end(), b.packets.begin(), b.packets.end());
    pkt64::close_reader(r);
    benchmark::RegisterBenchmark("decode_event into EventFields", decode_event_loop)->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark("decode_columns", decode_columns)->Unit(benchmark::kMillisecond);
    // Takes FILE out of the arguments: {program, FILE, flag} becomes {program, flag} and argc goes
    // from 3 to 2, so Initialize sees only its own flags.
    argv[1] = argv[0];
    --argc;
    ++argv;
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    return 0;
}
