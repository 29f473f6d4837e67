#include "arrays.h"

#include "interrupt.h"

#include <algorithm>
#include <utility>

namespace pkt64py {

void set_capacity(Table& t, std::size_t cap)
{
    t.arr.resize({static_cast<py::ssize_t>(cap)}, false);
    t.cap = cap;
}

namespace {

Table make_table(py::dtype const& dt, std::size_t cap)
{
    return {py::array(dt, py::array::ShapeContainer{static_cast<py::ssize_t>(cap)}), 0, cap};
}

}  // namespace

Tables make_tables(py::dtype const& events, pkt64::ColumnCounts const& room)
{
    Dtypes const& d = dtypes();
    return {make_table(events, room.events),
            make_table(d.elapsed_time, room.elapsed_time),
            make_table(d.horiz_bed_pos, room.horiz_bed_pos),
            make_table(d.lost_event_tally, room.lost_event_tally),
            0,
            event_layout(events)};
}

Records records_of(Tables& t)
{
    auto data = [](Table& x) { return static_cast<char*>(x.arr.mutable_data()); };
    pkt64::ColumnCounts room{};
    room.events = t.events.cap;
    room.elapsed_time = t.elapsed_time.cap;
    room.horiz_bed_pos = t.horiz_bed_pos.cap;
    room.lost_event_tally = t.lost_event_tally.cap;
    return {t.layout, data(t.events), data(t.elapsed_time), data(t.horiz_bed_pos), data(t.lost_event_tally), room};
}

void reserve(Tables& t, pkt64::ColumnCounts const& more)
{
    std::size_t const want[] = {more.events, more.elapsed_time, more.horiz_bed_pos, more.lost_event_tally};
    Table* const x[] = {&t.events, &t.elapsed_time, &t.horiz_bed_pos, &t.lost_event_tally};
    for (int k = 0; k < 4; ++k) {
        if (x[k]->size + want[k] <= x[k]->cap) continue;
        Locked gil;
        set_capacity(*x[k], std::max(x[k]->size + want[k], 2 * x[k]->cap));
    }
}

void add(Tables& t, pkt64::ColumnCounts const& c)
{
    t.events.size += c.events;
    t.elapsed_time.size += c.elapsed_time;
    t.horiz_bed_pos.size += c.horiz_bed_pos;
    t.lost_event_tally.size += c.lost_event_tally;
    t.unrecognised += c.unrecognised;
}

py::object end_fields(pkt64::ReadEnd const& e)
{
    switch (e.kind) {
    case pkt64::EndKind::end_of_input:
        return py::dict(py::arg("kind") = "end_of_input", py::arg("count") = e.pkt_cnt,
                        py::arg("fragment") = e.fragment);
    case pkt64::EndKind::out_of_sync:
        return py::dict(py::arg("kind") = "out_of_sync", py::arg("count") = e.pkt_cnt, py::arg("offset") = e.offset,
                        py::arg("words") = py::make_tuple(e.packet.ew1, e.packet.ew2));
    case pkt64::EndKind::reading:
    case pkt64::EndKind::read_error: break;
    }
    return py::none();
}

py::list gap_fields(pkt64::Scan const& s)
{
    py::list gaps;
    for (pkt64::Gap const& g : s.gaps)
        gaps.append(py::dict(py::arg("offset") = g.offset, py::arg("length") = g.bytes, py::arg("count") = g.pkt_cnt,
                             py::arg("words") = py::make_tuple(g.packet.ew1, g.packet.ew2),
                             py::arg("resynced") = g.resynced));
    return gaps;
}

py::dict finish(Tables& t, pkt64::ReadEnd const& end, py::object gaps)
{
    for (Table* x : {&t.events, &t.elapsed_time, &t.horiz_bed_pos, &t.lost_event_tally})
        if (x->cap != x->size) set_capacity(*x, x->size);
    return py::dict(py::arg("events") = t.events.arr, py::arg("elapsed_time") = t.elapsed_time.arr,
                    py::arg("horiz_bed_pos") = t.horiz_bed_pos.arr,
                    py::arg("lost_event_tally") = t.lost_event_tally.arr, py::arg("unrecognised") = t.unrecognised,
                    py::arg("end") = end_fields(end), py::arg("gaps") = std::move(gaps));
}

namespace {

template <typename T>
std::span<T> new_column(py::dict& out, char const* name, std::size_t n)
{
    py::array_t<T> a(static_cast<py::ssize_t>(n));
    out[name] = a;
    return {a.mutable_data(), n};
}

}  // namespace

ColumnArrays make_columns(std::vector<std::string> const& fields, pkt64::ColumnCounts const& room)
{
    ColumnArrays c;
    std::size_t const ne = room.events;
    for (std::string const& f : fields) {
        char const* n = f.c_str();
        if (f == "pkt_cnt") c.ev.pkt_cnt = new_column<std::uint64_t>(c.events, n, ne);
        if (f == "ax") c.ev.ax = new_column<std::uint8_t>(c.events, n, ne);
        if (f == "bx") c.ev.bx = new_column<std::uint8_t>(c.events, n, ne);
        if (f == "xe") c.ev.xe = new_column<std::uint8_t>(c.events, n, ne);
        if (f == "ay") c.ev.ay = new_column<std::uint8_t>(c.events, n, ne);
        if (f == "by") c.ev.by = new_column<std::uint8_t>(c.events, n, ne);
        if (f == "ae") c.ev.ae = new_column<std::uint8_t>(c.events, n, ne);
        if (f == "be") c.ev.be = new_column<std::uint8_t>(c.events, n, ne);
        if (f == "tof") c.ev.tof = new_column<std::int16_t>(c.events, n, ne);
        if (f == "prompt") {
            // A flag: numpy's bool, one byte holding 0 or 1, as decoded.
            py::array a(py::dtype("?"), py::array::ShapeContainer{static_cast<py::ssize_t>(ne)});
            c.events[n] = a;
            c.ev.prompt = {static_cast<std::uint8_t*>(a.mutable_data()), ne};
        }
    }
    c.tags = {new_column<std::uint64_t>(c.elapsed_time, "pkt_cnt", room.elapsed_time),
              new_column<std::uint32_t>(c.elapsed_time, "ms", room.elapsed_time),
              new_column<std::uint64_t>(c.horiz_bed_pos, "pkt_cnt", room.horiz_bed_pos),
              new_column<std::uint32_t>(c.horiz_bed_pos, "hbp", room.horiz_bed_pos),
              new_column<std::int32_t>(c.horiz_bed_pos, "hbp_se", room.horiz_bed_pos),
              new_column<std::uint64_t>(c.lost_event_tally, "pkt_cnt", room.lost_event_tally),
              new_column<std::uint32_t>(c.lost_event_tally, "lost", room.lost_event_tally)};
    return c;
}

py::dict columns_result(ColumnArrays const& c, pkt64::ColumnCounts const& counts, py::object end, py::object gaps)
{
    return py::dict(py::arg("events") = c.events, py::arg("events_count") = counts.events,
                    py::arg("elapsed_time") = c.elapsed_time, py::arg("horiz_bed_pos") = c.horiz_bed_pos,
                    py::arg("lost_event_tally") = c.lost_event_tally, py::arg("unrecognised") = counts.unrecognised,
                    py::arg("end") = std::move(end), py::arg("gaps") = std::move(gaps));
}

}  // namespace pkt64py
