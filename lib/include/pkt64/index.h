// pkt64/index.h: an index beside a file, so that its first pass is read
// from a few kilobytes rather than from the whole file.
//
// An index holds what a scan with recovery found (scan_packets with
// `recover` and slices of `checkpoint_packets` packets): how the stream ends,
// its segments and gaps, and a checkpoint per slice with its byte offset,
// pkt_cnt, counts by kind before it and of it, its time as of its first
// packet and the bounds of its elapsed times. With the file's identity (its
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

// The packets a checkpoint covers when none is asked for: a power of two
// that keeps an index at most 0.1 % of a clean file's size (136 bytes a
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

// The identity of the open file `f`, now. Returns 0 or an errno value.
int file_identity(PacketFile const& f, FileIdentity& id);

// The bytes of the index of scan `s` (made with recovery and slices of
// `checkpoint_packets`, a power of two) of the file whose identity is `id`.
// Returns 0, EINVAL for a scan that cannot be indexed (without recovery, or
// ended by a read error), or ENOMEM.
int make_index(Scan const& s, FileIdentity const& id, std::uint64_t checkpoint_packets,
               std::vector<unsigned char>& out);

// Writes `bytes` to `path` whole or not at all: to a temporary name in its
// folder, synced, then renamed onto it. Returns 0 or an errno value.
int write_index_file(char const* path, std::span<unsigned char const> bytes);

// The scan that the index `bytes` holds, for the file `in` reads: checked
// byte by byte (index_damaged, reading nothing past its end) and against
// the file's identity now (index_stale), then laid out as scan_packets with
// options `o` would have found it: with recovery, or without, where the
// stream ends at its first gap. s.in and s.options are those given (with
// the threads chosen); the slices are the index's checkpoints.
int read_index(Scan& s, std::span<unsigned char const> bytes, Input in, FileIdentity const& id,
               ParallelOptions const& o);

// read_index of the file at `index_path` (ENOENT when there is none).
int load_index(Scan& s, Input in, char const* index_path, ParallelOptions const& o);

// The scan of `in`, a file, made for an index: with recovery and slices of
// `checkpoint_packets`, and the index's bytes. `progress`, when given, is
// the scan's counter (ParallelOptions::progress).
int index_file(PacketFile const& f, std::uint64_t checkpoint_packets, unsigned threads, std::atomic<bool> const* stop,
               std::vector<unsigned char>& out, std::atomic<std::uint64_t>* progress = nullptr);

}  // namespace pkt64

#endif  // PKT64_INDEX_H
