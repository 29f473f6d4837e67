// pkt64._pkt64: the compiled core of the Python package.
//
// A thin layer over the library. A regular file, or bytes in memory, is
// scanned and decoded on many threads by the parallel decoder, straight into
// numpy structured arrays of the exact size; a pipe or a device is read as a
// stream, into arrays that grow in place. The GIL is held only to allocate
// or resize an array and to run signal handlers; reading and decoding run
// without it. The friendly API (results, errors, docstrings) is pkt64's
// __init__.py; this module gives it arrays, counts and ends.
#include <pkt64/columns.h>
#include <pkt64/parallel.h>
#include <pkt64/pkt64.h>
#include <pkt64/reader.h>

#include "pattern.h"

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

#include <sys/stat.h>

namespace py = pybind11;

namespace {

// ---------------------------------------------------------------- records
//
// The result records, packed (no padding): an event takes 18 bytes, the
// 8-byte pkt_cnt and 10 bytes of fields. These structs are the one statement
// of each layout: numpy's dtypes are made from them.

#pragma pack(push, 1)
struct EventRecord {
    std::uint64_t pkt_cnt;
    std::uint8_t ax, bx, xe, ay, by, ae, be;
    std::int16_t tof;
    bool prompt;
};
struct ElapsedTimeRecord {
    std::uint64_t pkt_cnt;
    std::uint32_t ms;
};
struct HorizBedPosRecord {
    std::uint64_t pkt_cnt;
    std::uint32_t hbp;
    std::int32_t hbp_se;
};
struct LostEventTallyRecord {
    std::uint64_t pkt_cnt;
    std::uint32_t lost;
};
#pragma pack(pop)

// The packets of a file as numpy sees them: two little-endian words, so that
// an array's bytes are the file's bytes on every host.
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

// The event fields, in EventRecord's order; a result may keep any of them.
enum class Field : std::uint8_t { pkt_cnt, ax, bx, xe, ay, by, ae, be, tof, prompt };
constexpr char const* field_names[] = {"pkt_cnt", "ax", "bx", "xe", "ay", "by", "ae", "be", "tof", "prompt"};
constexpr std::size_t field_count = std::size(field_names);

// Where each kept field lies in an event record of `itemsize` bytes.
struct EventLayout {
    std::size_t itemsize = sizeof(EventRecord);
    bool full = false;  // every field, as EventRecord lays them out
    std::size_t count = 0;
    Field field[field_count];
    std::size_t offset[field_count];
};

// The layout of the records of `dt`, a dtype whose fields are some of
// EventRecord's, each of the same type.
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
    return l;
}

// ---------------------------------------------------------------- writing records
//
// Packets are decoded a block at a time into columns that stay in the
// cache, then laid into the records at their final place: there is no
// second pass over the results.

constexpr std::size_t step_packets = pkt64::block_packets;

struct Scratch {
    std::uint64_t pkt_cnt[step_packets];
    std::uint8_t ax[step_packets], bx[step_packets], xe[step_packets], ay[step_packets], by[step_packets];
    std::uint8_t ae[step_packets], be[step_packets], prompt[step_packets];
    std::int16_t tof[step_packets];
    std::uint64_t et_cnt[step_packets], hbp_cnt[step_packets], let_cnt[step_packets];
    std::uint32_t ms[step_packets], hbp[step_packets], lost[step_packets];
    std::int32_t hbp_se[step_packets];
};

// Where the records of a result go: each kind's array, of which element `at`
// of a kind is the first of a block's, and what is added to every pkt_cnt.
struct Records {
    EventLayout events;
    char* ev = nullptr;
    char* et = nullptr;
    char* hb = nullptr;
    char* lt = nullptr;
    std::uint64_t base = 0;
    pkt64::KindCounts room{};  // the records each array holds
};

template <typename T>
void scatter(char* out, std::size_t stride, T const* col, std::size_t n)
{
    for (std::size_t i = 0; i < n; ++i, out += stride) std::memcpy(out, &col[i], sizeof(T));
}

// Decodes `packets` (in sync, the first counted first_pkt_cnt, at most
// step_packets of them) into the scratch columns, the event fields only
// that `l` keeps.
pkt64::KindCounts decode_step(EventLayout const& l, Scratch& s, std::span<pkt64::Packet64 const> packets,
                              std::uint64_t first_pkt_cnt)
{
    bool keep[field_count] = {};
    for (std::size_t k = 0; k < l.count; ++k) keep[static_cast<std::size_t>(l.field[k])] = true;
    auto col = [&](Field f, auto& a) {
        using T = std::remove_reference_t<decltype(a[0])>;
        return keep[static_cast<std::size_t>(f)] ? std::span<T>(a) : std::span<T>();
    };
    pkt64::EventColumns const ev{col(Field::pkt_cnt, s.pkt_cnt),
                                 col(Field::ax, s.ax),
                                 col(Field::bx, s.bx),
                                 col(Field::xe, s.xe),
                                 col(Field::ay, s.ay),
                                 col(Field::by, s.by),
                                 col(Field::ae, s.ae),
                                 col(Field::be, s.be),
                                 col(Field::tof, s.tof),
                                 col(Field::prompt, s.prompt),
                                 {},
                                 {}};
    pkt64::TagColumns const tags{s.et_cnt, s.ms, s.hbp_cnt, s.hbp, s.hbp_se, s.let_cnt, s.lost};
    return pkt64::decode_columns(packets, first_pkt_cnt, ev, tags);
}

