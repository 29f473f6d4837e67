#include <pkt64/packets.h>
#include <pkt64/reader.h>

#include "bits.h"

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cstddef>
#include <cstring>

#include <sys/stat.h>
#if !defined(_WIN32)
#include <fcntl.h>
#endif
#if defined(_WIN32)
#include <io.h>
#define PKT64_FSTAT _fstat
#define PKT64_STAT_T struct _stat
#define PKT64_FILENO _fileno
#else
#include <poll.h>
#include <unistd.h>
#define PKT64_FSTAT fstat
#define PKT64_STAT_T struct stat
#define PKT64_FILENO fileno
#endif

namespace pkt64 {
namespace {

// The caller's Packet64 array is the read buffer: the stream's bytes land in
// it as they are and become packets in place.
static_assert(sizeof(Packet64) == packet_size && offsetof(Packet64, ew1) == 0 && offsetof(Packet64, ew2) == 4);

ReadEnd make_end(EndKind kind, std::uint64_t pkt_cnt) { return {kind, 0, 0, pkt_cnt, 0, {}}; }

// The bytes `in` has read ahead of its caller, or -1 where that cannot be
// told. glibc's FILE is a public record whose get area runs from
// _IO_read_ptr to _IO_read_end; while bytes pushed back by ungetc are being
// read (flag 0x100) the rest of the get area is set aside, so the count is
// not known then.
std::ptrdiff_t read_ahead(std::FILE* in)
{
#if defined(__GLIBC__)
    constexpr int reading_pushed_back = 0x100;
    if ((in->_flags & reading_pushed_back) != 0) return -1;
    return in->_IO_read_end - in->_IO_read_ptr;
#else
    (void)in;
    return -1;
#endif
}

// What one read gave: `n` bytes, then the end of the input or an errno value
// (EINTR: interrupted, nothing lost).
struct Got {
    std::size_t n;
    bool eof;
    int error;
};

// One read of up to `room` bytes into `dst`. In packets mode it waits for
// no more than `need` bytes, those that complete the packet begun, and
// takes no more than has arrived.
Got read_some(std::FILE* in, ReadMode mode, unsigned char* dst, std::size_t room, std::size_t need)
{
    std::size_t want = room;
    if (mode == ReadMode::packets) {
        std::ptrdiff_t const ahead = read_ahead(in);
#if !defined(_WIN32)
        // Nothing is held in the stream, so its descriptor gives the next
        // bytes: all that have arrived, without waiting for more.
        int const fd = PKT64_FILENO(in);
        if (ahead == 0 && fd >= 0) {
            errno = 0;
            ssize_t const got = ::read(fd, dst, room);
            if (got > 0) return {static_cast<std::size_t>(got), false, 0};
            if (got == 0) return {0, true, 0};
            return {0, false, errno != 0 ? errno : EIO};
        }
#endif
        // What the stream holds comes at once. Beyond it a stream read waits
        // until it has all it was asked for, so it is asked only for the
        // bytes that complete the packet begun.
        want = ahead > 0 ? std::min(static_cast<std::size_t>(ahead), room) : need;
    }
    errno = 0;
    std::size_t const got = std::fread(dst, 1, want, in);
    if (got == want) return {got, false, 0};
    if (std::ferror(in) == 0) return {got, true, 0};
    int const err = errno != 0 ? errno : EIO;
    if (err == EINTR) std::clearerr(in);  // the stream goes on from where the signal stopped it
    return {got, false, err};
}

}  // namespace

bool reader_would_wait(Reader const& r)
{
    if (r.in == nullptr || r.mode != ReadMode::packets || r.end.kind != EndKind::reading) return false;
#if defined(_WIN32)
    return false;
#else
    if (read_ahead(r.in) != 0) return false;
    int const fd = PKT64_FILENO(r.in);
    if (fd < 0) return false;
    pollfd p{fd, POLLIN, 0};
    int rc;
    do rc = ::poll(&p, 1, 0);
    while (rc < 0 && errno == EINTR);
    return rc == 0;  // nothing ready: a read would wait
#endif
}

ReadMode read_mode_for(std::FILE* in)
{
    int const fd = PKT64_FILENO(in);
    PKT64_STAT_T st{};
    bool const regular = fd >= 0 && PKT64_FSTAT(fd, &st) == 0 && (st.st_mode & S_IFMT) == S_IFREG;
    return regular ? ReadMode::blocks : ReadMode::packets;
}

Reader attach_reader(std::FILE* in, ReadMode mode)
{
    return {in, false, mode, 0, {}, 0, make_end(EndKind::reading, 0)};
}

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
#if defined(F_SETPIPE_SZ)
    // A pipe's buffer is 64 KiB by default, so a fast writer waits for every
    // 64 KiB the reader takes; a larger one (up to what the system allows a
    // user, 1 MiB by default) lets each read take more. Nothing waits for
    // it: a read still takes whatever has arrived. Refused or not, the pipe
    // works the same.
    if (r.mode == ReadMode::packets) {
        struct stat st {};
        int const fd = fileno(in);
        if (fstat(fd, &st) == 0 && S_ISFIFO(st.st_mode)) fcntl(fd, F_SETPIPE_SZ, 1 << 20);
    }
#endif
    return 0;
}

