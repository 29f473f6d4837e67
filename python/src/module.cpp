// pkt64._pkt64: the compiled core of the Python package.
//
// A thin layer over the library: the streaming reader fills a packet buffer,
// decode_columns splits it into per-field columns, and the columns are laid
// into numpy structured arrays that numpy owns and that grow in place. The
// GIL is held only to allocate or resize an array; reading and decoding run
// without it. The friendly API (results, errors, docstrings) is pkt64's
// __init__.py; this module gives it arrays, counts and ends.
#include <pkt64/columns.h>
#include <pkt64/pkt64.h>
#include <pkt64/reader.h>

#include "pattern.h"

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <sys/stat.h>

namespace py = pybind11;

namespace {

// ---------------------------------------------------------------- records
//
// The result records, packed (no padding): an event takes 18 bytes, the
// 8-byte pkt_cnt and 10 bytes of fields. Each field is written at its offset
// with memcpy, so the packing costs nothing but unaligned stores.

struct FieldDef {
    char const* name;
    char kind;  // 'u' unsigned, 'i' signed, 'b' bool
    std::size_t size;
    std::size_t offset;
};

constexpr FieldDef event_fields[] = {
    {"pkt_cnt", 'u', 8, 0}, {"ax", 'u', 1, 8},  {"bx", 'u', 1, 9},  {"xe", 'u', 1, 10},  {"ay", 'u', 1, 11},
    {"by", 'u', 1, 12},     {"ae", 'u', 1, 13}, {"be", 'u', 1, 14}, {"tof", 'i', 2, 15}, {"prompt", 'b', 1, 17},
};
constexpr std::size_t event_size = 18;
constexpr FieldDef elapsed_time_fields[] = {{"pkt_cnt", 'u', 8, 0}, {"ms", 'u', 4, 8}};
constexpr std::size_t elapsed_time_size = 12;
constexpr FieldDef horiz_bed_pos_fields[] = {{"pkt_cnt", 'u', 8, 0}, {"hbp", 'u', 4, 8}, {"hbp_se", 'i', 4, 12}};
constexpr std::size_t horiz_bed_pos_size = 16;
constexpr FieldDef lost_event_tally_fields[] = {{"pkt_cnt", 'u', 8, 0}, {"lost", 'u', 4, 8}};
constexpr std::size_t lost_event_tally_size = 12;

template <std::size_t N>
py::dtype make_dtype(FieldDef const (&fields)[N], std::size_t itemsize)
{
    py::list names, formats, offsets;
    for (FieldDef const& f : fields) {
        names.append(f.name);
        std::string const code = f.kind == 'b' ? "?" : std::string(1, f.kind) + std::to_string(f.size);
        formats.append(py::dtype(code));
        offsets.append(f.offset);
    }
    return py::dtype(names, formats, offsets, static_cast<py::ssize_t>(itemsize));
}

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

template <typename T>
void put(char* rec, std::size_t offset, T v)
{
    std::memcpy(rec + offset, &v, sizeof v);
}

// ---------------------------------------------------------------- tables
//
// A structured array being filled: `size` records written of `cap`
// allocated. It grows by doubling through numpy's resize, which reallocates
// in place, and is cut to its size at the end.

struct Table {
    py::array arr;
    std::size_t itemsize = 0;
    std::size_t size = 0;
    std::size_t cap = 0;
    char* data = nullptr;
};

// Call with the GIL held.
void set_capacity(Table& t, std::size_t cap)
{
    t.arr.resize({static_cast<py::ssize_t>(cap)}, false);
    t.cap = cap;
    t.data = static_cast<char*>(t.arr.mutable_data());
}

Table make_table(py::dtype const& dt, std::size_t cap)
{
    Table t;
    t.arr = py::array(dt, py::array::ShapeContainer{static_cast<py::ssize_t>(cap)});
    t.itemsize = static_cast<std::size_t>(dt.itemsize());
    t.cap = cap;
    t.data = static_cast<char*>(t.arr.mutable_data());
    return t;
}

// Room for `more` records; takes the GIL only when the array must grow.
void reserve(Table& t, std::size_t more)
{
    if (t.size + more <= t.cap) return;
    py::gil_scoped_acquire gil;
    set_capacity(t, std::max(t.size + more, 2 * t.cap));
}

// ---------------------------------------------------------------- collecting

// Packets decoded per step: 128 KiB of packets and their columns stay in
// the cache between the read, the decoding and the copy into the records.
constexpr std::size_t step_packets = 16384;

struct Scratch {
    pkt64::Packet64 packets[step_packets];
    std::uint64_t pkt_cnt[step_packets];
    std::uint8_t ax[step_packets], bx[step_packets], xe[step_packets], ay[step_packets], by[step_packets];
    std::uint8_t ae[step_packets], be[step_packets], prompt[step_packets];
    std::int16_t tof[step_packets];
    std::uint64_t et_cnt[step_packets], hbp_cnt[step_packets], let_cnt[step_packets];
    std::uint32_t ms[step_packets], hbp[step_packets], lost[step_packets];
    std::int32_t hbp_se[step_packets];
};

struct Tables {
    Table events, elapsed_time, horiz_bed_pos, lost_event_tally;
    std::uint64_t unrecognised = 0;
};

struct Dtypes {
    py::dtype event, elapsed_time, horiz_bed_pos, lost_event_tally;
};

Dtypes const& dtypes()
{
    // Made once, at import, and kept for the life of the interpreter.
    static Dtypes const* d =
        new Dtypes{make_dtype(event_fields, event_size), make_dtype(elapsed_time_fields, elapsed_time_size),
                   make_dtype(horiz_bed_pos_fields, horiz_bed_pos_size),
                   make_dtype(lost_event_tally_fields, lost_event_tally_size)};
    return *d;
}

// Tables for up to `events` events; the tags, a few in a hundred packets in
// a run, start small and grow.
Tables make_tables(std::size_t events)
{
    Dtypes const& d = dtypes();
    std::size_t const tags = std::min<std::size_t>(events, 4096);
    return {make_table(d.event, events), make_table(d.elapsed_time, tags), make_table(d.horiz_bed_pos, tags),
            make_table(d.lost_event_tally, tags)};
}

// Decodes `packets` (in sync, the first counted first_pkt_cnt) and appends
// their records to the tables.
void append(Tables& t, Scratch& s, std::span<pkt64::Packet64 const> packets, std::uint64_t first_pkt_cnt)
{
    pkt64::EventColumns const ev{s.pkt_cnt, s.ax, s.bx, s.xe, s.ay, s.by, s.ae, s.be, s.tof, s.prompt};
    pkt64::TagColumns const tags{s.et_cnt, s.ms, s.hbp_cnt, s.hbp, s.hbp_se, s.let_cnt, s.lost};
    pkt64::ColumnCounts const c = pkt64::decode_columns(packets, first_pkt_cnt, ev, tags);

    reserve(t.events, c.events);
    char* rec = t.events.data + t.events.size * event_size;
    for (std::size_t i = 0; i < c.events; ++i, rec += event_size) {
        put(rec, 0, s.pkt_cnt[i]);
        rec[8] = static_cast<char>(s.ax[i]);
        rec[9] = static_cast<char>(s.bx[i]);
        rec[10] = static_cast<char>(s.xe[i]);
        rec[11] = static_cast<char>(s.ay[i]);
        rec[12] = static_cast<char>(s.by[i]);
        rec[13] = static_cast<char>(s.ae[i]);
        rec[14] = static_cast<char>(s.be[i]);
        put(rec, 15, s.tof[i]);
        rec[17] = static_cast<char>(s.prompt[i]);
    }
    t.events.size += c.events;

    reserve(t.elapsed_time, c.elapsed_time);
    rec = t.elapsed_time.data + t.elapsed_time.size * elapsed_time_size;
    for (std::size_t i = 0; i < c.elapsed_time; ++i, rec += elapsed_time_size) {
        put(rec, 0, s.et_cnt[i]);
        put(rec, 8, s.ms[i]);
    }
    t.elapsed_time.size += c.elapsed_time;

    reserve(t.horiz_bed_pos, c.horiz_bed_pos);
    rec = t.horiz_bed_pos.data + t.horiz_bed_pos.size * horiz_bed_pos_size;
    for (std::size_t i = 0; i < c.horiz_bed_pos; ++i, rec += horiz_bed_pos_size) {
        put(rec, 0, s.hbp_cnt[i]);
        put(rec, 8, s.hbp[i]);
        put(rec, 12, s.hbp_se[i]);
    }
    t.horiz_bed_pos.size += c.horiz_bed_pos;

    reserve(t.lost_event_tally, c.lost_event_tally);
    rec = t.lost_event_tally.data + t.lost_event_tally.size * lost_event_tally_size;
    for (std::size_t i = 0; i < c.lost_event_tally; ++i, rec += lost_event_tally_size) {
        put(rec, 0, s.let_cnt[i]);
        put(rec, 8, s.lost[i]);
    }
    t.lost_event_tally.size += c.lost_event_tally;

    t.unrecognised += c.unrecognised;
}

// Reads and decodes up to `limit` packets, or to the end of the stream,
// without the GIL. In packets mode (a pipe) each read gives one packet;
// they are gathered into a step's buffer before decoding.
void collect(pkt64::Reader& r, Tables& t, Scratch& s, std::uint64_t limit)
{
    py::gil_scoped_release nogil;
    std::uint64_t done = 0;
    while (done < limit && r.end.kind == pkt64::EndKind::reading) {
        std::size_t const want = static_cast<std::size_t>(std::min<std::uint64_t>(step_packets, limit - done));
        std::uint64_t const first = r.pkt_cnt + 1;
        std::size_t n = 0;
        while (n < want && r.end.kind == pkt64::EndKind::reading)
            n += pkt64::read_batch(r, std::span<pkt64::Packet64>(s.packets + n, want - n)).packets.size();
        append(t, s, std::span<pkt64::Packet64 const>(s.packets, n), first);
        done += n;
    }
}

// The tables cut to their sizes, as (events, elapsed_time, horiz_bed_pos,
// lost_event_tally, unrecognised).
py::tuple finish(Tables& t)
{
    for (Table* x : {&t.events, &t.elapsed_time, &t.horiz_bed_pos, &t.lost_event_tally})
        if (x->cap != x->size) set_capacity(*x, x->size);
    return py::make_tuple(t.events.arr, t.elapsed_time.arr, t.horiz_bed_pos.arr, t.lost_event_tally.arr,
                          t.unrecognised);
}

// How a stream ended, for __init__.py: ("end_of_input", count, fragment) or
// ("out_of_sync", count, offset, ew1, ew2); None while it has not.
py::object end_tuple(pkt64::ReadEnd const& e)
{
    switch (e.kind) {
    case pkt64::EndKind::end_of_input: return py::make_tuple("end_of_input", e.pkt_cnt, e.fragment);
    case pkt64::EndKind::out_of_sync:
        return py::make_tuple("out_of_sync", e.pkt_cnt, e.offset, e.packet.ew1, e.packet.ew2);
    case pkt64::EndKind::reading:
    case pkt64::EndKind::read_error: break;
    }
    return py::none();
}

// Raises OSError (or the subclass its errno calls for) for `path`, as
// Python's own file functions do.
[[noreturn]] void raise_os_error(int err, py::object const& path)
{
    errno = err;
    PyErr_SetFromErrnoWithFilenameObject(PyExc_OSError, path.ptr());
    throw py::error_already_set();
}

// Bytes left to read in a regular file from its current position; 0 when
// unknown (a pipe, a device).
std::uint64_t bytes_left(std::FILE* in)
{
    struct stat st {};
    if (in == nullptr || fstat(fileno(in), &st) != 0 || !S_ISREG(st.st_mode)) return 0;
    off_t const pos = ftello(in);
    auto const size = static_cast<std::uint64_t>(st.st_size);
    return pos >= 0 && static_cast<std::uint64_t>(pos) <= size ? size - static_cast<std::uint64_t>(pos) : 0;
}

// ---------------------------------------------------------------- the reader

// A file being read batch by batch (pkt64.iter_read). A read error found
// after some packets of a batch is raised by the next call, so that the
// packets before it are handed out first.
struct FileReader {
    pkt64::Reader r{};
    py::object path;
    std::unique_ptr<Scratch> scratch = std::make_unique<Scratch>();
    bool open = false;

