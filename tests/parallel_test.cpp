// The parallel decoder against the streaming reader, and recovery after a
// sync error on damaged copies of valid files.
#include "decoded.h"
#include "fuzz.h"
#include "support/golden.h"
#include "support/run.h"

#include <pkt64/parallel.h>
#include <pkt64/reader.h>
#include <pkt64/window.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <random>
#include <string>
#include <vector>

using namespace pkt64;
namespace fs = std::filesystem;

namespace {

std::string bytes_of(std::vector<Packet64> const& packets)
{
    std::string b(packets.size() * packet_size, '\0');
    for (std::size_t i = 0; i < packets.size(); ++i)
        store_packet(packets[i], reinterpret_cast<unsigned char*>(b.data()) + i * packet_size);
    return b;
}

// Random event packets with a tag among them now and then, every one in sync.
std::vector<Packet64> random_packets(std::size_t n, unsigned seed)
{
    std::mt19937 g(seed);
    std::vector<Packet64> v;
    v.reserve(n);
    for (std::size_t i = 0; i < n; ++i) {
        std::uint32_t const r = static_cast<std::uint32_t>(g());
        switch (r % 23) {
        case 0: v.push_back(encode_elapsed_time(static_cast<std::uint32_t>(i))); break;
        case 1: v.push_back(encode_horiz_bed_pos(static_cast<std::int32_t>(r >> 12) - 2000)); break;
        case 2: v.push_back(encode_lost_event_tally(r >> 10)); break;
        case 3: v.push_back({0x40000000u | (r & 0xFFFFu), 0x80000000u | (r >> 16 & 0x1FFFu)}); break;  // unrecognised
        default: {
            std::uint32_t const s = static_cast<std::uint32_t>(g());
            v.push_back(encode_event({r & 63, r >> 6 & 63, r >> 12 & 255, r >> 20 & 127, s & 127, s >> 7 & 255,
                                      s >> 15 & 255, static_cast<std::int32_t>(s >> 23) - 256, r >> 31}));
        }
        }
    }
    return v;
}

// Everything the stream gives: its in-sync packets and its end.
struct Stream {
    std::vector<Packet64> packets;
    ReadEnd end;
};

Stream read_stream(fs::path const& path)
{
    Stream s;
    Reader r;
    EXPECT_EQ(open_reader(r, path.string().c_str()), 0);
    Packet64 buf[1000];
    while (r.end.kind == EndKind::reading) {
        Batch const b = read_batch(r, buf);
        s.packets.insert(s.packets.end(), b.packets.begin(), b.packets.end());
    }
    s.end = r.end;
    close_reader(r);
    return s;
}

// The parallel passes' columns hold exactly `packets`.
void expect_columns(Scan const& s, std::vector<Packet64> const& packets)
{
    fuzz::Decoded d;
    ASSERT_EQ(fuzz::decode_all(s, d), 0);
    EXPECT_EQ(fuzz::columns_mismatch(d, packets), "");
}

fs::path write_file(std::string const& name, std::string const& bytes)
{
    fs::path const p = test::temp_path("parallel_test_" + name);
    std::ofstream(p, std::ios::binary) << bytes;
    return p;
}

// The one read of scan_visit over `in` with `o`: for a stream in sync to its
// end, the scan that scan_packets makes (`two`) and every packet of it
// handed to the visitor once, numbered as in the stream, each block with
// the counts and the time of its slice's packets before it; for any other
// stream, not_in_sync.
void expect_one_read(Input in, ParallelOptions const& o, Scan const& two, Stream const& want)
{
    Scan s;
    std::mutex m;
    std::vector<std::vector<Block>> blocks(most_slices(in, o));
    std::vector<std::vector<Packet64>> seen(blocks.size());
    int const err = scan_visit(s, in, o, [&](Block const& b) {
        std::lock_guard<std::mutex> const l(m);
        blocks.at(b.piece).push_back(b);
        seen.at(b.piece).insert(seen.at(b.piece).end(), b.packets.begin(), b.packets.end());
        return 0;
    });
    if (want.end.kind != EndKind::end_of_input) {
        EXPECT_EQ(err, not_in_sync);
        return;
    }
    ASSERT_EQ(err, 0);
    EXPECT_EQ(s.end.kind, two.end.kind);
    EXPECT_EQ(s.end.pkt_cnt, two.end.pkt_cnt);
    EXPECT_EQ(s.end.fragment, two.end.fragment);
    EXPECT_EQ(s.counts, two.counts);
    ASSERT_EQ(s.segments.size(), two.segments.size());
    EXPECT_TRUE(s.gaps.empty());
    ASSERT_EQ(s.slices.size(), two.slices.size());
    std::vector<Packet64> all;
    for (std::size_t i = 0; i < s.slices.size(); ++i) {
        Slice const& a = s.slices[i];
        Slice const& b = two.slices[i];
        EXPECT_EQ(a.offset, b.offset);
        EXPECT_EQ(a.packets, b.packets);
        EXPECT_EQ(a.first_pkt_cnt, b.first_pkt_cnt);
        EXPECT_EQ(a.counts, b.counts);
        EXPECT_EQ(a.at, b.at);
        EXPECT_EQ(a.time, b.time);
        EXPECT_EQ(a.ms.least, b.ms.least);
        EXPECT_EQ(a.ms.greatest, b.ms.greatest);
        // The slice's blocks in order, each after the packets before it.
        std::vector<Packet64> const& v = seen[i];
        ASSERT_EQ(v.size(), a.packets);
        std::uint64_t next = a.first_pkt_cnt;
        std::size_t local = 0;
        for (Block const& blk : blocks[i]) {
            EXPECT_EQ(blk.first_pkt_cnt, next);
            std::span<Packet64 const> const before(v.data(), local);
            EXPECT_EQ(blk.at, count_kinds(before));
            TimeState t{};
            MsBounds ms{};
            count_kinds(before, t, ms);
            EXPECT_EQ(blk.time, t);
            next += blk.packets.size();
            local += blk.packets.size();
        }
        all.insert(all.end(), v.begin(), v.end());
    }
    EXPECT_EQ(all, want.packets);
    expect_columns(s, want.packets);
}

// The parallel passes over `bytes`, in a file and in memory, for each thread
// count and slice size, give exactly what the stream gives; so does the one
// read of scan_visit where the stream is in sync to its end.
void expect_as_stream(std::string const& name, std::string const& bytes)
{
    fs::path const path = write_file(name, bytes);
    Stream const want = read_stream(path);
    PacketFile f;
    ASSERT_EQ(open_packet_file(f, path.string().c_str()), 0);
    Input const inputs[] = {file_input(f), file_input(f),
                            bytes_input({reinterpret_cast<unsigned char const*>(bytes.data()), bytes.size()})};
    for (std::size_t k = 0; k < std::size(inputs); ++k) {
        Input const& in = inputs[k];
        bool const mapped = k == 1;  // the file by offset, then through its map
        for (unsigned threads : {1u, 2u, 3u, 8u}) {
            for (std::uint64_t slice : {1ull, 7ull, 64ull, 0ull}) {
                SCOPED_TRACE(testing::Message() << name << (in.file ? " file" : " memory") << (mapped ? ", mapped" : "")
                                                << ", threads " << threads << ", slices of " << slice);
                ParallelOptions o;
                o.threads = threads;
                o.slice_packets = slice;
                o.read_mapped = mapped;
                Scan s;
                ASSERT_EQ(scan_packets(s, in, o), 0);
                EXPECT_EQ(s.end.kind, want.end.kind);
                EXPECT_EQ(s.end.pkt_cnt, want.end.pkt_cnt);
                EXPECT_EQ(s.end.fragment, want.end.fragment);
                EXPECT_EQ(s.end.offset, want.end.offset);
                EXPECT_EQ(s.end.packet, want.end.packet);
                EXPECT_EQ(s.counts.packets, want.packets.size());
                expect_columns(s, want.packets);
                if (!mapped) {
                    expect_one_read(in, o, s, want);
                    o.recover = true;
                    Scan r;
                    ASSERT_EQ(scan_packets(r, in, o), 0);
                    expect_one_read(in, o, r, want);
                }
            }
        }
    }
    EXPECT_EQ(close_packet_file(f), 0);
    fs::remove(path);
}

TEST(parallel, every_fixture_as_the_stream_reads_it)
{
    for (auto const& e : fs::directory_iterator(PKT64_FIXTURES_DIR)) {
        if (e.path().extension() != ".hex") continue;
        std::ifstream in(e.path());
        std::string const text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        expect_as_stream(e.path().stem().string(), fuzz::from_hex(text));
    }
    expect_as_stream("pattern", test::golden_pattern_bytes());
}

TEST(parallel, a_sync_error_anywhere_ends_the_stream_where_one_stream_ends)
{
    // 1000 packets; with slices of 64 a sync error at packet 64 lies at a
    // slice boundary, 100 inside a slice, 3 in the first, 990 in the last;
    // after it, valid packets again, which must not count. A fragment too.
    for (std::size_t bad : {0u, 3u, 63u, 64u, 100u, 990u, 999u}) {
        std::vector<Packet64> v = random_packets(1000, static_cast<unsigned>(bad));
        v[bad].ew1 |= 0x80000000u;
        expect_as_stream("bad_" + std::to_string(bad), bytes_of(v) + "abc");
    }
}

TEST(parallel, columns_too_small_are_refused_and_skipped_fields_cost_no_room)
{
    std::string const bytes = test::golden_pattern_bytes();
    Input const in = bytes_input({reinterpret_cast<unsigned char const*>(bytes.data()), bytes.size()});
    Scan s;
    ASSERT_EQ(scan_packets(s, in, {}), 0);
    ASSERT_EQ(s.counts.events, 1399u);
    std::vector<std::int16_t> tof(1398);
    EventColumns ev{};
    ev.tof = tof;
    EXPECT_EQ(decode_range(s, whole_range(s), ev, {}), EOVERFLOW);
    tof.resize(1399);
    ev.tof = tof;
    EXPECT_EQ(decode_range(s, whole_range(s), ev, {}), 0);
}

TEST(parallel, a_stop_flag_cancels_the_work)
{
    std::string const bytes = bytes_of(random_packets(100000, 1));
    Input const in = bytes_input({reinterpret_cast<unsigned char const*>(bytes.data()), bytes.size()});
    std::atomic<bool> stop{true};
    ParallelOptions o;
    o.stop = &stop;
    o.threads = 4;
    Scan s;
    EXPECT_EQ(scan_packets(s, in, o), ECANCELED);

    // Raised after the first pass: the second sees it too.
    stop = false;
    ASSERT_EQ(scan_packets(s, in, o), 0);
    stop = true;
    fuzz::Decoded d;
    EXPECT_EQ(fuzz::decode_all(s, d), ECANCELED);
    EXPECT_EQ(visit_range(s, whole_range(s), unbounded, [](Block const&) { return 0; }), ECANCELED);
    EXPECT_EQ(scan_visit(s, in, o, [](Block const&) { return 0; }), ECANCELED);

    // The one read ends at a visitor's error, and returns it.
    stop = false;
    std::atomic<int> calls{0};
    EXPECT_EQ(scan_visit(s, in, o, [&](Block const&) { return ++calls == 3 ? EIO : 0; }), EIO);
}

// A progress counter receives the bytes of each pass over a clean input,
// read by offset or in memory, on one thread or many: the input's size each.
TEST(parallel, a_progress_counter_adds_up_the_bytes_of_each_pass)
{
    std::string const bytes = bytes_of(random_packets(100000, 2));
    fs::path const path = write_file("progress.bin", bytes);
    PacketFile f;
    ASSERT_EQ(open_packet_file(f, path.string().c_str()), 0);
    for (Input const in :
         {file_input(f), bytes_input({reinterpret_cast<unsigned char const*>(bytes.data()), bytes.size()})})
        for (unsigned const threads : {1u, 4u}) {
            std::atomic<std::uint64_t> done{0};
            ParallelOptions o;
            o.threads = threads;
            o.slice_packets = 3000;
            o.progress = &done;
            Scan s;
            ASSERT_EQ(scan_packets(s, in, o), 0);
            EXPECT_EQ(done.load(), bytes.size());
            fuzz::Decoded d;
            ASSERT_EQ(fuzz::decode_all(s, d), 0);
            EXPECT_EQ(done.load(), 2 * bytes.size());
        }
    EXPECT_EQ(close_packet_file(f), 0);
}

TEST(parallel, only_regular_files_are_read_by_offset)
{
    PacketFile f;
    EXPECT_EQ(open_packet_file(f, "no such file"), ENOENT);
    EXPECT_EQ(open_packet_file(f, fs::temp_directory_path().string().c_str()), EISDIR);
}

// A range that starts or ends inside a slice, or lies inside one, gives the
// whole stream's values for its packets, their time and bed position too, in columns sized by count_range or
// by range_room, on any number of threads.
TEST(parallel, a_range_gives_the_whole_streams_values_for_its_packets)
{
    std::string const bytes = bytes_of(random_packets(1000, 11));
    ParallelOptions o;
    o.slice_packets = 64;
    for (unsigned threads : {1u, 3u}) {
        o.threads = threads;
        Scan s;
        ASSERT_EQ(scan_packets(s, bytes_input({reinterpret_cast<unsigned char const*>(bytes.data()), bytes.size()}), o),
                  0);
        fuzz::Decoded all;
        ASSERT_EQ(fuzz::decode_all(s, all), 0);
        for (PacketRange r : {PacketRange{0, 1}, {5, 100}, {63, 2}, {64, 64}, {100, 700}, {999, 1}, {990, 50}}) {
            SCOPED_TRACE(testing::Message() << "threads " << threads << ", range " << r.first << "+" << r.count);
            KindCounts counted{};
            ASSERT_EQ(count_range(s, r, counted), 0);
            KindCounts const room = range_room(s, r);
            EXPECT_TRUE(room.events >= counted.events && room.elapsed_time >= counted.elapsed_time);
            std::vector<std::uint64_t> ev_cnt(room.events), et_cnt(room.elapsed_time);
            std::vector<std::int16_t> tof(room.events);
            std::vector<std::int32_t> ev_ms(room.events), ev_hbp(room.events);
            std::vector<std::uint32_t> ms(room.elapsed_time);
            EventColumns ev{};
            ev.pkt_cnt = ev_cnt;
            ev.tof = tof;
            ev.ms = ev_ms;
            ev.hbp_se = ev_hbp;
            TagColumns tags{};
            tags.elapsed_time_pkt_cnt = et_cnt;
            tags.ms = ms;
            KindCounts decoded{};
            ASSERT_EQ(decode_range(s, r, ev, tags, &decoded), 0);
            EXPECT_EQ(decoded, counted);
            std::vector<std::uint64_t> want_ev, want_et;
            std::vector<std::int16_t> want_tof;
            std::vector<std::int32_t> want_ev_ms, want_ev_hbp;
            std::vector<std::uint32_t> want_ms;
            for (std::size_t i = 0; i < all.ev_cnt.size(); ++i)
                if (all.ev_cnt[i] > r.first && all.ev_cnt[i] <= r.first + r.count) {
                    want_ev.push_back(all.ev_cnt[i]);
                    want_tof.push_back(all.tof[i]);
                    want_ev_ms.push_back(all.ev_ms[i]);
                    want_ev_hbp.push_back(all.ev_hbp_se[i]);
                }
            for (std::size_t i = 0; i < all.et_cnt.size(); ++i)
                if (all.et_cnt[i] > r.first && all.et_cnt[i] <= r.first + r.count) {
                    want_et.push_back(all.et_cnt[i]);
                    want_ms.push_back(all.ms[i]);
                }
            ev_cnt.resize(decoded.events);
            tof.resize(decoded.events);
            ev_ms.resize(decoded.events);
            ev_hbp.resize(decoded.events);
            et_cnt.resize(decoded.elapsed_time);
            ms.resize(decoded.elapsed_time);
            EXPECT_EQ(ev_cnt, want_ev);
            EXPECT_EQ(tof, want_tof);
            EXPECT_EQ(ev_ms, want_ev_ms);  // the time carried into a range that starts inside a slice
            EXPECT_EQ(ev_hbp, want_ev_hbp);
            EXPECT_EQ(et_cnt, want_et);
            EXPECT_EQ(ms, want_ms);
        }
    }
}

// ---------------------------------------------------------------- inputs that change

// Another writer changes the input between the passes: the second pass then
// reads other bytes than the first counted. The events of the last quarter
// become elapsed-time tags, or every packet of the first quarter an event
// (every packet still in sync), a packet falls out of sync, the input is cut short, or two packets
// of different kinds trade places inside one block (the counts of every
// block stay as the scan found them).
struct Change {
    char const* what;
    void (*apply)(std::vector<Packet64>&);
    bool refused;  // else the result is the decode of the changed bytes
};

constexpr std::size_t change_packets = 4096;

Change const changes[] = {
    {"events become tags",
     [](std::vector<Packet64>& v) {
         for (std::size_t i = 3 * change_packets / 4; i < v.size(); ++i) v[i] = encode_elapsed_time(7);
     },
     true},
    {"tags become events",
     [](std::vector<Packet64>& v) {
         for (std::size_t i = 0; i < change_packets / 4; ++i) v[i] = encode_event({1, 2, 3, 4, 5, 6, 7, 8, 1});
     },
     true},
    {"a packet falls out of sync", [](std::vector<Packet64>& v) { v[3000].ew1 |= 0x80000000u; }, true},
    {"cut short", [](std::vector<Packet64>& v) { v.resize(change_packets - 100); }, true},
    {"two packets trade places", [](std::vector<Packet64>& v) { std::swap(v[10], v[11]); }, false},
};

// Decodes `after` with the scan of `before` into columns and into records
// laid out as a caller would, both sized exactly for the scan's counts, so
// that a write past either shows under the sanitizers.
int decode_changed(Scan s, Input after, fuzz::Decoded& d)
{
    s.in = after;
    if (int const err = fuzz::decode_all(s, d)) return err;
    std::vector<std::uint64_t> records(
        static_cast<std::size_t>(s.counts.packets));  // each packet's pkt_cnt at its place
    KindCounts room = unbounded;
    room.packets = records.size();
    return visit_range(s, whole_range(s), room, [&](Block const& b) {
        for (std::size_t i = 0; i < b.packets.size(); ++i)
            records.at(static_cast<std::size_t>(b.at.packets) + i) = b.first_pkt_cnt + i;
        return 0;
    });
}

TEST(parallel, an_input_changed_between_the_passes_is_refused_or_read_as_it_now_is)
{
    std::vector<Packet64> before = random_packets(change_packets, 5);
    for (std::size_t i = 3 * change_packets / 4; i < before.size(); ++i)  // the last quarter events
        if (is_tag(before[i])) before[i] = encode_event({});
    before[10] = encode_lost_event_tally(5);  // a tag, then an event
    before[11] = encode_event({});
    std::string const was = bytes_of(before);
    for (Change const& c : changes) {
        std::vector<Packet64> now = before;
        c.apply(now);
        std::string const is = bytes_of(now);
        fs::path const path = write_file("changed", was);
        PacketFile f;
        ASSERT_EQ(open_packet_file(f, path.string().c_str()), 0);
        std::ofstream(path, std::ios::binary | std::ios::trunc) << is;  // after the open, before the scan's use
        for (unsigned threads : {1u, 2u, 8u}) {
            for (std::uint64_t slice : {64ull, 0ull}) {
                SCOPED_TRACE(testing::Message() << c.what << ", threads " << threads << ", slices of " << slice);
                ParallelOptions o;
                o.threads = threads;
                o.slice_packets = slice;
                Scan s;
                ASSERT_EQ(
                    scan_packets(s, bytes_input({reinterpret_cast<unsigned char const*>(was.data()), was.size()}), o),
                    0);
                Input const afters[] = {bytes_input({reinterpret_cast<unsigned char const*>(is.data()), is.size()}),
                                        file_input(f)};
                for (Input const& after : afters) {
                    fuzz::Decoded d;
                    int const err = decode_changed(s, after, d);
                    if (c.refused) {
                        EXPECT_EQ(err, input_changed) << (after.file ? "file" : "memory");
                    } else {
                        EXPECT_EQ(err, 0);
                        EXPECT_EQ(fuzz::columns_mismatch(d, now), "");
                    }
                }
            }
        }
        EXPECT_EQ(close_packet_file(f), 0);
        fs::remove(path);
    }
}

TEST(parallel, a_file_cut_short_after_its_open_is_refused_by_the_scan)
{
    std::string const bytes = bytes_of(random_packets(1000, 9));
    fs::path const path = write_file("shrunk", bytes);
    PacketFile f;
    ASSERT_EQ(open_packet_file(f, path.string().c_str()), 0);
    fs::resize_file(path, 4000);
    for (bool recover : {false, true}) {
        ParallelOptions o;
        o.recover = recover;
        Scan s;
        EXPECT_EQ(scan_packets(s, file_input(f), o), input_changed);
    }
    EXPECT_EQ(close_packet_file(f), 0);
    fs::remove(path);
}

// On 1000 random valid packets (8000 bytes). Setting bit 7 of a packet's
// byte 3 sets ew1's sync bit: that packet, and no other, is out of sync.
std::string set_ew1_sync(std::string b, std::size_t packet)
{
    b.at(packet * 8 + 3) = static_cast<char>(b.at(packet * 8 + 3) | 0x80);
    return b;
}

// ---------------------------------------------------------------- windows by time

// The packets of the window [t0, t1), by a walk over the stream one packet at
// a time: a packet's ms is the last elapsed-time tag's before it, an
// elapsed-time tag's its own.
std::vector<std::pair<std::uint64_t, Packet64>> window_model(std::vector<Packet64> const& packets, std::int64_t t0,
                                                             std::int64_t t1)
{
    std::vector<std::pair<std::uint64_t, Packet64>> out;
    std::int64_t ms = -1;
    for (std::size_t i = 0; i < packets.size(); ++i) {
        Packet64 const p = packets[i];
        if (is_tag(p) && classify_tag(p) == TAG64_ElapsedTime) ms = decode_elapsed_time(p);
        if (ms >= 0 && ms >= t0 && ms < t1) out.emplace_back(i + 1, p);
    }
    return out;
}

// Elapsed times that rise, then fall back and rise again (as after a clock
// reset), between random events and tags.
std::vector<Packet64> times_that_fall(std::size_t n)
{
    std::vector<Packet64> v = random_packets(n, 17);
    for (std::size_t i = 0; i < n; ++i)
        if (is_tag(v[i]) && classify_tag(v[i]) == TAG64_ElapsedTime)
            v[i] = encode_elapsed_time(static_cast<std::uint32_t>(i < n / 2 ? i : i - n / 2));
    return v;
}

TEST(window, holds_exactly_the_packets_whose_time_lies_in_it)
{
    struct Case {
        char const* what;
        std::vector<Packet64> packets;
        std::size_t bad = SIZE_MAX;  // a packet made out of sync, skipped by recovery
    } const cases[] = {{"rising", random_packets(3000, 21)},
                       {"rising, a gap recovered", random_packets(3000, 22), 1500},
                       {"falling back", times_that_fall(3000)},
                       {"the test pattern", [] {
                            std::string const b = test::golden_pattern_bytes();
                            std::vector<Packet64> v(b.size() / packet_size);
                            for (std::size_t i = 0; i < v.size(); ++i)
                                v[i] = load_packet(reinterpret_cast<unsigned char const*>(b.data()) + i * packet_size);
                            return v;
                        }()}};
    // Before the first tag, across the start, inside, at the end, after the
    // last, empty, and everything; the pattern's elapsed times are extreme.
    std::pair<std::int64_t, std::int64_t> const windows[] = {
        {-5, 0}, {0, 1}, {0, 100}, {100, 400}, {1200, 1700}, {2990, 5000}, {7000, 8000}, {50, 50}, {0, INT64_MAX}};
    for (Case const& c : cases) {
        std::vector<Packet64> stream = c.packets;  // the in-sync packets, counted on across the gap
        std::string bytes = bytes_of(c.packets);
        if (c.bad != SIZE_MAX) {
            bytes = set_ew1_sync(bytes, c.bad);
            stream.erase(stream.begin() + static_cast<std::ptrdiff_t>(c.bad));
        }
        for (unsigned threads : {1u, 2u, 8u}) {
            for (std::uint64_t slice : {64ull, 0ull}) {
                ParallelOptions o;
                o.threads = threads;
                o.slice_packets = slice;
                o.recover = c.bad != SIZE_MAX;
                Scan s;
                ASSERT_EQ(scan_packets(
                              s, bytes_input({reinterpret_cast<unsigned char const*>(bytes.data()), bytes.size()}), o),
                          0);
                for (auto const& [t0, t1] : windows) {
                    SCOPED_TRACE(testing::Message() << c.what << ", threads " << threads << ", slices of " << slice
                                                    << ", window " << t0 << ".." << t1);
                    auto const want = window_model(stream, t0, t1);
                    Window w;
                    ASSERT_EQ(find_window(s, t0, t1, w), 0);
                    // Rising elapsed times (ms = the packet's index) read the
                    // window's slices and at most one more at each end.
                    if (c.what[0] == 'r' && slice == 64 && t1 - t0 < 3000) {
                        EXPECT_LE(w.packets, static_cast<std::uint64_t>(t1 - t0) + 4 * slice);
                    }
                    KindCounts exact{};
                    ASSERT_EQ(count_window(s, w, exact), 0);
                    ASSERT_EQ(exact.packets, want.size());
                    // Columns of the window's own size, and columns with room
                    // for every packet of its stretches (read once).
                    KindCounts room{};
                    for (PacketRange const& r : w.ranges) room += range_room(s, r);
                    for (KindCounts const& n : {exact, room}) {
                        std::vector<std::uint64_t> ev_cnt(n.events), et_cnt(n.elapsed_time), hb_cnt(n.horiz_bed_pos),
                            lt_cnt(n.lost_event_tally);
                        std::vector<std::int16_t> tof(n.events);
                        std::vector<std::int32_t> ev_ms(n.events);
                        std::vector<std::uint32_t> ms(n.elapsed_time);
                        EventColumns ev{};
                        ev.pkt_cnt = ev_cnt;
                        ev.tof = tof;
                        ev.ms = ev_ms;
                        TagColumns tags{};
                        tags.elapsed_time_pkt_cnt = et_cnt;
                        tags.ms = ms;
                        tags.horiz_bed_pos_pkt_cnt = hb_cnt;
                        tags.lost_event_tally_pkt_cnt = lt_cnt;
                        KindCounts got{};
                        ASSERT_EQ(decode_window(s, w, ev, tags, &got), 0);
                        EXPECT_EQ(got, exact);
                        std::size_t e = 0, t = 0, h = 0, l = 0;
                        for (auto const& [cnt, p] : want) {
                            if (!is_tag(p)) {
                                ASSERT_LT(e, ev_cnt.size());
                                EXPECT_EQ(ev_cnt[e], cnt);
                                EXPECT_EQ(tof[e], decode_event(p).tof);
                                EXPECT_TRUE(ev_ms[e] >= t0 && ev_ms[e] < t1);
                                ++e;
                                continue;
                            }
                            switch (classify_tag(p)) {
                            case TAG64_ElapsedTime: EXPECT_EQ(et_cnt.at(t++), cnt); break;
                            case TAG64_HorizBedPos: EXPECT_EQ(hb_cnt.at(h++), cnt); break;
                            case TAG64_LostEventTally: EXPECT_EQ(lt_cnt.at(l++), cnt); break;
                            case TAG64_Unrecognised: break;
                            }
                        }
                        EXPECT_EQ(e, got.events);
                        EXPECT_EQ(t, got.elapsed_time);
                        EXPECT_EQ(h, got.horiz_bed_pos);
                        EXPECT_EQ(l, got.lost_event_tally);
                        // The same rows into records, each field at its place:
                        // events of pkt_cnt, tof and ms, elapsed times of
                        // pkt_cnt and ms.
                        struct EventRow {
                            std::uint64_t cnt;
                            std::int16_t tof;
                            std::int32_t ms;
                        };
                        struct TagRow {
                            std::uint64_t cnt;
                            std::uint32_t ms;
                        };
                        std::vector<EventRow> er(n.events + 1);  // one more, so that &er[0] is a record
                        std::vector<TagRow> tr(n.elapsed_time + 1);
                        StridedEventColumns sev{};
                        sev.pkt_cnt = {&er[0].cnt, sizeof(EventRow), n.events};
                        sev.tof = {&er[0].tof, sizeof(EventRow), n.events};
                        sev.ms = {&er[0].ms, sizeof(EventRow), n.events};
                        StridedTagColumns stags{};
                        stags.elapsed_time_pkt_cnt = {&tr[0].cnt, sizeof(TagRow), n.elapsed_time};
                        stags.ms = {&tr[0].ms, sizeof(TagRow), n.elapsed_time};
                        KindCounts in_records{};
                        ASSERT_EQ(decode_window(s, w, sev, stags, &in_records), 0);
                        EXPECT_EQ(in_records.events, got.events);
                        EXPECT_EQ(in_records.elapsed_time, got.elapsed_time);
                        for (std::size_t i = 0; i < got.events; ++i) {
                            ASSERT_EQ(er[i].cnt, ev_cnt[i]) << "event " << i;
                            ASSERT_EQ(er[i].tof, tof[i]) << "event " << i;
                            ASSERT_EQ(er[i].ms, ev_ms[i]) << "event " << i;
                        }
                        for (std::size_t i = 0; i < got.elapsed_time; ++i) {
                            ASSERT_EQ(tr[i].cnt, et_cnt[i]) << "elapsed time " << i;
                            ASSERT_EQ(tr[i].ms, ms[i]) << "elapsed time " << i;
                        }
                    }
                }
            }
        }
    }
}

// ---------------------------------------------------------------- recovery

struct Damage {
    char const* what;
    std::string (*apply)(std::string);
    // What recovery must find, worked out from the damage by hand: each
    // segment's first byte and in-sync packets, each gap's first byte and
    // length; `resynced` false when the last gap runs to the end.
    std::vector<std::pair<std::uint64_t, std::uint64_t>> segments;
    std::vector<std::pair<std::uint64_t, std::uint64_t>> gaps;
    bool resynced;
};

Damage const damages[] = {
    // A zero byte inserted as byte 7 of packet 100: that packet's ew2 has its
    // sync bit clear, and packet 101 begins a byte late.
    {"one byte inserted",
     [](std::string b) { return b.insert(807, 1, '\0'); },
     {{0, 100}, {809, 899}},
     {{800, 9}},
     true},
    // Packet 100's ew2 loses its top byte and takes packet 101's first,
    // made to have bit 7 clear: ew2's sync bit is clear.
    {"one byte dropped",
     [](std::string b) {
         b[808] = static_cast<char>(b[808] & 0x7F);
         return b.erase(807, 1);
     },
     {{0, 100}, {807, 899}},
     {{800, 7}},
     true},
    {"one sync bit flipped",
     [](std::string b) { return set_ew1_sync(b, 500); },
     {{0, 500}, {4008, 499}},
     {{4000, 8}},
     true},
    // Bytes 2000-2399 random, their first and last packet made out of sync so
    // that none of them is taken for a packet by chance at either end.
    {"a run of random bytes",
     [](std::string b) {
         std::mt19937 g(7);
         for (std::size_t i = 2000; i < 2400; ++i) b[i] = static_cast<char>(g());
         return set_ew1_sync(set_ew1_sync(b, 250), 299);
     },
     {{0, 250}, {2400, 700}},
     {{2000, 400}},
     true},
    // Packets 256 to 767 zeroed: ew2's sync bit is clear in the first.
    {"a zeroed 4 KiB block",
     [](std::string b) { return b.replace(2048, 4096, 4096, '\0'); },
     {{0, 256}, {6144, 232}},
     {{2048, 4096}},
     true},
    {"damage in the first packet", [](std::string b) { return set_ew1_sync(b, 0); }, {{8, 999}}, {{0, 8}}, true},
    {"damage in the last whole packet",
     [](std::string b) { return set_ew1_sync(b, 999) + "xyz"; },
     {{0, 999}},
     {{7992, 11}},
     false},
    // Packets 101 to 115 in sync, 15 of them, then packet 116 out of sync:
    // one packet short of a resync, so the gap runs on to packet 117.
    {"fifteen in sync between two bad packets",
     [](std::string b) { return set_ew1_sync(set_ew1_sync(b, 100), 116); },
     {{0, 100}, {936, 883}},
     {{800, 136}},
     true},
    {"two gaps",
     [](std::string b) { return set_ew1_sync(set_ew1_sync(b, 10), 600); },
     {{0, 10}, {88, 589}, {4808, 399}},
     {{80, 8}, {4800, 8}},
     true},
};

TEST(recovery, finds_exactly_the_segments_and_gaps_of_each_damage)
{
    std::vector<Packet64> const valid = random_packets(1000, 42);
    std::string const original = bytes_of(valid);
    for (Damage const& d : damages) {
        std::string const bytes = d.apply(original);
        Input const in = bytes_input({reinterpret_cast<unsigned char const*>(bytes.data()), bytes.size()});
        for (unsigned threads : {1u, 4u}) {
            SCOPED_TRACE(testing::Message() << d.what << ", threads " << threads);
            ParallelOptions o;
            o.threads = threads;
            o.slice_packets = 37;
            o.recover = true;
            Scan s;
            ASSERT_EQ(scan_packets(s, in, o), 0);
            std::vector<std::pair<std::uint64_t, std::uint64_t>> segs, gaps;
            for (Segment const& g : s.segments) segs.emplace_back(g.offset, g.packets);
            for (Gap const& g : s.gaps) gaps.emplace_back(g.offset, g.bytes);
            std::vector<std::pair<std::uint64_t, std::uint64_t>> want_segs;
            for (auto const& g : d.segments)
                if (g.second != 0) want_segs.push_back(g);
            EXPECT_EQ(segs, want_segs);
            EXPECT_EQ(gaps, d.gaps);
            ASSERT_FALSE(s.gaps.empty());
            EXPECT_EQ(s.gaps.back().resynced, d.resynced);
            EXPECT_EQ(s.end.kind, d.resynced ? EndKind::end_of_input : EndKind::out_of_sync);

            // Every packet of every segment, counted on across the gaps.
            std::vector<Packet64> want;
            for (auto const& g : want_segs)
                for (std::uint64_t i = 0; i < g.second; ++i)
                    want.push_back(
                        load_packet(reinterpret_cast<unsigned char const*>(bytes.data()) + g.first + i * packet_size));
            for (std::size_t k = 0; k < s.segments.size(); ++k)
                EXPECT_EQ(s.segments[k].first_pkt_cnt, k == 0 ? 1 : s.gaps[k - 1].pkt_cnt + 1);
            expect_columns(s, want);
        }
    }
}

TEST(recovery, finds_a_resync_just_past_the_edge_of_a_read_of_the_file)
{
    // A file is searched 64 KiB at a time from the byte after the bad
    // packet, each read overlapping the next by a run of resync_packets: a
    // run that starts 64 bytes before the end of the first read lies across
    // its edge. Zero bytes are out of sync at every alignment (ew2's top bit
    // is clear).
    std::string const good = bytes_of(random_packets(100, 8));
    std::uint64_t const bad = 800, resync = bad + 1 + 65536 - 64;
    std::string const bytes = good + std::string(resync - bad, '\0') + good;
    fs::path const path = write_file("window_edge", bytes);
    PacketFile f;
    ASSERT_EQ(open_packet_file(f, path.string().c_str()), 0);
    for (unsigned threads : {1u, 4u}) {
        SCOPED_TRACE(testing::Message() << "threads " << threads);
        ParallelOptions o;
        o.threads = threads;
        o.recover = true;
        Scan s;
        ASSERT_EQ(scan_packets(s, file_input(f), o), 0);
        ASSERT_EQ(s.gaps.size(), 1u);
        EXPECT_EQ(s.gaps[0].offset, bad);
        EXPECT_EQ(s.gaps[0].bytes, resync - bad);
        ASSERT_EQ(s.segments.size(), 2u);
        EXPECT_EQ(s.segments[1].offset, resync);
        EXPECT_EQ(s.segments[1].packets, 100u);
    }
    EXPECT_EQ(close_packet_file(f), 0);
    fs::remove(path);
}

TEST(recovery, random_bytes_yield_no_segment)
{
    std::mt19937 g(3);
    std::string b(1 << 16, '\0');
    for (char& c : b) c = static_cast<char>(g());
    b[3] = static_cast<char>(b[3] | 0x80);  // the first packet out of sync
    Input const in = bytes_input({reinterpret_cast<unsigned char const*>(b.data()), b.size()});
    ParallelOptions o;
    o.recover = true;
    Scan s;
    ASSERT_EQ(scan_packets(s, in, o), 0);
    EXPECT_TRUE(s.segments.empty());
    ASSERT_EQ(s.gaps.size(), 1u);
    EXPECT_EQ(s.gaps[0].bytes, b.size());
    EXPECT_FALSE(s.gaps[0].resynced);
    EXPECT_EQ(s.counts.packets, 0u);
}

TEST(recovery, is_off_by_default_and_the_test_pattern_resyncs_after_a_flipped_bit)
{
    // Packet 700 of the pattern (pkt_cnt 701) with ew1's sync bit set.
    std::string const bytes = set_ew1_sync(test::golden_pattern_bytes(), 700);
    Input const in = bytes_input({reinterpret_cast<unsigned char const*>(bytes.data()), bytes.size()});
    Scan s;
    ASSERT_EQ(scan_packets(s, in, {}), 0);
    EXPECT_EQ(s.end.kind, EndKind::out_of_sync);
    EXPECT_EQ(s.end.pkt_cnt, 700u);
    EXPECT_TRUE(s.gaps.empty());
    ParallelOptions o;
    o.recover = true;
    ASSERT_EQ(scan_packets(s, in, o), 0);
    EXPECT_EQ(s.end.kind, EndKind::end_of_input);
    ASSERT_EQ(s.gaps.size(), 1u);
    EXPECT_EQ(s.gaps[0].offset, 5600u);
    EXPECT_EQ(s.gaps[0].bytes, 8u);
    EXPECT_EQ(s.counts.packets, 1428u);
}

}  // namespace