Batch read_batch(Reader& r, std::span<Packet64> buf)
{
    // A misuse ends the stream, so that no loop over the batches can take it
    // for anything but an error.
    int const refused = buf.empty() ? EINVAL : r.in == nullptr ? EBADF : 0;
    if (r.end.kind == EndKind::reading && refused != 0) {
        r.end = make_end(EndKind::read_error, r.pkt_cnt);
        r.end.error = refused;
    }
    if (r.end.kind != EndKind::reading) return {{}, r.pkt_cnt + 1, r.end.error};

    // The bytes of a packet begun in the last call lead this one. Reads go
    // on until a whole packet has come, or the input has ended or failed.
    // A read error ends the stream even after a partial packet: a failed
    // read may have lost bytes, and what follows them would be misread.
    auto* const at = reinterpret_cast<unsigned char*>(buf.data());
    std::size_t const room = buf.size_bytes();
    std::size_t have = r.part_len;
    std::memcpy(at, r.part, have);
    r.part_len = 0;
    Got g{};
    do {
        g = read_some(r.in, r.mode, at + have, room - have, packet_size - have);
        have += g.n;
    } while (have < packet_size && !g.eof && g.error == 0);

    std::size_t n = have / packet_size;
    auto const rest = static_cast<std::uint8_t>(have % packet_size);
    bits::to_host_order(buf.data(), n);
    ReadEnd end = make_end(EndKind::reading, 0);
    // A packet out of sync ends the stream where it stands, even when the
    // same read went on to fail: it came first.
    std::size_t const bad = find_out_of_sync({buf.data(), n});
    if (bad < n) {
        end = make_end(EndKind::out_of_sync, 0);
        end.packet = buf[bad];
        n = bad;
    } else if (g.eof) {
        end.kind = EndKind::end_of_input;
        end.fragment = rest;
    } else if (g.error != 0 && g.error != EINTR) {
        end.kind = EndKind::read_error;
        end.error = g.error;
    } else {
        std::memcpy(r.part, at + n * packet_size, rest);
        r.part_len = rest;
    }
    Batch const b{{buf.data(), n}, r.pkt_cnt + 1, end.kind == EndKind::reading ? g.error : end.error};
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
    int err = 0;
    if (r.owns_in && r.in != nullptr) {
        errno = 0;
        if (std::fclose(r.in) != 0) err = errno != 0 ? errno : EIO;
    }
    r.in = nullptr;
    r.owns_in = false;
    return err;
}

}  // namespace pkt64
