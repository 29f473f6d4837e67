#include <pkt64/file.h>

#include "bits.h"

#include <algorithm>
#include <cerrno>
#include <cstddef>

#include <fcntl.h>
#include <sys/stat.h>
#if defined(_WIN32)
#include <io.h>
#include <windows.h>
#else
#include <unistd.h>
#endif

namespace pkt64 {
std::size_t read_bytes_at(PacketFile const& f, std::uint64_t offset, unsigned char* out, std::size_t n, int& err)
{
    std::size_t got = 0;
    err = 0;
    while (got < n) {
#if defined(_WIN32)
        // Windows has no pread: an overlapped read names its offset and
        // leaves the descriptor's position alone.
        HANDLE const h = reinterpret_cast<HANDLE>(_get_osfhandle(f.fd));
        std::uint64_t const at = offset + got;
        OVERLAPPED ov{};
        ov.Offset = static_cast<DWORD>(at);
        ov.OffsetHigh = static_cast<DWORD>(at >> 32);
        DWORD r = 0;
        DWORD const want = static_cast<DWORD>(std::min<std::size_t>(n - got, 1u << 30));
        if (ReadFile(h, out + got, want, &r, &ov) == 0) {
            if (GetLastError() == ERROR_HANDLE_EOF) break;
            err = EIO;
            break;
        }
        if (r == 0) break;
        got += r;
#else
        ssize_t const r = ::pread(f.fd, out + got, n - got, static_cast<off_t>(offset + got));
        if (r < 0) {
            if (errno == EINTR) continue;
            err = errno != 0 ? errno : EIO;
            break;
        }
        if (r == 0) break;
        got += static_cast<std::size_t>(r);
#endif
    }
    return got;
}

int open_packet_file(PacketFile& f, char const* path)
{
    f = {-1, 0};
#if defined(_WIN32)
    int const fd = ::_open(path, _O_RDONLY | _O_BINARY);
    struct _stat64 st {};
    auto const stat_fd = [](int d, struct _stat64* s) { return ::_fstat64(d, s); };
#else
    // What the name names is asked first, without opening it: opening a FIFO
    // would wait for its writer, and closing it again unread would lose what
    // the writer sent or fail the writer. It is asked again of the open file,
    // which may have been replaced in between.
    struct stat st {};
    if (::stat(path, &st) == 0 && (st.st_mode & S_IFMT) != S_IFREG)
        return (st.st_mode & S_IFMT) == S_IFDIR ? EISDIR : ESPIPE;
    int fd;
    do fd = ::open(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    while (fd < 0 && errno == EINTR);
    auto const stat_fd = [](int d, struct stat* s) { return ::fstat(d, s); };
#endif
    if (fd < 0) {
        int const open_err = errno != 0 ? errno : ENOENT;
#if defined(_WIN32)
        // Windows refuses to open a directory with EACCES: say what it is.
        DWORD const attributes = GetFileAttributesA(path);
        if (open_err == EACCES && attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0)
            return EISDIR;
#endif
        return open_err;
    }
    int err = 0;
    if (stat_fd(fd, &st) != 0)
        err = errno != 0 ? errno : EIO;
    else if ((st.st_mode & S_IFMT) == S_IFDIR)
        err = EISDIR;
    else if ((st.st_mode & S_IFMT) != S_IFREG)
        err = ESPIPE;
    if (err != 0) {
#if defined(_WIN32)
        ::_close(fd);
#else
        ::close(fd);
#endif
        return err;
    }
    f = {fd, static_cast<std::uint64_t>(st.st_size)};
    return 0;
}

ReadAt read_packets_at(PacketFile const& f, std::uint64_t offset, std::span<Packet64> out)
{
    static_assert(sizeof(Packet64) == packet_size && offsetof(Packet64, ew1) == 0 && offsetof(Packet64, ew2) == 4);
    int err = 0;
    std::size_t const got =
        read_bytes_at(f, offset, reinterpret_cast<unsigned char*>(out.data()), out.size_bytes(), err);
    std::size_t const n = got / packet_size;
    bits::to_host_order(out.data(), n);
    return {n, static_cast<std::uint8_t>(got % packet_size), err};
}

int close_packet_file(PacketFile& f)
{
    if (f.fd < 0) return 0;
#if defined(_WIN32)
    int const rc = ::_close(f.fd);
#else
    int const rc = ::close(f.fd);
#endif
    f.fd = -1;
    return rc == 0 ? 0 : (errno != 0 ? errno : EIO);
}

}  // namespace pkt64
