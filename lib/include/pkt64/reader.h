// pkt64/reader.h: reading a packet stream from a file, a pipe or a device.
//
// A stream read in order, from its first byte on (files read by offset, from
// many threads, are <pkt64/file.h>). A reader hands out the stream's
// in-sync packets in batches, in the caller's buffer, and says how the stream
// ended: at the end of the input (with the length of a trailing fragment), at
// the first packet out of sync, or at a read error. Each end is final: once
// reached, nothing more is read and every later call gives the same end.
//
// One error convention throughout: a function that can fail gives 0 or an
// errno value (open_reader and close_reader return it, read_batch puts it in
// Batch::error), and a failure that ends the stream is in r.end.error too.
//
//     pkt64::Reader r;
//     if (int err = pkt64::open_reader(r, path)) { /* err is an errno value */ }
//     pkt64::Packet64 buf[8192];
//     while (r.end.kind == pkt64::EndKind::reading) {
//         pkt64::Batch const b = pkt64::read_batch(r, buf);
//         ...  // b.packets[i] is packet number b.first_pkt_cnt + i
//         // b.error == EINTR: a signal came; act on it, or just read on
//     }
//     switch (r.end.kind) { ... }  // end_of_input, out_of_sync or read_error
//     pkt64::close_reader(r);
//
// The reader allocates nothing. The stream's bytes go straight into the
// caller's buffer; the reader keeps only the 1 to 7 bytes of a packet that
// has not yet come whole, which lead the next batch. Memory is constant
// whatever the stream's length. Counts and offsets are 64-bit on every host.
#ifndef PKT64_READER_H
#define PKT64_READER_H

#include <pkt64/pkt64.h>

#include <cstdint>
#include <cstdio>
#include <span>

namespace pkt64 {

// ---------------------------------------------------------------- records

// How a reader takes bytes from its stream.
enum class ReadMode : std::uint8_t {
    // Each read fills the caller's buffer, through the stream: a stream read
    // comes back short only at the end of the input or on an error. For
    // regular files, where the bytes are all there.
    blocks,
    // Each read takes whatever has arrived, up to the caller's buffer, and
    // waits only while no whole packet has: pipes, devices, terminals. On
    // POSIX the reader reads the stream's file descriptor itself (read(2))
    // whenever the stream holds no byte it read ahead; it takes any such
    // bytes through the stream first. Where the C library does not tell how
    // many bytes a stream holds (all but glibc), and for a stream without a
    // descriptor, it reads through the stream the bytes that complete the
    // next packet: one packet a batch, each as soon as it has come.
    packets,
};

enum class EndKind : std::uint8_t {
    reading,       // not ended yet
    end_of_input,  // read to the end; `fragment` bytes after the last whole packet were dropped
    out_of_sync,   // stopped before the first packet out of sync, `packet`, at byte `offset`
    read_error,    // the stream reported an error, or the call was refused; `error` says which
};

struct ReadEnd {
    EndKind kind;
    std::uint8_t fragment;  // end_of_input: 0..7 bytes, never tested or counted
    int error;              // read_error: an errno value (EIO when the platform gave none); else 0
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
    std::uint8_t part_len;            // bytes of a packet not yet whole, kept for the next batch: 0..7
    unsigned char part[packet_size];  // those bytes
    std::uint64_t pkt_cnt;            // in-sync packets handed out so far
    ReadEnd end;
};

// What one read_batch call gave. packets[i], in the caller's buffer, is
// counted as first_pkt_cnt + i, counting from 1 every complete in-sync
// packet of the stream (unrecognised tags included). The packets are good
// whatever `error` says.
struct Batch {
    std::span<Packet64 const> packets;
    std::uint64_t first_pkt_cnt;
    // 0, or an errno value:
    // - EINTR: a signal interrupted a read. The reader has not ended and has
    //   lost no byte; the next call goes on where this one stopped.
    // - any other: the stream has ended with this read_error, r.end.error
    //   (EINVAL, EBADF: the call was refused, see read_batch).
    int error;
};

// ---------------------------------------------------------------- operations

// The mode that suits `in`: blocks for a regular file, packets otherwise
// (a pipe, a device, a terminal, or a stream with no file descriptor).
ReadMode read_mode_for(std::FILE* in);

// Opens `path` for reading in binary mode, as fopen(path, "rb") does: no
// name is special, a lone "-" is a file named "-". The mode is
// read_mode_for's. Returns 0, or the errno value of the failed open; then
// `r` reads nothing and its end is a read_error with that number. EINTR
// means a signal came while the open waited (a FIFO without a writer): try
// again.
int open_reader(Reader& r, char const* path);

// A reader of `in`, which the caller opened in binary mode and closes after
// close_reader. Reading starts at the stream's current position, which
// counts as byte 0, bytes the stream has already read ahead included. The
// caller reads nothing more through `in` itself.
Reader attach_reader(std::FILE* in, ReadMode mode);

// Whether the next read_batch would wait for its input: in packets mode,
// when the stream holds no byte and its descriptor has none ready now (a
// pipe whose writer has sent nothing more yet). A caller that collects its
// output, as a dump does, sends what it has before it waits. False in
// blocks mode, at the end, and where the system cannot tell (Windows).
bool reader_would_wait(Reader const& r);

// Reads into `buf` and hands out the next in-sync packets, up to buf.size()
// of them. Before the end a batch holds at least one packet, unless a
// signal interrupted the read (error EINTR). In packets mode it holds every
// whole packet that has arrived, as soon as it has. The call that meets the
// end sets r.end and hands out the packets before it, if any; every later
// call gives an empty batch. A call that cannot read is refused and ends
// the stream with a read_error: EINVAL for an empty `buf`, EBADF for a
// reader without a stream (closed, or attached to none).
Batch read_batch(Reader& r, std::span<Packet64> buf);

// Closes the stream if open_reader opened it; ignores one the caller
// attached. Returns 0, or the errno value of the failed close (EIO when
// the platform gave none). The reader reads nothing afterwards.
int close_reader(Reader& r);

}  // namespace pkt64

#endif  // PKT64_READER_H
