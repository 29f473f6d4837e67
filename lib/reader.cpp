#include <pkt64/reader.h>

#include <bit>
#include <cerrno>
#include <cstddef>
#include <cstring>

#include <sys/stat.h>
#if defined(_WIN32)
#include <io.h>
#define PKT64_FSTAT _fstat
#define PKT64_STAT_T struct _stat
#define PKT64_FILENO _fileno
#else
#define PKT64_FSTAT fstat
#define PKT64_STAT_T struct stat
#define PKT64_FILENO fileno
#endif

namespace pkt64 {
namespace {

// The caller's Packet64 array is the read buffer: the stream's bytes land in
// it as they are and become packets in place.
static_assert(sizeof(Packet64) == packet_size && offsetof(Packet64, ew1) == 0 && offsetof(Packet64, ew2) == 4);

// The file stores each word least significant byte first; on any other host
// the words are rebuilt from their bytes.
void to_host_order(Packet64* p, std::size_t n)
{
    if constexpr (std::endian::native != std::endian::little) {
        for (std::size_t i = 0; i < n; ++i) {
            unsigned char b[packet_size];
            std::memcpy(b, &p[i], packet_size);
            p[i] = load_packet(b);
        }
    }
}

// The index of the first packet out of sync, or n. Whole groups are tested
// at once, without a branch per packet; only a group that holds a bad packet
// is searched one packet at a time.
std::size_t first_out_of_sync(Packet64 const* p, std::size_t n)
{
    constexpr std::size_t group = 32;
    std::size_t i = 0;
    for (; i + group <= n; i += group) {
        std::uint32_t bad = 0;  // bit 31 set when some ew1 has it set or some ew2 has it clear
        for (std::size_t j = 0; j < group; ++j) bad |= p[i + j].ew1 | ~p[i + j].ew2;
        if ((bad & 0x80000000u) != 0) break;
    }
    for (; i < n; ++i)
        if (!is_in_sync(p[i])) break;
    return i;
}

ReadEnd make_end(EndKind kind, std::uint64_t pkt_cnt) { return {kind, 0, 0, pkt_cnt, 0, {}}; }

}  // namespace

ReadMode read_mode_for(std::FILE* in)
{
    int const fd = PKT64_FILENO(in);
    PKT64_STAT_T st{};
    bool const regular = fd >= 0 && PKT64_FSTAT(fd, &st) == 0 && (st.st_mode & S_IFMT) == S_IFREG;
    return regular ? ReadMode::blocks : ReadMode::packets;
}

Reader attach_reader(std::FILE* in, ReadMode mode) { return {in, false, mode, 0, make_end(EndKind::reading, 0)}; }

int open_reader(Reader& r, char const* path)
{
    errno = 0;
    std::FILE* const in = std::fopen(path, "rb");
    if (in == nullptr) {
        int const err = errno != 0 ? errno : ENOENT;
        r = attach_reader(nullptr, ReadMode::packets);
        r.end = make_end(EndKind::read_error, 0);
        r.end.error = err;
        return err;
    }
    r = attach_reader(in, read_mode_for(in));
    r.owns_in = true;
    return 0;
}

Batch read_batch(Reader& r, std::span<Packet64> buf)
{
    Batch const none{{}, r.pkt_cnt + 1};
    if (r.end.kind != EndKind::reading || r.in == nullptr || buf.empty()) return none;

    // A stream read comes back short only at the end of the input or on an
    // error, so every read but the last yields whole packets, and whatever
    // the last one leaves over is the trailing fragment. After a short read
    // nothing more is asked of the stream: a failed read may have lost
    // bytes, and what follows them would be misread.
    std::size_t const want = r.mode == ReadMode::blocks ? buf.size_bytes() : packet_size;
    errno = 0;
    std::size_t const got = std::fread(buf.data(), 1, want, r.in);
    std::size_t n = got / packet_size;
    ReadEnd end = make_end(EndKind::reading, 0);
    if (got < want) {
        if (std::ferror(r.in) != 0) {
            end.kind = EndKind::read_error;
            end.error = errno != 0 ? errno : EIO;
        } else {
            end.kind = EndKind::end_of_input;
            end.fragment = static_cast<std::uint8_t>(got % packet_size);
        }
    }
    to_host_order(buf.data(), n);

    // A packet out of sync ends the stream where it stands, even when the
    // same read went on to fail: it came first.
    std::size_t const bad = first_out_of_sync(buf.data(), n);
    if (bad < n) {
        end = make_end(EndKind::out_of_sync, 0);
        end.packet = buf[bad];
        n = bad;
    }
    Batch const b{{buf.data(), n}, r.pkt_cnt + 1};
    r.pkt_cnt += n;
    if (end.kind != EndKind::reading) {
        end.pkt_cnt = r.pkt_cnt;
        if (end.kind == EndKind::out_of_sync) end.offset = r.pkt_cnt * packet_size;
        r.end = end;
    }
    return b;
}

int close_reader(Reader& r)
{
    int rc = 0;
    if (r.owns_in && r.in != nullptr) rc = std::fclose(r.in) == 0 ? 0 : EOF;
    r.in = nullptr;
    r.owns_in = false;
    return rc;
}

}  // namespace pkt64
