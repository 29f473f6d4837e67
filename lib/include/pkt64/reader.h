// pkt64/reader.h: reading a packet stream from a file, a pipe or a device.
//
// The library's one part that does I/O. A reader hands out the stream's
// in-sync packets in batches, in the caller's buffer, and says how the stream
// ended: at the end of the input (with the length of a trailing fragment), at
// the first packet out of sync, or at a read error. Each end is final: once
// reached, nothing more is read and every later call gives the same end.
//
//     pkt64::Reader r;
//     if (int err = pkt64::open_reader(r, path)) { /* err is an errno value */ }
//     pkt64::Packet64 buf[8192];
//     for (pkt64::Batch b; !(b = pkt64::read_batch(r, buf)).packets.empty();)
//         ...  // b.packets[i] is packet number b.first_pkt_cnt + i
//     switch (r.end.kind) { ... }  // end_of_input, out_of_sync or read_error
//     pkt64::close_reader(r);
//
// The reader allocates nothing and keeps no bytes of its own: they go
// straight from the stream into the caller's buffer, so memory is constant
// whatever the stream's length. Counts and offsets are 64-bit on
// every host.
#ifndef PKT64_READER_H
#define PKT64_READER_H

#include <pkt64/pkt64.h>

#include <cstdint>
#include <cstdio>
#include <span>

namespace pkt64 {

// How a reader takes bytes from its stream. A stream read returns short only
// at the end of the input or on an error, so from a pipe a read of a whole
// buffer would hold back packets that have arrived until the buffer is full.
enum class ReadMode : std::uint8_t {
    blocks,   // fill the caller's buffer with each read: regular files
    packets,  // one packet per read and per batch: pipes, devices, terminals
};

enum class EndKind : std::uint8_t {
    reading,       // not ended yet
    end_of_input,  // read to the end; `fragment` bytes after the last whole packet were dropped
    out_of_sync,   // stopped before the first packet out of sync, `packet`, at byte `offset`
    read_error,    // the stream reported an error; `error` is the platform's error number
};

struct ReadEnd {
    EndKind kind;
    std::uint8_t fragment;  // end_of_input: 0..7 bytes, never tested or counted
    int error;              // read_error: errno (EIO when the platform gave none)
    std::uint64_t pkt_cnt;  // in-sync packets handed out before the end, in every kind of end
    std::uint64_t offset;   // out_of_sync: its byte offset in the stream, 8 * pkt_cnt
    Packet64 packet;        // out_of_sync: its two words, as read
};

// A reader's state: a plain record, filled by open_reader or attach_reader.
// Read `end`; leave the rest to the functions below.
struct Reader {
    std::FILE* in;
    bool owns_in;  // opened by open_reader, so closed by close_reader
    ReadMode mode;
    std::uint64_t pkt_cnt;  // in-sync packets handed out so far
    ReadEnd end;
};

// Packets read_batch handed out, in the caller's buffer: packets[i] is
// counted as first_pkt_cnt + i, counting from 1 every complete in-sync
// packet of the stream (unrecognised tags included).
struct Batch {
    std::span<Packet64 const> packets;
    std::uint64_t first_pkt_cnt;
};

// The mode that suits `in`: blocks for a regular file, packets otherwise
// (a pipe, a device, a terminal, or a stream with no file descriptor).
ReadMode read_mode_for(std::FILE* in);

// Opens `path` for reading in binary mode, as fopen(path, "rb") does: no
// name is special, a lone "-" is a file named "-". Returns 0, or the errno
// value of the failed open (then `r` reads nothing and its end is a
// read_error with that number).
int open_reader(Reader& r, char const* path);

// A reader of `in`, which the caller opened in binary mode and closes after
// close_reader. Reading starts at the stream's current position, which
// counts as byte 0.
Reader attach_reader(std::FILE* in, ReadMode mode);

// The next in-sync packets, up to buf.size() of them, stored in `buf`; an
// empty batch once the stream has ended, and then r.end says how (r.end may
// already be set while the last packets are handed out). In packets mode
// each batch holds one packet, handed out as soon as its 8 bytes have come.
// `buf` must not be empty.
Batch read_batch(Reader& r, std::span<Packet64> buf);

// Closes the stream if open_reader opened it. Returns 0, or EOF when that
// close failed. The reader reads nothing afterwards.
int close_reader(Reader& r);

}  // namespace pkt64

#endif  // PKT64_READER_H