// ---------------------------------------------------------------- recovery across slices

// The stream as recovery reads it, one byte offset at a time: in sync packet
// after packet to one out of sync, then the first offset after it from which
// resync_packets packets in a row are in sync, or the end.
struct Walked {
    std::vector<Packet64> packets;
    std::vector<Segment> segments;
    std::vector<Gap> gaps;
    ReadEnd end{};
};

Walked walk_bytes(std::string const& bytes)
{
    auto const* b = reinterpret_cast<unsigned char const*>(bytes.data());
    std::uint64_t const size = bytes.size();
    auto in_sync = [&](std::uint64_t at) { return at + packet_size <= size && is_in_sync(load_packet(b + at)); };
    auto run = [&](std::uint64_t at) {
        for (unsigned i = 0; i < resync_packets; ++i)
            if (!in_sync(at + i * packet_size)) return false;
        return true;
    };
    Walked w;
    for (std::uint64_t from = 0;;) {
        std::uint64_t at = from;
        for (; in_sync(at); at += packet_size) w.packets.push_back(load_packet(b + at));
        std::uint64_t const n = (at - from) / packet_size;
        if (n != 0) w.segments.push_back({from, n, w.packets.size() - n + 1});
        w.end.pkt_cnt = w.packets.size();
        if (at + packet_size > size) {
            w.end.kind = EndKind::end_of_input;
            w.end.fragment = static_cast<std::uint8_t>(size - at);
            return w;
        }
        std::uint64_t y = at + 1;
        while (y + resync_packets * packet_size <= size && !run(y)) ++y;
        bool const resynced = y + resync_packets * packet_size <= size;
        w.gaps.push_back({at, (resynced ? y : size) - at, w.packets.size(), load_packet(b + at), resynced});
        w.end.kind = EndKind::out_of_sync;
        w.end.offset = at;
        w.end.packet = load_packet(b + at);
        if (!resynced) return w;
        from = y;
    }
}