// Lays the decoded columns of a step, `decoded` of each kind, into the
// records, a kind's first at `at`.
void place(Records const& r, Scratch const& s, pkt64::KindCounts decoded, pkt64::KindCounts const& at)
{
    EventLayout const& l = r.events;
    pkt64::KindCounts c = decoded;
    char* const ev0 = r.ev + at.events * l.itemsize;
    if (l.full) {
        // Every field, in EventRecord's layout: each record is made whole and
        // stored at once.
        for (std::size_t i = 0; i < c.events; ++i) {
            EventRecord const e{s.pkt_cnt[i], s.ax[i], s.bx[i], s.xe[i],  s.ay[i],
                                s.by[i],      s.ae[i], s.be[i], s.tof[i], s.prompt[i] != 0};
            std::memcpy(ev0 + i * sizeof e, &e, sizeof e);
        }
        c.events = 0;  // nothing left for the field loop below
    }
    for (std::size_t k = 0; k < l.count && c.events != 0; ++k) {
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
        }
    }
    auto* et = reinterpret_cast<ElapsedTimeRecord*>(r.et) + at.elapsed_time;
    for (std::size_t i = 0; i < c.elapsed_time; ++i) et[i] = {s.et_cnt[i], s.ms[i]};
    auto* hb = reinterpret_cast<HorizBedPosRecord*>(r.hb) + at.horiz_bed_pos;
    for (std::size_t i = 0; i < c.horiz_bed_pos; ++i) hb[i] = {s.hbp_cnt[i], s.hbp[i], s.hbp_se[i]};
    auto* lt = reinterpret_cast<LostEventTallyRecord*>(r.lt) + at.lost_event_tally;
    for (std::size_t i = 0; i < c.lost_event_tally; ++i) lt[i] = {s.let_cnt[i], s.lost[i]};
}

// Decodes `packets` into the records at `at`, each pkt_cnt raised by r.base.
pkt64::KindCounts write_records(Records const& r, Scratch& s, std::span<pkt64::Packet64 const> packets,
                                std::uint64_t first_pkt_cnt, pkt64::KindCounts const& at)
{
    pkt64::KindCounts const c = decode_step(r.events, s, packets, first_pkt_cnt + r.base);
    place(r, s, c, at);
    return c;
}

// ---------------------------------------------------------------- results

struct Dtypes {
    py::dtype event, elapsed_time, horiz_bed_pos, lost_event_tally;
};

Dtypes const& dtypes()
{
    // Made once, at import, and kept for the life of the interpreter.
    static Dtypes const* d = new Dtypes{py::dtype::of<EventRecord>(), py::dtype::of<ElapsedTimeRecord>(),
                                        py::dtype::of<HorizBedPosRecord>(), py::dtype::of<LostEventTallyRecord>()};
    return *d;
}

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
};

// Call with the GIL held.
void set_capacity(Table& t, std::size_t cap)
{
    t.arr.resize({static_cast<py::ssize_t>(cap)}, false);
    t.cap = cap;
}

Table make_table(py::dtype const& dt, std::size_t cap)
{
    return {py::array(dt, py::array::ShapeContainer{static_cast<py::ssize_t>(cap)}), 0, cap};
}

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

Records records_of(Tables& t, std::uint64_t base)
{
    auto data = [](Table& x) { return static_cast<char*>(x.arr.mutable_data()); };
    pkt64::KindCounts room = pkt64::unbounded;  // packets and the unrecognised are not stored
    room.events = t.events.cap;
    room.elapsed_time = t.elapsed_time.cap;
    room.horiz_bed_pos = t.horiz_bed_pos.cap;
    room.lost_event_tally = t.lost_event_tally.cap;
    return {t.layout, data(t.events), data(t.elapsed_time), data(t.horiz_bed_pos), data(t.lost_event_tally), base,
            room};
}

// Room for `more` records of each kind; takes the GIL only when an array
// must grow.
void reserve(Tables& t, pkt64::KindCounts const& more)
{
    std::size_t const want[] = {more.events, more.elapsed_time, more.horiz_bed_pos, more.lost_event_tally};
    Table* const x[] = {&t.events, &t.elapsed_time, &t.horiz_bed_pos, &t.lost_event_tally};
    for (int k = 0; k < 4; ++k) {
        if (x[k]->size + want[k] <= x[k]->cap) continue;
        py::gil_scoped_acquire gil;
        set_capacity(*x[k], std::max(x[k]->size + want[k], 2 * x[k]->cap));
    }
}

void add(Tables& t, pkt64::KindCounts const& c)
{
    t.events.size += c.events;
    t.elapsed_time.size += c.elapsed_time;
    t.horiz_bed_pos.size += c.horiz_bed_pos;
    t.lost_event_tally.size += c.lost_event_tally;
    t.unrecognised += c.unrecognised;
}

// How a stream ended, as the keyword arguments of pkt64.End; None while it
// has not.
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

py::list gap_fields(pkt64::Scan const& s, std::uint64_t origin)
{
    py::list gaps;
    for (pkt64::Gap const& g : s.gaps)
        gaps.append(
            py::dict(py::arg("offset") = origin + g.offset, py::arg("length") = g.bytes, py::arg("count") = g.pkt_cnt,
                     py::arg("words") = py::make_tuple(g.packet.ew1, g.packet.ew2), py::arg("resynced") = g.resynced));
    return gaps;
}

