#include "examine.h"

#include "progress.h"

#include <pkt64/frames.h>
#include <pkt64/index.h>
#include <pkt64/pkt64.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <new>
#include <string>
#include <utility>
#include <vector>

namespace pkt64::info {
namespace {

// The figures that follow from what was read.
void derive(Report& r)
{
    Summary const& s = r.sum;
    KindCounts const& c = s.counts;
    r.ms_span = c.elapsed_time == 0 ? 0 : std::int64_t{s.ms_last} - std::int64_t{s.ms_first};
    r.has_rate = c.elapsed_time != 0 && r.ms_span > 0;
    r.event_rate = r.has_rate ? static_cast<double>(c.events) / (static_cast<double>(r.ms_span) / 1000.0) : 0;
    r.out_of_sync = !r.gaps.empty() || r.end.kind == EndKind::out_of_sync;
    if (!r.gaps.empty())
        r.first_bad = r.gaps.front();
    else if (r.end.kind == EndKind::out_of_sync)
        r.first_bad = {r.end.offset, 0, r.end.pkt_cnt, r.end.packet, false};
    r.recovered = r.gaps.empty() ? 0 : c.packets - r.gaps.front().pkt_cnt;
    r.lost_bytes = 0;
    for (Gap const& g : r.gaps) r.lost_bytes += g.bytes;
    r.fragment = r.end.kind == EndKind::end_of_input ? r.end.fragment : 0;
    // An input with nothing in it is not a good file: an empty stream is
    // what a failed command before a pipe leaves.
    r.empty = r.gaps.empty() && r.end.kind == EndKind::end_of_input && r.end.pkt_cnt == 0;
    r.whole = !r.empty && r.gaps.empty() && r.end.kind == EndKind::end_of_input && r.fragment == 0;
}

// `s` as one word of a shell's command line: as it is when it holds only
// characters no shell gives a meaning, else in single quotes.
std::string shell_word(char const* s)
{
    std::string const w = s;
    bool plain = !w.empty();
    for (char const c : w)
        plain = plain && ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                          std::strchr("_./-+,:@%=", c) != nullptr);
    if (plain) return w;
    std::string q = "'";
    for (char const c : w) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return q + "'";
}

// What a refused input is, and the command line that reads it.
void refuse(Report& r, Request const& q)
{
    r.refused = true;
    r.failed = "compressed";
    std::string const tool = decompress_command(r.compression);
    r.advice = std::string("compressed by ") + compression_name(r.compression) + ", not a packet file; ";
    if (!r.regular)
        r.advice += "read it through " + tool + ", as ... | " + tool + " | pkt64info " + q.options + "/dev/stdin";
    else if (q.repair != nullptr)
        r.advice += "decompress it first, as " + tool + " " + shell_word(r.name) + " > FILE, then pkt64info --repair " +
                    shell_word(q.repair) + " FILE";
    else
        r.advice += "read it with " + tool + " " + shell_word(r.name) + " | pkt64info " + q.options +
                    "/dev/stdin, or as packets with --any";
}

// The version an index at `path` says it is of, after its magic:
// index_version when it has no magic, as then it is no index at all.
std::uint32_t version_of(char const* path)
{
    PacketFile f{-1, 0};
    if (open_packet_file(f, path) != 0) return index_version;
    unsigned char b[12] = {};
    int err = 0;
    std::size_t const got = read_bytes_at(f, 0, b, sizeof b, err);
    close_packet_file(f);
    if (err != 0 || got != sizeof b || std::memcmp(b, "PKT64IDX", 8) != 0) return index_version;
    return std::uint32_t{b[8]} | std::uint32_t{b[9]} << 8 | std::uint32_t{b[10]} << 16 | std::uint32_t{b[11]} << 24;
}

// The scan of `f` from a fresh index beside it (name.pkt64i), as the
// scan itself would find it: 0, input_changed, or any other value when
// there is none that can be used, and the file is to be scanned. A stale
// or damaged index is named on standard error, never used.
int use_index(Scan& s, PacketFile const& f, char const* name, ParallelOptions const& o, IndexFigures& fig)
{
    std::string const index = std::string(name) + ".pkt64i";
    int const err = load_index(s, file_input(f), index.c_str(), o, &fig);
    if (err == index_stale || err == index_damaged) {
        progress::end();
        // An index of an earlier version is named as one, to be made again.
        std::uint32_t const v = err == index_damaged ? version_of(index.c_str()) : index_version;
        std::string const why = err == index_stale ? "it describes another state of its file"
                                : v >= 1 && v < index_version
                                    ? "of version " + std::to_string(v) + ", not " + std::to_string(index_version) +
                                          "; run pkt64index again"
                                    : "damaged or not an index";
        std::fprintf(stderr, "pkt64info: %s: not used: %s; reading the file instead\n", index.c_str(), why.c_str());
    }
    return err;
}

// The summary of the whole of scan `s` from its index's figures `g`: what
// the summaries of its slices, joined, would be.
void summarise(Summary& sum, Scan const& s, StreamFigures const& g)
{
    StretchFigures const& f = g.figures;
    sum.counts = s.counts;
    sum.prompt = f.prompt;
    sum.ms_first = f.ms_first;
    sum.ms_last = f.ms_last;
    sum.ms_first_pkt_cnt = f.ms_first_pkt_cnt;
    sum.ms_first_decrease = f.ms_first_decrease;
    sum.lost_first = f.lost_first;
    sum.lost_last = f.lost_last;
    sum.lost_sum = f.lost_sum;
    sum.hbp_first = f.hbp_first;
    sum.hbp_last = f.hbp_last;
    sum.beds = g.beds;
}

// The frames `width_ms` wide of scan `s` from its checkpoints' figures
// alone, which is exact when every packet of a checkpoint lies in one
// frame: false, with nothing done, when one does not. A checkpoint's
// packets have the ms as of its first (unless that packet is an
// elapsed-time tag, which has its own) and those of its tags; with no ms
// as of its first and none of its own they have no time.
bool frames_from_index(Scan const& s, std::vector<StretchFigures> const& figures, std::int64_t width_ms, Frames& out,
                       int& err)
{
    if (figures.size() != s.slices.size()) return false;
    FrameTally t;
    std::vector<FrameTallyRow> rows(s.slices.size());
    for (std::size_t i = 0; i < s.slices.size(); ++i) {
        Slice const& sl = s.slices[i];
        StretchFigures const& f = figures[i];
        KindCounts const& c = sl.counts;
        bool const opens = c.elapsed_time != 0 && f.ms_first_pkt_cnt == sl.first_pkt_cnt;
        std::int64_t frame = -1;  // no time
        if (opens || sl.time.ms != no_ms) {
            std::int64_t lo = c.elapsed_time != 0 ? sl.ms.least : INT64_MAX;
            std::int64_t hi = c.elapsed_time != 0 ? sl.ms.greatest : -1;
            if (!opens) {
                lo = std::min<std::int64_t>(lo, sl.time.ms);
                hi = std::max<std::int64_t>(hi, sl.time.ms);
            }
            if (lo / width_ms != hi / width_ms) return false;
            frame = lo / width_ms;
        } else if (c.elapsed_time != 0) {
            return false;  // some of it without a time, some with
        }
        rows[i] = {frame,      c.packets,       c.events,          f.prompt,     c.lost_event_tally,
                   f.lost_sum, c.horiz_bed_pos, f.hbp_first_event, c.events != 0};
    }
    err = start_frames(t, s, frames_of_width(width_ms));
    for (std::size_t i = 0; i < rows.size() && err == 0; ++i) t.pieces[i].rows.assign(1, rows[i]);
    if (err == 0) err = finish_frames(t, out);
    return true;
}

// Scans file `f` and makes each slice's summary in `pieces` in one read, for
// a file in sync throughout; returns what scan_visit returns.
// With `frames_ms`, the frames of that width too, into `frames`.
int summarise_once(Scan& s, PacketFile const& f, ParallelOptions const& o, std::vector<Summary>& pieces,
                   std::int64_t frames_ms, FrameTally& frames)
{
    Input const in = file_input(f);
    std::size_t const n = most_slices(in, o);
    try {
        pieces.assign(n, Summary{});
    } catch (std::bad_alloc const&) {
        return ENOMEM;
    }
    if (frames_ms > 0)
        if (int const err = start_frames(frames, n, frames_of_width(frames_ms))) return err;
    int err = scan_visit(s, in, o, [&](Block const& b) {
        info::add_packets(pieces[b.piece], b.packets, b.first_pkt_cnt, frames_ms == 0, b.tags);
        progress::advance(b.packets.size());
        return frames_ms > 0 ? add_frames(frames, b) : 0;
    });
    if (err == 0 && frames_ms > 0) err = settle_frames(frames, s);
    if (err != 0) pieces.clear();
    return err;
}

}  // namespace