    FileReader(std::string const& name, py::object p) : path(std::move(p))
    {
        int err = 0;
        {
            py::gil_scoped_release nogil;  // opening a FIFO waits for its writer
            err = pkt64::open_reader(r, name.c_str());
        }
        if (err != 0) raise_os_error(err, path);
        open = true;
    }
    FileReader(FileReader const&) = delete;
    FileReader& operator=(FileReader const&) = delete;
    ~FileReader() { close(); }

    // Returns (arrays..., end) for up to `limit` packets, or None once the
    // end has been handed out.
    py::object read(std::uint64_t limit, std::size_t events_hint)
    {
        if (r.end.kind == pkt64::EndKind::read_error) raise_os_error(r.end.error, path);
        if (!open) return py::none();
        Tables t = make_tables(events_hint);
        collect(r, t, *scratch, limit);
        if (r.end.kind == pkt64::EndKind::read_error &&
            t.events.size + t.elapsed_time.size + t.horiz_bed_pos.size + t.lost_event_tally.size + t.unrecognised ==
                0) {
            close();
            raise_os_error(r.end.error, path);
        }
        py::tuple arrays = finish(t);
        py::object end = end_tuple(r.end);
        if (r.end.kind != pkt64::EndKind::reading && r.end.kind != pkt64::EndKind::read_error) close();
        return py::make_tuple(arrays[0], arrays[1], arrays[2], arrays[3], arrays[4], end);
    }

