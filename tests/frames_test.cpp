// Frames against a model that walks the packets one at a time, on the test
// pattern and on damaged and random files, with recovery and without.
#include "support/golden.h"
#include "support/run.h"

#include <pkt64/frames.h>
#include <pkt64/parallel.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <map>
#include <random>
#include <string>
#include <vector>

using namespace pkt64;
namespace fs = std::filesystem;

namespace {

std::span<unsigned char const> span_of(std::string const& b)
{
    return {reinterpret_cast<unsigned char const*>(b.data()), b.size()};
}

Packet64 packet_at(std::string const& b, std::size_t i)
{
    return load_packet(reinterpret_cast<unsigned char const*>(b.data()) + i * packet_size);
}

std::string bytes_of(std::vector<Packet64> const& packets)
{
    std::string b(packets.size() * packet_size, '\0');
    for (std::size_t i = 0; i < packets.size(); ++i)
        store_packet(packets[i], reinterpret_cast<unsigned char*>(b.data()) + i * packet_size);
    return b;
}

// ---------------------------------------------------------------- the model

// The frame of `ms` by the definition, found by a walk over the edges:
// -1 without a time, -2 in no frame.
std::int64_t model_frame(FrameEdges const& e, std::int64_t ms)
{
    if (ms == no_ms) return -1;
    if (e.width_ms > 0) {
        if (ms < e.origin_ms) return -2;
        // Near the answer in floating point, then to it by the definition.
        auto k = static_cast<std::int64_t>(static_cast<double>(ms - e.origin_ms) / static_cast<double>(e.width_ms));
        while (e.origin_ms + (k + 1) * e.width_ms <= ms) ++k;
        while (e.origin_ms + k * e.width_ms > ms) --k;
        return k;
    }
    for (std::size_t i = 0; i + 1 < e.edges.size(); ++i)
        if (e.edges[i] <= ms && ms < e.edges[i + 1]) return static_cast<std::int64_t>(i);
    return -2;
}

FrameRow empty_row(std::int64_t start, std::int64_t end) { return {start, end, 0, 0, 0, 0, 0, 0, no_hbp, 0, 0}; }

// The frames of `stream`, the in-sync packets in stream order, walked one
// at a time; only the packets from `first` on, `count` of them, are counted.
Frames model(std::vector<Packet64> const& stream, FrameEdges const& e, std::size_t first = 0,
             std::size_t count = SIZE_MAX)
{
    std::map<std::int64_t, FrameRow> rows;
    std::int64_t ms = no_ms;
    std::int32_t hbp = no_hbp;
    for (std::size_t i = 0; i < stream.size() && (i < first || i - first < count); ++i) {
        Packet64 const p = stream[i];
        bool const tag = (p.ew1 >> 30 & 1) != 0;
        TagKind const kind = tag ? classify_tag(p) : TAG64_Unrecognised;
        if (tag && kind == TAG64_ElapsedTime) ms = decode_elapsed_time(p);
        if (tag && kind == TAG64_HorizBedPos) hbp = decode_horiz_bed_pos(p).hbp_se;
        if (i < first) continue;
        std::int64_t const f = model_frame(e, ms);
        FrameRow& r = rows.try_emplace(f, empty_row(no_ms, no_ms)).first->second;
        ++r.packets;
        if (!tag) {
            if (r.events++ == 0) r.hbp_se = hbp;
            r.prompt += p.ew2 >> 30 & 1;
        } else if (kind == TAG64_LostEventTally) {
            ++r.lost_tallies;
            r.lost += decode_lost_event_tally(p);
        } else if (kind == TAG64_HorizBedPos) {
            ++r.bed_tags;
        }
    }
    Frames out;
    out.untimed = rows.count(-1) ? rows[-1] : empty_row(no_ms, no_ms);
    out.outside = rows.count(-2) ? rows[-2] : empty_row(no_ms, no_ms);
    auto bounds = [&](std::int64_t k, FrameRow& r) {
        r.start_ms = e.width_ms > 0 ? e.origin_ms + k * e.width_ms : e.edges[static_cast<std::size_t>(k)];
        r.end_ms = e.width_ms > 0 ? r.start_ms + e.width_ms : e.edges[static_cast<std::size_t>(k) + 1];
        auto const width = static_cast<double>(r.end_ms - r.start_ms);
        r.rate = static_cast<double>(r.events) * 1000.0 / width;
        r.corrected_rate = static_cast<double>(r.events + r.lost) * 1000.0 / width;
        out.rows.push_back(r);
    };
    if (e.width_ms > 0) {
        for (auto& [k, r] : rows)
            if (k >= 0) bounds(k, r);
    } else {
        for (std::size_t k = 0; k + 1 < e.edges.size(); ++k) {
            FrameRow r =
                rows.count(static_cast<std::int64_t>(k)) ? rows[static_cast<std::int64_t>(k)] : empty_row(no_ms, no_ms);
            bounds(static_cast<std::int64_t>(k), r);
        }
    }
    return out;
}

void expect_same(Frames const& got, Frames const& want)
{
    EXPECT_EQ(got.untimed, want.untimed);
    EXPECT_EQ(got.outside, want.outside);
    ASSERT_EQ(got.rows.size(), want.rows.size());
    for (std::size_t i = 0; i < got.rows.size(); ++i) {
        SCOPED_TRACE(testing::Message() << "row " << i << ", from " << want.rows[i].start_ms << " ms");
        EXPECT_EQ(got.rows[i], want.rows[i]);
    }
}

// ---------------------------------------------------------------- inputs

// Random packets, every one in sync: mostly events with random bits, and
// tags of each kind. `ms` makes each elapsed-time tag's value from its
// packet's index and a random number.
template <typename Ms>
std::vector<Packet64> random_packets(std::size_t n, unsigned seed, Ms ms)
{
    std::mt19937 g(seed);
    std::vector<Packet64> v;
    for (std::size_t i = 0; i < n; ++i) {
        std::uint32_t const r = static_cast<std::uint32_t>(g());
        switch (r % 29) {
        case 0: v.push_back(encode_elapsed_time(ms(i, static_cast<std::uint32_t>(g())))); break;
        case 1: v.push_back(encode_horiz_bed_pos(static_cast<std::int32_t>(r >> 20) - 2000)); break;
        case 2: v.push_back(encode_lost_event_tally(r >> 12)); break;
        case 3: v.push_back({0x40000000u | (r & 0xFFFFu), 0x80000000u | (r >> 16 & 0x7FFFu)}); break;
        default:
            v.push_back({static_cast<std::uint32_t>(g()) & 0x3FFFFFFFu, static_cast<std::uint32_t>(g()) | 0x80000000u});
        }
    }
    return v;
}

// A file and what a stream with recovery, or without, keeps of it.
struct Case {
    std::string what;
    std::string bytes;
    std::vector<Packet64> kept_recovered;  // with recovery: every packet but the damaged
    std::vector<Packet64> kept_stopped;    // without: those before the first damage
};

// `packets` with the ew1 sync bit of each of `bad` set: each of those alone
// is out of sync, and recovery finds the next packet, as random events and
// the pattern's packets give no 16 packets in sync at another alignment.
Case damaged(std::string what, std::vector<Packet64> const& packets, std::vector<std::size_t> const& bad)
{
    Case c{std::move(what), bytes_of(packets), {}, {}};
    bool stopped = false;
    for (std::size_t i = 0; i < packets.size(); ++i) {
        bool const is_bad = std::find(bad.begin(), bad.end(), i) != bad.end();
        if (is_bad) {
            c.bytes[i * packet_size + 3] = static_cast<char>(c.bytes[i * packet_size + 3] | 0x80);
            stopped = true;
            continue;
        }
        c.kept_recovered.push_back(packets[i]);
        if (!stopped) c.kept_stopped.push_back(packets[i]);
    }
    return c;
}

std::vector<Packet64> pattern_packets()
{
    std::string const b = test::golden_pattern_bytes();
    std::vector<Packet64> v;
    for (std::size_t i = 0; i < b.size() / packet_size; ++i) v.push_back(packet_at(b, i));
    return v;
}

std::vector<Case> cases()
{
    std::vector<Packet64> const pattern = pattern_packets();
    // ms that only grow, by 0 to 3 ms a tag; and any 29-bit ms at all.
    std::uint32_t clock = 0;
    std::vector<Packet64> const rising =
        random_packets(30000, 11, [&](std::size_t, std::uint32_t r) { return clock += r % 4; });
    std::vector<Packet64> const jumping = random_packets(30000, 12, [](std::size_t, std::uint32_t r) { return r; });
    // ms that climb to 699, then start again from 0, over frames already
    // passed.
    std::vector<Packet64> const sawtooth = random_packets(
        30000, 13, [](std::size_t i, std::uint32_t) { return static_cast<std::uint32_t>(i / 10 % 700); });
    return {
        damaged("the pattern", pattern, {}),
        damaged("the pattern, packet 1000 damaged", pattern, {1000}),
        damaged("the pattern, its first ms damaged", pattern, {0}),
        damaged("ms rising", rising, {}),
        damaged("ms rising, two gaps", rising, {9000, 20001}),
        damaged("ms jumping", jumping, {}),
        damaged("ms jumping, one gap", jumping, {15000}),
        damaged("ms sawtooth", sawtooth, {}),
        damaged("ms sawtooth, one gap", sawtooth, {8191}),
    };
}

}  // namespace