int open_input(Report& r, PacketFile& f)
{
    int const err = open_packet_file(f, r.name);
    if (err != 0 && err != ESPIPE) {
        r.failed = "cannot open";
        r.error = err;
    }
    return err;
}

void close_input(PacketFile& f) { close_packet_file(f); }

void examine_stream(Report& r, Request const& q)
{
    Reader rd;
    FrameTally frames;
    r.has_frames = q.frames_ms > 0;
    r.frames_ms = q.frames_ms;
    if (r.has_frames && start_frames(frames, 1, frames_of_width(q.frames_ms)) != 0) {
        r.failed = "cannot read";
        r.error = ENOMEM;
        return;
    }
    progress::begin(r.name, "reading", 0);  // a named pipe may wait for its writer at the open
    if (int const err = open_reader(rd, r.name)) {
        progress::end();
        r.failed = "cannot open";
        r.error = err;
        return;
    }
    static Packet64 buf[8192];
    TimeState time{};  // as of the next batch, for its frames
    MsBounds bounds{};
    Packet64 first{};  // the stream's first packet, in sync or not
    int err = 0;
    while (rd.end.kind == EndKind::reading) {  // a batch cut short by a signal may be empty
        Batch const b = read_batch(rd, buf);
        if (b.first_pkt_cnt == 1 && !b.packets.empty()) first = b.packets[0];
        info::add_packets(r.sum, b.packets, b.first_pkt_cnt, !r.has_frames);
        if (r.has_frames && err == 0) {
            err = add_frames(frames, {b.packets, b.first_pkt_cnt, {}, {}, 0, time});
            count_kinds(b.packets, time, bounds);
        }
        progress::advance(b.packets.size() * packet_size);
    }
    progress::end();
    r.end = rd.end;
    close_reader(rd);
    if (r.end.kind == EndKind::read_error) {
        r.failed = "cannot read";
        r.error = r.end.error;
        return;
    }
    // A stream that starts with a magic and falls out of sync within its
    // first 16 packets starts as foreign_start tells a file. The reader
    // stopped at that packet, so nothing more of the stream was read.
    if (r.end.kind == EndKind::out_of_sync && r.end.pkt_cnt * packet_size < foreign_head) {
        if (r.end.pkt_cnt == 0) first = r.end.packet;
        unsigned char head[packet_size];
        store_packet(first, head);
        r.compression = compression_magic(head);
        if (r.compression != Compression::none && !q.any) {
            refuse(r, q);
            return;
        }
    }
    if (r.has_frames && (err != 0 || (err = finish_frames(frames, r.frames)) != 0)) {
        r.failed = "cannot read";
        r.error = err;
        return;
    }
    if (r.has_frames) r.sum.prompt = info::prompt_of(r.frames);  // the frames counted them
    derive(r);
}