// The result for __init__.py: a dict of the arrays cut to their sizes, the
// unrecognised count, the end's fields and the gaps.
py::dict finish(Tables& t, pkt64::ReadEnd const& end, py::object gaps)
{
    for (Table* x : {&t.events, &t.elapsed_time, &t.horiz_bed_pos, &t.lost_event_tally})
        if (x->cap != x->size) set_capacity(*x, x->size);
    return py::dict(py::arg("events") = t.events.arr, py::arg("elapsed_time") = t.elapsed_time.arr,
                    py::arg("horiz_bed_pos") = t.horiz_bed_pos.arr,
                    py::arg("lost_event_tally") = t.lost_event_tally.arr, py::arg("unrecognised") = t.unrecognised,
                    py::arg("end") = end_fields(end), py::arg("gaps") = std::move(gaps));
}

// Raises OSError (or the subclass its errno calls for) for `path`, as
// Python's own file functions do.
[[noreturn]] void raise_os_error(int err, py::object const& path)
{
    if (err == pkt64::input_changed) {
        // Not the system's words for the value, which speak of a stale
        // handle: what happened, naming the file.
        py::object const e = path.is_none() ? py::handle(PyExc_OSError)(err, "the input changed while it was read")
                                            : py::handle(PyExc_OSError)(err, "changed while it was read", path);
        PyErr_SetObject(PyExc_OSError, e.ptr());
        throw py::error_already_set();
    }
    errno = err;
    if (path.is_none())
        PyErr_SetFromErrno(PyExc_OSError);
    else
        PyErr_SetFromErrnoWithFilenameObject(PyExc_OSError, path.ptr());
    throw py::error_already_set();
}

// A file read by offset, open for the life of the object; OSError names
// `path` when it cannot be opened.
struct OpenFile {
    pkt64::PacketFile f{-1, 0};

    OpenFile(std::string const& name, py::object const& path)
    {
        int err = 0;
        {
            py::gil_scoped_release nogil;
            err = pkt64::open_packet_file(f, name.c_str());
        }
        if (err != 0) raise_os_error(err, path);
    }
    OpenFile(OpenFile const&) = delete;
    OpenFile& operator=(OpenFile const&) = delete;
    ~OpenFile() { pkt64::close_packet_file(f); }
};

// ---------------------------------------------------------------- interruptible work
//
// Long work runs on a thread of its own while the calling thread, the main
// one when Python's signal handlers are to run, wakes every few milliseconds
// to run them with the GIL. A handler that raises (Ctrl-C's
// KeyboardInterrupt) stops the work, which ends within a block, and its
// exception propagates; no thread is left running.

template <typename Work>
int run_interruptible(Work work)
{
    std::atomic<bool> stop{false};
    std::mutex m;
    std::condition_variable cv;
    bool done = false;
    int rc = 0;
    {
        py::gil_scoped_release nogil;
        std::thread t([&] {
            int const r = work(&stop);
            std::lock_guard<std::mutex> lock(m);
            rc = r;
            done = true;
            cv.notify_one();
        });
        for (;;) {
            {
                std::unique_lock<std::mutex> lock(m);
                if (cv.wait_for(lock, std::chrono::milliseconds(5), [&] { return done; })) break;
            }
            py::gil_scoped_acquire gil;
            if (PyErr_CheckSignals() != 0) {
                stop = true;
                {
                    py::gil_scoped_release again;
                    t.join();
                }
                throw py::error_already_set();
            }
        }
        t.join();
    }
    return rc;
}

// ---------------------------------------------------------------- whole inputs on many threads

struct Options {
    unsigned threads;
    bool recover;
};

// Decodes a block into the records at its place; the library hands out only
// blocks that lie within the records' room.
int visit_records(Records const& r, pkt64::Block const& b)
{
    // One scratch per thread, made at its first block.
    thread_local std::unique_ptr<Scratch> s;
    if (!s) s = std::make_unique<Scratch>();
    write_records(r, *s, b.packets, b.first_pkt_cnt, b.at);
    return 0;
}

// Runs pass 2 of `s`, `work()`, on a thread of its own, stopped by a
// signal handler that raises; OSError names `path`.
template <typename Work>
void run_pass(pkt64::Scan& s, py::object const& path, Work work)
{
    int const err = run_interruptible([&](std::atomic<bool> const* stop) {
        s.options.stop = stop;
        int const rc = work();
        s.options.stop = nullptr;
        return rc;
    });
    if (err != 0) raise_os_error(err, path);
}

// The first pass over `in`; OSError names `path`.
pkt64::Scan scan_input(pkt64::Input in, Options o, py::object const& path)
{
    pkt64::ParallelOptions po;
    po.threads = o.threads;
    po.recover = o.recover;
    pkt64::Scan s;
    int const err = run_interruptible([&](std::atomic<bool> const* stop) {
        po.stop = stop;
        return pkt64::scan_packets(s, in, po);
    });
    if (err != 0) raise_os_error(err, path);
    s.options.stop = nullptr;
    return s;
}

// Scans `in` and decodes all its in-sync packets into records, each pkt_cnt
// raised by `base` and each gap's offset by `origin`.
py::dict decode_input(pkt64::Input in, Options o, py::dtype const& events, py::object const& path, std::uint64_t base,
                      std::uint64_t origin)
{
    pkt64::Scan s = scan_input(in, o, path);
    Tables t = make_tables(events, s.counts);
    Records const rec = records_of(t, base);
    run_pass(s, path, [&] {
        return pkt64::visit_range(s, pkt64::whole_range(s), rec.room,
                                  [&](pkt64::Block const& b) { return visit_records(rec, b); });
    });
    add(t, s.counts);
    return finish(t, s.end, gap_fields(s, origin));
}

