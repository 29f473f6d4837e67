// Stretches of a stream: a window of time, [t0, t1) in ms, or of packets,
// read without decoding the rest, into columns; and the index beside a file
// that lets a read skip its first pass.
#include "arrays.h"
#include "bind.h"
#include "errors.h"
#include "files.h"
#include "interrupt.h"
#include "passes.h"

#include <pkt64/index.h>
#include <pkt64/window.h>

#include <algorithm>
#include <span>
#include <string>
#include <vector>

namespace pkt64py {

namespace {

// The slices of the scan a window by time is found from, when there is no
// index: those of an index, so that the window's stretches are read again
// (on every thread) at an index's grain rather than at a whole slice a
// thread's.
constexpr std::uint64_t window_slice = pkt64::default_checkpoint_packets;

// The parts of a Columns: the columns cut to what they received.
py::dict columns_parts(ColumnArrays& c, pkt64::KindCounts const& got, pkt64::Scan const& s, std::uint64_t packets_read)
{
    cut_columns(c, got);
    py::dict d = columns_result(c, got, end_fields(s.end), gap_fields(s));
    d["packets_read"] = packets_read;
    return d;
}

// The parts of a Result: the records cut to what they received. Where the
// room left over is at most an eighth of an array, the array is cut by a
// view of its first rows, as the columns are: shrinking it would remap its
// memory, and on many threads' memory that costs more than the little it
// gives back (a tenth of a window's read).
py::dict records_parts(Tables& t, pkt64::KindCounts const& got, pkt64::Scan const& s, std::uint64_t packets_read)
{
    add(t, got);
    for (Table* x : {&t.events, &t.elapsed_time, &t.horiz_bed_pos, &t.lost_event_tally})
        if (x->cap != x->size && x->cap - x->size <= x->cap / 8) {
            x->arr = x->arr[py::slice(0, static_cast<py::ssize_t>(x->size), 1)];
            x->cap = x->size;
        }
    py::dict d = finish(t, s.end, gap_fields(s));
    d["packets_read"] = packets_read;
    return d;
}

// The packets whose ms lies in [t0, t1): the scan (or the index), then the
// slices that can hold them, decoded into columns (or, with `records` an
// events dtype, straight into records) with room for all their packets of
// each kind (found without reading: the window is read by decode_window
// alone) and cut to what they received.
py::dict window_of(pkt64::Scan& s, std::vector<std::string> const& fields, std::int64_t t0, std::int64_t t1,
                   py::object const& path, py::object const& records)
{
    pkt64::Window w;
    int err = 0;
    {
        Unlocked nogil;
        err = pkt64::find_window(s, t0, t1, w);
    }
    if (err != 0) raise_os_error(err, path);
    pkt64::KindCounts room{};
    for (pkt64::PacketRange const& r : w.ranges) room += pkt64::range_room(s, r);
    pkt64::KindCounts got{};
    if (records.is_none()) {
        ColumnArrays c = make_columns(fields, room);
        run_pass(s, path, "decode", [&] { return pkt64::decode_window(s, w, c.ev, c.tags, &got); });
        return columns_parts(c, got, s, w.packets);
    }
    Tables t = make_tables(records.cast<py::dtype>(), room);
    pkt64::StridedEventColumns ev;
    pkt64::StridedTagColumns tags;
    strided_columns(records_of(t), {}, ev, tags);
    run_pass(s, path, "decode", [&] { return pkt64::decode_window(s, w, ev, tags, &got); });
    return records_parts(t, got, s, w.packets);
}

// The in-sync packets first..first+count-1 (from 0, pkt_cnt - 1), in
// columns (or records) made for the most they can hold.
py::dict range_of(pkt64::Scan& s, std::vector<std::string> const& fields, std::uint64_t first, std::uint64_t count,
                  py::object const& path, py::object const& records)
{
    pkt64::PacketRange const r{std::min(first, s.counts.packets), count};
    if (records.is_none()) {
        ColumnArrays c = make_columns(fields, pkt64::range_room(s, r));
        pkt64::KindCounts const got = second_pass(s, r, c.ev, c.tags, path);
        return columns_parts(c, got, s, got.packets);
    }
    Tables t = make_tables(records.cast<py::dtype>(), pkt64::range_room(s, r));
    pkt64::KindCounts const got = second_pass(s, r, records_of(t), path);
    return records_parts(t, got, s, got.packets);
}

py::dict read_file_window(std::string const& name, py::object const& path, std::vector<std::string> const& fields,
                          unsigned threads, bool recover, std::int64_t t0, std::int64_t t1, py::object const& records)
{
    OpenFile const f(name, path);
    pkt64::Scan s = first_pass(pkt64::file_input(f.f), {threads, recover, window_slice}, path, &name);
    return window_of(s, fields, t0, t1, path, records);
}

py::dict read_file_range(std::string const& name, py::object const& path, std::vector<std::string> const& fields,
                         unsigned threads, bool recover, std::uint64_t first, std::uint64_t count,
                         py::object const& records)
{
    OpenFile const f(name, path);
    pkt64::Scan s = first_pass(pkt64::file_input(f.f), {threads, recover}, path, &name);
    return range_of(s, fields, first, count, path, records);
}

std::span<unsigned char const> bytes_of(py::buffer_info const& info)
{
    if (info.ndim != 1 || info.itemsize != 1 || info.strides[0] != 1)
        throw py::value_error("data must be contiguous bytes");
    return {static_cast<unsigned char const*>(info.ptr), static_cast<std::size_t>(info.size)};
}

py::dict decode_bytes_window(py::buffer data, std::vector<std::string> const& fields, unsigned threads, bool recover,
                             std::int64_t t0, std::int64_t t1, py::object const& records)
{
    py::buffer_info const info = data.request();
    pkt64::Scan s = first_pass(pkt64::bytes_input(bytes_of(info)), {threads, recover, window_slice}, py::none());
    return window_of(s, fields, t0, t1, py::none(), records);
}

py::dict decode_bytes_range(py::buffer data, std::vector<std::string> const& fields, unsigned threads, bool recover,
                            std::uint64_t first, std::uint64_t count, py::object const& records)
{
    py::buffer_info const info = data.request();
    pkt64::Scan s = first_pass(pkt64::bytes_input(bytes_of(info)), {threads, recover}, py::none());
    return range_of(s, fields, first, count, py::none(), records);
}

// Writes the index of the file `name` to `out`.
void index_file(std::string const& name, py::object const& path, std::string const& out, unsigned threads,
                std::uint64_t checkpoint_packets)
{
    OpenFile const f(name, path);
    std::vector<unsigned char> bytes;
    int err = run_tracked("index", [&](std::atomic<bool> const* stop, std::atomic<std::uint64_t>* progress) {
        return pkt64::index_file(f.f, checkpoint_packets, threads, stop, bytes, progress);
    });
    if (err != 0) raise_os_error(err, path);
    {
        Unlocked nogil;
        err = pkt64::write_index_file(out.c_str(), bytes);
    }
    if (err != 0) raise_os_error(err, py::bytes(out));
}

}  // namespace

void bind_windows(py::module_& m)
{
    m.attr("DEFAULT_CHECKPOINT_PACKETS") = pkt64::default_checkpoint_packets;
    m.def("read_file_window", &read_file_window, py::arg("name"), py::arg("path"), py::arg("fields"),
          py::arg("threads"), py::arg("recover"), py::arg("t0"), py::arg("t1"), py::arg("records"),
          "read_file_window(name, path, fields, threads, recover, t0, t1, records) -> the parts of a Columns (or, "
          "with records an events dtype, of a Result) of the packets whose ms lies in [t0, t1)");
    m.def("read_file_range", &read_file_range, py::arg("name"), py::arg("path"), py::arg("fields"), py::arg("threads"),
          py::arg("recover"), py::arg("first"), py::arg("count"), py::arg("records"),
          "read_file_range(name, path, fields, threads, recover, first, count, records) -> the parts of a Columns "
          "(or, with records an events dtype, of a Result) of the in-sync packets first..first+count-1 (from 0)");
    m.def("decode_bytes_window", &decode_bytes_window, py::arg("data"), py::arg("fields"), py::arg("threads"),
          py::arg("recover"), py::arg("t0"), py::arg("t1"), py::arg("records"));
    m.def("decode_bytes_range", &decode_bytes_range, py::arg("data"), py::arg("fields"), py::arg("threads"),
          py::arg("recover"), py::arg("first"), py::arg("count"), py::arg("records"));
    m.def("index_file", &index_file, py::arg("name"), py::arg("path"), py::arg("out"), py::arg("threads"),
          py::arg("checkpoint_packets"), "index_file(name, path, out, threads, checkpoint_packets): writes the index");
}

}  // namespace pkt64py