std::string set_byte_bit7(std::string b, std::size_t at)
{
    b.at(at) = static_cast<char>(b.at(at) | 0x80);
    return b;
}

// Events whose ew1 bit 23 is set and ew2 bit 23 clear (bit 4 of ae and of
// be) are in sync both at their own offsets and 3 bytes on: there bit 7 of
// byte 3 is ew2's bit 23 and bit 7 of byte 7 the next ew1's bit 23.
std::string two_alignments(std::size_t n, unsigned seed)
{
    std::mt19937 g(seed);
    std::vector<Packet64> v;
    for (std::size_t i = 0; i < n; ++i) {
        std::uint32_t const r = static_cast<std::uint32_t>(g()), s = static_cast<std::uint32_t>(g());
        v.push_back(encode_event({r & 63, r >> 6 & 63, r >> 12 & 255, r >> 20 & 127, s & 127, (s >> 7 & 255) | 16,
                                  (s >> 15 & 255) & ~16u, static_cast<std::int32_t>(s >> 23) - 256, r >> 31}));
    }
    return bytes_of(v);
}

struct Edges {
    char const* what;
    std::string (*make)();
};

Edges const edges[] = {
    // A zero byte as byte 7 of every 25th packet: a gap of 9 bytes every 200,
    // each moving the packets after it a byte further from 8-byte alignment.
    {"a byte inserted every 200 bytes",
     [] {
         std::string b = bytes_of(random_packets(3000, 21));
         for (std::size_t i = 2999 / 25 * 25; i > 0; i -= 25) b.insert(i * 8 + 7, 1, '\0');
         return b;
     }},
    // Packets out of sync 14 to 19 packets apart: a run of fewer than 16
    // between two does not resync, so some gaps take in more than one.
    {"packets out of sync 14 to 19 apart",
     [] {
         std::string b = bytes_of(random_packets(3000, 22));
         for (std::size_t i = 40, k = 0; i < 2990; i += 14 + k++ % 6) b = set_byte_bit7(b, i * 8 + 3);
         return b;
     }},
    // 3001 zero bytes, out of sync at every offset, across many slices, and
    // the packets after them 1 byte from alignment.
    {"a long gap",
     [] {
         return bytes_of(random_packets(500, 23)) + std::string(3001, '\0') + bytes_of(random_packets(500, 24)) + "ab";
     }},
    // In sync at offsets 0 mod 8 and 3 mod 8 alike: bit 7 of byte 3 of a
    // packet puts only the first out of sync, bit 7 of its byte 6 only the
    // second, so the stream moves between the two; a chunk that starts where
    // it is at the second finds its first run at the first.
    {"in sync at two alignments",
     [] {
         std::string b = two_alignments(4000, 25);
         for (std::size_t i = 37; i + 40 < 4000; i += 61) {
             b = set_byte_bit7(b, i * 8 + 3);
             b = set_byte_bit7(b, (i + 23) * 8 + 6);
         }
         return b;
     }},
    // Random bytes with runs of in-sync packets at any offset in them, some
    // too short to resync.
    {"random bytes with runs in them",
     [] {
         std::mt19937 g(26);
         std::string b;
         for (unsigned k = 0; k < 40; ++k) {
             for (std::size_t i = g() % 300; i > 0; --i) b += static_cast<char>(g());
             b += bytes_of(random_packets(10 + g() % 40, k));
         }
         return b;
     }},
};

