// pkt64/index.h: an index beside a file, so that its first pass is read
// from a few kilobytes rather than from the whole file.
//
// An index holds what a scan with recovery found (scan_packets with
// `recover` and slices of `checkpoint_packets` packets): how the stream ends,
// its segments and gaps, and a checkpoint per slice with its byte offset,
// pkt_cnt, counts by kind before it and of it, its time as of its first
// packet and the bounds of its elapsed times. Beside the counts it holds the
// figures of each checkpoint's packets that a count does not give (prompt
// events, the first and last ms and where ms first decreases, the
// lost-event tallies' values, the bed positions: StretchFigures), and those
// of the whole stream with recovery and without, with the distinct bed
// positions of each (StreamFigures), so that a summary of a file needs none
// of its packets. With the file's identity (its
// size, modification time and a hash of its first and last 64 KiB) and a
// CRC over all of it, an index is trusted only while it describes the file
// as it is: a stale or damaged one is refused with an error of its own, and
// the caller scans the file instead. So an index can make a read faster,
// never wrong. Its bytes are laid out in doc/format.md.
//
//     pkt64::Scan s;
//     int err = pkt64::load_index(s, pkt64::file_input(f.file), "run.bin.pkt64i", {});
//     if (err == pkt64::index_stale || err == pkt64::index_damaged || err == ENOENT)
//         err = pkt64::scan_packets(s, pkt64::file_input(f.file), {});
#ifndef PKT64_INDEX_H
#define PKT64_INDEX_H

#include <pkt64/file.h>
#include <pkt64/parallel.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace pkt64 {

// The errno values of an index that cannot be used: one that describes
// another state of its file (the file was written since), and one that is
// not an index of this format and version, is cut short or fails its CRC.
inline constexpr int index_stale = ENOMSG;
inline constexpr int index_damaged = EBADMSG;

// The version of the layout this library writes and reads (bytes 8-11 of
// an index, after its magic); read_index takes an index of another as
// damaged.
inline constexpr std::uint32_t index_version = 2;

// The packets a checkpoint covers when none is asked for: a power of two
// that keeps an index at most 0.1 % of a clean file's size (200 bytes a
// checkpoint, for 512 KiB of packets).
inline constexpr std::uint64_t default_checkpoint_packets = std::uint64_t{1} << 16;

// What says that a file is still the one an index was made of.
struct FileIdentity {
    std::uint64_t size;
    std::int64_t mtime_ns;
    std::uint64_t head_hash;  // FNV-1a 64 of its first min(size, 64 KiB) bytes
    std::uint64_t tail_hash;  // and of its last min(size, 64 KiB)
    friend constexpr bool operator==(FileIdentity const&, FileIdentity const&) = default;
};

// The distinct bed positions (hbp_se) of a stretch, exactly up to this
// many: more than that is recorded as more, not as the values.
inline constexpr std::size_t bed_position_limit = 256;

struct BedPositions {
    std::int32_t values[bed_position_limit];  // ascending, the first n
    std::size_t n;
    bool more;  // a further value did not fit (in an index's figures n is then 0)
};

// Adds `v` to `b`, kept ascending, unless it is there; sets `more` instead
// when `b` is full.
void add_bed_position(BedPositions& b, std::int32_t v);

// What a stretch of in-sync packets holds beside its counts by kind. A
// first or last value means something only when its kind's count is not 0
// (and is 0 when it is).
struct StretchFigures {
    std::uint64_t prompt;  // events with prompt set
    std::uint32_t ms_first, ms_last;
    std::uint64_t ms_first_pkt_cnt;   // of the first elapsed-time tag
    std::uint64_t ms_first_decrease;  // pkt_cnt of the first ms lower than the one before it; 0 when none
    std::uint32_t lost_first, lost_last;
    std::uint64_t lost_sum;
    std::int32_t hbp_first, hbp_last;  // of its bed-position tags
    // The bed position as the decoder gives its first event (the hbp_se of
    // the last bed-position tag before it, or no_hbp): what a frame that
    // holds the whole stretch shows. no_hbp when it holds no event.
    std::int32_t hbp_first_event;
    friend constexpr bool operator==(StretchFigures const&, StretchFigures const&) = default;
};

struct StreamFigures {
    StretchFigures figures;
    BedPositions beds;
};

// The figures an index holds beside its scan.
struct IndexFigures {
    // make_index: of the stream with recovery, and without it (what comes
    // before the first gap). read_index: `stream` is the stream as read
    // with the options given, and `without_recovery` is left as it is.
    StreamFigures stream;
    StreamFigures without_recovery;
    // One for each slice of the scan, in order; read_index leaves it empty
    // when a slice was cut at the first gap (without recovery), as the
    // figures of its first part are not recorded.
    std::vector<StretchFigures> checkpoints;
};

// The figures of scan `s`, made with recovery, read from its input (the
// second pass, on s.options.threads threads). Returns 0 or an error of
// visit_range.
int figure_scan(Scan const& s, IndexFigures& out);

// The identity of the open file `f`, now. Returns 0 or an errno value.
int file_identity(PacketFile const& f, FileIdentity& id);

// The CRC-32 an index ends with, of the bytes before it: zlib's and PNG's
// (reflected, polynomial 0x04C11DB7; "123456789" gives 0xCBF43926).
std::uint32_t crc32(std::span<unsigned char const> bytes);

// The bytes of the index of scan `s` (made with recovery and slices of
// `checkpoint_packets`, a power of two) and its figures `fig`
// (figure_scan) of the file whose identity is `id`. Returns 0, EINVAL for
// a scan that cannot be indexed (without recovery, or ended by a read
// error, or figures of other slices), or ENOMEM.
int make_index(Scan const& s, IndexFigures const& fig, FileIdentity const& id, std::uint64_t checkpoint_packets,
               std::vector<unsigned char>& out);

// Writes `bytes` to `path` whole or not at all: to a temporary name in its
// folder, then renamed onto it (not synced: a torn index fails its CRC).
// Returns 0 or an errno value.
int write_index_file(char const* path, std::span<unsigned char const> bytes);

// The scan that the index `bytes` holds, for the file `in` reads: checked
// byte by byte (index_damaged, reading nothing past its end) and against
// the file's identity now (index_stale), then laid out as scan_packets with
// options `o` would have found it: with recovery, or without, where the
// stream ends at its first gap. s.in and s.options are those given (with
// the threads chosen); the slices are the index's checkpoints. `fig`, when
// given, receives the figures (IndexFigures). An index of another version
// of this format is damaged, as far as a reader of this one can tell.
int read_index(Scan& s, std::span<unsigned char const> bytes, Input in, FileIdentity const& id,
               ParallelOptions const& o, IndexFigures* fig = nullptr);

// read_index of the file at `index_path` (ENOENT when there is none).
int load_index(Scan& s, Input in, char const* index_path, ParallelOptions const& o, IndexFigures* fig = nullptr);

// The scan of `in`, a file, made for an index: with recovery and slices of
// `checkpoint_packets`, then its figures (a second pass), and the index's
// bytes. `progress`, when given, is
// the scan's counter (ParallelOptions::progress).
int index_file(PacketFile const& f, std::uint64_t checkpoint_packets, unsigned threads, std::atomic<bool> const* stop,
               std::vector<unsigned char>& out, std::atomic<std::uint64_t>* progress = nullptr);

}  // namespace pkt64

#endif  // PKT64_INDEX_H
