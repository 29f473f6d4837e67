#include "arrays.h"

#include "interrupt.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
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

pkt64::EventColumns events_from(pkt64::EventColumns const& ev, std::size_t at)
{
    auto from = [at](auto col) { return col.data() != nullptr ? col.subspan(at) : col; };
    return {from(ev.pkt_cnt), from(ev.ax), from(ev.bx), from(ev.xe),  from(ev.ay),
            from(ev.by),      from(ev.ae), from(ev.be), from(ev.tof), from(ev.prompt)};
}

pkt64::TagColumns tags_from(pkt64::TagColumns const& tags, pkt64::ColumnCounts const& at)
{
    auto from = [](auto col, std::size_t n) { return col.data() != nullptr ? col.subspan(n) : col; };
    return {from(tags.elapsed_time_pkt_cnt, at.elapsed_time),
            from(tags.ms, at.elapsed_time),
            from(tags.horiz_bed_pos_pkt_cnt, at.horiz_bed_pos),
            from(tags.hbp, at.horiz_bed_pos),
            from(tags.hbp_se, at.horiz_bed_pos),
            from(tags.lost_event_tally_pkt_cnt, at.lost_event_tally),
            from(tags.lost, at.lost_event_tally)};
}

namespace {

// Call with the GIL held, as for the rest of this section.
void resize_all(py::dict const& kind, std::size_t n)
{
    for (auto item : kind) item.second.cast<py::array>().resize({static_cast<py::ssize_t>(n)}, false);
}

// Points `col` at the array `name` of `kind`, of `n` elements, if it has one.
template <typename T>
void view(std::span<T>& col, py::dict const& kind, char const* name, std::size_t n)
{
    if (kind.contains(name)) col = {static_cast<T*>(kind[name].cast<py::array>().mutable_data()), n};
}

// The library's view of the arrays, after they moved.
void view_all(ColumnArrays& c, pkt64::ColumnCounts const& cap)
{
    pkt64::EventColumns& ev = c.ev;
    std::size_t const ne = cap.events;
    view(ev.pkt_cnt, c.events, "pkt_cnt", ne);
    view(ev.ax, c.events, "ax", ne);
    view(ev.bx, c.events, "bx", ne);
    view(ev.xe, c.events, "xe", ne);
    view(ev.ay, c.events, "ay", ne);
    view(ev.by, c.events, "by", ne);
    view(ev.ae, c.events, "ae", ne);
    view(ev.be, c.events, "be", ne);
    view(ev.tof, c.events, "tof", ne);
    view(ev.prompt, c.events, "prompt", ne);
    pkt64::TagColumns& t = c.tags;
    view(t.elapsed_time_pkt_cnt, c.elapsed_time, "pkt_cnt", cap.elapsed_time);
    view(t.ms, c.elapsed_time, "ms", cap.elapsed_time);
    view(t.horiz_bed_pos_pkt_cnt, c.horiz_bed_pos, "pkt_cnt", cap.horiz_bed_pos);
    view(t.hbp, c.horiz_bed_pos, "hbp", cap.horiz_bed_pos);
    view(t.hbp_se, c.horiz_bed_pos, "hbp_se", cap.horiz_bed_pos);
    view(t.lost_event_tally_pkt_cnt, c.lost_event_tally, "pkt_cnt", cap.lost_event_tally);
    view(t.lost, c.lost_event_tally, "lost", cap.lost_event_tally);
}

}  // namespace

ColumnTables make_column_tables(std::vector<std::string> const& fields, pkt64::ColumnCounts const& room)
{
    return {make_columns(fields, room), {}, room};
}

void reserve(ColumnTables& t, pkt64::ColumnCounts const& more)
{
    std::size_t const want[] = {more.events, more.elapsed_time, more.horiz_bed_pos, more.lost_event_tally};
    std::size_t const size[] = {t.size.events, t.size.elapsed_time, t.size.horiz_bed_pos, t.size.lost_event_tally};
    std::size_t* const cap[] = {&t.cap.events, &t.cap.elapsed_time, &t.cap.horiz_bed_pos, &t.cap.lost_event_tally};
    py::dict const* const kind[] = {&t.c.events, &t.c.elapsed_time, &t.c.horiz_bed_pos, &t.c.lost_event_tally};
    bool grown = false;
    for (int k = 0; k < 4; ++k) {
        if (size[k] + want[k] <= *cap[k]) continue;
        Locked gil;
        *cap[k] = std::max(size[k] + want[k], 2 * *cap[k]);
        resize_all(*kind[k], *cap[k]);
        grown = true;
    }
    if (!grown) return;
    Locked gil;
    view_all(t.c, t.cap);
}

py::dict finish(ColumnTables& t, pkt64::ReadEnd const& end, py::object gaps)
{
    std::size_t const size[] = {t.size.events, t.size.elapsed_time, t.size.horiz_bed_pos, t.size.lost_event_tally};
    std::size_t const cap[] = {t.cap.events, t.cap.elapsed_time, t.cap.horiz_bed_pos, t.cap.lost_event_tally};
    py::dict const* const kind[] = {&t.c.events, &t.c.elapsed_time, &t.c.horiz_bed_pos, &t.c.lost_event_tally};
    for (int k = 0; k < 4; ++k)
        if (cap[k] != size[k]) resize_all(*kind[k], size[k]);
    return columns_result(t.c, t.size, end_fields(end), std::move(gaps));
}

}  // namespace pkt64py