void examine_file(Report& r, PacketFile& f, Request const& q)
{
    r.regular = true;
    r.size = f.size;
    if (int const err = foreign_file(f, r.compression)) {
        r.failed = "cannot read";
        r.error = err;
        return;
    }
    if (r.compression != Compression::none && !q.any) {
        refuse(r, q);
        return;
    }
    r.recovery = r.compression == Compression::none;
    r.has_frames = q.frames_ms > 0;
    r.frames_ms = q.frames_ms;
    Scan s;
    FrameTally frames;
    progress::begin(r.name, "checking the sync", 0);
    ParallelOptions const o{q.threads, 0, r.recovery, nullptr};
    int err = ENOENT;
    IndexFigures fig;
    if (r.recovery) err = use_index(s, f, r.name, o, fig);
    // A fresh index holds the summary, and the frames when each of its
    // checkpoints lies in one: then none of the packets is read.
    bool const indexed = err == 0;
    bool scan = err != 0 && err != input_changed;
    std::vector<Summary> pieces;
    bool read_once = false;
    if (scan) {
        // A file in sync throughout, the common case, is checked and
        // summarised in one read: each slice's summary and frames are made
        // as the scan reads it. Any other file is scanned, then read again.
        progress::begin(r.name, "summarising", f.size / packet_size);
        err = summarise_once(s, f, o, pieces, r.has_frames ? q.frames_ms : 0, frames);
        read_once = err == 0;
        scan = err == not_in_sync;
        if (scan) progress::begin(r.name, "checking the sync", 0);
    }
    if (scan) err = scan_packets(s, file_input(f), o);
    bool const served = indexed && (!r.has_frames || frames_from_index(s, fig.checkpoints, q.frames_ms, r.frames, err));
    if (served) summarise(r.sum, s, fig.stream);
    if (err == 0 && r.has_frames && !served && !read_once) err = start_frames(frames, s, frames_of_width(q.frames_ms));
    if (err == 0 && !served && !read_once) {
        // Each stretch of the scan has its own summary, filled block by
        // block by the one thread that holds the stretch at a time; its
        // frames likewise, from the same blocks.
        pieces.resize(s.slices.size());
        progress::begin(r.name, "summarising", s.counts.packets);
        bool const timed = r.has_frames;
        err = visit_range(
            s, whole_range(s), unbounded,
            [&](Block const& b) {
                info::add_packets(pieces[b.piece], b.packets, b.first_pkt_cnt, !timed, b.tags);
                progress::advance(b.packets.size());
                return timed ? add_frames(frames, b) : 0;
            },
            nullptr, timed);
    }
    if (err == 0 && r.has_frames && !served) err = finish_frames(frames, r.frames);
    progress::end();
    if (err != 0) {
        r.failed = "cannot read";
        r.error = err;
        return;
    }
    for (Summary const& p : pieces) info::append(r.sum, p);
    if (r.has_frames && !served) r.sum.prompt = info::prompt_of(r.frames);  // the frames counted them
    r.end = s.end;
    r.segments = std::move(s.segments);
    r.gaps = std::move(s.gaps);
    derive(r);
}

}  // namespace pkt64::info