TEST(frames, the_test_pattern_worked_by_hand)
{
    // doc/format.md, section 4: tag group k (ms k, bed -k, lost k) stands
    // before sweep k + 1; the sweeps hold 40, 40, 133, 80, 80, 256, 256, 512
    // and 2 events, prompt 0 only in the last sweep's first; the final tags
    // have ms 536870911, bed -524288 and lost 1048575. A frame's bed is
    // that of its first event: -k, the bed tag of its group.
    std::vector<Packet64> const p = pattern_packets();
    std::string const bytes = bytes_of(p);
    Scan s;
    ASSERT_EQ(scan_packets(s, bytes_input(span_of(bytes)), {}), 0);
    Frames fr;
    ASSERT_EQ(count_frames(s, frames_of_width(1000), fr), 0);
    ASSERT_EQ(fr.rows.size(), 2u);
    EXPECT_EQ(fr.rows[0], (FrameRow{0, 1000, 1426, 1399, 1398, 9, 36, 9, 0, 1399, 1435}));
    EXPECT_EQ(fr.rows[1], (FrameRow{536870000, 536871000, 3, 0, 0, 1, 1048575, 1, no_hbp, 0, 1048575}));
    EXPECT_EQ(fr.untimed.packets, 0u);

    ASSERT_EQ(count_frames(s, frames_of_width(1), fr), 0);
    std::uint64_t const events[] = {40, 40, 133, 80, 80, 256, 256, 512, 2};
    ASSERT_EQ(fr.rows.size(), 10u);
    for (std::int64_t k = 0; k < 9; ++k) {
        SCOPED_TRACE(k);
        std::uint64_t const ev = events[k], lost = static_cast<std::uint64_t>(k);
        EXPECT_EQ(fr.rows[static_cast<std::size_t>(k)],
                  (FrameRow{k, k + 1, 3 + ev, ev, k == 8 ? 1 : ev, 1, lost, 1, static_cast<std::int32_t>(-k),
                            1000.0 * static_cast<double>(ev), 1000.0 * static_cast<double>(ev + lost)}));
    }

    // Edges: before 2 ms nothing falls but groups 0 and 1; from 10 ms to
    // the last edge, the final tags; the last ms lies past every edge.
    std::int64_t const edges[] = {-5, 2, 9, 10, 536870911};
    ASSERT_EQ(count_frames(s, frames_between(edges), fr), 0);
    ASSERT_EQ(fr.rows.size(), 4u);
    EXPECT_EQ(fr.rows[0].events, 80u);
    EXPECT_EQ(fr.rows[0].hbp_se, 0);
    EXPECT_EQ(fr.rows[1].events, 1319u);
    EXPECT_EQ(fr.rows[1].hbp_se, -2);
    EXPECT_EQ(fr.rows[2], (FrameRow{9, 10, 0, 0, 0, 0, 0, 0, no_hbp, 0, 0}));
    EXPECT_EQ(fr.rows[3], (FrameRow{10, 536870911, 0, 0, 0, 0, 0, 0, no_hbp, 0, 0}));
    EXPECT_EQ(fr.outside.packets, 3u);
    EXPECT_EQ(fr.outside.lost, 1048575u);
}

