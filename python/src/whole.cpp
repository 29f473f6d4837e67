#include "whole.h"

#include "arrays.h"
#include "bind.h"
#include "errors.h"
#include "files.h"
#include "interrupt.h"
#include "stream.h"

#include <atomic>
#include <memory>
#include <span>
#include <string>
#include <utility>
#include <vector>

namespace pkt64py {

pkt64::ColumnCounts visit_records(void* ctx, pkt64::Block const& b)
{
    // One scratch per thread, made at its first block.
    thread_local std::unique_ptr<Scratch> s;
    if (!s) s = std::make_unique<Scratch>();
    Records const& r = static_cast<VisitCtx const*>(ctx)->records;
    // The arrays were made for the counts of a scan that the block's input
    // may no longer match: a block with no room is refused, unwritten.
    if (!has_room(r, b.at, b.counts)) return {};
    return write_records(r, *s, b.packets, b.first_pkt_cnt, b.at);
}

pkt64::Scan scan_input(pkt64::Input in, Options o, py::object const& path)
{
    pkt64::ParallelOptions po;
    po.threads = o.threads;
    po.recover = o.recover;
    pkt64::Scan s;
    int err = run_interruptible([&](std::atomic<bool> const* stop) {
        po.stop = stop;
        return pkt64::scan_packets(s, in, po);
    });
    if (err == 0 && s.end.kind == pkt64::EndKind::read_error) err = s.end.error;
    if (err != 0) raise_os_error(err, path);
    return s;
}

namespace {

// Scans `in` and decodes all its in-sync packets into records.
py::dict decode_input(pkt64::Input in, Options o, py::dtype const& events, py::object const& path)
{
    pkt64::Scan const s = scan_input(in, o, path);
    Tables t = make_tables(events, s.counts);
    VisitCtx ctx{records_of(t)};
    pkt64::ParallelOptions po;
    po.threads = s.threads;
    int const err = run_interruptible([&](std::atomic<bool> const* stop) {
        po.stop = stop;
        return pkt64::visit_range(s, in, pkt64::whole_range(s), po, visit_records, &ctx);
    });
    if (err != 0) raise_os_error(err, path);
    add(t, s.counts);
    return finish(t, s.end, gap_fields(s));
}

// Scans `in` and decodes it into columns: for events those named in
// `fields`, for each tag kind all of its own.
py::dict decode_input_columns(pkt64::Input in, Options o, std::vector<std::string> const& fields,
                              py::object const& path)
{
    pkt64::Scan const s = scan_input(in, o, path);
    ColumnArrays const c = make_columns(fields, s.counts);
    pkt64::EventColumns const& ev = c.ev;
    pkt64::TagColumns const& tags = c.tags;
    pkt64::ParallelOptions po;
    po.threads = s.threads;
    int const err = run_interruptible([&](std::atomic<bool> const* stop) {
        po.stop = stop;
        return pkt64::decode_range(s, in, pkt64::whole_range(s), po, ev, tags);
    });
    if (err != 0) raise_os_error(err, path);
    return columns_result(c, s.counts.unrecognised, end_fields(s.end), gap_fields(s));
}

py::dict read_file_columns(std::string const& name, py::object const& path, std::vector<std::string> const& fields,
                           unsigned threads, bool recover)
{
    OpenFile const f(name, path);
    return decode_input_columns({&f.f, {}}, {threads, recover}, fields, path);
}

py::dict decode_bytes_columns(py::buffer data, std::vector<std::string> const& fields, unsigned threads, bool recover)
{
    py::buffer_info const info = data.request();
    if (info.ndim != 1 || info.itemsize != 1 || info.strides[0] != 1)
        throw py::value_error("data must be contiguous bytes");
    std::span<unsigned char const> const bytes(static_cast<unsigned char const*>(info.ptr),
                                               static_cast<std::size_t>(info.size));
    return decode_input_columns({nullptr, bytes}, {threads, recover}, fields, py::none());
}

// A whole file: a regular file on many threads, anything else as a stream.
// A whole file. A regular file is scanned and decoded on many threads; on
// one thread, and for anything else, it is read as a stream in one pass,
// into an event array made for the most events the file can hold and cut to
// size in place at the end (memory never touched is never resident).
py::object read_file(std::string const& name, py::object path, py::dtype events, unsigned threads, bool recover)
{
    bool const regular = regular_file(name, path, recover);
    if (regular && (threads != 1 || recover)) {
        OpenFile const f(name, path);
        return decode_input({&f.f, {}}, {threads, recover}, events, path);
    }
    return read_stream(name, std::move(path), std::move(events));
}

// Decodes the bytes of a packet stream held in memory.
py::object decode_bytes(py::buffer data, py::dtype events, unsigned threads, bool recover)
{
    py::buffer_info const info = data.request();
    if (info.ndim != 1 || info.itemsize != 1 || info.strides[0] != 1)
        throw py::value_error("data must be contiguous bytes");
    std::span<unsigned char const> const bytes(static_cast<unsigned char const*>(info.ptr),
                                               static_cast<std::size_t>(info.size));
    return decode_input({nullptr, bytes}, {threads, recover}, events, py::none());
}

}  // namespace

void bind_whole(py::module_& m)
{
    m.attr("RESYNC_PACKETS") = pkt64::resync_packets;

    m.def("read_file", &read_file, py::arg("name"), py::arg("path"), py::arg("events"), py::arg("threads"),
          py::arg("recover"),
          "read_file(name: bytes, path, events: dtype, threads, recover) -> the parts of a Result\n"
          "Reads the whole file `name`, a regular one on `threads` threads (0: as many as help); OSError names "
          "`path`.");

    m.def("decode_bytes", &decode_bytes, py::arg("data"), py::arg("events"), py::arg("threads"), py::arg("recover"),
          "decode_bytes(buffer, events, threads, recover) -> the parts of the Result of the stream whose bytes these "
          "are");
    m.def("read_file_columns", &read_file_columns, py::arg("name"), py::arg("path"), py::arg("fields"),
          py::arg("threads"), py::arg("recover"),
          "read_file_columns(name, path, fields, threads, recover) -> the parts of a Columns of a regular file");
    m.def("decode_bytes_columns", &decode_bytes_columns, py::arg("data"), py::arg("fields"), py::arg("threads"),
          py::arg("recover"), "decode_bytes_columns(buffer, fields, threads, recover) -> the parts of a Columns");
}

}  // namespace pkt64py
