/*
 * Builds the arrays of a result in two forms, records of one array per kind and columns of one
 * array per field, either in memory made here or over arrays the caller passed in. For a stream,
 * tables are made, grown by reserve, and cut and packed into a dict by finish. Columns for known
 * counts are made by make_columns or columns_over, then packed by columns_result. The four kinds
 * keep one order throughout (events, elapsed time, bed position, lost tally), and parallel arrays
 * are matched by that index alone. Growing may move memory, so pointers and spans taken before it
 * must be taken again.
 */
#include "arrays.h"

#include "interrupt.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <new>
#include <utility>

namespace pkt64py {

// With refcheck false, numpy resizes without looking for other references to the array, so a data
// pointer or view taken earlier may dangle. Records from records_of must be fetched again after
// this.
void set_capacity(Table& t, std::size_t cap)
{
    t.arr.resize({static_cast<py::ssize_t>(cap)}, false);
    t.cap = cap;
}

namespace {

// The elements are left uninitialised and size starts at 0, so only what is written and then
// counted by add may reach a result.
Table make_table(py::dtype const& dt, std::size_t cap)
{
    return {py::array(dt, py::array::ShapeContainer{static_cast<py::ssize_t>(cap)}), 0, cap};
}

}  // namespace

// Only the events' dtype is the caller's choice. The layout is derived from that same dtype, so
// the two cannot disagree on where a field lies in a record.
Tables make_tables(py::dtype const& events, pkt64::KindCounts const& room)
{
    Dtypes const& d = dtypes();
    return {make_table(events, room.events),
            make_table(d.elapsed_time, room.elapsed_time),
            make_table(d.horiz_bed_pos, room.horiz_bed_pos),
            make_table(d.lost_event_tally, room.lost_event_tally),
            0,
            event_layout(events)};
}

namespace {

// Both counts are in elements, not bytes. For example, an array of 10 asked to hold 12 gives
// "out.events has room for 10; this input needs 12".
[[noreturn]] void short_of(std::string const& name, std::size_t room, std::size_t need)
{
    throw py::value_error(name + " has room for " + std::to_string(room) + "; this input needs " +
                          std::to_string(need));
}

// The caller's array `a`, named `name` in errors, for `need` elements of `dt`.
py::array borrowed(py::handle a, std::string const& name, py::dtype const& dt, std::size_t need)
{
    // The type is checked before the cast because reinterpret_borrow checks nothing itself. It
    // takes a new reference to the caller's own array, so writes land there and no converted copy
    // is made.
    if (!py::isinstance<py::array>(a)) throw py::type_error(name + " must be a numpy array");
    auto arr = py::reinterpret_borrow<py::array>(a);
    if (!arr.dtype().equal(dt))
        throw py::type_error(name + " must be of dtype " + py::str(static_cast<py::handle>(dt)).cast<std::string>() +
                             ", not " + py::str(static_cast<py::handle>(arr.dtype())).cast<std::string>());
    // The writers step from element to element through a bare pointer, so a strided view such as
    // x[::2] has to be refused even though it is 1-D.
    if (arr.ndim() != 1 || (arr.flags() & py::array::c_style) == 0)
        throw py::value_error(name + " must be a 1-D contiguous array");
    if (!arr.writeable()) throw py::value_error(name + " is read-only");
    // An array longer than needed is accepted; the surplus is cut off by a view at the end.
    if (static_cast<std::size_t>(arr.size()) < need) short_of(name, static_cast<std::size_t>(arr.size()), need);
    return arr;
}

// Indexed by the same k as the dtype, need and table arrays below, so a new order here would make
// errors name the wrong array.
constexpr char const* kind_names[] = {"events", "elapsed_time", "horiz_bed_pos", "lost_event_tally"};

// Checked before anything is indexed, so the loops over k from 0 to 3 stay within the sequence.
py::sequence four(py::sequence const& out)
{
    if (out.size() != 4) throw py::type_error("out must hold the four kinds' arrays");
    return out;
}

}  // namespace

// Each array passes through borrowed before the tables are returned, so a bad fourth array raises
// while the first three are still unwritten.
Tables tables_over(py::sequence const& out, py::dtype const& events, pkt64::KindCounts const& need)
{
    Dtypes const& d = dtypes();
    py::sequence const o = four(out);
    py::dtype const dt[] = {events, d.elapsed_time, d.horiz_bed_pos, d.lost_event_tally};
    std::size_t const n[] = {need.events, need.elapsed_time, need.horiz_bed_pos, need.lost_event_tally};
    Table tab[4];
    for (std::size_t k = 0; k < 4; ++k) {
        py::array a = borrowed(o[k], std::string("out.") + kind_names[k], dt[k], n[k]);
        // The capacity is the array's whole length rather than need, so an input that turns out
        // larger can still use the spare room.
        std::size_t const cap = static_cast<std::size_t>(a.size());
        tab[k] = {std::move(a), 0, cap};
    }
    // The final true marks the tables as borrowed, which makes reserve return at once and finish
    // cut by views instead of resizing the caller's arrays.
    return {tab[0], tab[1], tab[2], tab[3], 0, event_layout(events), true};
}

// Compares capacities, not sizes, so need must be the total for the whole input and not what is
// still to come.
void raise_short(Tables const& t, pkt64::KindCounts const& need)
{
    Table const* const x[] = {&t.events, &t.elapsed_time, &t.horiz_bed_pos, &t.lost_event_tally};
    std::size_t const n[] = {need.events, need.elapsed_time, need.horiz_bed_pos, need.lost_event_tally};
    for (std::size_t k = 0; k < 4; ++k)
        if (x[k]->cap < n[k]) short_of(std::string("out.") + kind_names[k], x[k]->cap, n[k]);
    // Reached when each capacity covers need, so no single array can be named.
    throw py::value_error("out has too little room for this input");  // the file grew meanwhile
}

// The pointers are to the start of each array and the room is its full capacity, whatever size
// already holds. They last only until an array is next resized.
Records records_of(Tables& t)
{
    auto data = [](Table& x) { return static_cast<char*>(x.arr.mutable_data()); };
    pkt64::KindCounts room = pkt64::unbounded;  // packets and the unrecognised are not stored
    room.events = t.events.cap;
    room.elapsed_time = t.elapsed_time.cap;
    room.horiz_bed_pos = t.horiz_bed_pos.cap;
    room.lost_event_tally = t.lost_event_tally.cap;
    return {t.layout, data(t.events), data(t.elapsed_time), data(t.horiz_bed_pos), data(t.lost_event_tally), room};
}

// An array grows to the larger of what is needed and twice its room, which keeps the number of
// reallocations small over a long stream. With size 900, cap 1000 and 200 more, 1100 are needed
// and 2000 are made; with 1500 more, doubling is too little and 2400 are made.
void reserve(Tables& t, pkt64::KindCounts const& more)
{
    if (t.borrowed) return;
    std::size_t const want[] = {more.events, more.elapsed_time, more.horiz_bed_pos, more.lost_event_tally};
    Table* const x[] = {&t.events, &t.elapsed_time, &t.horiz_bed_pos, &t.lost_event_tally};
    for (int k = 0; k < 4; ++k) {
        if (x[k]->size + want[k] <= x[k]->cap) continue;
        // Taken inside the loop, after the check, so a step that fits never waits for the
        // interpreter.
        Locked gil;
        set_capacity(*x[k], std::max(x[k]->size + want[k], 2 * x[k]->cap));
    }
}

// Moves the sizes past records already written; it checks no capacity, so reserve must have made
// the room first. Unrecognised packets have no array and are only counted.
void add(Tables& t, pkt64::KindCounts const& c)
{
    t.events.size += c.events;
    t.elapsed_time.size += c.elapsed_time;
    t.horiz_bed_pos.size += c.horiz_bed_pos;
    t.lost_event_tally.size += c.lost_event_tally;
    t.unrecognised += c.unrecognised;
}

// A read error gives None just as an unfinished stream does, so the caller has to report that
// error by other means.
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

// The dicts come in the order the scan holds its gaps, each with the two words of the packet
// stored with the gap.
py::list gap_fields(pkt64::Scan const& s)
{
    py::list gaps;
    for (pkt64::Gap const& g : s.gaps)
        gaps.append(py::dict(py::arg("offset") = g.offset, py::arg("length") = g.bytes, py::arg("count") = g.pkt_cnt,
                             py::arg("words") = py::make_tuple(g.packet.ew1, g.packet.ew2),
                             py::arg("resynced") = g.resynced));
    return gaps;
}

// A full array is passed on as it is. Otherwise a borrowed one becomes a view that shares the
// caller's memory, while an own one is resized and gives its spare room back.
py::dict finish(Tables& t, pkt64::ReadEnd const& end, py::object gaps)
{
    for (Table* x : {&t.events, &t.elapsed_time, &t.horiz_bed_pos, &t.lost_event_tally}) {
        if (x->cap == x->size) continue;
        if (t.borrowed)
            x->arr = x->arr[py::slice(0, static_cast<py::ssize_t>(x->size), 1)];
        else
            set_capacity(*x, x->size);
    }
    return py::dict(py::arg("events") = t.events.arr, py::arg("elapsed_time") = t.elapsed_time.arr,
                    py::arg("horiz_bed_pos") = t.horiz_bed_pos.arr,
                    py::arg("lost_event_tally") = t.lost_event_tally.arr, py::arg("unrecognised") = t.unrecognised,
                    py::arg("end") = end_fields(end), py::arg("gaps") = std::move(gaps));
}

namespace {

// The span outlives the local array because the dict holds a reference to the same one. Replacing
// or removing that dict entry would leave the span dangling.
template <typename T>
std::span<T> new_column(py::dict& out, char const* name, std::size_t n)
{
    py::array_t<T> a(static_cast<py::ssize_t>(n));
    out[name] = a;
    return {a.mutable_data(), n};
}

}  // namespace

namespace {

// The size and the dtype of an event field's column, as make_columns makes it.
std::size_t item_size(Field f)
{
    // These sizes must match dtype_of and the element types in view: blocks are allocated by this
    // size but written and handed to numpy by those.
    return f == Field::pkt_cnt ? 8 : f == Field::tof ? 2 : f == Field::ms || f == Field::hbp_se ? 4 : 1;
}

// The default covers the one-byte fields, so a new wider field needs its own case here and in
// item_size.
py::dtype dtype_of(Field f)
{
    switch (f) {
    case Field::pkt_cnt: return py::dtype::of<std::uint64_t>();
    case Field::tof: return py::dtype::of<std::int16_t>();
    case Field::prompt: return py::dtype("?");  // numpy's bool, one byte holding 0 or 1
    case Field::ms:
    case Field::hbp_se: return py::dtype::of<std::int32_t>();
    default: return py::dtype::of<std::uint8_t>();
    }
}

// TagColumns' dtypes, in its order.
py::dtype tag_dtype(std::size_t k)
{
    // By index, 0, 2 and 5 are the three packet counts, 4 is the signed bed position, and 1, 3 and
    // 6 are the remaining unsigned 32-bit values.
    return k == 0 || k == 2 || k == 5 ? py::dtype::of<std::uint64_t>()
           : k == 4                   ? py::dtype::of<std::int32_t>()
                                      : py::dtype::of<std::uint32_t>();
}

}  // namespace

// Names repeat because the seven columns are spread over three dicts: the first two belong to
// elapsed time, the next three to bed position, the last two to the lost tally.
constexpr char const* tag_column_names[] = {"pkt_cnt", "ms", "pkt_cnt", "hbp", "hbp_se", "pkt_cnt", "lost"};

// A name that matches no field makes no column. A name given twice makes a second array that
// replaces the first in both the dict and the view, so the two still agree.
ColumnArrays make_columns(std::vector<std::string> const& fields, pkt64::KindCounts const& room)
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
        if (f == "ms") c.ev.ms = new_column<std::int32_t>(c.events, n, ne);
        if (f == "hbp_se") c.ev.hbp_se = new_column<std::int32_t>(c.events, n, ne);
        if (f == "prompt") {
            // A flag: numpy's bool, one byte holding 0 or 1, as decoded.
            py::array a(py::dtype("?"), py::array::ShapeContainer{static_cast<py::ssize_t>(ne)});
            c.events[n] = a;
            c.ev.prompt = {static_cast<std::uint8_t*>(a.mutable_data()), ne};
        }
    }
    // Braced initialisers are evaluated from left to right, so the columns enter each dict in this
    // order. They are made whatever fields asks for.
    c.tags = {new_column<std::uint64_t>(c.elapsed_time, "pkt_cnt", room.elapsed_time),
              new_column<std::uint32_t>(c.elapsed_time, "ms", room.elapsed_time),
              new_column<std::uint64_t>(c.horiz_bed_pos, "pkt_cnt", room.horiz_bed_pos),
              new_column<std::uint32_t>(c.horiz_bed_pos, "hbp", room.horiz_bed_pos),
              new_column<std::int32_t>(c.horiz_bed_pos, "hbp_se", room.horiz_bed_pos),
              new_column<std::uint64_t>(c.lost_event_tally, "pkt_cnt", room.lost_event_tally),
              new_column<std::uint32_t>(c.lost_event_tally, "lost", room.lost_event_tally)};
    return c;
}

