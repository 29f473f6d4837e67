// pkt64colbench: the speed of the library's column decoder and reader.
//
//   pkt64colbench FILE [benchmark flags]   in memory, packets per second of
//       decode_event into EventFields, and of decode_columns, over FILE's
//       packets in batches of 8192 (Google Benchmark);
//   pkt64colbench --read FILE              reads FILE with the reader and
//       decodes every batch into columns, then prints the counts: timed
//       against cat by bench/reader.sh.
#include <pkt64/columns.h>
#include <pkt64/pkt64.h>
#include <pkt64/reader.h>

#include <benchmark/benchmark.h>

#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <vector>

namespace {

constexpr std::size_t batch = 8192;

// Room for one batch in every column.
struct Columns {
    std::vector<std::uint64_t> cnt = std::vector<std::uint64_t>(4 * batch);
    std::vector<std::uint8_t> u8 = std::vector<std::uint8_t>(8 * batch);
    std::vector<std::int16_t> tof = std::vector<std::int16_t>(batch);
    std::vector<std::uint32_t> u32 = std::vector<std::uint32_t>(3 * batch);
    std::vector<std::int32_t> hbp_se = std::vector<std::int32_t>(batch);
    pkt64::EventColumns ev()
    {
        return {cnt.data(),     &u8[0],         &u8[batch],     &u8[2 * batch], &u8[3 * batch],
                &u8[4 * batch], &u8[5 * batch], &u8[6 * batch], tof.data(),     &u8[7 * batch]};
    }
    pkt64::TagColumns tags()
    {
        return {&cnt[batch], &u32[0], &cnt[2 * batch], &u32[batch], hbp_se.data(), &cnt[3 * batch], &u32[2 * batch]};
    }
};

std::vector<pkt64::Packet64> packets;

void decode_event_loop(benchmark::State& state)
{
    std::vector<pkt64::EventFields> out(batch);
    for (auto _ : state) {
        for (std::size_t base = 0; base < packets.size(); base += batch) {
            std::size_t const n = std::min(batch, packets.size() - base);
            std::size_t k = 0;
            for (std::size_t i = 0; i < n; ++i)
                if (!pkt64::is_tag(packets[base + i])) out[k++] = pkt64::decode_event(packets[base + i]);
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
            benchmark::DoNotOptimize(pkt64::decode_columns({packets.data() + base, n}, base + 1, ev, tags));
            benchmark::ClobberMemory();
        }
    }
    state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(packets.size()));
}

int read_and_decode(char const* path)
{
    pkt64::Reader r;
    if (int const err = pkt64::open_reader(r, path)) {
        std::fprintf(stderr, "%s: %s\n", path, std::strerror(err));
        return 1;
    }
    Columns c;
    pkt64::EventColumns const ev = c.ev();
    pkt64::TagColumns const tags = c.tags();
    std::vector<pkt64::Packet64> buf(batch);
    std::uint64_t events = 0, tof_sum = 0;
    for (pkt64::Batch b; !(b = pkt64::read_batch(r, buf)).packets.empty();) {
        pkt64::ColumnCounts const n = pkt64::decode_columns(b.packets, b.first_pkt_cnt, ev, tags);
        events += n.events;
        for (std::size_t i = 0; i < n.events; ++i) tof_sum += static_cast<std::uint64_t>(c.tof[i] + 256);
    }
    std::printf("%" PRIu64 " packets, %" PRIu64 " events, tof sum %" PRIu64 "\n", r.end.pkt_cnt, events, tof_sum);
    pkt64::close_reader(r);
    return r.end.kind == pkt64::EndKind::end_of_input ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc == 3 && std::strcmp(argv[1], "--read") == 0) return read_and_decode(argv[2]);
    if (argc < 2) {
        std::fprintf(stderr, "usage: pkt64colbench FILE [benchmark flags] | pkt64colbench --read FILE\n");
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
    argv[1] = argv[0];
    --argc;
    ++argv;
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    return 0;
}
