/*
 * Opens inputs and answers questions about them by name or by handle, turning system error codes
 * into Python exceptions. Calls that may block on a file run with the GIL released, and their
 * error code is carried out of that scope, because raising needs the GIL.
 */
#include "files.h"

#include <cerrno>

#include <sys/stat.h>

namespace pkt64py {

std::uint64_t bytes_left(std::FILE* in)
{
    struct stat st {};
    if (in == nullptr || fstat(fileno(in), &st) != 0 || !S_ISREG(st.st_mode)) return 0;
    off_t const pos = ftello(in);
    auto const size = static_cast<std::uint64_t>(st.st_size);
    // A position past the end gives 0 instead of wrapping round: size 100 at position 120 leaves
    // 0.
    return pos >= 0 && static_cast<std::uint64_t>(pos) <= size ? size - static_cast<std::uint64_t>(pos) : 0;
}

void open_stream(pkt64::Reader& r, std::string const& name, py::object const& path)
{
    int err = 0;
    {
        Unlocked nogil;
        while ((err = pkt64::open_reader(r, name.c_str())) == EINTR) check_signals();
    }
    struct stat st {};
    if (err == 0 && fstat(fileno(r.in), &st) == 0 && S_ISDIR(st.st_mode)) {
        // Closed before the raise below, since the caller gets no open reader to close.
        pkt64::close_reader(r);
        err = EISDIR;
    }
    if (err != 0) raise_os_error(err, path);
}

bool regular_file(std::string const& name, py::object const& path, bool recover)
{
    struct stat st {};
    int const rc = ::stat(name.c_str(), &st);
    // Saved at once, before a later call can overwrite errno; it has meaning only when rc is not
    // 0.
    int const err = errno;
    if (rc == 0 && S_ISREG(st.st_mode)) return true;
    if (!recover) return false;
    if (rc != 0) raise_os_error(err, path);
    throw py::value_error("recovery needs a regular file, which can be read by offset");
}

py::object compression_fields(pkt64::Compression c)
{
    if (c == pkt64::Compression::none) return py::none();
    return py::make_tuple(pkt64::compression_name(c), pkt64::decompress_command(c));
}

py::object file_compression(std::string const& name)
{
    pkt64::PacketFile f{-1, 0};
    pkt64::Compression c = pkt64::Compression::none;
    {
        Unlocked nogil;
        // A FIFO is told apart without being opened (ESPIPE), and is left
        // to the stream's own test.
        if (pkt64::open_packet_file(f, name.c_str()) == 0) {
            if (pkt64::foreign_file(f, c) != 0) c = pkt64::Compression::none;
            pkt64::close_packet_file(f);
        }
    }
    return compression_fields(c);
}

}  // namespace pkt64py
