// The index reader on any bytes. The input is an index without its last four
// bytes: the target appends their CRC-32, so that the checks behind the CRC
// are reached too, and gives the identity the header claims, so that the
// checks behind it are. Properties: the reader never reads past the bytes
// (ASan), and a scan it accepts is one that the second pass can use on a file
// of the claimed size (here bytes in memory) without a write outside the
// columns: it succeeds or reports the input changed.
#include "decoded.h"
#include "fuzz.h"

#include <pkt64/index.h>

#include <cstring>
#include <vector>

using namespace pkt64;

namespace {

std::uint64_t le64(unsigned char const* p)
{
    std::uint64_t v = 0;
    for (int i = 0; i < 8; ++i) v |= std::uint64_t{p[i]} << (8 * i);
    return v;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size)
{
    std::vector<unsigned char> index(data, data + size);
    std::uint32_t const crc = fuzz::crc32(index);
    for (int i = 0; i < 4; ++i) index.push_back(static_cast<unsigned char>(crc >> (8 * i)));
    // The identity at bytes 16-47 of the header, when there is one.
    FileIdentity id{};
    if (size >= 48)
        id = {le64(data + 16), static_cast<std::int64_t>(le64(data + 24)), le64(data + 32), le64(data + 40)};
    if (id.size > (1u << 16)) id.size = 1u << 16;  // a file of at most 64 KiB stands for it
    std::vector<unsigned char> file(static_cast<std::size_t>(id.size), 0);
    for (std::size_t i = 0; i + 8 <= file.size(); i += 8)
        store_packet(encode_elapsed_time(static_cast<std::uint32_t>(i)), file.data() + i);
    Scan s;
    for (bool recover : {false, true}) {
        ParallelOptions o;
        o.recover = recover;
        o.threads = 2;
        IndexFigures fig;
        int const err = read_index(s, index, bytes_input(file), id, o, &fig);
        PKT64_FUZZ_CHECK(err == 0 || err == index_damaged || err == index_stale || err == ENOMEM);
        if (err != 0) continue;
        // Figures are given for every slice, or for none.
        PKT64_FUZZ_CHECK(fig.checkpoints.empty() || fig.checkpoints.size() == s.slices.size());
        fuzz::Decoded d;
        int const rc = fuzz::decode_all(s, d);
        PKT64_FUZZ_CHECK(rc == 0 || rc == input_changed);
    }
    return 0;
}

namespace pkt64::fuzz {

Seed const seed_list[] = {
    {"not an index", "00 01 02 03"},
    {"a magic and nothing more", "50 4b 54 36 34 49 44 58"},
    // pkt64index --checkpoint 4 of the file the target makes for 96 bytes:
    // the header, a segment, three checkpoints and the two streams' figures.
    {"an index of 12 elapsed-time tags, checkpoints of 4",
     "50 4b 54 36 34 49 44 58  02 00 00 00 a8 00 00 00  60 00 00 00 00 00 00 00  48 c2 83 8d 5b 93 f4 18  "
     "a5 34 73 2f d3 14 27 23  a5 34 73 2f d3 14 27 23  04 00 00 00 00 00 00 00  01 00 00 00 00 00 00 00  "
     "00 00 00 00 00 00 00 00  0c 00 00 00 00 00 00 00  00 00 00 00 00 00 00 00  00 00 00 00 00 00 00 00  "
     "0c 00 00 00 00 00 00 00  00 00 00 00 00 00 00 00  0c 00 00 00 00 00 00 00  00 00 00 00 00 00 00 00  "
     "00 00 00 00 00 00 00 00  00 00 00 00 00 00 00 00  01 00 00 00 00 00 00 00  00 00 00 00 00 00 00 00  "
     "03 00 00 00 00 00 00 00  00 00 00 00 00 00 00 00  0c 00 00 00 00 00 00 00  01 00 00 00 00 00 00 00  "
     "00 00 00 00 00 00 00 00  04 00 00 00 00 00 00 00  01 00 00 00 00 00 00 00  00 00 00 00 00 00 00 00  "
     "00 00 00 00 00 00 00 00  00 00 00 00 00 00 00 00  00 00 00 00 00 00 00 00  00 00 00 00 00 00 00 00  "
     "00 00 00 00 00 00 00 00  04 00 00 00 00 00 00 00  00 00 00 00 00 00 00 00  04 00 00 00 00 00 00 00  "
     "00 00 00 00 00 00 00 00  00 00 00 00 00 00 00 00  00 00 00 00 00 00 00 00  ff ff ff ff 00 00 00 80  "
     "00 00 00 00 18 00 00 00  00 00 00 00 00 00 00 00  01 00 00 00 00 00 00 00  00 00 00 00 00 00 00 00  "
     "00 00 00 00 00 00 00 00  00 00 00 00 18 00 00 00  00 00 00 00 00 00 00 00  00 00 00 00 00 00 00 00  "
     "00 00 00 80 00 00 00 00  20 00 00 00 00 00 00 00  04 00 00 00 00 00 00 00  05 00 00 00 00 00 00 00  "
     "04 00 00 00 00 00 00 00  00 00 00 00 00 00 00 00  04 00 00 00 00 00 00 00  00 00 00 00 00 00 00 00  "
     "00 00 00 00 00 00 00 00  00 00 00 00 00 00 00 00  04 00 00 00 00 00 00 00  00 00 00 00 00 00 00 00  "
     "04 00 00 00 00 00 00 00  00 00 00 00 00 00 00 00  00 00 00 00 00 00 00 00  00 00 00 00 00 00 00 00  "
     "18 00 00 00 00 00 00 80  20 00 00 00 38 00 00 00  00 00 00 00 00 00 00 00  05 00 00 00 00 00 00 00  "
     "00 00 00 00 00 00 00 00  00 00 00 00 00 00 00 00  20 00 00 00 38 00 00 00  00 00 00 00 00 00 00 00  "
     "00 00 00 00 00 00 00 00  00 00 00 80 00 00 00 00  40 00 00 00 00 00 00 00  04 00 00 00 00 00 00 00  "
     "09 00 00 00 00 00 00 00  08 00 00 00 00 00 00 00  00 00 00 00 00 00 00 00  08 00 00 00 00 00 00 00  "
     "00 00 00 00 00 00 00 00  00 00 00 00 00 00 00 00  00 00 00 00 00 00 00 00  04 00 00 00 00 00 00 00  "
     "00 00 00 00 00 00 00 00  04 00 00 00 00 00 00 00  00 00 00 00 00 00 00 00  00 00 00 00 00 00 00 00  "
     "00 00 00 00 00 00 00 00  38 00 00 00 00 00 00 80  40 00 00 00 58 00 00 00  00 00 00 00 00 00 00 00  "
     "09 00 00 00 00 00 00 00  00 00 00 00 00 00 00 00  00 00 00 00 00 00 00 00  40 00 00 00 58 00 00 00  "
     "00 00 00 00 00 00 00 00  00 00 00 00 00 00 00 00  00 00 00 80 00 00 00 00  00 00 00 00 00 00 00 00  "
     "01 00 00 00 00 00 00 00  00 00 00 00 00 00 00 00  00 00 00 00 00 00 00 00  00 00 00 00 58 00 00 00  "
     "00 00 00 00 00 00 00 00  00 00 00 00 00 00 00 00  00 00 00 80 00 00 00 00  00 00 00 00 00 00 00 00  "
     "00 00 00 00 00 00 00 00  01 00 00 00 00 00 00 00  00 00 00 00 00 00 00 00  00 00 00 00 00 00 00 00  "
     "00 00 00 00 58 00 00 00  00 00 00 00 00 00 00 00  00 00 00 00 00 00 00 00  00 00 00 80 00 00 00 00  "
     "00 00 00 00 00 00 00 00"},
};

std::span<Seed const> seeds() { return seed_list; }

}  // namespace pkt64::fuzz