// Each slice's fields as the stream's packets give them.
void expect_slices(Scan const& s, std::vector<Packet64> const& packets)
{
    KindCounts at{};
    TimeState time{};
    std::size_t i = 0;
    for (Slice const& sl : s.slices) {
        ASSERT_EQ(sl.first_pkt_cnt, i + 1);
        EXPECT_EQ(sl.at, at);
        EXPECT_EQ(sl.time, time);
        KindCounts c{};
        MsBounds ms{};
        for (std::uint64_t k = 0; k < sl.packets; ++k, ++i) {
            Packet64 const p = packets.at(i);
            ++c.packets;
            if (!is_tag(p)) {
                ++c.events;
                continue;
            }
            switch (classify_tag(p)) {
            case TAG64_ElapsedTime: {
                auto const v = static_cast<std::int32_t>(decode_elapsed_time(p));
                ++c.elapsed_time;
                time.ms = v;
                ms = {std::min(ms.least, v), std::max(ms.greatest, v)};
                break;
            }
            case TAG64_HorizBedPos:
                ++c.horiz_bed_pos;
                time.hbp_se = decode_horiz_bed_pos(p).hbp_se;
                break;
            case TAG64_LostEventTally: ++c.lost_event_tally; break;
            default: ++c.unrecognised;
            }
        }
        EXPECT_EQ(sl.counts, c);
        EXPECT_EQ(sl.ms.least, ms.least);
        EXPECT_EQ(sl.ms.greatest, ms.greatest);
        at += c;
    }
    EXPECT_EQ(i, packets.size());
}

