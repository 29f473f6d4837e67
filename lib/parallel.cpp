#include <pkt64/parallel.h>

#include "bits.h"

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cstring>
#include <initializer_list>
#include <limits>
#include <new>
#include <system_error>
#include <thread>

#if defined(__linux__)
#include <sched.h>
#endif

namespace pkt64 {
namespace {

// Below this many packets a second thread costs more than it saves.
constexpr std::uint64_t packets_per_thread = 1 << 16;

std::uint64_t input_size(Input in)
{
    std::uint64_t const all = in.file != nullptr ? in.file->size : in.bytes.size();
    std::uint64_t const left = all - std::min(all, in.begin);
    return std::min(left, in.length);
}

bool stopped(ParallelOptions const& o) { return o.stop != nullptr && o.stop->load(std::memory_order_relaxed); }

// Up to out.size() packets of `in` from byte `offset` on.
ReadAt read_input(Input in, std::uint64_t offset, std::span<Packet64> out)
{
    std::uint64_t const size = input_size(in);
    std::uint64_t const left = offset < size ? size - offset : 0;
    std::size_t const n = static_cast<std::size_t>(std::min<std::uint64_t>(out.size(), left / packet_size));
    if (in.file != nullptr) {
        ReadAt r = read_packets_at(*in.file, in.begin + offset, out.first(n));
        if (r.error == 0 && r.packets == n && n < out.size())
            r.fragment = static_cast<std::uint8_t>(left - n * packet_size);
        return r;
    }
    unsigned char const* b = in.bytes.data() + in.begin + offset;
    for (std::size_t i = 0; i < n; ++i) out[i] = load_packet(b + i * packet_size);
    std::uint8_t const fragment = n < out.size() ? static_cast<std::uint8_t>(left - n * packet_size) : 0;
    return {n, fragment, 0};
}

// Runs work(i) for every i below n on up to `threads` threads, the caller's
// among them; each thread takes the next i as it becomes free. Fewer threads
// run when the system will not start more.
template <typename Work>
void parallel_for(std::size_t n, unsigned threads, Work work)
{
    std::atomic<std::size_t> next{0};
    auto run = [&] {
        for (std::size_t i; (i = next.fetch_add(1, std::memory_order_relaxed)) < n;) work(i);
    };
    std::size_t const helpers = std::min<std::size_t>(threads, n) > 0 ? std::min<std::size_t>(threads, n) - 1 : 0;
    std::vector<std::thread> pool;
    try {
        pool.reserve(helpers);
        for (std::size_t t = 0; t < helpers; ++t) pool.emplace_back(run);
    } catch (std::system_error const&) {
    } catch (std::bad_alloc const&) {
    }
    run();
    for (std::thread& t : pool) t.join();
}

// The processors this process may run on: those of its affinity mask where
// the system tells (taskset, a container's cpuset), else all of them.
unsigned usable_cpus()
{
#if defined(__linux__)
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof set, &set) == 0) return static_cast<unsigned>(std::max(1, CPU_COUNT(&set)));
#endif
    return std::max(1u, std::thread::hardware_concurrency());
}

unsigned choose_threads(ParallelOptions const& o, std::uint64_t packets)
{
    unsigned t = o.threads;
    if (t == 0) {
        t = usable_cpus();
        t = static_cast<unsigned>(std::min<std::uint64_t>(t, std::max<std::uint64_t>(1, packets / packets_per_thread)));
    }
    return std::max(1u, t);
}

// What one thread found in a slice of the first pass.
struct SliceScan {
    KindCounts counts;  // of its in-sync packets, up to what ended it
    TimeState last;     // its last elapsed time and bed position: no_ms, no_hbp where it has none
    MsBounds ms;
    bool out_of_sync;
    bool short_read;  // the file ended before the slice did: it shrank
    Packet64 packet;  // the packet out of sync
    int error;
};