// Assigning to a key that is already there does not resize the dict, which is what allows it
// during the iteration. The spans in c.ev and c.tags keep their full length, and each view keeps
// its whole array alive.
void cut_columns(ColumnArrays& c, pkt64::KindCounts const& n)
{
    auto cut = [](py::dict& d, std::size_t k) {
        for (auto item : d) d[item.first] = item.second[py::slice(0, static_cast<py::ssize_t>(k), 1)];
    };
    cut(c.events, n.events);
    cut(c.elapsed_time, n.elapsed_time);
    cut(c.horiz_bed_pos, n.horiz_bed_pos);
    cut(c.lost_event_tally, n.lost_event_tally);
}

namespace {

template <typename T>
std::span<T> span_of(py::array& a)
{
    return {static_cast<T*>(a.mutable_data()), static_cast<std::size_t>(a.size())};
}

}  // namespace

// The caller's dicts are only read: matching arrays are entered in new dicts, so extra keys stay
// out of the result and later cuts do not alter what the caller holds.
ColumnArrays columns_over(py::sequence const& out, std::vector<std::string> const& fields,
                          pkt64::KindCounts const& need)
{
    py::sequence const o = four(out);
    py::dict in[4];
    for (std::size_t k = 0; k < 4; ++k) {
        if (!py::isinstance<py::dict>(o[k]))
            throw py::type_error(std::string("out.") + kind_names[k] + " must be a dict");
        in[k] = o[k].cast<py::dict>();
    }
    ColumnArrays c;
    // Finds one named array, checks it and enters it in the result's dict, whose reference keeps
    // the memory alive once the returned handle is gone.
    auto take = [&](std::size_t k, py::dict& to, char const* name, py::dtype const& dt, std::size_t n) {
        std::string const what = std::string("out.") + kind_names[k] + "['" + name + "']";
        if (!in[k].contains(name)) throw py::value_error(what + " is missing");
        py::array a = borrowed(in[k][name], what, dt, n);
        to[name] = a;
        return a;
    };
    // The outer loop runs over fields, so the result's columns follow the order asked for and not
    // that of the field list.
    for (std::string const& f : fields)
        for (std::size_t i = 0; i < field_count; ++i) {
            if (f != field_names[i]) continue;
            Field const fd = static_cast<Field>(i);
            py::array a = take(0, c.events, field_names[i], dtype_of(fd), need.events);
            switch (fd) {
            case Field::pkt_cnt: c.ev.pkt_cnt = span_of<std::uint64_t>(a); break;
            case Field::ax: c.ev.ax = span_of<std::uint8_t>(a); break;
            case Field::bx: c.ev.bx = span_of<std::uint8_t>(a); break;
            case Field::xe: c.ev.xe = span_of<std::uint8_t>(a); break;
            case Field::ay: c.ev.ay = span_of<std::uint8_t>(a); break;
            case Field::by: c.ev.by = span_of<std::uint8_t>(a); break;
            case Field::ae: c.ev.ae = span_of<std::uint8_t>(a); break;
            case Field::be: c.ev.be = span_of<std::uint8_t>(a); break;
            case Field::tof: c.ev.tof = span_of<std::int16_t>(a); break;
            case Field::prompt: c.ev.prompt = span_of<std::uint8_t>(a); break;
            case Field::ms: c.ev.ms = span_of<std::int32_t>(a); break;
            case Field::hbp_se: c.ev.hbp_se = span_of<std::int32_t>(a); break;
            }
        }
    // Four parallel lists describe the seven tag columns by index. For k = 4 the result's dict is
    // horiz_bed_pos, the source is in[2], the name is hbp_se and the dtype is int32.
    py::dict* const to[] = {&c.elapsed_time,  &c.elapsed_time,     &c.horiz_bed_pos,   &c.horiz_bed_pos,
                            &c.horiz_bed_pos, &c.lost_event_tally, &c.lost_event_tally};
    std::size_t const kind[] = {1, 1, 2, 2, 2, 3, 3};
    std::size_t const n[] = {need.elapsed_time,  need.elapsed_time,     need.horiz_bed_pos,   need.horiz_bed_pos,
                             need.horiz_bed_pos, need.lost_event_tally, need.lost_event_tally};
    py::array a[7];
    for (std::size_t k = 0; k < 7; ++k) a[k] = take(kind[k], *to[k], tag_column_names[k], tag_dtype(k), n[k]);
    c.tags = {span_of<std::uint64_t>(a[0]), span_of<std::uint32_t>(a[1]), span_of<std::uint64_t>(a[2]),
              span_of<std::uint32_t>(a[3]), span_of<std::int32_t>(a[4]),  span_of<std::uint64_t>(a[5]),
              span_of<std::uint32_t>(a[6])};
    return c;
}

