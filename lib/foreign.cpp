#include <pkt64/foreign.h>

#include <pkt64/pkt64.h>

#include <algorithm>

namespace pkt64 {
namespace {

struct Magic {
    Compression c;
    unsigned char bytes[6];
    std::size_t n;
};

// A packet is in sync when bit 7 of its byte 3 (ew1 bit 31) is clear and
// bit 7 of its byte 7 (ew2 bit 31) set. Against each magic:
// - zstd: byte 3 is fd, bit 7 set: the first packet is out of sync, so no
//   packet file starts so.
// - gzip: bytes 0-1 alone; byte 3 holds the flags, whose top bits are
//   reserved and 0, and byte 7 the top of the modification time, whose bit
//   7 is set from 2038 on: an event in sync.
// - xz: byte 3 is 58, bit 7 clear; byte 7, past the magic, may have bit 7
//   set: an unrecognised tag in sync (ew1 bit 30 set, ew2 bit 15 clear).
//   An xz file holds its stream flags there, 00.
// - bzip2: byte 3 is '1' to '9', bit 7 clear; byte 7 may make an event in
//   sync, where a bzip2 file holds byte 3 of its block magic (31 41 59 26)
//   or of its end magic (17 72 45 38), bit 7 clear.
// - lz4: byte 3 is 18, bit 7 clear; byte 7 lies in the frame descriptor or
//   the first block's size, and is in sync about half the time.
// So a magic alone cannot refuse a file; a magic with a start out of sync
// can. The start is the first 16 packets: the compressed data after the
// header is as good as random bytes, of which 16 packets are all in sync
// once in 2^32, so a compressed file is told whatever its header holds,
// while a packet file whose packets are all in sync is never refused.
constexpr Magic magics[] = {
    {Compression::zstd, {0x28, 0xb5, 0x2f, 0xfd}, 4},
    {Compression::gzip, {0x1f, 0x8b}, 2},
    {Compression::xz, {0xfd, 0x37, 0x7a, 0x58, 0x5a, 0x00}, 6},
    {Compression::bzip2, {0x42, 0x5a, 0x68}, 3},
    {Compression::lz4, {0x04, 0x22, 0x4d, 0x18}, 4},
};

bool starts_with(std::span<unsigned char const> head, Magic const& m)
{
    if (head.size() < m.n) return false;
    for (std::size_t i = 0; i < m.n; ++i)
        if (head[i] != m.bytes[i]) return false;
    return true;
}

}  // namespace

Compression compression_magic(std::span<unsigned char const> head)
{
    for (Magic const& m : magics) {
        if (!starts_with(head, m)) continue;
        // bzip2's magic ends with the block size, '1' to '9' (hundreds of
        // KiB): "BZh" and anything else is no bzip2 file.
        if (m.c == Compression::bzip2 && (head.size() < 4 || head[3] < '1' || head[3] > '9')) continue;
        return m.c;
    }
    return Compression::none;
}

Compression foreign_start(std::span<unsigned char const> head)
{
    Compression const c = compression_magic(head);
    if (c == Compression::none) return c;
    std::size_t const n = std::min(head.size(), foreign_head) / packet_size;
    for (std::size_t i = 0; i < n; ++i)
        if (!is_in_sync(load_packet(head.data() + i * packet_size))) return c;
    return n == 0 ? c : Compression::none;
}

char const* compression_name(Compression c)
{
    switch (c) {
    case Compression::zstd: return "zstd";
    case Compression::gzip: return "gzip";
    case Compression::xz: return "xz";
    case Compression::bzip2: return "bzip2";
    case Compression::lz4: return "lz4";
    case Compression::none: break;
    }
    return "";
}

char const* decompress_command(Compression c)
{
    switch (c) {
    case Compression::zstd: return "zstd -dc";
    case Compression::gzip: return "gzip -dc";
    case Compression::xz: return "xz -dc";
    case Compression::bzip2: return "bzip2 -dc";
    case Compression::lz4: return "lz4 -dc";
    case Compression::none: break;
    }
    return "";
}

int foreign_file(PacketFile const& f, Compression& c)
{
    unsigned char head[foreign_head];
    int err = 0;
    std::size_t const n = read_bytes_at(f, 0, head, sizeof head, err);
    c = err == 0 ? foreign_start({head, n}) : Compression::none;
    return err;
}

}  // namespace pkt64
