#include <pkt64/frames.h>

#include <pkt64/pkt64.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <new>

namespace pkt64 {
namespace {

constexpr std::int64_t untimed_frame = -1;
constexpr std::int64_t outside_frame = -2;

// The frame that holds `ms`, and the ms it holds: [lo, hi). Without a
// time, or outside every frame, an empty interval, so that the next
// elapsed-time tag is looked up again.
struct Located {
    std::int64_t frame, lo, hi;
};

Located locate(FrameEdges const& e, std::int32_t ms)
{
    if (ms == no_ms) return {untimed_frame, 0, 0};
    std::int64_t const m = ms;
    if (e.width_ms > 0) {
        if (m < e.origin_ms) return {outside_frame, 0, 0};
        std::int64_t const k = (m - e.origin_ms) / e.width_ms;
        return {k, e.origin_ms + k * e.width_ms, e.origin_ms + (k + 1) * e.width_ms};
    }
    auto const after = std::upper_bound(e.edges.begin(), e.edges.end(), m);
    if (after == e.edges.begin() || after == e.edges.end()) return {outside_frame, 0, 0};
    return {after - e.edges.begin() - 1, after[-1], after[0]};
}

bool valid(FrameEdges const& e)
{
    if (e.width_ms > 0) return true;
    if (e.width_ms < 0 || e.edges.size() < 2) return false;
    for (std::size_t i = 1; i < e.edges.size(); ++i)
        if (e.edges[i] <= e.edges[i - 1]) return false;
    return true;
}

// What a run of consecutive packets of one frame adds to it.
struct Run {
    std::uint64_t packets, events, prompt, lost_tallies, lost, bed_tags;
    std::int32_t first_hbp;  // the bed position as of the run's first event
};

// The place of `frame`'s row in `p`, made when there is none.
std::size_t row_of(FramePiece& p, std::int64_t frame)
{
    std::vector<FrameTallyRow>& rows = p.rows;
    // Runs of one frame mostly follow each other, and frames mostly grow.
    if (!rows.empty() && rows.back().frame == frame) return rows.size() - 1;
    if (p.sorted && (rows.empty() || frame > rows.back().frame)) {
        rows.push_back({frame, 0, 0, 0, 0, 0, 0, no_hbp, false});
        return rows.size() - 1;
    }
    if (p.sorted) {
        auto const at = std::lower_bound(rows.begin(), rows.end(), frame,
                                         [](FrameTallyRow const& r, std::int64_t f) { return r.frame < f; });
        if (at != rows.end() && at->frame == frame) return static_cast<std::size_t>(at - rows.begin());
        // A frame below the greatest so far, and new: from now on an index.
        for (std::size_t i = 0; i < rows.size(); ++i) p.index.emplace(rows[i].frame, i);
        p.sorted = false;
    } else if (auto const it = p.index.find(frame); it != p.index.end()) {
        return it->second;
    }
    rows.push_back({frame, 0, 0, 0, 0, 0, 0, no_hbp, false});
    p.index.emplace(frame, rows.size() - 1);
    return rows.size() - 1;
}

// Adds to `a`, a frame's row as a stretch tallies it or as it is handed
// out, the counts of `b`, packets of the same frame that come after a's in
// the stream; the first of them with an event gives the bed (`has_event`
// says whether a's packets hold one yet).
template <typename Row>
void add_counts(Row& a, bool& has_event, FrameTallyRow const& b)
{
    a.packets += b.packets;
    a.events += b.events;
    a.prompt += b.prompt;
    a.lost_tallies += b.lost_tallies;
    a.lost += b.lost;
    a.bed_tags += b.bed_tags;
    if (!has_event && b.has_event) {
        has_event = true;
        a.hbp_se = b.hbp_se;
    }
}

void add_row(FrameTallyRow& a, FrameTallyRow const& b) { add_counts(a, a.has_event, b); }

void add_run(FramePiece& p, std::int64_t frame, Run const& r)
{
    if (r.packets == 0) return;
    add_row(p.rows[row_of(p, frame)],
            {frame, r.packets, r.events, r.prompt, r.lost_tallies, r.lost, r.bed_tags, r.first_hbp, r.events != 0});
}

void set_rates(FrameRow& r)
{
    // Events times 1000 is exact below 2^53 / 1000: one rounding, in the
    // division.
    auto const width = static_cast<double>(r.end_ms - r.start_ms);
    r.rate = static_cast<double>(r.events) * 1000.0 / width;
    r.corrected_rate = (static_cast<double>(r.events) + static_cast<double>(r.lost)) * 1000.0 / width;
}

FrameRow no_frame() { return {no_ms, no_ms, 0, 0, 0, 0, 0, 0, no_hbp, 0, 0}; }

}  // namespace

int start_frames(FrameTally& t, std::size_t pieces, FrameEdges const& e)
{
    t = FrameTally{};
    if (!valid(e)) return EINVAL;
    t.edges = e;
    try {
        t.pieces.resize(pieces);
        // Room for the frames a stretch of a run meets, made here rather
        // than on the threads: a thread's first allocation costs it an arena
        // of the C library's.
        for (FramePiece& p : t.pieces) p.rows.reserve(16);
    } catch (std::bad_alloc const&) {
        return ENOMEM;
    }
    return 0;
}

int add_frames(FrameTally& t, Block const& b)
{
    FramePiece& p = t.pieces[b.piece];
    FrameEdges const& e = t.edges;
    Located where = locate(e, b.time.ms);
    std::int32_t hbp = b.time.hbp_se;
    Run run{0, 0, 0, 0, 0, 0, hbp};
    // Event counts are kept apart, in locals: nearly every packet is an
    // event, and the block is walked from tag to tag, 64 packets a mask of
    // its tags and one of its events with prompt set, the events between
    // two tags counted at once from those masks.
    std::uint64_t events = 0, prompt = 0;
    std::size_t start = 0;  // the run's first packet in the block
    std::size_t const n = b.packets.size();
    try {
        for (std::size_t base = 0; base < n; base += 64) {
            std::span<Packet64 const> const w = b.packets.subspan(base, std::min<std::size_t>(64, n - base));
            std::uint64_t const prompts = prompt_mask(w);
            std::size_t done = 0;  // the window's packets before it are counted
            // Events and prompt among the window's packets [done, k).
            auto events_to = [&](std::size_t k) {
                auto const below = [](std::size_t j) {
                    return j >= 64 ? ~std::uint64_t{0} : (std::uint64_t{1} << j) - 1;
                };
                events += k - done;
                prompt += static_cast<std::uint64_t>(std::popcount(prompts & below(k) & ~below(done)));
            };
            for (std::uint64_t m = block_tags(b, base); m != 0; m &= m - 1) {
                std::size_t const k = static_cast<std::size_t>(std::countr_zero(m));
                std::size_t const i = base + k;
                Packet64 const pk = b.packets[i];
                events_to(k);
                done = k + 1;
                switch (classify_tag(pk)) {
                case TAG64_ElapsedTime: {
                    auto const ms = static_cast<std::int32_t>(decode_elapsed_time(pk));
                    if (ms >= where.lo && ms < where.hi) break;  // the same frame: the run goes on
                    Located const next = locate(e, ms);
                    if (next.frame == where.frame) {
                        where = next;
                        break;
                    }
                    run.packets = i - start;
                    run.events = events;
                    run.prompt = prompt;
                    add_run(p, where.frame, run);
                    run = {0, 0, 0, 0, 0, 0, hbp};
                    events = prompt = 0;
                    start = i;  // the tag opens its own interval
                    where = next;
                    break;
                }
                case TAG64_HorizBedPos:
                    hbp = decode_horiz_bed_pos(pk).hbp_se;
                    if (events == 0) run.first_hbp = hbp;  // no event of the run yet
                    ++run.bed_tags;
                    break;
                case TAG64_LostEventTally:
                    ++run.lost_tallies;
                    run.lost += decode_lost_event_tally(pk);
                    break;
                case TAG64_Unrecognised: break;
                }
            }
            events_to(w.size());
        }
        run.packets = n - start;
        run.events = events;
        run.prompt = prompt;
        add_run(p, where.frame, run);
    } catch (std::bad_alloc const&) {
        return ENOMEM;
    }
    return 0;
}

int finish_frames(FrameTally& t, Frames& out)
{
    out.rows.clear();
    out.untimed = no_frame();
    out.outside = no_frame();
    FrameEdges const& e = t.edges;
    bool untimed_event = false, outside_event = false;
    auto apart = [&](FrameTallyRow const& a) {
        if (a.frame == untimed_frame)
            add_counts(out.untimed, untimed_event, a);
        else
            add_counts(out.outside, outside_event, a);
    };
    try {
        for (FramePiece& p : t.pieces) p.index = {};  // no longer needed: its memory is the rows'
        if (e.width_ms == 0) {
            // A row for every frame between the edges, filled piece after
            // piece, in stream order.
            out.rows.resize(e.edges.size() - 1, no_frame());
            std::vector<bool> has_event(out.rows.size());
            for (std::size_t i = 0; i < out.rows.size(); ++i) {
                out.rows[i].start_ms = e.edges[i];
                out.rows[i].end_ms = e.edges[i + 1];
            }
            for (FramePiece const& p : t.pieces) {
                for (FrameTallyRow const& a : p.rows) {
                    if (a.frame < 0) {
                        apart(a);
                        continue;
                    }
                    auto const k = static_cast<std::size_t>(a.frame);
                    bool h = has_event[k];
                    add_counts(out.rows[k], h, a);
                    has_event[k] = h;
                }
            }
        } else {
            // Each piece holds a frame once: sorted by frame, the pieces are
            // merged by (frame, piece), so that a frame's rows come in
            // stream order.
            for (FramePiece& p : t.pieces)
                if (!p.sorted)
                    std::sort(p.rows.begin(), p.rows.end(),
                              [](FrameTallyRow const& a, FrameTallyRow const& b) { return a.frame < b.frame; });
            struct Cursor {
                std::int64_t frame;
                std::size_t piece, at;
            };
            auto later = [](Cursor const& a, Cursor const& b) {
                return a.frame != b.frame ? a.frame > b.frame : a.piece > b.piece;
            };
            std::size_t most = 0;  // rows: at most one for each piece's row
            for (FramePiece const& p : t.pieces) most += p.rows.size();
            out.rows.reserve(most);
            std::vector<Cursor> heap;
            for (std::size_t i = 0; i < t.pieces.size(); ++i)
                if (!t.pieces[i].rows.empty()) heap.push_back({t.pieces[i].rows[0].frame, i, 0});
            std::make_heap(heap.begin(), heap.end(), later);
            bool has_event = false;
            while (!heap.empty()) {
                std::pop_heap(heap.begin(), heap.end(), later);
                Cursor& c = heap.back();
                std::vector<FrameTallyRow> const& rows = t.pieces[c.piece].rows;
                FrameTallyRow const& a = rows[c.at];
                if (a.frame < 0) {
                    apart(a);
                } else {
                    if (out.rows.empty() || out.rows.back().start_ms != e.origin_ms + a.frame * e.width_ms) {
                        out.rows.push_back(no_frame());
                        out.rows.back().start_ms = e.origin_ms + a.frame * e.width_ms;
                        out.rows.back().end_ms = out.rows.back().start_ms + e.width_ms;
                        has_event = false;
                    }
                    add_counts(out.rows.back(), has_event, a);
                }
                if (++c.at < rows.size()) {
                    c.frame = rows[c.at].frame;
                    std::push_heap(heap.begin(), heap.end(), later);
                } else {
                    heap.pop_back();
                }
            }
        }
    } catch (std::bad_alloc const&) {
        return ENOMEM;
    }
    t.pieces.clear();
    t.pieces.shrink_to_fit();
    for (FrameRow& r : out.rows) set_rates(r);
    return 0;
}

int settle_frames(FrameTally& t, Scan const& s)
{
    if (t.pieces.size() < s.slices.size()) return EINVAL;
    try {
        for (std::size_t i = 0; i < s.slices.size(); ++i) {
            FramePiece& p = t.pieces[i];
            TimeState const start = s.slices[i].time;
            // A first event before the slice's first bed-position tag has
            // the position the stream had where the slice starts.
            for (FrameTallyRow& r : p.rows)
                if (r.has_event && r.hbp_se == no_hbp) r.hbp_se = start.hbp_se;
            // The packets before the slice's first elapsed-time tag, counted
            // as having no time, are in the frame of the stream's time there.
            if (p.rows.empty() || p.rows.front().frame != untimed_frame) continue;
            std::int64_t const frame = locate(t.edges, start.ms).frame;
            if (frame == untimed_frame) continue;
            FrameTallyRow head = p.rows.front();
            p.rows.erase(p.rows.begin());
            p.index = {};
            head.frame = frame;
            auto const same =
                std::find_if(p.rows.begin(), p.rows.end(), [&](FrameTallyRow const& r) { return r.frame == frame; });
            if (same == p.rows.end()) {
                p.rows.insert(p.rows.begin(), head);
            } else {
                // The head comes first in the stream.
                add_row(head, *same);
                *same = head;
            }
            p.sorted = std::is_sorted(p.rows.begin(), p.rows.end(),
                                      [](FrameTallyRow const& a, FrameTallyRow const& b) { return a.frame < b.frame; });
        }
    } catch (std::bad_alloc const&) {
        return ENOMEM;
    }
    return 0;
}

int scan_frames(Scan& s, Input in, ParallelOptions const& o, FrameEdges const& e, Frames& out)
{
    FrameTally t;
    if (int const err = start_frames(t, most_slices(in, o), e)) return err;
    int err = scan_visit(s, in, o, [&](Block const& b) { return add_frames(t, b); });
    if (err == 0) err = settle_frames(t, s);
    if (err == 0) return finish_frames(t, out);
    if (err != not_in_sync) return err;
    if (o.progress != nullptr) o.progress->store(0, std::memory_order_relaxed);  // read again from the start
    if ((err = scan_packets(s, in, o)) != 0) return err;
    return count_frames(s, e, out);
}

int count_frames(Scan const& s, PacketRange r, FrameEdges const& e, Frames& out)
{
    FrameTally t;
    if (int const err = start_frames(t, s, e)) return err;
    int const err = visit_range(
        s, r, unbounded, [&](Block const& b) { return add_frames(t, b); }, nullptr, /*time=*/true);
    if (err != 0) return err;
    return finish_frames(t, out);
}

}  // namespace pkt64