// The events' count is passed on its own because the events dict may be empty, which leaves no
// array length to read it from.
py::dict columns_result(ColumnArrays const& c, pkt64::KindCounts const& counts, py::object end, py::object gaps)
{
    return py::dict(py::arg("events") = c.events, py::arg("events_count") = counts.events,
                    py::arg("elapsed_time") = c.elapsed_time, py::arg("horiz_bed_pos") = c.horiz_bed_pos,
                    py::arg("lost_event_tally") = c.lost_event_tally, py::arg("unrecognised") = counts.unrecognised,
                    py::arg("end") = std::move(end), py::arg("gaps") = std::move(gaps));
}

// At least one byte is asked for, since realloc with size 0 may free the block and return null. On
// failure p_ is unchanged, so the old block is still owned and freed by the destructor.
void Growing::resize(std::size_t bytes)
{
    void* const q = std::realloc(p_, std::max<std::size_t>(bytes, 1));
    if (q == nullptr) throw std::bad_alloc();
    p_ = q;
}

// Trims the block to n elements and passes its ownership to a capsule, which calls free when the
// last array using it goes. For 1000 elements of a two-byte dtype, the block is cut to 2000 bytes.
py::array Growing::release(py::dtype const& dt, std::size_t n)
{
    resize(n * static_cast<std::size_t>(dt.itemsize()));
    // p_ is cleared as the capsule takes the pointer, so the destructor cannot free it a second
    // time. A capsule may not hold null, which is why resize keeps a byte even for no elements.
    py::capsule owner(std::exchange(p_, nullptr), [](void* p) { std::free(p); });
    void* const p = owner.get_pointer();
    // Passing owner as the base makes numpy use this memory; without a base pybind11 would copy
    // it.
    return py::array(dt, {static_cast<py::ssize_t>(n)}, {}, p, owner);
}