SliceScan scan_slice(Input in, std::uint64_t offset, std::uint64_t packets, ParallelOptions const& o, bool& cancel)
{
    SliceScan r{};
    Packet64 buf[block_packets];
    for (std::uint64_t done = 0; done < packets;) {
        if (stopped(o)) {
            cancel = true;
            return r;
        }
        std::size_t const want = static_cast<std::size_t>(std::min<std::uint64_t>(block_packets, packets - done));
        ReadAt const got = read_input(in, offset + done * packet_size, {buf, want});
        std::span<Packet64 const> const block(buf, got.packets);
        std::size_t const bad = find_out_of_sync(block);
        r.counts += count_kinds(block.first(bad), r.last, r.ms);
        done += bad;
        if (bad < got.packets) {
            r.out_of_sync = true;
            r.packet = buf[bad];
            return r;
        }
        if (got.error != 0) {
            r.error = got.error;
            return r;
        }
        if (got.packets < want) {
            r.short_read = true;
            return r;
        }
    }
    return r;
}

// Whether the bytes at b hold `n` packets in a row that are in sync: ew1's
// top bit is bit 7 of its byte 3, ew2's bit 7 of byte 7.
bool in_sync_run(unsigned char const* b, unsigned n)
{
    for (unsigned i = 0; i < n; ++i, b += packet_size)
        if ((b[3] & 0x80u) != 0 || (b[7] & 0x80u) == 0) return false;
    return true;
}

// The first offset after `from` at which resync_packets packets in a row are
// in sync, at any alignment; `size` when there is none, or when the caller
// asked to stop (err is then ECANCELED).
std::uint64_t find_resync(Input in, std::uint64_t from, std::uint64_t size, ParallelOptions const& o, int& err)
{
    constexpr std::size_t run = resync_packets * packet_size;
    err = 0;
    constexpr std::size_t window = 1 << 16;
    if (in.file == nullptr) {
        unsigned char const* b = in.bytes.data() + in.begin;
        for (std::uint64_t y = from + 1; y + run <= size; ++y) {
            if (in_sync_run(b + y, resync_packets)) return y;
            if (y % window == 0 && stopped(o)) {
                err = ECANCELED;
                return size;
            }
        }
        return size;
    }
    // A window of the file at a time, each overlapping the next by one run.
    static_assert(window > run);
    unsigned char buf[window];
    for (std::uint64_t y = from + 1; y + run <= size;) {
        if (stopped(o)) {
            err = ECANCELED;
            return size;
        }
        std::size_t const want = static_cast<std::size_t>(std::min<std::uint64_t>(window, size - y));
        std::size_t const got = read_bytes_at(*in.file, in.begin + y, buf, want, err);
        if (err != 0) return size;
        if (got < run) break;
        for (std::size_t i = 0; i + run <= got; ++i)
            if (in_sync_run(buf + i, resync_packets)) return y + i;
        y += got - run + 1;
    }
    return size;
}

// The in-sync packets of a range, cut along the slices of a scan: whole
// slices, whose counts the scan has, and at either end of the range a part
// of one, whose counts are known once it has been read.
struct Piece {
    Stretch where;
    KindCounts counts;
    bool counted;
    KindCounts at;   // where the piece's packets go: the range's packets by kind before it
    TimeState time;  // as of its first packet, when it starts where its slice does
    Stretch head;    // the part of its slice before it: read for its time when that is asked for
};

std::vector<Piece> pieces_of(Scan const& s, PacketRange r)
{
    std::vector<Piece> out;
    std::uint64_t const end = r.first + std::min(r.count, s.counts.packets - std::min(r.first, s.counts.packets));
    for (Slice const& sl : s.slices) {
        std::uint64_t const lo = sl.first_pkt_cnt - 1, hi = lo + sl.packets;
        std::uint64_t const a = std::max(lo, r.first), b = std::min(hi, end);
        if (a >= b) continue;
        bool const whole = a == lo && b == hi;
        out.push_back({{sl.offset + (a - lo) * packet_size, b - a, a + 1},
                       whole ? sl.counts : KindCounts{},
                       whole,
                       {},
                       sl.time,
                       {sl.offset, a - lo, sl.first_pkt_cnt}});
    }
    return out;
}