// ---------------------------------------------------------------- columns
//
// The same packets as one contiguous array per field, each in its narrowest
// type, which the decoder writes directly: what pandas, numpy reductions and
// Dask work on best.

template <typename T>
std::span<T> new_column(py::dict& out, char const* name, std::size_t n)
{
    py::array_t<T> a(static_cast<py::ssize_t>(n));
    out[name] = a;
    return {a.mutable_data(), n};
}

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

// The parts of a Columns result.
py::dict columns_result(ColumnArrays const& c, std::uint64_t unrecognised, py::object end, py::object gaps)
{
    return py::dict(py::arg("events") = c.events, py::arg("elapsed_time") = c.elapsed_time,
                    py::arg("horiz_bed_pos") = c.horiz_bed_pos, py::arg("lost_event_tally") = c.lost_event_tally,
                    py::arg("unrecognised") = unrecognised, py::arg("end") = std::move(end),
                    py::arg("gaps") = std::move(gaps));
}

// Scans `in` and decodes it into columns: for events those named in
// `fields`, for each tag kind all of its own. Each pkt_cnt is raised by
// `base`, each gap's offset by `origin`.
py::dict decode_input_columns(pkt64::Input in, Options o, std::vector<std::string> const& fields,
                              py::object const& path, std::uint64_t base, std::uint64_t origin)
{
    pkt64::Scan s = scan_input(in, o, path);
    ColumnArrays const c = make_columns(fields, s.counts);
    pkt64::EventColumns const& ev = c.ev;
    pkt64::TagColumns const& tags = c.tags;
    run_pass(s, path, [&] {
        int const rc = pkt64::decode_range(s, pkt64::whole_range(s), ev, tags);
        if (rc == 0 && base != 0)
            for (auto col :
                 {ev.pkt_cnt, tags.elapsed_time_pkt_cnt, tags.horiz_bed_pos_pkt_cnt, tags.lost_event_tally_pkt_cnt})
                for (std::uint64_t& cnt : col) cnt += base;
        return rc;
    });
    return columns_result(c, s.counts.unrecognised, end_fields(s.end), gap_fields(s, origin));
}

py::dict read_file_columns(std::string const& name, py::object const& path, std::vector<std::string> const& fields,
                           unsigned threads, bool recover)
{
    OpenFile const f(name, path);
    return decode_input_columns(pkt64::file_input(f.f), {threads, recover}, fields, path, 0, 0);
}

py::dict decode_bytes_columns(py::buffer data, std::vector<std::string> const& fields, unsigned threads, bool recover)
{
    py::buffer_info const info = data.request();
    if (info.ndim != 1 || info.itemsize != 1 || info.strides[0] != 1)
        throw py::value_error("data must be contiguous bytes");
    std::span<unsigned char const> const bytes(static_cast<unsigned char const*>(info.ptr),
                                               static_cast<std::size_t>(info.size));
    return decode_input_columns(pkt64::bytes_input(bytes), {threads, recover}, fields, py::none(), 0, 0);
}

// ---------------------------------------------------------------- streams

// Whether the file open in `in` is a regular one, and the bytes left in it
// from its current position.
std::uint64_t bytes_left(std::FILE* in)
{
    struct stat st {};
    if (in == nullptr || fstat(fileno(in), &st) != 0 || !S_ISREG(st.st_mode)) return 0;
    off_t const pos = ftello(in);
    auto const size = static_cast<std::uint64_t>(st.st_size);
    return pos >= 0 && static_cast<std::uint64_t>(pos) <= size ? size - static_cast<std::uint64_t>(pos) : 0;
}

// Whether `name` names a regular file, asked without opening it: opening a
// FIFO would wait for its writer, and closing it again would fail the
// writer. Recovery reads by offset, so it refuses anything else: a name that
// cannot be looked up with its OSError, any other with ValueError.
bool regular_file(std::string const& name, py::object const& path, bool recover)
{
    struct stat st {};
    int const rc = ::stat(name.c_str(), &st);
    int const err = errno;
    if (rc == 0 && S_ISREG(st.st_mode)) return true;
    if (!recover) return false;
    if (rc != 0) raise_os_error(err, path);
    throw py::value_error("recovery needs a regular file, which can be read by offset");
}

// Runs Python's signal handlers, with the GIL, from code that runs without
// it; the exception of a handler that raises propagates.
void check_signals()
{
    py::gil_scoped_acquire gil;
    if (PyErr_CheckSignals() != 0) throw py::error_already_set();
}

// Reads and decodes up to `limit` packets, or to the end of the stream,
// without the GIL, into the tables. The reader hands out what has arrived;
// it is gathered into a step's buffer before decoding. A read interrupted
// by a signal runs the handlers and goes on, as Python's own reads do, and
// the handlers run after every step too, for a stream that never waits.
void collect(pkt64::Reader& r, Tables& t, Scratch& s, std::uint64_t limit)
{
    py::gil_scoped_release nogil;
    std::unique_ptr<pkt64::Packet64[]> const buf(new pkt64::Packet64[step_packets]);
    std::uint64_t done = 0;
    while (done < limit && r.end.kind == pkt64::EndKind::reading) {
        std::size_t const want = static_cast<std::size_t>(std::min<std::uint64_t>(step_packets, limit - done));
        std::uint64_t const first = r.pkt_cnt + 1;
        std::size_t n = 0;
        while (n < want && r.end.kind == pkt64::EndKind::reading) {
            pkt64::Batch const b = pkt64::read_batch(r, std::span<pkt64::Packet64>(buf.get() + n, want - n));
            n += b.packets.size();
            if (b.error == EINTR) check_signals();
        }
        pkt64::KindCounts const c = decode_step(t.layout, s, {buf.get(), n}, first);
        reserve(t, c);
        pkt64::KindCounts at{};
        at.events = t.events.size;
        at.elapsed_time = t.elapsed_time.size;
        at.horiz_bed_pos = t.horiz_bed_pos.size;
        at.lost_event_tally = t.lost_event_tally.size;
        place(records_of(t, 0), s, c, at);
        add(t, c);
        done += n;
        if (r.end.kind == pkt64::EndKind::reading) check_signals();
    }
}

