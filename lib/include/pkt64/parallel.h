// pkt64/parallel.h: whole files and buffers decoded on many threads, with
// exactly the result of one stream read from the start.
//
// A packet's pkt_cnt is its index + 1 whenever every packet before it is in
// sync, so any stretch of a stream can be checked and decoded by itself and
// then numbered. The work is done in two passes over the input:
//
//   1. scan_packets: the sync check and a count of each kind, slice by slice
//      on every thread, then joined in stream order: the first packet out of
//      sync ends the stream (or, with recovery, opens a gap), so a slice after
//      it yields nothing, and the end is the one a single stream reports.
//      With recovery each slice also looks in its own bytes for where the
//      stream is found again, and the join keeps what holds, so a damaged
//      input is read once, like a clean one, on every thread;
//   2. decode_range (or visit_range): each slice decoded straight into the
//      caller's columns at the place the counts of the slices before it give,
//      again on every thread, so the first touch of the output memory is
//      spread over the threads too.
//
// The threads besides the caller's are kept in a pool of the process from
// one pass to the next, idle between them (named pkt64-pool where the
// system names threads), so that a short pass starts none.
//
//     pkt64::File f;
//     if (int err = pkt64::open_file(f, path)) { /* errno value */ }
//     pkt64::Scan s;
//     if (int err = pkt64::scan_packets(s, pkt64::file_input(f.file), {})) { ... }
//     // size each column for s.counts, then
//     if (int err = pkt64::decode_range(s, pkt64::whole_range(s), ev, tags)) { ... }
//
// Pipes, devices and terminals cannot be read by offset: read them as a
// stream with <pkt64/reader.h>. Every function that can fail returns 0 or an
// errno value; ECANCELED means that the caller's stop flag was seen, and
// input_changed that the input changed while it was read.
//
// An input that changes while it is read (a file rewritten, grown or cut
// short, bytes in memory written by another thread) is never trusted: the
// second pass counts every block it reads and checks it against what the
// first pass found before anything is written, and each piece of the work
// writes only the place the first pass gave it. The caller then gets either
// input_changed, or a result whose every packet is one that its input held
// at that place while it was read, numbered and counted as the first pass
// found the stream: never a write outside the caller's columns. A file that
// grows is read as long as it was when it was opened.
//
// With read_mapped set, a regular file is read through a read-only map of
// it (mmap) on a 64-bit little-endian host other than Windows: the scan, decode_range and
// count_range read the packets where they lie in the page cache, and the
// blocks visit_range hands to a caller's visitor are copies taken out of
// the map (a visitor may keep or reread them). Packets at an offset that is
// not a multiple of 4 are copied; where a file cannot be mapped it is read
// by offset (pread). A page of the map that the file has lost by being cut
// short raises SIGBUS when it is touched: a handler the library installs,
// process-wide, the first time it maps a file turns that into input_changed
// for the call, and passes any other SIGBUS on to the handler that was
// installed before it (or to the default action). A file is mapped only
// while that handler is the process's, so one installed after it that does
// not pass the signal on (Python's faulthandler, enabled after the first
// read) sends the passes back to pread.
#ifndef PKT64_PARALLEL_H
#define PKT64_PARALLEL_H

#include <pkt64/columns.h>
#include <pkt64/file.h>
#include <pkt64/packets.h>
#include <pkt64/pkt64.h>
#include <pkt64/reader.h>

#include <atomic>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <type_traits>
#include <vector>

