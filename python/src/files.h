// Files as the module opens them: by offset, or asked about by name.
#ifndef PKT64_PYTHON_FILES_H
#define PKT64_PYTHON_FILES_H

#include "errors.h"
#include "interrupt.h"

#include <pkt64/foreign.h>
#include <pkt64/parallel.h>
#include <pkt64/reader.h>

#include <pybind11/pybind11.h>

#include <cstdint>
#include <cstdio>
#include <string>

namespace pkt64py {

namespace py = pybind11;

// A file read by offset, open for the life of the object; OSError names
// `path` when it cannot be opened.
struct OpenFile {
    pkt64::PacketFile f{-1, 0};

    OpenFile(std::string const& name, py::object const& path)
    {
        int err = 0;
        {
            Unlocked nogil;
            err = pkt64::open_packet_file(f, name.c_str());
        }
        if (err != 0) raise_os_error(err, path);
    }
    OpenFile(OpenFile const&) = delete;
    OpenFile& operator=(OpenFile const&) = delete;
    ~OpenFile() { pkt64::close_packet_file(f); }
};

// Opens `name` into the reader `r` as a stream, without the GIL: a FIFO's
// open waits for its writer, and a signal meanwhile runs Python's handlers,
// after which the open goes on, as Python's own open() does (PEP 475). A
// directory, which opens for reading on some systems and fails at its first
// read, is refused here, so that every input that cannot be read fails at
// the call. OSError names `path`.
void open_stream(pkt64::Reader& r, std::string const& name, py::object const& path);

// Whether the file open in `in` is a regular one, and the bytes left in it
// from its current position.
std::uint64_t bytes_left(std::FILE* in);

// Whether `name` names a regular file, asked without opening it: opening a
// FIFO would wait for its writer, and closing it again would fail the
// writer. Recovery reads by offset, so it refuses anything else: a name that
// cannot be looked up with its OSError, any other with ValueError.
bool regular_file(std::string const& name, py::object const& path, bool recover);

// The compressor whose file `name` is, told by its first bytes as
// pkt64::foreign_file tells it: None for a packet file, and for anything
// that is not a regular file or cannot be opened or read (the read that
// follows says why); else (the format's name, the command that
// decompresses it to standard output).
py::object file_compression(std::string const& name);

// The same of the first bytes of a stream: None, or (name, command).
py::object compression_fields(pkt64::Compression c);

}  // namespace pkt64py

#endif  // PKT64_PYTHON_FILES_H