// ---------------------------------------------------------------- the reader

// A file being read batch by batch (pkt64.iter_read). A read error found
// after some packets of a batch is raised by the next call, so that the
// packets before it are handed out first. With recovery the file is scanned
// first and read by offset, range by range.
struct FileReader {
    pkt64::Reader r{};
    py::object path;
    py::dtype events;
    std::unique_ptr<Scratch> scratch = std::make_unique<Scratch>();
    bool open = false;
    // recovery
    bool by_range = false;
    pkt64::PacketFile file{-1, 0};
    pkt64::Scan scan;
    std::uint64_t next = 0;
    bool gaps_given = false;

    FileReader(std::string const& name, py::object p, py::dtype ev, Options o)
        : path(std::move(p)), events(std::move(ev))
    {
        int err = 0;
        if (o.recover && regular_file(name, path, true)) {
            {
                py::gil_scoped_release nogil;
                err = pkt64::open_packet_file(file, name.c_str());
            }
            if (err != 0) raise_os_error(err, path);
            by_range = true;
            open = true;
            try {
                scan = scan_input(pkt64::file_input(file), {o.threads, true}, path);
            } catch (...) {
                close();  // no destructor runs for an object whose constructor throws
                throw;
            }
            return;
        }
        {
            py::gil_scoped_release nogil;  // opening a FIFO waits for its writer
            err = pkt64::open_reader(r, name.c_str());
        }
        // A directory opens for reading on some systems and fails at the
        // first read: it is refused here, so that every input that cannot be
        // read fails at the call.
        struct stat st {};
        if (err == 0 && fstat(fileno(r.in), &st) == 0 && S_ISDIR(st.st_mode)) {
            pkt64::close_reader(r);
            err = EISDIR;
        }
        if (err != 0) raise_os_error(err, path);
        open = true;
    }
    FileReader(FileReader const&) = delete;
    FileReader& operator=(FileReader const&) = delete;
    ~FileReader() { close(); }

    py::object read_range(std::uint64_t limit)
    {
        if (!open) return py::none();
        pkt64::PacketRange const range{next, std::min(limit, scan.counts.packets - next)};
        // Arrays with room for the most the range can hold, so that its bytes
        // are read once; what is never written is never touched, and the
        // arrays are cut to what they received.
        Tables t = make_tables(events, pkt64::range_room(scan, range));
        Records const rec = records_of(t, 0);
        pkt64::KindCounts counts{};
        run_pass(scan, path, [&] {
            return pkt64::visit_range(
                scan, range, rec.room, [&](pkt64::Block const& b) { return visit_records(rec, b); }, &counts);
        });
        add(t, counts);
        next += range.count;
        bool const last = next == scan.counts.packets;
        py::dict res =
            finish(t, last ? scan.end : pkt64::ReadEnd{}, last ? gap_fields(scan, 0) : py::object(py::none()));
        if (last) close();
        return res;
    }

    // The next batch's result of up to `limit` packets, or None once the end
    // has been handed out.
    py::object read(std::uint64_t limit, std::size_t events_hint)
    {
        if (by_range) return read_range(limit);
        if (r.end.kind == pkt64::EndKind::read_error) raise_os_error(r.end.error, path);
        if (!open) return py::none();
        pkt64::KindCounts room{};
        room.events = events_hint;
        std::size_t const tags = std::min<std::size_t>(events_hint, 4096);
        room.elapsed_time = room.horiz_bed_pos = room.lost_event_tally = tags;
        Tables t = make_tables(events, room);
        collect(r, t, *scratch, limit);
        // A full batch that leaves less than a packet of a regular file
        // carries the end itself, rather than leaving it to an empty batch:
        // the read finds the end at once (or, should the file have grown,
        // takes the packet that came).
        if (r.end.kind == pkt64::EndKind::reading && r.mode == pkt64::ReadMode::blocks &&
            bytes_left(r.in) < pkt64::packet_size)
            collect(r, t, *scratch, 1);
        if (r.end.kind == pkt64::EndKind::read_error &&
            t.events.size + t.elapsed_time.size + t.horiz_bed_pos.size + t.lost_event_tally.size + t.unrecognised ==
                0) {
            close();
            raise_os_error(r.end.error, path);
        }
        bool const ended = r.end.kind != pkt64::EndKind::reading && r.end.kind != pkt64::EndKind::read_error;
        py::dict res = finish(t, r.end, py::none());
        if (ended) close();
        return res;
    }