namespace {

// TagColumns' columns, in its order: each one's element size, kind and name.
struct TagColumn {
    std::size_t size;
    // A pointer to member, so one entry picks its kind's number out of a room, a size or a
    // capacity alike.
    std::size_t pkt64::KindCounts::*kind;
    char const* name;
};
constexpr TagColumn tag_columns[7] = {
    {8, &pkt64::KindCounts::elapsed_time, "pkt_cnt"},  {4, &pkt64::KindCounts::elapsed_time, "ms"},
    {8, &pkt64::KindCounts::horiz_bed_pos, "pkt_cnt"}, {4, &pkt64::KindCounts::horiz_bed_pos, "hbp"},
    {4, &pkt64::KindCounts::horiz_bed_pos, "hbp_se"},  {8, &pkt64::KindCounts::lost_event_tally, "pkt_cnt"},
    {4, &pkt64::KindCounts::lost_event_tally, "lost"},
};

// n must be a count the block was sized for, since the span takes it unchecked.
template <typename T>
std::span<T> as(Growing const& g, std::size_t n)
{
    return {static_cast<T*>(g.data()), n};
}

// Points the library's view at the columns, after they moved.
void view(ColumnTables& t)
{
    // The spans cover the full capacity, not just the filled part, so a writer has to start at
    // t.size. Fields that were not asked for keep their initial value.
    pkt64::EventColumns& ev = t.ev;
    std::size_t const n = t.cap.events;
    for (auto const& [f, g] : t.events) {
        switch (f) {
        case Field::pkt_cnt: ev.pkt_cnt = as<std::uint64_t>(g, n); break;
        case Field::ax: ev.ax = as<std::uint8_t>(g, n); break;
        case Field::bx: ev.bx = as<std::uint8_t>(g, n); break;
        case Field::xe: ev.xe = as<std::uint8_t>(g, n); break;
        case Field::ay: ev.ay = as<std::uint8_t>(g, n); break;
        case Field::by: ev.by = as<std::uint8_t>(g, n); break;
        case Field::ae: ev.ae = as<std::uint8_t>(g, n); break;
        case Field::be: ev.be = as<std::uint8_t>(g, n); break;
        case Field::tof: ev.tof = as<std::int16_t>(g, n); break;
        case Field::prompt: ev.prompt = as<std::uint8_t>(g, n); break;
        case Field::ms: ev.ms = as<std::int32_t>(g, n); break;
        case Field::hbp_se: ev.hbp_se = as<std::int32_t>(g, n); break;
        }
    }
    Growing const* g = t.tags;
    pkt64::KindCounts const& c = t.cap;
    t.tag = {as<std::uint64_t>(g[0], c.elapsed_time),    as<std::uint32_t>(g[1], c.elapsed_time),
             as<std::uint64_t>(g[2], c.horiz_bed_pos),   as<std::uint32_t>(g[3], c.horiz_bed_pos),
             as<std::int32_t>(g[4], c.horiz_bed_pos),    as<std::uint64_t>(g[5], c.lost_event_tally),
             as<std::uint32_t>(g[6], c.lost_event_tally)};
}

}  // namespace

