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
#include <cstring>
#include <span>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

namespace pkt64py {

namespace {

// The slices of the scan a window by time is found from, when there is no
// index: those of an index, so that the window's stretches are read again
// (on every thread) at an index's grain rather than at a whole slice a
// thread's.
constexpr std::uint64_t window_slice = pkt64::default_checkpoint_packets;

template <typename T>
void put_field(char* out, std::size_t itemsize, std::size_t offset, std::span<T const> in, std::size_t n)
{
    for (std::size_t i = 0; i < n; ++i) std::memcpy(out + i * itemsize + offset, &in[i], sizeof(T));
}

// The first n.x elements of each kind of the columns laid into the records
// `r`: a record at a time where the layout is EventRecord's, else a field
// at a time.
void lay_rows(pkt64::EventColumns const& e, pkt64::TagColumns const& t, pkt64::KindCounts const& n, Records const& r)
{
    EventLayout const& l = r.events;
    if (l.full && l.itemsize == sizeof(EventRecord)) {
        for (std::size_t i = 0; i < n.events; ++i) {
            EventRecord const x{e.pkt_cnt[i], e.ax[i], e.bx[i], e.xe[i],  e.ay[i],
                                e.by[i],      e.ae[i], e.be[i], e.tof[i], e.prompt[i] != 0};
            std::memcpy(r.ev + i * sizeof x, &x, sizeof x);
        }
    } else {
        for (std::size_t k = 0; k < l.count; ++k) {
            std::size_t const o = l.offset[k], z = l.itemsize, m = n.events;
            switch (l.field[k]) {
            case Field::pkt_cnt: put_field<std::uint64_t>(r.ev, z, o, e.pkt_cnt, m); break;
            case Field::ax: put_field<std::uint8_t>(r.ev, z, o, e.ax, m); break;
            case Field::bx: put_field<std::uint8_t>(r.ev, z, o, e.bx, m); break;
            case Field::xe: put_field<std::uint8_t>(r.ev, z, o, e.xe, m); break;
            case Field::ay: put_field<std::uint8_t>(r.ev, z, o, e.ay, m); break;
            case Field::by: put_field<std::uint8_t>(r.ev, z, o, e.by, m); break;
            case Field::ae: put_field<std::uint8_t>(r.ev, z, o, e.ae, m); break;
            case Field::be: put_field<std::uint8_t>(r.ev, z, o, e.be, m); break;
            case Field::tof: put_field<std::int16_t>(r.ev, z, o, e.tof, m); break;
            case Field::prompt: put_field<std::uint8_t>(r.ev, z, o, e.prompt, m); break;
            case Field::ms: put_field<std::int32_t>(r.ev, z, o, e.ms, m); break;
            case Field::hbp_se: put_field<std::int32_t>(r.ev, z, o, e.hbp_se, m); break;
            }
        }
    }
    for (std::size_t i = 0; i < n.elapsed_time; ++i) {
        ElapsedTimeRecord const x{t.elapsed_time_pkt_cnt[i], t.ms[i]};
        std::memcpy(r.et + i * sizeof x, &x, sizeof x);
    }
    for (std::size_t i = 0; i < n.horiz_bed_pos; ++i) {
        HorizBedPosRecord const x{t.horiz_bed_pos_pkt_cnt[i], t.hbp[i], t.hbp_se[i]};
        std::memcpy(r.hb + i * sizeof x, &x, sizeof x);
    }
    for (std::size_t i = 0; i < n.lost_event_tally; ++i) {
        LostEventTallyRecord const x{t.lost_event_tally_pkt_cnt[i], t.lost[i]};
        std::memcpy(r.lt + i * sizeof x, &x, sizeof x);
    }
}

// Part `part` of `parts` of the first n.x elements of each kind of `c`
// laid into the records `r`: a record at a time where the layout is
// EventRecord's, else a field at a time.
void lay_records(ColumnArrays const& c, pkt64::KindCounts const& n, Records r, std::size_t part, std::size_t parts)
{
    // The part's elements of each kind, lo..hi-1 of m.
    auto cut = [&](std::size_t m) {
        return std::pair<std::size_t, std::size_t>{m / parts * part + std::min(part, m % parts),
                                                   m / parts * (part + 1) + std::min(part + 1, m % parts)};
    };
    auto const [ev_lo, ev_hi] = cut(n.events);
    auto const [et_lo, et_hi] = cut(n.elapsed_time);
    auto const [hb_lo, hb_hi] = cut(n.horiz_bed_pos);
    auto const [lt_lo, lt_hi] = cut(n.lost_event_tally);
    pkt64::KindCounts at{};
    at.events = ev_lo;
    at.elapsed_time = et_lo;
    at.horiz_bed_pos = hb_lo;
    at.lost_event_tally = lt_lo;
    pkt64::KindCounts m{};
    m.events = ev_hi - ev_lo;
    m.elapsed_time = et_hi - et_lo;
    m.horiz_bed_pos = hb_hi - hb_lo;
    m.lost_event_tally = lt_hi - lt_lo;
    pkt64::EventColumns const evp = pkt64::events_from(c.ev, ev_lo, m.events);
    pkt64::TagColumns const tgp = pkt64::tags_from(c.tags, at, m);
    r.ev += ev_lo * r.events.itemsize;
    r.et += et_lo * sizeof(ElapsedTimeRecord);
    r.hb += hb_lo * sizeof(HorizBedPosRecord);
    r.lt += lt_lo * sizeof(LostEventTallyRecord);
    lay_rows(evp, tgp, m, r);
}

// The parts of the result: of a Columns, or with `records`, an events
// dtype, of a Result whose records are laid from the columns here.
py::dict finish_parts(ColumnArrays& c, pkt64::KindCounts const& got, pkt64::Scan const& s, std::uint64_t packets_read,
                      py::object const& records)
{
    py::dict d;
    if (records.is_none()) {
        cut_columns(c, got);
        d = columns_result(c, got, end_fields(s.end), gap_fields(s));
    } else {
        Tables t = make_tables(records.cast<py::dtype>(), got);
        Records const r = records_of(t);
        {
            // On the scan's threads, a part each: the records are as large
            // as the columns, and all of them are touched here first.
            Unlocked nogil;
            std::size_t const parts =
                std::max<std::size_t>(1, std::min<std::size_t>(s.options.threads, got.packets / pkt64::block_packets));
            std::vector<std::thread> pool;
            try {
                for (std::size_t k = 1; k < parts; ++k) pool.emplace_back([&, k] { lay_records(c, got, r, k, parts); });
            } catch (std::system_error const&) {
            }
            // A part whose thread did not start is laid here.
            for (std::size_t k = pool.size() + 1; k < parts; ++k) lay_records(c, got, r, k, parts);
            lay_records(c, got, r, 0, parts);
            for (std::thread& th : pool) th.join();
        }
        add(t, got);
        d = finish(t, s.end, gap_fields(s));
    }
    d["packets_read"] = packets_read;
    return d;
}

// The packets whose ms lies in [t0, t1): the scan (or the index), then the
// slices that can hold them, decoded into columns with room for all their
// packets of each kind (found without reading: the window is read by
// decode_window alone) and cut to what they received.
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
    ColumnArrays c = make_columns(fields, room);
    pkt64::KindCounts got{};
    run_pass(s, path, "decode", [&] { return pkt64::decode_window(s, w, c.ev, c.tags, &got); });
    return finish_parts(c, got, s, w.packets, records);
}

// The in-sync packets first..first+count-1 (from 0, pkt_cnt - 1), in
// columns made for the most they can hold.
py::dict range_of(pkt64::Scan& s, std::vector<std::string> const& fields, std::uint64_t first, std::uint64_t count,
                  py::object const& path, py::object const& records)
{
    pkt64::PacketRange const r{std::min(first, s.counts.packets), count};
    ColumnArrays c = make_columns(fields, pkt64::range_room(s, r));
    pkt64::KindCounts const got = second_pass(s, r, c.ev, c.tags, path);
    return finish_parts(c, got, s, got.packets, records);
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
