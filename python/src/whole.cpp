// Whole inputs on many threads: a regular file or bytes in memory scanned,
// then decoded into arrays of the exact size.
#include "arrays.h"
#include "bind.h"
#include "errors.h"
#include "files.h"
#include "passes.h"
#include "stream.h"

#include <cstddef>
#include <span>
#include <string>
#include <utility>
#include <vector>

namespace pkt64py {

namespace {

// Scans `in` and decodes all its in-sync packets into records: new arrays,
// or the caller's (`out`, a sequence of the four kinds' arrays, or None),
// checked against the scan's counts before anything is written.
py::dict decode_input(pkt64::Input in, Options o, py::dtype const& events, py::object const& path,
                      py::object const& out, std::string const* name = nullptr)
{
    pkt64::Scan s = first_pass(in, o, path, name);
    Tables t = out.is_none() ? make_tables(events, s.counts) : tables_over(out, events, s.counts);
    second_pass(s, pkt64::whole_range(s), records_of(t), path);
    add(t, s.counts);
    return finish(t, s.end, gap_fields(s));
}

// Scans `in` and decodes it into columns: for events those named in
// `fields`, for each tag kind all of its own.
py::dict decode_input_columns(pkt64::Input in, Options o, std::vector<std::string> const& fields,
                              py::object const& path, py::object const& out, std::string const* name = nullptr)
{
    pkt64::Scan s = first_pass(in, o, path, name);
    ColumnArrays c = out.is_none() ? make_columns(fields, s.counts) : columns_over(out, fields, s.counts);
    second_pass(s, pkt64::whole_range(s), c.ev, c.tags, path);
    if (!out.is_none()) cut_columns(c, s.counts);
    return columns_result(c, s.counts, end_fields(s.end), gap_fields(s));
}

// The bytes of a buffer that decode_bytes takes: contiguous bytes, held
// (a bytearray cannot be resized) for the life of the object.
struct Bytes {
    py::buffer_info info;
    std::span<unsigned char const> bytes;

    explicit Bytes(py::buffer const& data) : info(data.request())
    {
        if (info.ndim != 1 || info.itemsize != 1 || info.strides[0] != 1)
            throw py::value_error("data must be contiguous bytes");
        bytes = {static_cast<unsigned char const*>(info.ptr), static_cast<std::size_t>(info.size)};
    }
};

// The caller's arrays need the input's counts before a byte is written,
// which only a scan of an input that can be read twice gives.
void refuse_stream_out(py::object const& out)
{
    if (!out.is_none()) throw py::value_error("out needs a regular file (a pipe or a device cannot be sized first)");
}

// A whole file's columns: a regular file's on many threads, anything
// else's (a pipe, a device) as a stream. `events` names the event fields.
py::object read_file_columns(std::string const& name, py::object path, py::dtype events, unsigned threads, bool recover,
                             py::object out)
{
    if (!regular_file(name, path, recover)) {
        refuse_stream_out(out);
        return read_stream(name, std::move(path), std::move(events), true);
    }
    OpenFile const f(name, path);
    auto const fields = events.attr("names").cast<std::vector<std::string>>();
    return decode_input_columns(pkt64::file_input(f.f), {threads, recover}, fields, path, out, &name);
}

py::dict decode_bytes_columns(py::buffer data, std::vector<std::string> const& fields, unsigned threads, bool recover,
                              py::object out)
{
    Bytes const b(data);
    return decode_input_columns(pkt64::bytes_input(b.bytes), {threads, recover}, fields, py::none(), out);
}

// A whole file. A regular file is scanned and decoded on many threads; on
// one thread, and for anything else, it is read as a stream in one pass,
// into an event array made for the most events the file can hold and cut to
// size in place at the end (memory never touched is never resident); into
// the caller's arrays (out), sized as they fill.
py::object read_file(std::string const& name, py::object path, py::dtype events, unsigned threads, bool recover,
                     py::object out)
{
    bool const regular = regular_file(name, path, recover);
    if (regular && threads == 1 && !recover && !out.is_none())
        return read_stream_into(name, std::move(path), std::move(events), out);
    if (regular && (threads != 1 || recover)) {
        OpenFile const f(name, path);
        return decode_input(pkt64::file_input(f.f), {threads, recover}, events, path, out, &name);
    }
    refuse_stream_out(out);
    return read_stream(name, std::move(path), std::move(events), false);
}

// Decodes the bytes of a packet stream held in memory.
py::object decode_bytes(py::buffer data, py::dtype events, unsigned threads, bool recover, py::object out)
{
    Bytes const b(data);
    return decode_input(pkt64::bytes_input(b.bytes), {threads, recover}, events, py::none(), out);
}

}  // namespace

void bind_whole(py::module_& m)
{
    m.attr("RESYNC_PACKETS") = pkt64::resync_packets;

    m.def("read_file", &read_file, py::arg("name"), py::arg("path"), py::arg("events"), py::arg("threads"),
          py::arg("recover"), py::arg("out") = py::none(),
          "read_file(name: bytes, path, events: dtype, threads, recover, out=None) -> the parts of a Result\n"
          "Reads the whole file `name`, a regular one on `threads` threads (0: as many as help); OSError names "
          "`path`.");

    m.def("decode_bytes", &decode_bytes, py::arg("data"), py::arg("events"), py::arg("threads"), py::arg("recover"),
          py::arg("out") = py::none(),
          "decode_bytes(buffer, events, threads, recover) -> the parts of the Result of the stream whose bytes these "
          "are");
    m.def("read_file_columns", &read_file_columns, py::arg("name"), py::arg("path"), py::arg("events"),
          py::arg("threads"), py::arg("recover"), py::arg("out") = py::none(),
          "read_file_columns(name, path, events: dtype, threads, recover) -> the parts of a Columns of the fields of "
          "events\nA regular file on `threads` threads, anything else as a stream.");
    m.def("decode_bytes_columns", &decode_bytes_columns, py::arg("data"), py::arg("fields"), py::arg("threads"),
          py::arg("recover"), py::arg("out") = py::none(),
          "decode_bytes_columns(buffer, fields, threads, recover) -> the parts of a Columns");
}

}  // namespace pkt64py