    void close()
    {
        if (open && by_range) pkt64::close_packet_file(file);
        if (open && !by_range) pkt64::close_reader(r);
        open = false;
    }
};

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
        return decode_input(pkt64::file_input(f.f), {threads, recover}, events, path, 0, 0);
    }
    FileReader fr(name, std::move(path), std::move(events), {threads, false});
    std::uint64_t const most = bytes_left(fr.r.in) / pkt64::packet_size;
    py::object res = fr.read(UINT64_MAX, static_cast<std::size_t>(std::max<std::uint64_t>(most, 1 << 16)));
    // The whole file is one batch: an error after some packets fails it too.
    if (fr.r.end.kind == pkt64::EndKind::read_error) raise_os_error(fr.r.end.error, fr.path);
    return res;
}

std::unique_ptr<FileReader> open_file(std::string const& name, py::object path, py::dtype events, unsigned threads,
                                      bool recover)
{
    return std::make_unique<FileReader>(name, std::move(path), std::move(events), Options{threads, recover});
}

py::object reader_read(FileReader& f, std::uint64_t batch)
{
    if (batch == 0) throw py::value_error("batch must be at least 1");
    // Room for the batch's events at once: what is left of a regular file,
    // or a whole batch from a pipe, whose length is unknown. Memory never
    // touched is never resident, and the array is cut to size in place.
    bool const regular = f.r.in != nullptr && f.r.mode == pkt64::ReadMode::blocks;
    std::uint64_t const left = regular ? bytes_left(f.r.in) / pkt64::packet_size : std::uint64_t{1} << 22;
    std::uint64_t const hint = std::min<std::uint64_t>(batch, std::max<std::uint64_t>(left, 1));
    return f.read(batch, static_cast<std::size_t>(hint));
}

// ---------------------------------------------------------------- memory and chunks

// Decodes the bytes of a packet stream held in memory.
py::object decode_bytes(py::buffer data, py::dtype events, unsigned threads, bool recover)
{
    py::buffer_info const info = data.request();
    if (info.ndim != 1 || info.itemsize != 1 || info.strides[0] != 1)
        throw py::value_error("data must be contiguous bytes");
    std::span<unsigned char const> const bytes(static_cast<unsigned char const*>(info.ptr),
                                               static_cast<std::size_t>(info.size));
    return decode_input(pkt64::bytes_input(bytes), {threads, recover}, events, py::none(), 0, 0);
}

// The size of a file that can be read by offset.
std::uint64_t file_size(std::string const& name, py::object const& path) { return OpenFile(name, path).f.size; }

// The sync scan of a chunk: the in-sync packets it starts with and whether
// a packet out of sync ends them, with its words. Only the sync bits are
// looked at, a block at a time: the cheapest pass over the bytes there is.
py::dict scan_chunk(std::string const& name, py::object const& path, std::uint64_t offset, std::uint64_t length)
{
    OpenFile const f(name, path);
    std::uint64_t const size = std::min(length, f.f.size - std::min(offset, f.f.size));
    std::uint64_t const most = size / pkt64::packet_size;
    pkt64::ReadEnd end{pkt64::EndKind::end_of_input, static_cast<std::uint8_t>(size % pkt64::packet_size), 0, 0, 0, {}};
    {
        py::gil_scoped_release nogil;
        std::unique_ptr<pkt64::Packet64[]> const buf(new pkt64::Packet64[pkt64::block_packets]);
        while (end.pkt_cnt < most) {
            auto const want =
                static_cast<std::size_t>(std::min<std::uint64_t>(pkt64::block_packets, most - end.pkt_cnt));
            pkt64::ReadAt const rd =
                pkt64::read_packets_at(f.f, offset + end.pkt_cnt * pkt64::packet_size, {buf.get(), want});
            std::size_t const good = pkt64::find_out_of_sync({buf.get(), rd.packets});
            end.pkt_cnt += good;
            if (good < rd.packets) {
                end = {pkt64::EndKind::out_of_sync, 0, 0, end.pkt_cnt, end.pkt_cnt * pkt64::packet_size, buf[good]};
                break;
            }
            if (rd.error != 0 || rd.packets < want) {
                end = {pkt64::EndKind::read_error, 0, rd.error != 0 ? rd.error : EIO, end.pkt_cnt, 0, {}};
                break;
            }
        }
    }
    if (end.kind == pkt64::EndKind::read_error) raise_os_error(end.error, path);
    return py::dict(py::arg("packets") = end.pkt_cnt, py::arg("end") = end_fields(end));
}

// The scan of a whole file on `threads` threads: how it ends, its segments
// and, with recovery, its gaps.
py::dict scan_file(std::string const& name, py::object const& path, unsigned threads, bool recover)
{
    OpenFile const f(name, path);
    pkt64::Scan const s = scan_input(pkt64::file_input(f.f), {threads, recover}, path);
    py::list segments;
    for (pkt64::Segment const& g : s.segments) segments.append(py::make_tuple(g.offset, g.packets, g.first_pkt_cnt));
    return py::dict(py::arg("end") = end_fields(s.end), py::arg("gaps") = gap_fields(s, 0),
                    py::arg("segments") = segments);
}