// Reads the `packets` packets of `in` from byte `offset` on, a block at a
// time, and gives each to use(block), which says whether it took it whole.
// They must all be there and in sync, as the scan found them. Returns 0,
// ECANCELED, the errno value of a read, or input_changed when the input no
// longer matches the scan; stops early once another thread has `failed`.
template <typename Use>
int for_each_block(Input in, std::uint64_t offset, std::uint64_t packets, ParallelOptions const& o,
                   std::atomic<int> const& failed, Use use)
{
    Packet64 buf[block_packets];
    for (std::uint64_t done = 0; done < packets && failed.load(std::memory_order_relaxed) == 0;) {
        if (stopped(o)) return ECANCELED;
        std::size_t const want = static_cast<std::size_t>(std::min<std::uint64_t>(block_packets, packets - done));
        ReadAt const rd = read_input(in, offset + done * packet_size, {buf, want});
        std::span<Packet64 const> const block(buf, rd.packets);
        if (rd.error != 0) return rd.error;
        if (rd.packets < want || find_out_of_sync(block) < rd.packets) return input_changed;
        if (!use(block)) return input_changed;
        done += want;
    }
    return 0;
}

// Whether `a`, kind by kind, is at most `b`.
bool within(KindCounts const& a, KindCounts const& b)
{
    return a.packets <= b.packets && a.events <= b.events && a.elapsed_time <= b.elapsed_time &&
           a.horiz_bed_pos <= b.horiz_bed_pos && a.lost_event_tally <= b.lost_event_tally &&
           a.unrecognised <= b.unrecognised;
}

// The sum of a and b, kind by kind, held at the greatest value where it
// would pass it (so that an unbounded room stays unbounded).
KindCounts plus(KindCounts const& a, KindCounts const& b)
{
    auto add = [](auto x, auto y) {
        return x > std::numeric_limits<decltype(x)>::max() - y ? std::numeric_limits<decltype(x)>::max() : x + y;
    };
    return {add(a.packets, b.packets),
            add(a.events, b.events),
            add(a.elapsed_time, b.elapsed_time),
            add(a.horiz_bed_pos, b.horiz_bed_pos),
            add(a.lost_event_tally, b.lost_event_tally),
            add(a.unrecognised, b.unrecognised)};
}

// Reads piece `i` a block at a time and hands each block to `v`: each block
// is counted before it is handed out and must lie within the piece's counts
// when the scan counted it (else input_changed; they lie within `room`, and
// must be filled exactly by its end), else within `room` (else EOVERFLOW). A piece
// that was not counted receives its counts. Returns 0 or the error that
// ended it.
int run_piece(Scan const& s, Piece& p, std::size_t i, KindCounts const& room, BlockVisitor v,
              std::atomic<int> const& failed)
{
    KindCounts const end = p.counted ? plus(p.at, p.counts) : room;
    KindCounts at = p.at;
    TimeState time = p.time;
    MsBounds ms{};
    if (v.time && p.head.packets != 0) {
        // The piece starts inside its slice: the stream's time as of its
        // first packet is the slice's, carried over the packets before it.
        int const err =
            for_each_block(s.in, p.head.offset, p.head.packets, s.options, failed, [&](std::span<Packet64 const> b) {
                count_kinds(b, time, ms);
                return true;
            });
        if (err != 0) return err;
    }
    int visit_err = 0;
    bool over = false;
    int err =
        for_each_block(s.in, p.where.offset, p.where.packets, s.options, failed, [&](std::span<Packet64 const> b) {
            TimeState const before = time;
            KindCounts const c = count_kinds(b, time, ms);
            KindCounts const next = plus(at, c);
            if (!within(next, end)) {
                over = !p.counted;  // past the caller's room; a counted piece's end lies within it
                return false;
            }
            visit_err = v.call(v.ctx, {b, p.where.first_pkt_cnt + (at.packets - p.at.packets), at, c, i, before});
            at = next;
            return visit_err == 0;
        });
    if (visit_err != 0) return visit_err;
    if (over) return EOVERFLOW;
    if (err == 0 && p.counted && at != end && failed.load() == 0) err = input_changed;
    if (err == 0 && !p.counted) {
        KindCounts c = at;
        c.packets -= p.at.packets;
        c.events -= p.at.events;
        c.elapsed_time -= p.at.elapsed_time;
        c.horiz_bed_pos -= p.at.horiz_bed_pos;
        c.lost_event_tally -= p.at.lost_event_tally;
        c.unrecognised -= p.at.unrecognised;
        p.counts = c;
        p.counted = true;
    }
    return err;
}

}  // namespace

