#include "records.h"

#include "bind.h"

#include <cstring>
#include <type_traits>

namespace pkt64py {

py::dtype packet_dtype()
{
    py::list names, formats, offsets;
    names.append("ew1");
    names.append("ew2");
    formats.append(py::dtype("<u4"));
    formats.append(py::dtype("<u4"));
    offsets.append(0);
    offsets.append(4);
    return py::dtype(names, formats, offsets, 8);
}

EventLayout event_layout(py::dtype const& dt)
{
    EventLayout l;
    l.itemsize = static_cast<std::size_t>(dt.itemsize());
    py::dict const fields = dt.attr("fields");
    for (std::size_t f = 0; f < field_count; ++f) {
        if (!fields.contains(field_names[f])) continue;
        py::tuple const t = fields[field_names[f]];
        l.field[l.count] = static_cast<Field>(f);
        l.offset[l.count++] = t[1].cast<std::size_t>();
    }
    l.full = dt.equal(py::dtype::of<EventRecord>());
    // EventRecord's ten fields at its own offsets, then the time fields.
    constexpr std::size_t record_fields = static_cast<std::size_t>(Field::prompt) + 1;
    py::dtype const full = py::dtype::of<EventRecord>();
    py::dict const own = full.attr("fields");
    l.prefix = !l.full && l.count >= record_fields && l.itemsize >= sizeof(EventRecord);
    for (std::size_t k = 0; l.prefix && k < record_fields; ++k) {
        py::tuple const t = own[field_names[k]];
        l.prefix = l.field[k] == static_cast<Field>(k) && l.offset[k] == t[1].cast<std::size_t>() &&
                   py::dtype(fields[field_names[k]].cast<py::tuple>()[0]).equal(t[0]);
    }
    return l;
}

Dtypes const& dtypes()
{
    // Made once, at import, and kept for the life of the interpreter.
    static Dtypes const* d = new Dtypes{py::dtype::of<EventRecord>(), py::dtype::of<ElapsedTimeRecord>(),
                                        py::dtype::of<HorizBedPosRecord>(), py::dtype::of<LostEventTallyRecord>()};
    return *d;
}

namespace {

template <typename T>
void scatter(char* out, std::size_t stride, T const* col, std::size_t n)
{
    for (std::size_t i = 0; i < n; ++i, out += stride) std::memcpy(out, &col[i], sizeof(T));
}

}  // namespace

bool timed(EventLayout const& l)
{
    for (std::size_t k = 0; k < l.count; ++k)
        if (l.field[k] == Field::ms || l.field[k] == Field::hbp_se) return true;
    return false;
}

pkt64::KindCounts decode_step(EventLayout const& l, Scratch& s, std::span<pkt64::Packet64 const> packets,
                              std::uint64_t first_pkt_cnt, pkt64::TimeState& time)
{
    bool keep[field_count] = {};
    for (std::size_t k = 0; k < l.count; ++k) keep[static_cast<std::size_t>(l.field[k])] = true;
    auto col = [&](Field f, auto& a) {
        using T = std::remove_reference_t<decltype(a[0])>;
        return keep[static_cast<std::size_t>(f)] ? std::span<T>(a) : std::span<T>();
    };
    pkt64::EventColumns const ev{
        col(Field::pkt_cnt, s.pkt_cnt), col(Field::ax, s.ax),    col(Field::bx, s.bx),
        col(Field::xe, s.xe),           col(Field::ay, s.ay),    col(Field::by, s.by),
        col(Field::ae, s.ae),           col(Field::be, s.be),    col(Field::tof, s.tof),
        col(Field::prompt, s.prompt),   col(Field::ms, s.ev_ms), col(Field::hbp_se, s.ev_hbp_se)};
    pkt64::TagColumns const tags{s.et_cnt, s.ms, s.hbp_cnt, s.hbp, s.hbp_se, s.let_cnt, s.lost};
    return pkt64::decode_columns(packets, first_pkt_cnt, ev, tags, &time);
}

void place(Records const& r, Scratch const& s, pkt64::KindCounts decoded, pkt64::KindCounts const& at)
{
    EventLayout const& l = r.events;
    pkt64::KindCounts c = decoded;
    char* const ev0 = r.ev + at.events * l.itemsize;
    std::size_t from = 0;  // the first field the field loop below lays
    if (l.full || l.prefix) {
        // EventRecord's fields, in its layout: each record's first
        // sizeof(EventRecord) bytes are made whole and stored at once.
        for (std::size_t i = 0; i < c.events; ++i) {
            EventRecord const e{s.pkt_cnt[i], s.ax[i], s.bx[i], s.xe[i],  s.ay[i],
                                s.by[i],      s.ae[i], s.be[i], s.tof[i], s.prompt[i] != 0};
            std::memcpy(ev0 + i * l.itemsize, &e, sizeof e);
        }
        from = l.full ? l.count : static_cast<std::size_t>(Field::prompt) + 1;
    }
    for (std::size_t k = from; k < l.count && c.events != 0; ++k) {
        char* const o = ev0 + l.offset[k];
        switch (l.field[k]) {
        case Field::pkt_cnt: scatter(o, l.itemsize, s.pkt_cnt, c.events); break;
        case Field::ax: scatter(o, l.itemsize, s.ax, c.events); break;
        case Field::bx: scatter(o, l.itemsize, s.bx, c.events); break;
        case Field::xe: scatter(o, l.itemsize, s.xe, c.events); break;
        case Field::ay: scatter(o, l.itemsize, s.ay, c.events); break;
        case Field::by: scatter(o, l.itemsize, s.by, c.events); break;
        case Field::ae: scatter(o, l.itemsize, s.ae, c.events); break;
        case Field::be: scatter(o, l.itemsize, s.be, c.events); break;
        case Field::tof: scatter(o, l.itemsize, s.tof, c.events); break;
        case Field::prompt: scatter(o, l.itemsize, s.prompt, c.events); break;
        case Field::ms: scatter(o, l.itemsize, s.ev_ms, c.events); break;
        case Field::hbp_se: scatter(o, l.itemsize, s.ev_hbp_se, c.events); break;
        }
    }
    auto* et = reinterpret_cast<ElapsedTimeRecord*>(r.et) + at.elapsed_time;
    for (std::size_t i = 0; i < c.elapsed_time; ++i) et[i] = {s.et_cnt[i], s.ms[i]};
    auto* hb = reinterpret_cast<HorizBedPosRecord*>(r.hb) + at.horiz_bed_pos;
    for (std::size_t i = 0; i < c.horiz_bed_pos; ++i) hb[i] = {s.hbp_cnt[i], s.hbp[i], s.hbp_se[i]};
    auto* lt = reinterpret_cast<LostEventTallyRecord*>(r.lt) + at.lost_event_tally;
    for (std::size_t i = 0; i < c.lost_event_tally; ++i) lt[i] = {s.let_cnt[i], s.lost[i]};
}

pkt64::KindCounts write_records(Records const& r, Scratch& s, std::span<pkt64::Packet64 const> packets,
                                std::uint64_t first_pkt_cnt, pkt64::KindCounts const& at, pkt64::TimeState& time)
{
    pkt64::KindCounts const c = decode_step(r.events, s, packets, first_pkt_cnt, time);
    place(r, s, c, at);
    return c;
}

void bind_records(py::module_& m)
{
    PYBIND11_NUMPY_DTYPE(EventRecord, pkt_cnt, ax, bx, xe, ay, by, ae, be, tof, prompt);
    PYBIND11_NUMPY_DTYPE(ElapsedTimeRecord, pkt_cnt, ms);
    PYBIND11_NUMPY_DTYPE(HorizBedPosRecord, pkt_cnt, hbp, hbp_se);
    PYBIND11_NUMPY_DTYPE(LostEventTallyRecord, pkt_cnt, lost);
    Dtypes const& d = dtypes();
    m.attr("EVENT_DTYPE") = d.event;
    m.attr("ELAPSED_TIME_DTYPE") = d.elapsed_time;
    m.attr("HORIZ_BED_POS_DTYPE") = d.horiz_bed_pos;
    m.attr("LOST_EVENT_TALLY_DTYPE") = d.lost_event_tally;
    m.attr("PACKET_DTYPE") = packet_dtype();
}

}  // namespace pkt64py