// A chunk's columns, as decode_chunk's records.
py::dict decode_chunk_columns(std::string const& name, py::object const& path, std::uint64_t offset,
                              std::uint64_t length, std::uint64_t base, std::vector<std::string> const& fields)
{
    // One pass, on this thread (a Dask worker runs many such tasks at once):
    // the chunk's bytes as a stream, decoded block by block up to its first
    // packet out of sync into columns made for the most packets the chunk
    // can hold, each handed out as a view of what it received. What a
    // column never received was never touched, so it is never resident.
    OpenFile const f(name, path);
    std::uint64_t const size = std::min(length, f.f.size - std::min(offset, f.f.size));
    auto const most = static_cast<std::size_t>(size / pkt64::packet_size);
    ColumnArrays out = make_columns(fields, {most, most, most, most, most, 0});
    pkt64::EventColumns const& ev = out.ev;
    pkt64::TagColumns const& tags = out.tags;
    auto from = [](auto col, std::size_t at) { return col.data() != nullptr ? col.subspan(at) : col; };
    pkt64::KindCounts c{};
    int err = 0;
    {
        py::gil_scoped_release nogil;
        std::unique_ptr<pkt64::Packet64[]> const buf(new pkt64::Packet64[pkt64::block_packets]);
        while (c.packets < most) {
            std::size_t const want = std::min<std::size_t>(pkt64::block_packets, most - c.packets);
            pkt64::ReadAt const rd =
                pkt64::read_packets_at(f.f, offset + c.packets * pkt64::packet_size, {buf.get(), want});
            std::span<pkt64::Packet64 const> const block(buf.get(), rd.packets);
            std::size_t const good = pkt64::find_out_of_sync(block);
            pkt64::EventColumns const e{from(ev.pkt_cnt, c.events),
                                        from(ev.ax, c.events),
                                        from(ev.bx, c.events),
                                        from(ev.xe, c.events),
                                        from(ev.ay, c.events),
                                        from(ev.by, c.events),
                                        from(ev.ae, c.events),
                                        from(ev.be, c.events),
                                        from(ev.tof, c.events),
                                        from(ev.prompt, c.events),
                                        {},
                                        {}};
            pkt64::TagColumns const t{from(tags.elapsed_time_pkt_cnt, c.elapsed_time),
                                      from(tags.ms, c.elapsed_time),
                                      from(tags.horiz_bed_pos_pkt_cnt, c.horiz_bed_pos),
                                      from(tags.hbp, c.horiz_bed_pos),
                                      from(tags.hbp_se, c.horiz_bed_pos),
                                      from(tags.lost_event_tally_pkt_cnt, c.lost_event_tally),
                                      from(tags.lost, c.lost_event_tally)};
            pkt64::KindCounts const got = pkt64::decode_columns(block.first(good), base + c.packets + 1, e, t);
            c += got;
            if (good < rd.packets || rd.packets < want) {
                err = good == rd.packets ? rd.error : 0;
                break;
            }
        }
    }
    if (err != 0) raise_os_error(err, path);
    auto cut = [](py::dict& d, std::size_t n) {
        for (auto item : d) d[item.first] = item.second[py::slice(0, static_cast<py::ssize_t>(n), 1)];
    };
    cut(out.events, c.events);
    cut(out.elapsed_time, c.elapsed_time);
    cut(out.horiz_bed_pos, c.horiz_bed_pos);
    cut(out.lost_event_tally, c.lost_event_tally);
    return columns_result(out, c.unrecognised, py::none(), py::none());
}

// A chunk decoded as the first `packets` packets of the bytes from `offset`
// on, counted from base + 1.
py::object decode_chunk(std::string const& name, py::object const& path, std::uint64_t offset, std::uint64_t length,
                        std::uint64_t base, py::dtype events)
{
    OpenFile const f(name, path);
    return decode_input(pkt64::file_input(f.f, offset, length), {1, false}, events, path, base, offset);
}

// ---------------------------------------------------------------- encoding

using Ints = py::array_t<std::int64_t, py::array::c_style | py::array::forcecast>;

// The packets of `n` items, each made by `make(i)`, as a packet array.
template <typename Make>
py::array packets_of(std::size_t n, Make make)
{
    py::array out(packet_dtype(), py::array::ShapeContainer{static_cast<py::ssize_t>(n)});
    auto* b = static_cast<unsigned char*>(out.mutable_data());
    py::gil_scoped_release nogil;
    for (std::size_t i = 0; i < n; ++i) pkt64::store_packet(make(i), b + i * pkt64::packet_size);
    return out;
}

std::size_t length_of(Ints const& a) { return static_cast<std::size_t>(a.size()); }

py::array encode_events(Ints ax, Ints bx, Ints xe, Ints ay, Ints by, Ints ae, Ints be, Ints tof, Ints prompt)
{
    std::size_t const n = length_of(ax);
    for (Ints const* a : {&bx, &xe, &ay, &by, &ae, &be, &tof, &prompt})
        if (length_of(*a) != n) throw py::value_error("every field needs as many values");
    std::int64_t const *pax = ax.data(), *pbx = bx.data(), *pxe = xe.data(), *pay = ay.data(), *pby = by.data(),
                       *pae = ae.data(), *pbe = be.data(), *ptof = tof.data(), *pprompt = prompt.data();
    // Cutting to 32 bits first and then to each field's width (in the
    // encoder) keeps the low bits of any value, as the encoder does.
    auto u = [](std::int64_t v) { return static_cast<std::uint32_t>(v); };
    return packets_of(n, [&](std::size_t i) {
        return pkt64::encode_event({u(pax[i]), u(pbx[i]), u(pxe[i]), u(pay[i]), u(pby[i]), u(pae[i]), u(pbe[i]),
                                    static_cast<std::int32_t>(u(ptof[i])), u(pprompt[i])});
    });
}

py::array encode_elapsed_time(Ints ms)
{
    std::int64_t const* v = ms.data();
    return packets_of(length_of(ms),
                      [&](std::size_t i) { return pkt64::encode_elapsed_time(static_cast<std::uint32_t>(v[i])); });
}

