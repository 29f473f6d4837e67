// The parallel decoder on any bytes, any thread count and any slice size.
// The first input byte chooses the threads (1 to 8) and recovery, the second
// the slice size (1 to 256 packets); the rest is the stream, in memory and,
// in turn, in a file read by offset. Properties:
// - without recovery the scan's end, counts and columns are those of a loop
//   over the bytes a packet at a time, stopping at the first packet out of
//   sync, whatever the threads and slices;
// - with recovery each segment's packets are that loop's from the segment's
//   offset, each gap ends at the first offset after its bad packet where
//   resync_packets packets in a row are in sync (or at the end), and the
//   columns hold every segment's packets in order, counted across the gaps;
// - the second pass over bytes that changed since the first (one packet's
//   kind bit or sync bit flipped, chosen by bit 6 of the first byte) either
//   fails with input_changed or gives the changed bytes' packets at the
//   places the scan found, and never writes outside the columns;
// - the second pass over a file cut short since the first, anywhere before
//   the end of its last in-sync packet, fails with input_changed (where
//   the file is read from its map, the cut pages fault).
#include "decoded.h"
#include "fuzz.h"

#include <pkt64/parallel.h>

#include <cstdio>
#include <mutex>
#include <string>
#include <vector>

#if !defined(_WIN32)
#include <fcntl.h>
#include <unistd.h>
#endif

using namespace pkt64;

