// pkt64/foreign.h: files that are not packets but a compressed copy of them.
//
// A packet file has no header, so any bytes can be read as packets, and a
// compressed file read so gives nonsense: its first packet is out of sync,
// and recovery soon finds stretches of 16 packets that are in sync by chance
// inside the compressed data. The compressors' own files start with a magic
// number, which tells them apart before a packet is read:
//
//   zstd   28 b5 2f fd          gzip   1f 8b
//   xz     fd 37 7a 58 5a 00    bzip2  42 5a 68 ("BZh"), then '1' to '9'
//   lz4    04 22 4d 18 (the frame format)
//
// Pure functions of the first bytes, apart from foreign_file, which reads
// them.
#ifndef PKT64_FOREIGN_H
#define PKT64_FOREIGN_H

#include <pkt64/file.h>
#include <pkt64/pkt64.h>

#include <cstddef>
#include <cstdint>
#include <span>

namespace pkt64 {

enum class Compression : std::uint8_t { none, zstd, gzip, xz, bzip2, lz4 };

// The bytes of a file that foreign_start looks at: its first 16 packets, as
// many as recovery wants in a row before it trusts a stretch to be in sync.
inline constexpr std::size_t foreign_head = 16 * packet_size;

// The format whose magic `head`, the first bytes of a file, starts with;
// none when it starts with no magic or is shorter than the magic.
Compression compression_magic(std::span<unsigned char const> head);

// The format of a file that starts as a compressed file does and not as a
// packet file can: with a magic, and with a start that is not in sync: not
// one whole packet, or a packet out of sync among the whole packets of
// `head` (up to foreign_head bytes of it are looked at). A file whose
// packets are in sync is never foreign, whatever its bytes, as some magics
// can begin a packet in sync.
Compression foreign_start(std::span<unsigned char const> head);

// The format's name ("zstd", "gzip", "xz", "bzip2", "lz4"); "" for none.
char const* compression_name(Compression c);

// The command that writes the file decompressed to standard output, given
// the file's name after it ("zstd -dc"); "" for none.
char const* decompress_command(Compression c);

// foreign_start of the first bytes of `f`. Returns 0, or the errno value of
// the failed read (`c` is then none).
int foreign_file(PacketFile const& f, Compression& c);

}  // namespace pkt64

#endif  // PKT64_FOREIGN_H
