#include <pkt64/window.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <new>
#include <span>

namespace pkt64 {
namespace {

bool in_window(std::int32_t ms, std::int64_t t0, std::int64_t t1) { return ms != no_ms && ms >= t0 && ms < t1; }

// Hands `use(first, n, time)` each run of consecutive packets of `b` whose
// ms lies in the window: packets b.packets[first..first+n-1], the stream's
// time as of the first. A run starts at an elapsed-time tag that opens an
// interval inside the window (or at the block's start) and ends before one
// that opens an interval outside it. An elapsed-time tag belongs to the
// interval it opens, any other packet to the one open before it: whether a
// packet lies in the window changes only at an elapsed-time tag, and the
// walk goes from tag to tag, over the events between them.
template <typename Use>
int for_each_run(Block const& b, std::int64_t t0, std::int64_t t1, Use use)
{
    TimeState time = b.time;
    TimeState run_time = time;
    Packet64 const* const p = b.packets.data();
    std::size_t const n = b.packets.size();
    std::size_t run = in_window(time.ms, t0, t1) ? 0 : SIZE_MAX;  // where the current run began
    for (std::size_t i = 0;; ++i) {
        while (i < n && !is_tag(p[i])) ++i;
        if (i == n) break;
        TagKind const k = classify_tag(p[i]);
        if (k == TAG64_HorizBedPos) time.hbp_se = decode_horiz_bed_pos(p[i]).hbp_se;
        if (k != TAG64_ElapsedTime) continue;
        TimeState const before = time;
        time.ms = static_cast<std::int32_t>(decode_elapsed_time(p[i]));
        bool const in = in_window(time.ms, t0, t1);
        if (in && run == SIZE_MAX) {
            run = i;
            run_time = before;
        } else if (!in && run != SIZE_MAX) {
            if (i != run)
                if (int const err = use(run, i - run, run_time)) return err;
            run = SIZE_MAX;
        }
    }
    if (run != SIZE_MAX && run != n) return use(run, n - run, run_time);
    return 0;
}

// Counts the window's packets of each piece of each range: out[r][piece].
int count_pieces(Scan const& s, Window const& w, std::vector<std::vector<KindCounts>>& out)
{
    out.assign(w.ranges.size(), {});
    for (std::size_t r = 0; r < w.ranges.size(); ++r) {
        std::vector<KindCounts>& pieces = out[r];
        pieces.resize(s.slices.size() + 2);  // a range has at most as many pieces as slices
        int const err = visit_range(
            s, w.ranges[r], unbounded,
            [&](Block const& b) {
                return for_each_run(b, w.t0, w.t1, [&](std::size_t first, std::size_t n, TimeState) {
                    pieces[b.piece] += count_kinds(b.packets.subspan(first, n));
                    return 0;
                });
            },
            nullptr, true);
        if (err != 0) return err;
    }
    return 0;
}

// The rows of each kind of one part of the columns, [from, from + n), moved
// to `to` (to <= from: the rows only ever move towards the start).
template <typename T>
void move_rows(std::span<T> c, std::size_t from, std::size_t to, std::size_t n)
{
    if (c.data() != nullptr && n != 0 && from != to) std::memmove(c.data() + to, c.data() + from, n * sizeof(T));
}

// The rows of a strided column, [from, from + n), moved to `to` (to <=
// from), a row at a time in order: rows apart never overlap.
template <typename T>
void move_rows(Strided<T> const& c, std::size_t from, std::size_t to, std::size_t n)
{
    if (c.data == nullptr || n == 0 || from == to) return;
    auto* const b = static_cast<unsigned char*>(c.data);
    for (std::size_t i = 0; i < n; ++i) std::memcpy(b + (to + i) * c.stride, b + (from + i) * c.stride, sizeof(T));
}

// The rows of each kind of the columns, contiguous or strided, [from, from
// + n), moved to `to` (to <= from).
template <typename Ev, typename Tags>
void move_part(Ev const& ev, Tags const& tags, KindCounts const& from, KindCounts const& to, KindCounts const& n)
{
    std::size_t const f = from.events, t = to.events, e = n.events;
    move_rows(ev.pkt_cnt, f, t, e);
    move_rows(ev.ax, f, t, e);
    move_rows(ev.bx, f, t, e);
    move_rows(ev.xe, f, t, e);
    move_rows(ev.ay, f, t, e);
    move_rows(ev.by, f, t, e);
    move_rows(ev.ae, f, t, e);
    move_rows(ev.be, f, t, e);
    move_rows(ev.tof, f, t, e);
    move_rows(ev.prompt, f, t, e);
    move_rows(ev.ms, f, t, e);
    move_rows(ev.hbp_se, f, t, e);
    move_rows(tags.elapsed_time_pkt_cnt, from.elapsed_time, to.elapsed_time, n.elapsed_time);
    move_rows(tags.ms, from.elapsed_time, to.elapsed_time, n.elapsed_time);
    move_rows(tags.horiz_bed_pos_pkt_cnt, from.horiz_bed_pos, to.horiz_bed_pos, n.horiz_bed_pos);
    move_rows(tags.hbp, from.horiz_bed_pos, to.horiz_bed_pos, n.horiz_bed_pos);
    move_rows(tags.hbp_se, from.horiz_bed_pos, to.horiz_bed_pos, n.horiz_bed_pos);
    move_rows(tags.lost_event_tally_pkt_cnt, from.lost_event_tally, to.lost_event_tally, n.lost_event_tally);
    move_rows(tags.lost, from.lost_event_tally, to.lost_event_tally, n.lost_event_tally);
}

// A run of packets into columns of either kind, contiguous or strided (the
// fields of records, which the decode writes in place).
KindCounts decode_cols(std::span<Packet64 const> run, std::uint64_t first_pkt_cnt, EventColumns const& ev,
                       TagColumns const& tags, TimeState* time)
{
    return decode_columns(run, first_pkt_cnt, ev, tags, time);
}
KindCounts decode_cols(std::span<Packet64 const> run, std::uint64_t first_pkt_cnt, StridedEventColumns const& ev,
                       StridedTagColumns const& tags, TimeState* time)
{
    return decode_strided(run, first_pkt_cnt, ev, tags, time);
}

// The columns a window is decoded into, behind what the decode asks of
// them: the rows each kind has room for, a run of packets decoded into the
// rows of each kind from `at` on (`n` of them), and rows moved towards the
// start.
template <typename Ev, typename Tags>
struct Cols {
    Ev const& ev;
    Tags const& tags;