TEST(frames, as_the_model_walks_the_packets_for_every_thread_count_and_slice)
{
    std::int64_t const edges[] = {-3, 0, 1, 5, 40, 41, 300, 699, 1000000};
    FrameEdges const frames[] = {frames_of_width(1000), frames_of_width(7, 3), frames_of_width(1),
                                 frames_of_width(65536, -100), frames_between(edges)};
    for (Case const& c : cases()) {
        fs::path const path = test::temp_path("frames_test.bin");
        test::write_file(path, c.bytes);
        File f;
        ASSERT_EQ(open_file(f, path.string().c_str()), 0);
        for (bool recover : {false, true}) {
            std::vector<Packet64> const& kept = recover ? c.kept_recovered : c.kept_stopped;
            std::vector<Frames> want;
            for (FrameEdges const& e : frames) want.push_back(model(kept, e));
            for (unsigned threads = 1; threads <= 8; ++threads) {
                for (std::uint64_t slice : {1000ull, 4099ull, 0ull}) {
                    for (bool in_file : {false, true}) {
                        if (in_file && threads % 4 != 1) continue;  // the reads of a file: a few will do
                        SCOPED_TRACE(testing::Message()
                                     << c.what << (recover ? ", recovery" : "") << ", threads " << threads
                                     << ", slices of " << slice << (in_file ? ", a file" : ", in memory"));
                        ParallelOptions o;
                        o.threads = threads;
                        o.slice_packets = slice;
                        o.recover = recover;
                        Input const in = in_file ? file_input(f.file) : bytes_input(span_of(c.bytes));
                        Scan s;
                        ASSERT_EQ(scan_packets(s, in, o), 0);
                        ASSERT_EQ(s.counts.packets, kept.size());
                        for (std::size_t k = 0; k < std::size(frames); ++k) {
                            SCOPED_TRACE(testing::Message() << "frames " << k);
                            Frames got;
                            ASSERT_EQ(count_frames(s, frames[k], got), 0);
                            expect_same(got, want[k]);
                            // In one read with the scan where the input is
                            // in sync throughout, else in two.
                            Scan one;
                            ASSERT_EQ(scan_frames(one, in, o, frames[k], got), 0);
                            expect_same(got, want[k]);
                            EXPECT_EQ(one.counts, s.counts);
                        }
                    }
                }
            }
        }
        f = File{};  // closed first: Windows removes no file that is open
        fs::remove(path);
    }
}

