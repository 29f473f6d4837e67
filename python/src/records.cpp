/*
 * Maps numpy record arrays to the strided columns that the library decodes into. event_layout
 * turns a dtype into a table of fields and offsets; strided_columns combines that table with the
 * array pointers and a start index for each kind, and write_records decodes one block through the
 * result. bind_records has to run before the rest, since it registers the structs from which the
 * dtypes are made.
 */
#include "records.h"

#include "bind.h"

#include <cstddef>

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
    // The itemsize is given outright, so the two words fill the record: bytes 01 00 00 00 02 00 00
    // 00 read as ew1 = 1, ew2 = 2.
    return py::dtype(names, formats, offsets, 8);
}

EventLayout event_layout(py::dtype const& dt)
{
    EventLayout l;
    l.itemsize = static_cast<std::size_t>(dt.itemsize());
    py::dict const fields = dt.attr("fields");
    // Walks the names in Field order, not the dtype's, so a dtype of (tof, pkt_cnt) still yields
    // pkt_cnt first, with its own offset. The prefix test below relies on this.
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
    // The count test also guards the loop: entries of l.field past l.count are never set. With ms
    // added at offset 18 after the 18 bytes of EventRecord, prefix holds and full does not.
    l.prefix = !l.full && l.count >= record_fields && l.itemsize >= sizeof(EventRecord);
    for (std::size_t k = 0; l.prefix && k < record_fields; ++k) {
        py::tuple const t = own[field_names[k]];
        // The field test comes first, as it proves the name is in the dtype before it is looked
        // up. Without prompt but with ms and hbp_se, count is 11, yet field[9] is ms and prefix
        // turns false.
        l.prefix = l.field[k] == static_cast<Field>(k) && l.offset[k] == t[1].cast<std::size_t>() &&
                   py::dtype(fields[field_names[k]].cast<py::tuple>()[0]).equal(t[0]);
    }
    return l;
}

// Held through a pointer that is not deleted, so no static destructor drops Python references
// after the interpreter has gone.
Dtypes const& dtypes()
{
    // Made once, at import, and kept for the life of the interpreter.
    static Dtypes const* d = new Dtypes{py::dtype::of<EventRecord>(), py::dtype::of<ElapsedTimeRecord>(),
                                        py::dtype::of<HorizBedPosRecord>(), py::dtype::of<LostEventTallyRecord>()};
    return *d;
}

bool timed(EventLayout const& l)
{
    for (std::size_t k = 0; k < l.count; ++k)
        if (l.field[k] == Field::ms || l.field[k] == Field::hbp_se) return true;
    return false;
}

namespace {

// A field of the records from `first` on, `n` of them, as the library's
// strided column.
template <typename T>
pkt64::Strided<T> column(char* first, std::size_t offset, std::size_t stride, std::size_t n)
{
    // Offset and stride are in bytes: tof at offset 15 with a stride of 18 has its element 2 at
    // byte 51, an address that need not be aligned.
    return {first + offset, stride, n};
}

}  // namespace