    void close()
    {
        if (open) pkt64::close_reader(r);
        open = false;
    }
};

py::object read_file(std::string const& name, py::object path)
{
    FileReader f(name, std::move(path));
    std::uint64_t const hint = bytes_left(f.r.in) / pkt64::packet_size;
    py::object res = f.read(UINT64_MAX, static_cast<std::size_t>(std::max<std::uint64_t>(hint, 1)));
    // The whole file is one batch: an error after some packets fails it too.
    if (f.r.end.kind == pkt64::EndKind::read_error) raise_os_error(f.r.end.error, f.path);
    return res;
}

std::unique_ptr<FileReader> open_file(std::string const& name, py::object path)
{
    return std::make_unique<FileReader>(name, std::move(path));
}

py::object reader_read(FileReader& f, std::uint64_t batch)
{
    if (batch == 0) throw py::value_error("batch must be at least 1");
    std::uint64_t const hint = std::min<std::uint64_t>(batch, std::max<std::uint64_t>(bytes_left(f.r.in) / 8, 1));
    return f.read(batch, static_cast<std::size_t>(hint));
}

// ---------------------------------------------------------------- memory

// Decodes the bytes of a packet stream held in memory, read through a
// memory stream exactly as from a file.
py::object decode_bytes(py::buffer data)
{
    py::buffer_info const info = data.request();
    if (info.ndim != 1 || info.itemsize != 1 || info.strides[0] != 1)
        throw py::value_error("data must be contiguous bytes");
    auto const size = static_cast<std::size_t>(info.size);
    // fmemopen cannot open an empty buffer; an empty input has nothing to read.
    static char empty[1];
    std::FILE* const in = fmemopen(size != 0 ? info.ptr : empty, size != 0 ? size : 1, "rb");
    if (in == nullptr) {
        PyErr_SetFromErrno(PyExc_OSError);
        throw py::error_already_set();
    }
    pkt64::Reader r = pkt64::attach_reader(in, pkt64::ReadMode::blocks);
    auto scratch = std::make_unique<Scratch>();
    Tables t = make_tables(std::max<std::size_t>(size / pkt64::packet_size, 1));
    if (size != 0) collect(r, t, *scratch, UINT64_MAX);
    std::fclose(in);
    if (size == 0) r.end = {pkt64::EndKind::end_of_input, 0, 0, 0, 0, {}};
    if (r.end.kind == pkt64::EndKind::read_error) raise_os_error(r.end.error, py::none());
    py::tuple arrays = finish(t);
    return py::make_tuple(arrays[0], arrays[1], arrays[2], arrays[3], arrays[4], end_tuple(r.end));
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

    Dtypes const& d = dtypes();
    m.attr("EVENT_DTYPE") = d.event;
    m.attr("ELAPSED_TIME_DTYPE") = d.elapsed_time;
    m.attr("HORIZ_BED_POS_DTYPE") = d.horiz_bed_pos;
    m.attr("LOST_EVENT_TALLY_DTYPE") = d.lost_event_tally;
    m.attr("PACKET_DTYPE") = packet_dtype();
    m.attr("STEP_PACKETS") = step_packets;

    m.def("read_file", &read_file, py::arg("name"), py::arg("path"),
          "read_file(name: bytes, path) -> (events, elapsed_time, horiz_bed_pos, lost_event_tally, unrecognised, end)\n"
          "Reads the whole file `name`; OSError names `path`.");

    py::class_<FileReader>(m, "FileReader", "A file open for reading batch by batch.")
        .def(py::init(&open_file), py::arg("name"), py::arg("path"))
        .def("read", &reader_read, py::arg("batch"),
             "read(batch) -> the next batch's (arrays..., unrecognised, end), or None after the end")
        .def("close", &FileReader::close, "Closes the file; nothing more is read.");

    m.def("decode_bytes", &decode_bytes, py::arg("data"),
          "decode_bytes(buffer) -> (arrays..., unrecognised, end) for the stream whose bytes these are");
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