unsigned threads_for(ParallelOptions const& o, std::uint64_t packets) { return choose_threads(o, packets); }

int scan_packets(Scan& s, Input in, ParallelOptions const& o)
{
    s = Scan{};
    s.in = in;
    s.options = o;
    std::uint64_t const size = input_size(in);
    s.options.threads = choose_threads(o, size / packet_size);
    std::uint64_t start = 0;
    TimeState time{};  // as of the next slice: carried across gaps, as pkt_cnt is
    try {
        for (;;) {
            // One stretch of the input, from `start` (any alignment) to its
            // end or to its first packet out of sync.
            std::uint64_t const n = (size - start) / packet_size;
            std::uint64_t const per =
                o.slice_packets != 0 ? o.slice_packets
                                     : std::max<std::uint64_t>(packets_per_thread, n / (4 * s.options.threads) + 1);
            std::size_t const slices = static_cast<std::size_t>(n / per + (n % per != 0 ? 1 : 0));
            std::vector<SliceScan> found(slices);
            std::atomic<std::size_t> first_end{SIZE_MAX};  // the first slice that ends the stretch
            std::atomic<bool> cancelled{false};
            parallel_for(slices, s.options.threads, [&](std::size_t j) {
                if (j > first_end.load(std::memory_order_relaxed)) return;  // after the end: never used
                bool c = false;
                std::uint64_t const lo = j * per;
                found[j] = scan_slice(in, start + lo * packet_size, std::min(per, n - lo), o, c);
                if (c) cancelled = true;
                SliceScan const& f = found[j];
                if (f.out_of_sync || f.short_read || f.error != 0) {
                    std::size_t cur = first_end.load();
                    while (j < cur && !first_end.compare_exchange_weak(cur, j)) {
                    }
                }
            });
            if (cancelled.load()) return ECANCELED;

            std::uint64_t const seg_first = s.counts.packets;
            SliceScan const* last = nullptr;
            for (std::size_t j = 0; j < slices; ++j) {
                SliceScan const& f = found[j];
                if (f.counts.packets != 0) {
                    s.slices.push_back({{start + j * per * packet_size, f.counts.packets, s.counts.packets + 1},
                                        f.counts,
                                        s.counts,
                                        time,
                                        f.ms});
                    s.counts += f.counts;
                    if (f.last.ms != no_ms) time.ms = f.last.ms;
                    if (f.last.hbp_se != no_hbp) time.hbp_se = f.last.hbp_se;
                }
                if (f.out_of_sync || f.short_read || f.error != 0) {
                    last = &f;
                    break;
                }
            }
            std::uint64_t const seg_packets = s.counts.packets - seg_first;
            if (seg_packets != 0) s.segments.push_back({start, seg_packets, seg_first + 1});

            ReadEnd& e = s.end;
            e.pkt_cnt = s.counts.packets;
            if (last == nullptr) {
                e.kind = EndKind::end_of_input;
                e.fragment = static_cast<std::uint8_t>((size - start) % packet_size);
                return 0;
            }
            if (last->error != 0) {
                e.kind = EndKind::read_error;
                e.error = last->error;
                return e.error;
            }
            if (last->short_read) return input_changed;  // the file shrank since it was opened
            std::uint64_t const bad = start + seg_packets * packet_size;
            e.kind = EndKind::out_of_sync;
            e.offset = bad;
            e.packet = last->packet;
            if (!o.recover) return 0;
            int err = 0;
            std::uint64_t const next = find_resync(in, bad, size, o, err);
            if (err == ECANCELED) return ECANCELED;
            if (err != 0) {
                e = {EndKind::read_error, 0, err, s.counts.packets, 0, {}};
                return err;
            }
            s.gaps.push_back({bad, next - bad, s.counts.packets, last->packet, next < size});
            if (next >= size) return 0;  // the gap runs to the end: the end stays out of sync
            start = next;
        }
    } catch (std::bad_alloc const&) {
        return ENOMEM;
    }
}

