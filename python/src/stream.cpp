#include "stream.h"

#include "arrays.h"
#include "bind.h"
#include "errors.h"
#include "files.h"
#include "interrupt.h"
#include "passes.h"
#include "records.h"

#include <pkt64/parallel.h>
#include <pkt64/reader.h>

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include <sys/stat.h>

namespace pkt64py {

namespace {

// The packets of a step, in sync, the first counted `first`, decoded into
// records or into columns at the end of what they hold; without the GIL,
// which is taken only to make room.
void take(Tables& t, std::span<pkt64::Packet64 const> packets, std::uint64_t first, pkt64::TimeState& time)
{
    // Room for every packet of the step in each kind, so that it is decoded
    // straight into the records: the arrays are cut at the end anyway.
    // The caller's arrays (out=) have the room they have: a step that does
    // not fit ends the read.
    std::size_t const n = packets.size();
    reserve(t, {n, n, n, n, n, 0});
    pkt64::KindCounts at{};
    at.events = t.events.size;
    at.elapsed_time = t.elapsed_time.size;
    at.horiz_bed_pos = t.horiz_bed_pos.size;
    at.lost_event_tally = t.lost_event_tally.size;
    pkt64::KindCounts const c = write_records(records_of(t), packets, first, at, time);
    add(t, c);
    if (c.packets < n) t.short_of_room = true;
}

bool short_of_room(Tables const& t) { return t.short_of_room; }
bool short_of_room(ColumnTables const&) { return false; }

void take(ColumnTables& t, std::span<pkt64::Packet64 const> packets, std::uint64_t first, pkt64::TimeState& time)
{
    // Room for every packet of the step in each kind, so that it is decoded
    // straight into the columns: the arrays are cut at the end anyway.
    std::size_t const n = packets.size();
    reserve(t, {n, n, n, n, n, 0});
    pkt64::KindCounts const rest{n, n, n, n, n, 0};
    t.size += pkt64::decode_columns(packets, first, pkt64::events_from(t.ev, t.size.events, n),
                                    pkt64::tags_from(t.tag, t.size, rest), &time);
}

// Reads and decodes up to `limit` packets, or to the end of the stream,
// without the GIL, into the tables (records or columns). The reader hands
// out what has arrived; it is gathered into a step's buffer before
// decoding. A read interrupted by a signal runs the handlers and goes on,
// as Python's own reads do, and the handlers run after every step too, for
// a stream that never waits. Returns the packets read.
template <typename Out>
std::uint64_t collect(pkt64::Reader& r, Out& t, std::uint64_t limit, pkt64::TimeState& time)
{
    Unlocked nogil;
    std::unique_ptr<pkt64::Packet64[]> const buf(new pkt64::Packet64[step_packets]);
    std::uint64_t done = 0;
    while (done < limit && r.end.kind == pkt64::EndKind::reading && !short_of_room(t)) {
        std::size_t const want = static_cast<std::size_t>(std::min<std::uint64_t>(step_packets, limit - done));
        std::uint64_t const first = r.pkt_cnt + 1;
        std::size_t n = 0;
        while (n < want && r.end.kind == pkt64::EndKind::reading) {
            pkt64::Batch const b = pkt64::read_batch(r, std::span<pkt64::Packet64>(buf.get() + n, want - n));
            n += b.packets.size();
            if (b.error == EINTR) check_signals();
        }
        take(t, {buf.get(), n}, first, time);
        done += n;
        if (r.end.kind == pkt64::EndKind::reading) check_signals();
    }
    return done;
}

// ---------------------------------------------------------------- the reader

// A file being read batch by batch (pkt64.iter_read), into records of the
// dtype `events` or, with `columns`, into columns of its fields. A read error found
// after some packets of a batch is raised by the next call, so that the
// packets before it are handed out first. With recovery the file is scanned
// first and read by offset, range by range.
struct FileReader {
    pkt64::Reader r{};
    py::object path;
    py::dtype events;
    bool columns;
    std::vector<std::string> fields;  // for columns: the event fields, events' names
    bool open = false;
    // recovery
    bool by_range = false;
    std::optional<OpenFile> file;
    pkt64::Scan scan;
    std::uint64_t next = 0;
    pkt64::TimeState time{};  // the stream's as of the next batch