// Unknown names are skipped. A name given twice gets two blocks, and view and finish both settle
// on the later one. The spans point into heap blocks and not into t, so they hold when t is moved
// out.
ColumnTables make_column_tables(std::vector<std::string> const& fields, pkt64::KindCounts const& room)
{
    ColumnTables t;
    t.cap = room;
    for (std::string const& name : fields)
        for (std::size_t f = 0; f < field_count; ++f)
            if (name == field_names[f]) {
                Growing g;
                g.resize(room.events * item_size(static_cast<Field>(f)));
                t.events.emplace_back(static_cast<Field>(f), std::move(g));
            }
    for (std::size_t k = 0; k < 7; ++k) t.tags[k].resize(room.*tag_columns[k].kind * tag_columns[k].size);
    view(t);
    return t;
}

// Columns of one kind share a single capacity, so they must all be resized together. With 4000
// filled of 4096 and 200 more wanted, the capacity becomes 8192 and a four-byte column 32768
// bytes. The filled counts in t.size are left for the caller to advance.
void reserve(ColumnTables& t, pkt64::KindCounts const& more)
{
    bool grown = false;
    auto grow = [&](std::size_t pkt64::KindCounts::*kind) {
        std::size_t const size = t.size.*kind, want = more.*kind;
        std::size_t& cap = t.cap.*kind;
        if (size + want <= cap) return false;
        cap = std::max(size + want, 2 * cap);
        return grown = true;
    };
    // The events' capacity is raised even when no event column is kept, so counting goes on in the
    // same way.
    if (grow(&pkt64::KindCounts::events))
        for (auto& [f, g] : t.events) g.resize(t.cap.events * item_size(f));
    for (auto kind :
         {&pkt64::KindCounts::elapsed_time, &pkt64::KindCounts::horiz_bed_pos, &pkt64::KindCounts::lost_event_tally})
        if (grow(kind))
            for (std::size_t k = 0; k < 7; ++k)
                if (tag_columns[k].kind == kind) t.tags[k].resize(t.cap.*kind * tag_columns[k].size);
    // One pass after all the resizing is enough, and a call that grew nothing leaves the spans as
    // they were.
    if (grown) view(t);
}

