// pkt64/file.h: a regular file of packets, read by offset.
//
// Any number of threads may read one such file at once, as no stream
// position is shared: what the parallel decoder reads its files with.
#ifndef PKT64_FILE_H
#define PKT64_FILE_H

#include <pkt64/pkt64.h>

#include <cstddef>
#include <cstdint>
#include <span>

namespace pkt64 {

// A regular file open for reading by offset: any number of threads may read
// it at once, as no stream position is shared. `size` is its length at the
// open. The parallel passes (<pkt64/parallel.h>) read it through a map of
// it where the host allows, and these functions otherwise; neither crashes
// on a file cut short while it is read, which gives fewer bytes here and
// input_changed there.
struct PacketFile {
    int fd;
    std::uint64_t size;
};

// Opens `path` for reading. Returns 0, or an errno value: the open's own, or
// EISDIR for a directory and ESPIPE for anything else that is not a regular
// file (read those with a Reader), which it tells without opening it, so a
// FIFO and its writer are left alone. Any name is a file name.
int open_packet_file(PacketFile& f, char const* path);

// What read_packets_at read: whole packets, and the 1 to 7 bytes of a
// packet that the end of the file cut short.
struct ReadAt {
    std::size_t packets;
    std::uint8_t fragment;
    int error;  // 0, or the errno value of a failed read
};

// Reads the packets stored from byte `offset` on into `out`, in the host's
// order: out.size() of them, fewer only at the end of the file.
ReadAt read_packets_at(PacketFile const& f, std::uint64_t offset, std::span<Packet64> out);

// Reads up to `n` bytes stored from byte `offset` on into `out`, at any
// alignment; fewer only at the end of the file. Returns the bytes read, with
// `err` set to the errno value of a failed read, else 0.
std::size_t read_bytes_at(PacketFile const& f, std::uint64_t offset, unsigned char* out, std::size_t n, int& err);

// Closes the file. Returns 0 or an errno value.
int close_packet_file(PacketFile& f);

// A PacketFile that closes itself when it goes: move-only, for C++ callers
// (the free functions above serve any other).
struct File {
    PacketFile file{-1, 0};

    File() = default;
    File(File&& o) noexcept : file(o.file) { o.file = {-1, 0}; }
    File& operator=(File&& o) noexcept
    {
        if (this != &o) {
            close_packet_file(file);
            file = o.file;
            o.file = {-1, 0};
        }
        return *this;
    }
    ~File() { close_packet_file(file); }
};

// Opens `path` into `f`, closing what it held first; as open_packet_file.
inline int open_file(File& f, char const* path)
{
    close_packet_file(f.file);
    return open_packet_file(f.file, path);
}

}  // namespace pkt64

#endif  // PKT64_FILE_H