namespace {

Packet64 at(std::uint8_t const* data, std::uint64_t off) { return load_packet(data + off); }

// The stream as the loop sees it: the in-sync packets from `from` on, and
// where they stopped.
struct Run {
    std::vector<Packet64> packets;
    bool out_of_sync = false;
    std::uint64_t end = 0;  // the bad packet's offset, or the offset of the fragment
};

Run run_from(std::uint8_t const* data, std::size_t size, std::uint64_t from)
{
    Run r;
    std::uint64_t off = from;
    for (; off + packet_size <= size; off += packet_size) {
        Packet64 const p = at(data, off);
        if (!is_in_sync(p)) {
            r.out_of_sync = true;
            break;
        }
        r.packets.push_back(p);
    }
    r.end = off;
    return r;
}

bool in_sync_run(std::uint8_t const* data, std::size_t size, std::uint64_t y)
{
    if (y + resync_packets * packet_size > size) return false;
    for (unsigned i = 0; i < resync_packets; ++i)
        if (!is_in_sync(at(data, y + i * packet_size))) return false;
    return true;
}

// `cut`: a descriptor open for writing on the file `in` reads, or -1.
void check(std::uint8_t const* data, std::size_t size, Input in, ParallelOptions const& o, bool flip_sync, int cut = -1)
{
    Scan s;
    PKT64_FUZZ_CHECK(scan_packets(s, in, o) == 0);
    std::vector<Packet64> all;
    if (!o.recover) {
        Run const r = run_from(data, size, 0);
        PKT64_FUZZ_CHECK(s.counts.packets == r.packets.size() && s.end.pkt_cnt == r.packets.size());
        if (r.out_of_sync) {
            PKT64_FUZZ_CHECK(s.end.kind == EndKind::out_of_sync && s.end.offset == r.end &&
                             s.end.packet == at(data, r.end));
        } else {
            PKT64_FUZZ_CHECK(s.end.kind == EndKind::end_of_input && s.end.fragment == size - r.end);
        }
        PKT64_FUZZ_CHECK(s.gaps.empty());
        all = r.packets;
    } else {
        // Walk the stream as recovery should, segment by segment.
        std::uint64_t from = 0;
        std::size_t seg = 0, gap = 0;
        for (;;) {
            Run const r = run_from(data, size, from);
            if (!r.packets.empty()) {
                PKT64_FUZZ_CHECK(seg < s.segments.size() && s.segments[seg].offset == from &&
                                 s.segments[seg].packets == r.packets.size() &&
                                 s.segments[seg].first_pkt_cnt == all.size() + 1);
                ++seg;
            }
            all.insert(all.end(), r.packets.begin(), r.packets.end());
            if (!r.out_of_sync) {
                PKT64_FUZZ_CHECK(s.end.kind == EndKind::end_of_input && s.end.fragment == size - r.end);
                break;
            }
            std::uint64_t y = r.end + 1;
            while (y < size && !in_sync_run(data, size, y)) ++y;
            PKT64_FUZZ_CHECK(gap < s.gaps.size());
            Gap const& g = s.gaps[gap++];
            PKT64_FUZZ_CHECK(g.offset == r.end && g.bytes == std::min<std::uint64_t>(y, size) - r.end &&
                             g.pkt_cnt == all.size() && g.packet == at(data, r.end) && g.resynced == (y < size));
            if (y >= size) {
                PKT64_FUZZ_CHECK(s.end.kind == EndKind::out_of_sync && s.end.offset == r.end);
                break;
            }
            from = y;
        }
        PKT64_FUZZ_CHECK(seg == s.segments.size() && gap == s.gaps.size());
        PKT64_FUZZ_CHECK(s.counts.packets == all.size());
    }
    fuzz::Decoded d;
    PKT64_FUZZ_CHECK(fuzz::decode_all(s, d) == 0);
    PKT64_FUZZ_CHECK(fuzz::columns_mismatch(d, all).empty());

    // The one read: the same scan and every packet once, for a stream in
    // sync to its end; not_in_sync for any other.
    {
        Scan v;
        std::mutex m;
        std::vector<std::vector<Packet64>> seen(most_slices(in, o));
        int const err = scan_visit(v, in, o, [&](Block const& b) {
            std::lock_guard<std::mutex> const l(m);
            PKT64_FUZZ_CHECK(b.piece < seen.size());
            seen[b.piece].insert(seen[b.piece].end(), b.packets.begin(), b.packets.end());
            return 0;
        });
        bool const whole = s.gaps.empty() && s.end.kind == EndKind::end_of_input;
        PKT64_FUZZ_CHECK(err == (whole ? 0 : not_in_sync));
        if (whole) {
            PKT64_FUZZ_CHECK(v.counts == s.counts && v.end.kind == s.end.kind && v.end.pkt_cnt == s.end.pkt_cnt &&
                             v.end.fragment == s.end.fragment && v.slices.size() == s.slices.size());
            std::vector<Packet64> got;
            for (auto const& piece : seen) got.insert(got.end(), piece.begin(), piece.end());
            PKT64_FUZZ_CHECK(got == all);
        }
    }

    if (s.counts.packets == 0) return;
    if (in.file != nullptr) {
#if !defined(_WIN32)
        Segment const& last = s.segments.back();
        std::uint64_t const end = last.offset + last.packets * packet_size;
        std::uint64_t const to = end - 1 - (size * 7919) % end;
        if (cut >= 0 && ::ftruncate(cut, static_cast<off_t>(to)) == 0) {
            fuzz::Decoded c;
            PKT64_FUZZ_CHECK(fuzz::decode_all(s, c) == input_changed);
        }
#else
        (void)cut;
#endif
        return;
    }
    std::vector<std::uint8_t> changed(data, data + size);
    Segment const& seg = s.segments[s.segments.size() / 2];
    std::uint64_t const k = seg.offset + (size % seg.packets) * packet_size;
    changed[static_cast<std::size_t>(k) + 3] ^= (flip_sync ? 0x80u : 0x40u);  // ew1 bit 31 or bit 30
    std::vector<Packet64> now;
    bool in_sync = true;
    for (Segment const& g : s.segments)
        for (std::uint64_t i = 0; i < g.packets; ++i) {
            now.push_back(at(changed.data(), g.offset + i * packet_size));
            in_sync = in_sync && is_in_sync(now.back());
        }
    fuzz::Decoded e;
    Scan t = s;
    t.in = bytes_input(changed);
    int const err = fuzz::decode_all(t, e);
    PKT64_FUZZ_CHECK(err == input_changed || (err == 0 && in_sync && fuzz::columns_mismatch(e, now).empty()));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size)
{
    if (size < 2) return 0;
    ParallelOptions o;
    o.threads = 1u + (data[0] & 7u);
    o.recover = (data[0] & 0x80u) != 0;
    o.slice_packets = 1u + data[1];
    bool const flip_sync = (data[0] & 0x40u) != 0;
    o.read_mapped = (data[0] & 0x20u) != 0;
    data += 2;
    size -= 2;
    check(data, size, bytes_input({data, size}), o, flip_sync);

    // The same bytes in a file, read by offset, named so that fuzzing jobs
    // side by side in one folder never share one.
    static unsigned long runs = 0;
    std::string const path =
        "fuzz_parallel." + std::to_string(fuzz::process_id()) + "." + std::to_string(++runs) + ".bin";
    std::FILE* f = std::fopen(path.c_str(), "wb");
    PKT64_FUZZ_CHECK(f != nullptr && std::fwrite(data, 1, size, f) == size && std::fclose(f) == 0);
    PacketFile pf;
    PKT64_FUZZ_CHECK(open_packet_file(pf, path.c_str()) == 0 && pf.size == size);
#if !defined(_WIN32)
    int const cut = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
#else
    int const cut = -1;
#endif
    std::remove(path.c_str());  // gone at once where an open file can be removed, so a killed job leaves none
    check(data, size, file_input(pf), o, flip_sync, cut);
    PKT64_FUZZ_CHECK(close_packet_file(pf) == 0);
#if !defined(_WIN32)
    if (cut >= 0) ::close(cut);
#endif
    std::remove(path.c_str());
    return 0;
}

namespace pkt64::fuzz {

// Threads 1-8 (low bits of the first byte), recovery (its top bit), a sync
// bit flipped between the passes (0x40), a file read through its map (0x20),
// then the slice size less one; then the stream.
Seed const seed_list[] = {
    {"empty stream", "00 00"},
    {"one event, 4 threads, slices of 1", "03 00  00 00 01 00 00 00 00 c0"},
    {"two events and a fragment, 2 threads", "01 00  00 00 01 00 00 00 00 c0  27 00 01 00 00 00 00 c0  aa bb"},
    {"out of sync after three, slices of 2",
     "07 01  00 00 01 00 00 00 00 c0  00 00 01 00 00 00 00 c0  ff ff 00 40 0f bc 00 80  00 00 00 c0 00 00 01 00"},
    {"recovery: a byte inserted, then 16 events",
     "83 03  00 00 01 00 00 00 00 c0  ee  "
     "00 00 01 00 00 00 00 c0  00 00 01 00 00 00 00 c0  00 00 01 00 00 00 00 c0  00 00 01 00 00 00 00 c0 "
     "00 00 01 00 00 00 00 c0  00 00 01 00 00 00 00 c0  00 00 01 00 00 00 00 c0  00 00 01 00 00 00 00 c0 "
     "00 00 01 00 00 00 00 c0  00 00 01 00 00 00 00 c0  00 00 01 00 00 00 00 c0  00 00 01 00 00 00 00 c0 "
     "00 00 01 00 00 00 00 c0  00 00 01 00 00 00 00 c0  00 00 01 00 00 00 00 c0  00 00 01 00 00 00 00 c0"},
    {"recovery: out of sync and nothing after", "85 00  00 00 01 00 00 00 00 c0  00 00 00 c0 00 00 01 00  01"},
};

std::span<Seed const> seeds() { return seed_list; }

}  // namespace pkt64::fuzz