py::array encode_horiz_bed_pos(Ints hbp)
{
    std::int64_t const* v = hbp.data();
    return packets_of(length_of(hbp), [&](std::size_t i) {
        return pkt64::encode_horiz_bed_pos(static_cast<std::int32_t>(static_cast<std::uint32_t>(v[i])));
    });
}

py::array encode_lost_event_tally(Ints lost)
{
    std::int64_t const* v = lost.data();
    return packets_of(length_of(lost),
                      [&](std::size_t i) { return pkt64::encode_lost_event_tally(static_cast<std::uint32_t>(v[i])); });
}

py::bytes test_pattern()
{
    std::vector<pkt64::Packet64> p(pkt64::pattern::pattern_packets);
    pkt64::pattern::make_pattern(std::span<pkt64::Packet64, pkt64::pattern::pattern_packets>(p.data(), p.size()));
    std::string bytes(p.size() * pkt64::packet_size, '\0');
    for (std::size_t i = 0; i < p.size(); ++i)
        pkt64::store_packet(p[i], reinterpret_cast<unsigned char*>(bytes.data()) + i * pkt64::packet_size);
    return py::bytes(bytes);
}

}  // namespace

PYBIND11_MODULE(_pkt64, m)
{
    m.doc() = "The compiled core of pkt64: reading, decoding and encoding into numpy arrays. Use pkt64 itself.";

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
    m.attr("RESYNC_PACKETS") = pkt64::resync_packets;
    m.attr("INPUT_CHANGED") = pkt64::input_changed;

    m.def("read_file", &read_file, py::arg("name"), py::arg("path"), py::arg("events"), py::arg("threads"),
          py::arg("recover"),
          "read_file(name: bytes, path, events: dtype, threads, recover) -> the parts of a Result\n"
          "Reads the whole file `name`, a regular one on `threads` threads (0: as many as help); OSError names "
          "`path`.");

    py::class_<FileReader>(m, "FileReader", "A file open for reading batch by batch.")
        .def(py::init(&open_file), py::arg("name"), py::arg("path"), py::arg("events"), py::arg("threads"),
             py::arg("recover"))
        .def("read", &reader_read, py::arg("batch"),
             "read(batch) -> the parts of the next batch's Result, or None after the end")
        .def("close", &FileReader::close, "Closes the file; nothing more is read.");

    m.def("decode_bytes", &decode_bytes, py::arg("data"), py::arg("events"), py::arg("threads"), py::arg("recover"),
          "decode_bytes(buffer, events, threads, recover) -> the parts of the Result of the stream whose bytes these "
          "are");
    m.def("scan_file", &scan_file, py::arg("name"), py::arg("path"), py::arg("threads"), py::arg("recover"),
          "scan_file(name, path, threads, recover) -> {end, gaps, segments: [(offset, packets, first_pkt_cnt)]}");
    m.def("read_file_columns", &read_file_columns, py::arg("name"), py::arg("path"), py::arg("fields"),
          py::arg("threads"), py::arg("recover"),
          "read_file_columns(name, path, fields, threads, recover) -> the parts of a Columns of a regular file");
    m.def("decode_bytes_columns", &decode_bytes_columns, py::arg("data"), py::arg("fields"), py::arg("threads"),
          py::arg("recover"), "decode_bytes_columns(buffer, fields, threads, recover) -> the parts of a Columns");
    m.def("decode_chunk_columns", &decode_chunk_columns, py::arg("name"), py::arg("path"), py::arg("offset"),
          py::arg("length"), py::arg("base"), py::arg("fields"),
          "decode_chunk_columns(name, path, offset, length, base, fields) -> the parts of a Columns of those bytes");
    m.def("file_size", &file_size, py::arg("name"), py::arg("path"), "file_size(name, path) -> its size in bytes");
    m.def("scan_chunk", &scan_chunk, py::arg("name"), py::arg("path"), py::arg("offset"), py::arg("length"),
          "scan_chunk(name, path, offset, length) -> {packets, end} of those bytes taken as a stream");
    m.def("decode_chunk", &decode_chunk, py::arg("name"), py::arg("path"), py::arg("offset"), py::arg("length"),
          py::arg("base"), py::arg("events"),
          "decode_chunk(name, path, offset, length, base, events) -> the parts of the Result of those bytes, "
          "counted from base + 1");
    m.def("encode_events", &encode_events, py::arg("ax"), py::arg("bx"), py::arg("xe"), py::arg("ay"), py::arg("by"),
          py::arg("ae"), py::arg("be"), py::arg("tof"), py::arg("prompt"),
          "encode_events(ax, bx, xe, ay, by, ae, be, tof, prompt) -> packets, from equal-length int64 arrays");
    m.def("encode_elapsed_time", &encode_elapsed_time, py::arg("ms"),
          "encode_elapsed_time(ms) -> packets, from an int64 array; each ms cut to 29 bits");
    m.def("encode_horiz_bed_pos", &encode_horiz_bed_pos, py::arg("hbp"),
          "encode_horiz_bed_pos(hbp) -> packets, from an int64 array; each hbp carried in 20-bit two's complement");
    m.def("encode_lost_event_tally", &encode_lost_event_tally, py::arg("lost"),
          "encode_lost_event_tally(lost) -> packets, from an int64 array; each lost cut to 20 bits");
    m.def("test_pattern", &test_pattern, "test_pattern() -> the 11432 bytes pkt64gen writes");
}
