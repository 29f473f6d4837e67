#include "repair.h"

#include "cli.h"

#include <pkt64/pkt64.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <iterator>
#include <system_error>

#include <fcntl.h>
#include <sys/stat.h>
#if defined(_WIN32)
#include <io.h>
#else
#include <unistd.h>
#endif

namespace pkt64::info {
namespace {

// Creates `path` for writing; never opens a file that exists already, so
// that no file, the input least of all, is ever truncated through a name or
// a link. nullptr with errno set when it cannot.
std::FILE* create_new(char const* path)
{
#if defined(_WIN32)
    int const fd = ::_open(path, _O_WRONLY | _O_CREAT | _O_EXCL | _O_BINARY, _S_IREAD | _S_IWRITE);
    if (fd < 0) return nullptr;
    std::FILE* const f = ::_fdopen(fd, "wb");
    if (f == nullptr) ::_close(fd);
#else
    int fd;
    do fd = ::open(path, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    while (fd < 0 && errno == EINTR);
    if (fd < 0) return nullptr;
    std::FILE* const f = ::fdopen(fd, "wb");
    if (f == nullptr) ::close(fd);
#endif
    return f;
}

}  // namespace

int repair(Report const& r, PacketFile const& f, char const* out, std::uint64_t& written)
{
    written = 0;
    std::error_code ec;
    if (std::filesystem::equivalent(out, r.name, ec)) {
        std::fprintf(stderr, "pkt64info: %s: is the input file; nothing written\n", out);
        return 1;
    }
    std::FILE* const o = create_new(out);
    if (o == nullptr) {
        int const err = errno;
        if (err == EEXIST)
            std::fprintf(stderr, "pkt64info: %s: exists; not overwritten\n", out);
        else
            std::fprintf(stderr, "pkt64info: %s: cannot create: %s\n", out, std::strerror(err));
        return 1;
    }
    static Packet64 buf[8192];
    static unsigned char bytes[sizeof buf];
    char const* failed = nullptr;
    for (Segment const& g : r.segments) {
        for (std::uint64_t done = 0; done < g.packets && failed == nullptr;) {
            std::size_t const want =
                static_cast<std::size_t>(std::min<std::uint64_t>(std::size(buf), g.packets - done));
            ReadAt const got = read_packets_at(f, g.offset + done * packet_size, {buf, want});
            if (got.packets < want) {
                failed = "the input changed or could not be read";
                break;
            }
            for (std::size_t i = 0; i < want; ++i) store_packet(buf[i], bytes + i * packet_size);
            if (std::fwrite(bytes, packet_size, want, o) != want) failed = "write error";
            done += want;
            written += want;
        }
    }
    if (!cli::finish_stream(o) && failed == nullptr) failed = "write error";
    if (failed != nullptr) {
        std::remove(out);
        std::fprintf(stderr, "pkt64info: %s: %s; removed\n", out, failed);
        return 1;
    }
    return 0;
}

}  // namespace pkt64::info
