// The arrays of a result: records that grow as a stream is read, columns
// made for a scan's counts, and the parts handed to __init__.py.
#ifndef PKT64_PYTHON_ARRAYS_H
#define PKT64_PYTHON_ARRAYS_H

#include "records.h"

#include <pkt64/columns.h>
#include <pkt64/parallel.h>
#include <pkt64/reader.h>

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

namespace pkt64py {

namespace py = pybind11;

// The arrays of a result, being filled: each kind's array, its size and the
// room it has. Arrays grow by doubling through numpy's resize, which
// reallocates in place, and are cut to their size at the end.
struct Table {
    py::array arr;
    std::size_t size = 0;
    std::size_t cap = 0;
};

struct Tables {
    Table events, elapsed_time, horiz_bed_pos, lost_event_tally;
    std::uint64_t unrecognised = 0;
    EventLayout layout;
    bool borrowed = false;       // the caller's arrays (out=): cut by views, never resized
    bool short_of_room = false;  // borrowed, and a step did not fit
};

// Call with the GIL held.
void set_capacity(Table& t, std::size_t cap);

Tables make_tables(py::dtype const& events, pkt64::KindCounts const& room);

// Tables over the caller's arrays (out=: a sequence of the four kinds'
// arrays), checked to be 1-D, contiguous, writable, of the dtypes a result
// has (`events` for the events) and long enough for `need` of each kind:
// TypeError or ValueError, naming the array and, for one too short, the
// size needed, before anything is written.
Tables tables_over(py::sequence const& out, py::dtype const& events, pkt64::KindCounts const& need);

// The ValueError of borrowed tables too short for `need`, naming the first
// array that is.
[[noreturn]] void raise_short(Tables const& t, pkt64::KindCounts const& need);

Records records_of(Tables& t);

// Room for `more` records of each kind; takes the GIL only when an array
// must grow. Borrowed arrays never grow: they have the room they have.
void reserve(Tables& t, pkt64::KindCounts const& more);

void add(Tables& t, pkt64::KindCounts const& c);

// How a stream ended, as the keyword arguments of pkt64.End; None while it
// has not.
py::object end_fields(pkt64::ReadEnd const& e);

py::list gap_fields(pkt64::Scan const& s);

// The result for __init__.py: a dict of the arrays cut to their sizes, the
// unrecognised count, the end's fields and the gaps.
py::dict finish(Tables& t, pkt64::ReadEnd const& end, py::object gaps);

// ---------------------------------------------------------------- columns
//
// The same packets as one contiguous array per field, each in its narrowest
// type, which the decoder writes directly: what pandas, numpy reductions and
// Dask work on best.

// The arrays of a Columns result being made: numpy arrays, by kind and
// field, and the library's view of them.
struct ColumnArrays {
    py::dict events, elapsed_time, horiz_bed_pos, lost_event_tally;
    pkt64::EventColumns ev{};
    pkt64::TagColumns tags{};
};

// Arrays with room for `room` of each kind: for events those named in
// `fields`, made in the order asked for so that a frame's columns come in
// it; for each tag kind all of its own.
ColumnArrays make_columns(std::vector<std::string> const& fields, pkt64::KindCounts const& room);

// Columns over the caller's arrays (out=: a sequence of the four kinds'
// dicts of arrays, the events' holding at least `fields`), checked as
// tables_over checks records; the dicts are the result's own.
ColumnArrays columns_over(py::sequence const& out, std::vector<std::string> const& fields,
                          pkt64::KindCounts const& need);

// Cuts each array of `c` to the elements of its kind in `n` (views: what was
// never written was never touched).
void cut_columns(ColumnArrays& c, pkt64::KindCounts const& n);

// Memory that grows in place, without the GIL: realloc, which moves a large
// block by remapping its pages, never copying nor touching them, so that
// only what is written is ever resident (numpy's resize would zero what it
// adds). Handed to numpy at the end as the memory of an array.
class Growing {
public:
    Growing() = default;
    Growing(Growing&& o) noexcept : p_(std::exchange(o.p_, nullptr)) {}
    Growing& operator=(Growing&& o) noexcept
    {
        std::swap(p_, o.p_);
        return *this;
    }
    ~Growing() { std::free(p_); }

    void* data() const { return p_; }
    // Room for `bytes`, what was held kept; std::bad_alloc when none is left.
    void resize(std::size_t bytes);
    // An array of `n` elements of `dt` on this memory, cut to them, which
    // frees it when it goes; the Growing is then empty. Call with the GIL.
    py::array release(py::dtype const& dt, std::size_t n);

private:
    void* p_ = nullptr;
};

// The columns of a result being filled from a stream: for events those of
// `fields`, in that order, for each tag kind all of its own; each kind's
// columns grow together, by doubling, and are cut to their sizes at the end.
struct ColumnTables {
    std::vector<std::pair<Field, Growing>> events;
    Growing tags[7];           // TagColumns' columns, in its order
    pkt64::EventColumns ev{};  // the library's view of them, whole
    pkt64::TagColumns tag{};   //
    pkt64::KindCounts size{};  // the elements of each kind filled
    pkt64::KindCounts cap{};   // the room of each kind's columns
};

ColumnTables make_column_tables(std::vector<std::string> const& fields, pkt64::KindCounts const& room);

// Room for `more` elements of each kind; needs no GIL.
void reserve(ColumnTables& t, pkt64::KindCounts const& more);

// The parts of a Columns result, the arrays cut to their sizes.
py::dict finish(ColumnTables& t, pkt64::ReadEnd const& end, py::object gaps);

// The parts of a Columns result of `counts` (those of c's arrays' sizes): the
// columns, the events' count, which holds when no event field is kept too,
// the unrecognised count, the end's fields and the gaps.
py::dict columns_result(ColumnArrays const& c, pkt64::KindCounts const& counts, py::object end, py::object gaps);

}  // namespace pkt64py

#endif  // PKT64_PYTHON_ARRAYS_H