TEST(frames, of_a_range_take_the_time_from_before_it)
{
    std::uint32_t clock = 0;
    std::vector<Packet64> const p =
        random_packets(20000, 21, [&](std::size_t, std::uint32_t r) { return clock += r % 5; });
    std::string const bytes = bytes_of(p);
    for (unsigned threads : {1u, 3u}) {
        ParallelOptions o;
        o.threads = threads;
        o.slice_packets = 3000;
        Scan s;
        ASSERT_EQ(scan_packets(s, bytes_input(span_of(bytes)), o), 0);
        for (PacketRange r :
             {PacketRange{0, 10}, PacketRange{2999, 2}, PacketRange{4500, 9000}, PacketRange{19990, 100}}) {
            SCOPED_TRACE(testing::Message() << "threads " << threads << ", from " << r.first << ", " << r.count);
            Frames got;
            ASSERT_EQ(count_frames(s, r, frames_of_width(10), got), 0);
            expect_same(got, model(p, frames_of_width(10), static_cast<std::size_t>(r.first),
                                   static_cast<std::size_t>(r.count)));
        }
    }
}

TEST(frames, edges_that_make_no_frames_are_refused)
{
    std::string const bytes = test::golden_pattern_bytes();
    Scan s;
    ASSERT_EQ(scan_packets(s, bytes_input(span_of(bytes)), {}), 0);
    std::int64_t const one[] = {5}, same[] = {0, 5, 5}, down[] = {0, 5, 4};
    FrameEdges const bad[] = {frames_of_width(-1), frames_between({}), frames_between(one), frames_between(same),
                              frames_between(down)};
    for (FrameEdges const& e : bad) {
        Frames fr;
        EXPECT_EQ(count_frames(s, e, fr), EINVAL);
    }
}

TEST(frames, an_empty_input_has_no_rows)
{
    Scan s;
    ASSERT_EQ(scan_packets(s, bytes_input({}), {}), 0);
    Frames fr;
    ASSERT_EQ(count_frames(s, frames_of_width(1000), fr), 0);
    EXPECT_TRUE(fr.rows.empty());
    EXPECT_EQ(fr.untimed.packets, 0u);
}