void strided_columns(Records const& r, pkt64::KindCounts const& at, pkt64::StridedEventColumns& ev,
                     pkt64::StridedTagColumns& tags)
{
    EventLayout const& l = r.events;
    // `at` must not exceed the room, or the unsigned difference wraps. With room for 100 events
    // and at.events 40, n is 60 and ev0 lies 720 bytes in for 18-byte records.
    std::size_t const n = r.room.events - at.events, stride = l.itemsize;
    char* const ev0 = r.ev + at.events * stride;
    // Clears what the caller passed in, so that a field the layout lacks keeps a default column.
    ev = {};
    for (std::size_t k = 0; k < l.count; ++k) {
        std::size_t const o = l.offset[k];
        switch (l.field[k]) {
        case Field::pkt_cnt: ev.pkt_cnt = column<std::uint64_t>(ev0, o, stride, n); break;
        case Field::ax: ev.ax = column<std::uint8_t>(ev0, o, stride, n); break;
        case Field::bx: ev.bx = column<std::uint8_t>(ev0, o, stride, n); break;
        case Field::xe: ev.xe = column<std::uint8_t>(ev0, o, stride, n); break;
        case Field::ay: ev.ay = column<std::uint8_t>(ev0, o, stride, n); break;
        case Field::by: ev.by = column<std::uint8_t>(ev0, o, stride, n); break;
        case Field::ae: ev.ae = column<std::uint8_t>(ev0, o, stride, n); break;
        case Field::be: ev.be = column<std::uint8_t>(ev0, o, stride, n); break;
        case Field::tof: ev.tof = column<std::int16_t>(ev0, o, stride, n); break;
        case Field::prompt: ev.prompt = column<std::uint8_t>(ev0, o, stride, n); break;
        case Field::ms: ev.ms = column<std::int32_t>(ev0, o, stride, n); break;
        case Field::hbp_se: ev.hbp_se = column<std::int32_t>(ev0, o, stride, n); break;
        }
    }
    std::size_t const net = r.room.elapsed_time - at.elapsed_time, nhb = r.room.horiz_bed_pos - at.horiz_bed_pos,
                      nlt = r.room.lost_event_tally - at.lost_event_tally;
    char* const et = r.et + at.elapsed_time * sizeof(ElapsedTimeRecord);
    char* const hb = r.hb + at.horiz_bed_pos * sizeof(HorizBedPosRecord);
    char* const lt = r.lt + at.lost_event_tally * sizeof(LostEventTallyRecord);
    // Filled by position, so the order here must follow the members of StridedTagColumns.
    tags = {column<std::uint64_t>(et, offsetof(ElapsedTimeRecord, pkt_cnt), sizeof(ElapsedTimeRecord), net),
            column<std::uint32_t>(et, offsetof(ElapsedTimeRecord, ms), sizeof(ElapsedTimeRecord), net),
            column<std::uint64_t>(hb, offsetof(HorizBedPosRecord, pkt_cnt), sizeof(HorizBedPosRecord), nhb),
            column<std::uint32_t>(hb, offsetof(HorizBedPosRecord, hbp), sizeof(HorizBedPosRecord), nhb),
            column<std::int32_t>(hb, offsetof(HorizBedPosRecord, hbp_se), sizeof(HorizBedPosRecord), nhb),
            column<std::uint64_t>(lt, offsetof(LostEventTallyRecord, pkt_cnt), sizeof(LostEventTallyRecord), nlt),
            column<std::uint32_t>(lt, offsetof(LostEventTallyRecord, lost), sizeof(LostEventTallyRecord), nlt)};
}

pkt64::KindCounts write_records(Records const& r, std::span<pkt64::Packet64 const> packets, std::uint64_t first_pkt_cnt,
                                pkt64::KindCounts const& at, pkt64::TimeState& time)
{
    pkt64::StridedEventColumns ev;
    pkt64::StridedTagColumns tags;
    strided_columns(r, at, ev, tags);
    return pkt64::decode_strided(packets, first_pkt_cnt, ev, tags, &time);
}

void bind_records(py::module_& m)
{
    PYBIND11_NUMPY_DTYPE(EventRecord, pkt_cnt, ax, bx, xe, ay, by, ae, be, tof, prompt);
    PYBIND11_NUMPY_DTYPE(ElapsedTimeRecord, pkt_cnt, ms);
    PYBIND11_NUMPY_DTYPE(HorizBedPosRecord, pkt_cnt, hbp, hbp_se);
    PYBIND11_NUMPY_DTYPE(LostEventTallyRecord, pkt_cnt, lost);
    // Comes after the registrations above: dtypes() calls dtype::of, which throws for a struct not
    // yet registered.
    Dtypes const& d = dtypes();
    m.attr("EVENT_DTYPE") = d.event;
    m.attr("ELAPSED_TIME_DTYPE") = d.elapsed_time;
    m.attr("HORIZ_BED_POS_DTYPE") = d.horiz_bed_pos;
    m.attr("LOST_EVENT_TALLY_DTYPE") = d.lost_event_tally;
    m.attr("PACKET_DTYPE") = packet_dtype();
}

}  // namespace pkt64py