    FileReader(std::string const& name, py::object p, py::dtype ev, bool cols, Options o)
        : path(std::move(p)), events(std::move(ev)), columns(cols),
          fields(columns ? events.attr("names").cast<std::vector<std::string>>() : std::vector<std::string>{})
    {
        int err = 0;
        if (o.recover && regular_file(name, path, true)) {
            // Should the scan fail, the file is closed as a member.
            file.emplace(name, path);
            scan = first_pass(pkt64::file_input(file->f), o, path, &name);
            by_range = true;
            open = true;
            return;
        }
        {
            // Opening a FIFO waits for its writer. A signal meanwhile runs
            // Python's handlers; when they return, the open goes on, as
            // Python's own open() does (PEP 475).
            Unlocked nogil;
            while ((err = pkt64::open_reader(r, name.c_str())) == EINTR) check_signals();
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
        // Arrays with room for the most the range can hold, so that its
        // bytes are read once; what is never written is never touched, and
        // the arrays are cut to what they received.
        pkt64::KindCounts const room = pkt64::range_room(scan, range);
        next += range.count;
        bool const last = next == scan.counts.packets;
        pkt64::ReadEnd const end = last ? scan.end : pkt64::ReadEnd{};
        py::object gaps = last ? gap_fields(scan) : py::object(py::none());
        py::dict res;
        if (columns) {
            ColumnArrays c = make_columns(fields, room);
            pkt64::KindCounts const got = second_pass(scan, range, c.ev, c.tags, path);
            cut_columns(c, got);
            res = columns_result(c, got, end_fields(end), std::move(gaps));
        } else {
            Tables t = make_tables(events, room);
            add(t, second_pass(scan, range, records_of(t), path));
            res = finish(t, end, std::move(gaps));
        }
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
        if (columns) return read_into(make_column_tables(fields, room), limit);
        return read_into(make_tables(events, room), limit);
    }

    // Thrown by read_into when the caller's arrays are too short.
    struct ShortOfRoom {
        Tables t;
    };

    template <typename Out>
    py::object read_into(Out t, std::uint64_t limit)
    {
        std::uint64_t got = collect(r, t, limit, time);
        if (short_of_room(t)) {
            close();
            if constexpr (std::is_same_v<Out, Tables>) throw ShortOfRoom{std::move(t)};
        }
        // A full batch that leaves less than a packet of a regular file
        // carries the end itself, rather than leaving it to an empty batch:
        // the read finds the end at once (or, should the file have grown,
        // takes the packet that came).
        if (r.end.kind == pkt64::EndKind::reading && r.mode == pkt64::ReadMode::blocks &&
            bytes_left(r.in) < pkt64::packet_size)
            got += collect(r, t, 1, time);
        if (r.end.kind == pkt64::EndKind::read_error && got == 0) {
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
        if (open && by_range) file.reset();
        if (open && !by_range) pkt64::close_reader(r);
        open = false;
    }
};

std::unique_ptr<FileReader> open_file(std::string const& name, py::object path, py::dtype events, unsigned threads,
                                      bool recover, bool columns)
{
    return std::make_unique<FileReader>(name, std::move(path), std::move(events), columns, Options{threads, recover});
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

}  // namespace

py::object read_stream(std::string const& name, py::object path, py::dtype events, bool columns)
{
    FileReader fr(name, std::move(path), std::move(events), columns, {1, false});
    std::uint64_t const most = bytes_left(fr.r.in) / pkt64::packet_size;
    py::object res = fr.read(UINT64_MAX, static_cast<std::size_t>(std::max<std::uint64_t>(most, 1 << 16)));
    // The whole file is one batch: an error after some packets fails it too.
    if (fr.r.end.kind == pkt64::EndKind::read_error) raise_os_error(fr.r.end.error, fr.path);
    return res;
}

py::object read_stream_into(std::string const& name, py::object path, py::dtype events, py::sequence const& out)
{
    FileReader fr(name, path, events, false, {1, false});
    try {
        py::object res = fr.read_into(tables_over(out, events, {}), UINT64_MAX);
        if (fr.r.end.kind == pkt64::EndKind::read_error) raise_os_error(fr.r.end.error, fr.path);
        return res;
    } catch (FileReader::ShortOfRoom const& s) {
        OpenFile const f(name, path);
        raise_short(s.t, first_pass(pkt64::file_input(f.f), {0, false}, path, &name).counts);
    }
}

void bind_stream(py::module_& m)
{
    py::class_<FileReader>(m, "FileReader", "A file open for reading batch by batch.")
        .def(py::init(&open_file), py::arg("name"), py::arg("path"), py::arg("events"), py::arg("threads"),
             py::arg("recover"), py::arg("columns") = false)
        .def("read", &reader_read, py::arg("batch"),
             "read(batch) -> the parts of the next batch's Result (with columns, of its Columns, the fields of "
             "events), or None after the end")
        .def("close", &FileReader::close, "Closes the file; nothing more is read.");
}

}  // namespace pkt64py