int count_range(Scan const& s, PacketRange r, KindCounts& out)
{
    out = {};
    std::vector<Piece> pieces;
    try {
        pieces = pieces_of(s, r);
    } catch (std::bad_alloc const&) {
        return ENOMEM;
    }
    std::atomic<int> failed{0};
    parallel_for(pieces.size(), s.options.threads, [&](std::size_t i) {
        Piece& p = pieces[i];
        if (p.counted) return;
        int const err =
            for_each_block(s.in, p.where.offset, p.where.packets, s.options, failed, [&](std::span<Packet64 const> b) {
                p.counts += count_kinds(b);
                return true;
            });
        if (err != 0) failed = err;
    });
    if (int const err = failed.load()) return err;
    for (Piece const& p : pieces) out += p.counts;
    return 0;
}

KindCounts range_room(Scan const& s, PacketRange r)
{
    KindCounts room{};
    try {
        for (Piece const& p : pieces_of(s, r)) {
            KindCounts const most{p.where.packets, p.where.packets, p.where.packets,
                                  p.where.packets, p.where.packets, p.where.packets};
            room += p.counted ? p.counts : most;
        }
    } catch (std::bad_alloc const&) {
        return unbounded;
    }
    return room;
}

int visit_blocks(Scan const& s, PacketRange r, KindCounts const& room, BlockVisitor v, KindCounts* visited)
{
    if (visited != nullptr) *visited = {};
    std::vector<Piece> pieces;
    try {
        pieces = pieces_of(s, r);
    } catch (std::bad_alloc const&) {
        return ENOMEM;
    }
    if (pieces.empty()) return 0;
    std::atomic<int> failed{0};
    // A range that starts inside a slice: that part is read first, alone, as
    // where every later piece goes depends on its counts. Every other piece
    // then has its place, whatever the last one holds, and each byte of the
    // range is read once.
    std::size_t first = 0;
    if (!pieces[0].counted) {
        if (int const err = run_piece(s, pieces[0], 0, room, v, failed)) return err;
        first = 1;
    }
    KindCounts at = first == 1 ? pieces[0].counts : KindCounts{};
    for (std::size_t i = first; i < pieces.size(); ++i) {
        pieces[i].at = at;
        at = plus(at, pieces[i].counts);
    }
    if (!within(at, room)) return EOVERFLOW;  // the counted pieces alone need more room
    parallel_for(pieces.size() - first, s.options.threads, [&](std::size_t k) {
        if (int const err = run_piece(s, pieces[first + k], first + k, room, v, failed)) failed = err;
    });
    if (int const err = failed.load()) return err;
    if (visited != nullptr)
        for (Piece const& p : pieces) *visited += p.counts;
    return 0;
}

int decode_range(Scan const& s, PacketRange r, EventColumns const& ev, TagColumns const& tags, KindCounts* decoded)
{
    // Each block goes to its own place in each column, for its own packets
    // of each kind: the library has checked that it lies within the room.
    auto decode = [&](Block const& b) {
        TimeState time = b.time;
        KindCounts const got = decode_columns(b.packets, b.first_pkt_cnt, events_from(ev, b.at.events, b.counts.events),
                                              tags_from(tags, b.at, b.counts), &time);
        return got == b.counts ? 0 : EOVERFLOW;
    };
    bool const timed = ev.ms.data() != nullptr || ev.hbp_se.data() != nullptr;
    return visit_range(s, r, columns_room(ev, tags), decode, decoded, timed);
}

}  // namespace pkt64