// Call with the GIL held, and once only: each release empties its block, after which the spans in
// t.ev and t.tag no longer belong to t.
py::dict finish(ColumnTables& t, pkt64::ReadEnd const& end, py::object gaps)
{
    ColumnArrays c;
    for (auto& [f, g] : t.events)
        c.events[field_names[static_cast<std::size_t>(f)]] = g.release(dtype_of(f), t.size.events);
    py::dict* const kind_of[] = {&c.elapsed_time,  &c.elapsed_time,     &c.horiz_bed_pos,   &c.horiz_bed_pos,
                                 &c.horiz_bed_pos, &c.lost_event_tally, &c.lost_event_tally};
    // In the order of tag_columns, whose byte sizes these must match, as release trims each block
    // by the dtype's item size.
    py::dtype const tag_dtypes[] = {py::dtype::of<std::uint64_t>(), py::dtype::of<std::uint32_t>(),
                                    py::dtype::of<std::uint64_t>(), py::dtype::of<std::uint32_t>(),
                                    py::dtype::of<std::int32_t>(),  py::dtype::of<std::uint64_t>(),
                                    py::dtype::of<std::uint32_t>()};
    for (std::size_t k = 0; k < 7; ++k)
        (*kind_of[k])[tag_columns[k].name] = t.tags[k].release(tag_dtypes[k], t.size.*tag_columns[k].kind);
    return columns_result(c, t.size, end_fields(end), std::move(gaps));
}

}  // namespace pkt64py