    KindCounts room() const { return columns_room(ev, tags); }
    KindCounts decode(std::span<Packet64 const> run, std::uint64_t first_pkt_cnt, KindCounts const& at,
                      KindCounts const& n, TimeState* time) const
    {
        return decode_cols(run, first_pkt_cnt, events_from(ev, at.events, n.events), tags_from(tags, at, n), time);
    }
    void move(KindCounts const& from, KindCounts const& to, KindCounts const& n) const
    {
        move_part(ev, tags, from, to, n);
    }
};

// Whether `a`, kind by kind, is at most `b`.
bool within(KindCounts const& a, KindCounts const& b)
{
    return a.packets <= b.packets && a.events <= b.events && a.elapsed_time <= b.elapsed_time &&
           a.horiz_bed_pos <= b.horiz_bed_pos && a.lost_event_tally <= b.lost_event_tally &&
           a.unrecognised <= b.unrecognised;
}

// The part of the columns that one piece of a range (a slice, or the part
// of one at either end of the range) writes: room for all its packets of
// each kind from `base` on, of which it fills the first `got`.
struct Part {
    PacketRange where;
    KindCounts base;
    KindCounts room;
    KindCounts got;
    bool inside;  // a whole slice whose every packet has an ms in the window
};

// The parts of each range, laid out one after the other in stream order
// (out[r][piece], as visit_range numbers a range's pieces), and the room
// they need together.
KindCounts lay_out(Scan const& s, Window const& w, std::vector<std::vector<Part>>& out)
{
    out.assign(w.ranges.size(), {});
    KindCounts at{};
    for (std::size_t r = 0; r < w.ranges.size(); ++r) {
        PacketRange const g = w.ranges[r];
        for (Slice const& sl : s.slices) {
            std::uint64_t const lo = sl.first_pkt_cnt - 1, hi = lo + sl.packets;
            std::uint64_t const a = std::max(lo, g.first), b = std::min(hi, g.first + g.count);
            if (a >= b) continue;
            bool const whole = a == lo && b == hi;
            auto const e = static_cast<std::size_t>(std::min<std::uint64_t>(b - a, SIZE_MAX));
            KindCounts const room = whole ? sl.counts : KindCounts{b - a, e, e, e, e, e};
            bool const tags_inside = sl.ms.least > sl.ms.greatest || (sl.ms.least >= w.t0 && sl.ms.greatest < w.t1);
            out[r].push_back({{a, b - a}, at, room, {}, whole && in_window(sl.time.ms, w.t0, w.t1) && tags_inside});
            at += room;
        }
    }
    return at;
}

// decode_window in one read of the window's stretches: each piece decoded
// into the room its slice's counts give it, then the pieces' rows moved
// together, towards the start, in stream order. The first piece of a
// range, where the window begins, mostly holds fewer rows than its room:
// its rows are counted first (its stretch alone read twice), so that the
// pieces after it start where its rows end, a piece that the window covers
// whole is not moved at all, and every piece is decoded at once.
template <typename Cols>
int decode_in_room(Scan const& s, Window const& w, std::vector<std::vector<Part>>& parts, Cols const& cols,
                   KindCounts& total)
{
    total = {};
    KindCounts next{};  // where the next range's first piece goes
    for (std::size_t r = 0; r < w.ranges.size(); ++r) {
        std::vector<Part>& pr = parts[r];
        if (pr.empty()) continue;
        auto visit = [&](PacketRange g, std::size_t first_part) {
            return visit_range(
                s, g, unbounded,
                [&](Block const& b) {
                    if (first_part + b.piece >= pr.size()) return input_changed;
                    Part& p = pr[first_part + b.piece];
                    auto put = [&](std::span<Packet64 const> run, std::uint64_t first_pkt_cnt, TimeState time,
                                   KindCounts const& c) {
                        KindCounts after = p.got;
                        after += c;
                        if (!within(after, p.room)) return input_changed;
                        KindCounts at = p.base;
                        at += p.got;
                        KindCounts const got = cols.decode(run, first_pkt_cnt, at, c, &time);
                        if (got != c) return input_changed;
                        p.got = after;
                        return 0;
                    };
                    if (p.inside) return put(b.packets, b.first_pkt_cnt, b.time, b.counts);
                    return for_each_run(b, w.t0, w.t1, [&](std::size_t first, std::size_t n, TimeState time) {
                        std::span<Packet64 const> const run = b.packets.subspan(first, n);
                        return put(run, b.first_pkt_cnt + first, time, count_kinds(run));
                    });
                },
                nullptr, true);
        };
        // The bases lay_out gave are the most each piece can need; here they
        // only move towards the start. The first piece's rows of the window
        // are counted first, in a read of its stretch that writes nothing,
        // so that every piece has its place and all are decoded at once.
        if (pr.size() > 1 && !pr[0].inside) {
            KindCounts c{};
            int const err = visit_range(
                s, pr[0].where, unbounded,
                [&](Block const& b) {
                    return for_each_run(b, w.t0, w.t1, [&](std::size_t first, std::size_t n, TimeState) {
                        c += count_kinds(b.packets.subspan(first, n));
                        return 0;
                    });
                },
                nullptr, true);
            if (err != 0) return err;
            if (!within(c, pr[0].room)) return input_changed;
            pr[0].room = c;
        }
        for (Part& p : pr) {
            p.base = next;
            next += p.room;
        }
        if (int const err = visit(w.ranges[r], 0)) return err;
    }
    for (std::vector<Part> const& pr : parts)
        for (Part const& p : pr) {
            cols.move(p.base, total, p.got);
            total += p.got;
        }
    return 0;
}

// decode_window into either kind of columns.
template <typename Cols>
int decode_into(Scan const& s, Window const& w, Cols const& cols, KindCounts* decoded)
{
    if (decoded != nullptr) *decoded = {};
    // Columns with room for every packet of the window's stretches (as
    // range_room gives it) are filled in one read of them; columns of the
    // window's own size need its counts first, and so a read more.
    {
        std::vector<std::vector<Part>> parts;
        KindCounts total{};
        try {
            total = lay_out(s, w, parts);
        } catch (std::bad_alloc const&) {
            return ENOMEM;
        }
        if (within(total, cols.room())) {
            int const err = decode_in_room(s, w, parts, cols, total);
            if (err == 0 && decoded != nullptr) *decoded = total;
            return err;
        }
    }
    // The window's packets of each piece are counted first, so that each
    // piece knows its place in the columns: a second read of the window's
    // stretches alone. start[r][k] is where piece k of range r begins, and
    // start[r][k + 1] where it must end.
    std::vector<std::vector<KindCounts>> start;
    try {
        if (int const err = count_pieces(s, w, start)) return err;
    } catch (std::bad_alloc const&) {
        return ENOMEM;
    }
    KindCounts total{};
    for (auto& r : start)
        for (KindCounts& c : r) {
            KindCounts const n = c;
            c = total;
            total += n;
        }
    auto within_kinds = [](KindCounts const& a, KindCounts const& b) {
        return a.events <= b.events && a.elapsed_time <= b.elapsed_time && a.horiz_bed_pos <= b.horiz_bed_pos &&
               a.lost_event_tally <= b.lost_event_tally;
    };
    if (!within_kinds(total, cols.room())) return EOVERFLOW;
    for (std::size_t r = 0; r < w.ranges.size(); ++r) {
        std::vector<KindCounts> const& from = start[r];
        std::vector<KindCounts> place;  // each piece's next place, as its blocks come in order
        try {
            place = from;
        } catch (std::bad_alloc const&) {
            return ENOMEM;
        }
        int err = visit_range(
            s, w.ranges[r], unbounded,
            [&](Block const& b) {
                return for_each_run(b, w.t0, w.t1, [&](std::size_t first, std::size_t n, TimeState time) {
                    std::span<Packet64 const> const run = b.packets.subspan(first, n);
                    KindCounts const c = count_kinds(run);
                    KindCounts& p = place[b.piece];
                    KindCounts next = p;
                    next += c;
                    // Within the place the count gave the piece, or the input
                    // changed between the two reads.
                    if (!within_kinds(next, from[b.piece + 1])) return input_changed;
                    KindCounts const got = cols.decode(run, b.first_pkt_cnt + first, p, c, &time);
                    if (got != c) return input_changed;
                    p = next;
                    return 0;
                });
            },
            nullptr, true);
        for (std::size_t k = 0; err == 0 && k + 1 < place.size(); ++k)
            if (!within_kinds(from[k + 1], place[k])) err = input_changed;  // a piece left rows unwritten
        if (err != 0) return err;
    }
    if (decoded != nullptr) *decoded = total;
    return 0;
}

}  // namespace

int find_window(Scan const& s, std::int64_t t0, std::int64_t t1, Window& w)
{
    w = Window{};
    w.t0 = t0;
    w.t1 = t1;
    if (t0 >= t1) return 0;
    try {
        for (Slice const& sl : s.slices) {
            // A slice's packets have the ms it starts with, or one of its
            // elapsed-time tags', which lie within its bounds.
            bool const can = in_window(sl.time.ms, t0, t1) ||
                             (sl.ms.least <= sl.ms.greatest && sl.ms.least < t1 && sl.ms.greatest >= t0);
            if (!can) continue;
            PacketRange const r{sl.first_pkt_cnt - 1, sl.packets};
            if (!w.ranges.empty() && w.ranges.back().first + w.ranges.back().count == r.first)
                w.ranges.back().count += r.count;
            else
                w.ranges.push_back(r);
            w.packets += r.count;
        }
    } catch (std::bad_alloc const&) {
        return ENOMEM;
    }
    return 0;
}

int count_window(Scan const& s, Window const& w, KindCounts& out)
{
    out = {};
    std::vector<std::vector<KindCounts>> pieces;
    try {
        if (int const err = count_pieces(s, w, pieces)) return err;
    } catch (std::bad_alloc const&) {
        return ENOMEM;
    }
    for (auto const& r : pieces)
        for (KindCounts const& c : r) out += c;
    return 0;
}

int decode_window(Scan const& s, Window const& w, EventColumns const& ev, TagColumns const& tags, KindCounts* decoded)
{
    return decode_into(s, w, Cols<EventColumns, TagColumns>{ev, tags}, decoded);
}

int decode_window(Scan const& s, Window const& w, StridedEventColumns const& ev, StridedTagColumns const& tags,
                  KindCounts* decoded)
{
    return decode_into(s, w, Cols<StridedEventColumns, StridedTagColumns>{ev, tags}, decoded);
}

}  // namespace pkt64