TEST(recovery, gives_the_stream_whatever_the_slices_and_threads)
{
    for (Edges const& c : edges) {
        std::string const bytes = c.make();
        Walked const want = walk_bytes(bytes);
        ASSERT_GT(want.gaps.size(), 0u) << c.what;
        fs::path const path = write_file("edges", bytes);
        PacketFile f;
        ASSERT_EQ(open_packet_file(f, path.string().c_str()), 0);
        Input const inputs[] = {file_input(f),
                                bytes_input({reinterpret_cast<unsigned char const*>(bytes.data()), bytes.size()})};
        for (Input const& in : inputs) {
            for (unsigned threads : {1u, 3u, 8u}) {
                for (std::uint64_t slice : {1ull, 5ull, 16ull, 17ull, 64ull, 0ull}) {
                    SCOPED_TRACE(testing::Message() << c.what << (in.file ? ", file" : ", memory") << ", threads "
                                                    << threads << ", slices of " << slice);
                    ParallelOptions o;
                    o.threads = threads;
                    o.slice_packets = slice;
                    o.recover = true;
                    Scan s;
                    ASSERT_EQ(scan_packets(s, in, o), 0);
                    ASSERT_EQ(s.segments.size(), want.segments.size());
                    for (std::size_t k = 0; k < want.segments.size(); ++k) {
                        EXPECT_EQ(s.segments[k].offset, want.segments[k].offset) << "segment " << k;
                        EXPECT_EQ(s.segments[k].packets, want.segments[k].packets) << "segment " << k;
                        EXPECT_EQ(s.segments[k].first_pkt_cnt, want.segments[k].first_pkt_cnt) << "segment " << k;
                    }
                    ASSERT_EQ(s.gaps.size(), want.gaps.size());
                    for (std::size_t k = 0; k < want.gaps.size(); ++k) {
                        Gap const &g = s.gaps[k], &w = want.gaps[k];
                        EXPECT_TRUE(g.offset == w.offset && g.bytes == w.bytes && g.pkt_cnt == w.pkt_cnt &&
                                    g.packet == w.packet && g.resynced == w.resynced)
                            << "gap " << k << " at " << g.offset << "+" << g.bytes << ", not " << w.offset << "+"
                            << w.bytes;
                    }
                    EXPECT_EQ(s.end.kind, want.end.kind);
                    EXPECT_EQ(s.end.pkt_cnt, want.end.pkt_cnt);
                    EXPECT_EQ(s.end.fragment, want.end.fragment);
                    if (want.end.kind == EndKind::out_of_sync) {
                        EXPECT_EQ(s.end.offset, want.end.offset);
                    }
                    expect_slices(s, want.packets);
                    expect_columns(s, want.packets);
                }
            }
        }
        EXPECT_EQ(close_packet_file(f), 0);
        fs::remove(path);
    }
}