namespace pkt64 {

// The errno value that says the input changed while it was read: a file
// grew shorter than it was when opened, or its packets' sync or kinds are no
// longer what the first pass found. ESTALE ("stale file handle") where the
// system has it, which a caller tells apart from the errors of a read.
#if defined(ESTALE)
inline constexpr int input_changed = ESTALE;
#else
inline constexpr int input_changed = ENOTRECOVERABLE;
#endif

// ---------------------------------------------------------------- the passes

// Where the packets come from: a file read by offset (file_input) or a
// stream's bytes in memory, in the file's byte order (bytes_input). Only the
// bytes from `begin` on, `length` of them at most, are read; `begin` counts
// as byte 0 of the stream, so offsets in a Scan are from there.
struct Input {
    PacketFile const* file;                // null for bytes in memory
    std::span<unsigned char const> bytes;  // when `file` is null
    std::uint64_t begin = 0;
    std::uint64_t length = UINT64_MAX;
};

constexpr Input file_input(PacketFile const& f, std::uint64_t begin = 0, std::uint64_t length = UINT64_MAX)
{
    return {&f, {}, begin, length};
}

constexpr Input bytes_input(std::span<unsigned char const> bytes) { return {nullptr, bytes}; }

struct ParallelOptions {
    unsigned threads = 0;                     // 0: as many as help, up to the hardware's
    std::uint64_t slice_packets = 0;          // 0: chosen from the input's size and the threads
    bool recover = false;                     // after a packet out of sync, look for the stream again
    std::atomic<bool> const* stop = nullptr;  // when it becomes true, the work ends soon with ECANCELED
    // When given, each pass adds to it the bytes of each block it has done
    // (relaxed, from any of its threads), for a caller's progress bar: the
    // first pass about the input's size over all (bytes searched after a
    // packet out of sync included), the second 8 bytes per packet decoded.
    std::atomic<std::uint64_t>* progress = nullptr;
    // Read a regular file through a map of it (below) rather than by
    // offset. Off by default: on the hosts measured, the page faults that
    // map the file cost more than the copies of pread save.
    bool read_mapped = false;
};

// After a packet out of sync, recovery looks for the next byte offset, at any
// alignment, from which this many packets in a row are in sync. A packet of
// random bytes is in sync by chance with probability 1/4, so a false start in
// random bytes has a probability of about 2^-32.
inline constexpr unsigned resync_packets = 16;

// Consecutive in-sync packets of the input, as they lie in it.
struct Stretch {
    std::uint64_t offset;         // its first byte in the input
    std::uint64_t packets;        // its in-sync packets
    std::uint64_t first_pkt_cnt;  // the pkt_cnt of its first packet
};

// A run of in-sync packets: the whole stream without recovery, else each
// stretch between gaps.
using Segment = Stretch;

// Bytes skipped by recovery, from a packet out of sync to the next segment.
struct Gap {
    std::uint64_t offset;   // the packet out of sync: its first byte
    std::uint64_t bytes;    // up to the next segment, or to the end of the input
    std::uint64_t pkt_cnt;  // in-sync packets before it
    Packet64 packet;        // the packet out of sync, as read
    bool resynced;          // false when no segment follows: the gap runs to the end
};

// A stretch of the in-sync packets that one thread takes at a time: the
// `packets` numbered from first_pkt_cnt on, the first at byte `offset`. With
// recovery a slice runs on across the gaps in its part of the input (its
// packets are the segments' that lie there, in order), so that an input with
// many gaps has no more slices than a clean one.
struct Slice : Stretch {
    KindCounts counts;  // its packets by kind
    KindCounts at;      // the counts of every slice before it: where its columns start
    TimeState time;     // the stream's time as of its first packet
    MsBounds ms;        // of its elapsed-time tags
};

// What the first pass found, and what the second reads again: the input and
// the options, with the threads they came to. Without recovery `end` is
// exactly the end a Reader reports: end of input with its fragment, the
// first packet out of sync, or a read error. With recovery it says how the
// last segment ended: at the end of input, or out of sync when the last gap
// runs to the end. Recovery keeps a Gap and a Segment for each gap, 64 bytes
// (on a 64-bit host); the slices do not grow with the gaps.
struct Scan {
    Input in{};
    ParallelOptions options{};  // options.threads: never 0
    ReadEnd end{};
    KindCounts counts{};  // every in-sync packet by kind; counts.packets is the last pkt_cnt
    std::vector<Segment> segments;
    std::vector<Gap> gaps;
    std::vector<Slice> slices;  // in stream order
    // The map the scan read a file from, which the second pass reads again
    // while `in` is the scan's own and its file the same; shared by copies
    // of the scan, and unmapped with the last (until then it holds the
    // file, as an open descriptor would: a removed file's space with it).
    std::shared_ptr<void const> map;
};

// The threads the options come to for an input of `packets` packets: the
// options' own, or for 0 as many as help, up to the processors the process
// may run on.
unsigned threads_for(ParallelOptions const& o, std::uint64_t packets);

// Pass 1: checks and counts `in`, and keeps `in` and `o` for pass 2 (a file
// must stay open until then). Returns 0, or the errno value of a failed
// read (s.end then says read_error too), ECANCELED, ENOMEM, or
// input_changed when a file turns out shorter than at its open.
int scan_packets(Scan& s, Input in, ParallelOptions const& o);

// A stretch of the in-sync packets, by index from 0 (packet i has pkt_cnt
// i + 1), across segments.
struct PacketRange {
    std::uint64_t first;
    std::uint64_t count;
};

constexpr PacketRange whole_range(Scan const& s) { return {0, s.counts.packets}; }

// How many packets of each kind `r` holds: at once for the whole range, else
// by reading the parts of the range that do not cover a whole slice. Returns
// 0, an errno value of a read, input_changed, or ECANCELED.
int count_range(Scan const& s, PacketRange r, KindCounts& out);

// The most packets of each kind `r` can hold, found without reading: the
// scan's counts for the slices it covers whole, and for the part of a slice
// at either end its packets, for every kind. Columns of that size always
// have room for decode_range.
KindCounts range_room(Scan const& s, PacketRange r);

// Pass 2: decodes the packets of `r` into the columns, as decode_columns
// would decode them all in one call, reading each byte of the range once;
// `decoded`, when given, receives how many of each kind it wrote. Each
// column must hold the range's packets of its kind (count_range, or
// range_room without reading): EOVERFLOW, with nothing written past a
// column's end, when one does not. Returns 0, an errno value of a read,
// input_changed, EOVERFLOW or ECANCELED.
int decode_range(Scan const& s, PacketRange r, EventColumns const& ev, TagColumns const& tags,
                 KindCounts* decoded = nullptr);

// The most packets a Block holds.
inline constexpr std::size_t block_packets = 8192;

// A block of consecutive in-sync packets of a range, as visit_range hands
// them out.
struct Block {
    std::span<Packet64 const> packets;
    std::uint64_t first_pkt_cnt;  // the pkt_cnt of packets[0]
    KindCounts at;                // the range's packets by kind before this block
    KindCounts counts;            // this block's packets by kind: count_kinds(packets)
    std::size_t piece;            // which stretch of the range: the scan's slice for the whole range
    TimeState time;               // the stream's time as of packets[0] (see BlockVisitor::time)
    // The tag mask of each 64 of its packets in turn, as count_kinds kept
    // them for `counts`; empty where the pass has none (block_tags then
    // makes them).
    std::span<std::uint64_t const> tags{};
};

// The tag mask of b's packets from `base` on, a multiple of 64: the one the
// pass kept, else tag_mask's.
inline std::uint64_t block_tags(Block const& b, std::size_t base) { return tag_mask_at(b.packets, b.tags, base); }

// No bound on what a visitor may be handed (one that writes nothing).
inline constexpr KindCounts unbounded{UINT64_MAX, SIZE_MAX, SIZE_MAX, SIZE_MAX, SIZE_MAX, SIZE_MAX};

// A visitor as the library calls it; visit_range makes one of any callable.
struct BlockVisitor {
    void* ctx;
    int (*call)(void* ctx, Block const& b);
    // Whether the blocks' time is wanted: for a range that starts inside a
    // slice, the slice's packets before it are then read too, for the time
    // they carry. Without it the first such block's time is the slice's.
    bool time = false;
};

// visit_range with a visitor given as a function and its context.
int visit_blocks(Scan const& s, PacketRange r, KindCounts const& room, BlockVisitor v, KindCounts* visited = nullptr);

// Pass 2 for other work than columns: calls visit(block), any callable that
// returns 0 or an errno value (which ends the work and is returned), for
// every block of `r`, on many threads at once, reading each byte of the range
// once; within a stretch the blocks come in order, on one thread at a time.
// A block is handed out only when at + counts lies within `room` (the most of
// each kind the visitor's outputs hold; `unbounded` when it writes nothing,
// else EOVERFLOW) and, for a stretch the scan counted, within its counts
// (else input_changed), so a visitor that writes a block's packets at `at`
// never writes past its outputs. `visited`, when given, receives the range's
// counts. Returns 0, the visitor's error, an errno value of a read,
// input_changed, EOVERFLOW, or ECANCELED.
// `time`: whether the visitor uses each block's time (BlockVisitor::time).
template <typename Visit>
int visit_range(Scan const& s, PacketRange r, KindCounts const& room, Visit&& visit, KindCounts* visited = nullptr,
                bool time = false)
{
    using V = std::remove_reference_t<Visit>;
    BlockVisitor const v{const_cast<void*>(static_cast<void const*>(std::addressof(visit))),
                         [](void* ctx, Block const& b) -> int { return (*static_cast<V*>(ctx))(b); }, time};
    return visit_blocks(s, r, room, v, visited);
}

// What scan_visit returns for an input that is not in sync from its first
// packet to its end: the input is then scanned and visited in two passes
// (scan_packets, visit_range).
inline constexpr int not_in_sync = -1;

// The most slices a scan of `in` with `o` makes: a visitor's pieces for
// scan_visit.
std::size_t most_slices(Input in, ParallelOptions const& o);

// scan_visit with a visitor given as a function and its context.
int scan_visit_blocks(Scan& s, Input in, ParallelOptions const& o, BlockVisitor v);

// Pass 1 and a visit of the whole input in one read, for an input in sync
// from its first packet to its end (the common case, in which the two
// passes would read every byte twice): calls visit(block) for every block,
// on many threads at once, each slice's blocks in order on one thread, and
// makes `s` as scan_packets would. Each block is valid during the call
// only. Its `piece` is its slice (below most_slices(in, o)), and its `at`
// and `time` are counted from that slice's start, as the slices before it
// may not have been read yet: `at` holds the slice's packets before the
// block, and `time` is the time its packets before the block carry (no_ms,
// no_hbp before its first tags; s.slices[piece].time says what the stream's
// time is where the slice starts). The file is read by offset. Returns 0,
// the visitor's error, ECANCELED, ENOMEM, or not_in_sync when some packet
// is out of sync or a read fails: then the visitor has been handed blocks
// that are not the stream's, and the caller starts again with scan_packets
// and visit_range.
template <typename Visit>
int scan_visit(Scan& s, Input in, ParallelOptions const& o, Visit&& visit)
{
    using V = std::remove_reference_t<Visit>;
    BlockVisitor const v{const_cast<void*>(static_cast<void const*>(std::addressof(visit))),
                         [](void* ctx, Block const& b) -> int { return (*static_cast<V*>(ctx))(b); }, true};
    return scan_visit_blocks(s, in, o, v);
}

}  // namespace pkt64

#endif  // PKT64_PARALLEL_H
