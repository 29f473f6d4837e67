#include "stream.h"

#include "arrays.h"
#include "bind.h"
#include "errors.h"
#include "files.h"
#include "interrupt.h"
#include "passes.h"
#include "records.h"

#include <pkt64/foreign.h>
#include <pkt64/packets.h>
#include <pkt64/parallel.h>
#include <pkt64/reader.h>
#include <pkt64/window.h>

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include <sys/stat.h>
#if !defined(_WIN32)
#include <poll.h>
#endif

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

// ---------------------------------------------------------------- file objects

// A binary file object (gzip.open, io.BytesIO, a socket's makefile...) read
// as a stream, as the library's reader reads a pipe: its bytes framed into
// packets, counted from 1, up to the first packet out of sync or the end,
// where 1 to 7 bytes of a packet cut short are the fragment. Its readinto
// (else its read) is called with the GIL, straight into the caller's
// buffer; decoding runs without it. An error the object raises ends the
// stream as a read error and is kept, to be raised once the packets before
// it have been handed out; anything but an OSError (KeyboardInterrupt from
// a handler the read ran) is raised at once.
struct ObjectStream {
    py::object obj;
    py::object readinto;  // readinto, or readinto1 for a stream that must not wait: None if it has neither
    py::object read;      // read, or read1
    int fd = -1;          // its fileno(), polled for max_wait; -1 if it has none
    std::uint8_t part_len = 0;
    unsigned char part[pkt64::packet_size]{};
    std::uint64_t pkt_cnt = 0;
    pkt64::ReadEnd end{pkt64::EndKind::reading, 0, 0, 0, 0, {}};
    std::optional<py::error_already_set> error;

    ObjectStream(py::object o, bool short_reads) : obj(std::move(o))
    {
        auto method = [&](char const* name) {
            return py::hasattr(obj, name) ? obj.attr(name) : py::object(py::none());
        };
        readinto = short_reads ? method("readinto1") : py::object(py::none());
        if (readinto.is_none()) readinto = method("readinto");
        read = short_reads ? method("read1") : py::object(py::none());
        if (read.is_none()) read = method("read");
        if (readinto.is_none() && read.is_none())
            throw py::type_error("a file object must have readinto or read, which " +
                                 std::string(py::str(py::type::of(obj).attr("__name__"))) + " has not");
        try {
            fd = py::hasattr(obj, "fileno") ? obj.attr("fileno")().cast<int>() : -1;
        } catch (py::error_already_set const&) {
            fd = -1;  // io.UnsupportedOperation: a stream in memory, which never waits
        } catch (py::cast_error const&) {
            fd = -1;  // a fileno() that gives no descriptor
        }
    }

    // Up to `n` bytes into `to`, with the GIL: 0 at the end.
    std::size_t fill(unsigned char* to, std::size_t n)
    {
        std::size_t got = 0;
        if (!readinto.is_none()) {
            py::object const view = py::memoryview::from_memory(to, static_cast<py::ssize_t>(n));
            py::object const r = readinto(view);
            if (r.is_none()) throw py::type_error("the file object is non-blocking: it had no bytes to give");
            got = r.cast<std::size_t>();
        } else {
            py::object const r = read(n);
            if (!py::isinstance<py::bytes>(r) && !py::isinstance<py::bytearray>(r)) {
                if (r.is_none()) throw py::type_error("the file object is non-blocking: it had no bytes to give");
                throw py::type_error("the file object's read gave " +
                                     std::string(py::str(py::type::of(r).attr("__name__"))) +
                                     ", not bytes: open it in binary mode (\"rb\")");
            }
            std::string_view const b = py::isinstance<py::bytes>(r)
                                           ? std::string_view(r.cast<py::bytes>())
                                           : std::string_view(PyByteArray_AsString(r.ptr()),
                                                              static_cast<std::size_t>(PyByteArray_Size(r.ptr())));
            got = b.size();
            if (got <= n) std::memcpy(to, b.data(), got);
        }
        if (got > n) throw py::value_error("the file object gave more bytes than it was asked for");
        return got;
    }
};

// The next in-sync packets of `s` into `buf`, as pkt64::read_batch hands
// out a pipe's: at least one packet before the end. Called without the
// GIL, which it takes for the object's reads.
pkt64::Batch read_batch(ObjectStream& s, std::span<pkt64::Packet64> buf)
{
    std::uint64_t const first = s.pkt_cnt + 1;
    if (s.end.kind != pkt64::EndKind::reading) return {{}, first, 0};
    auto* const bytes = reinterpret_cast<unsigned char*>(buf.data());
    std::size_t const room = buf.size() * pkt64::packet_size;
    std::memcpy(bytes, s.part, s.part_len);
    std::size_t have = s.part_len;
    while (have < pkt64::packet_size) {
        std::size_t got = 0;
        {
            Locked gil;
            try {
                got = s.fill(bytes + have, room - have);
            } catch (py::error_already_set& e) {
                if (!e.matches(PyExc_OSError)) throw;
                s.error.emplace(std::move(e));
            }
        }
        if (s.error) {
            s.end = {pkt64::EndKind::read_error, 0, EIO, s.pkt_cnt, 0, {}};
            return {{}, first, EIO};
        }
        if (got == 0) {
            s.end = {pkt64::EndKind::end_of_input, static_cast<std::uint8_t>(have), 0, s.pkt_cnt, 0, {}};
            return {{}, first, 0};
        }
        have += got;
    }
    std::size_t const whole = have / pkt64::packet_size;
    s.part_len = static_cast<std::uint8_t>(have % pkt64::packet_size);
    std::memcpy(s.part, bytes + whole * pkt64::packet_size, s.part_len);
    // The bytes become packets in place: a packet is its 8 bytes, ew1 then
    // ew2, least significant byte first, which on a little-endian host is
    // already its two words.
    if constexpr (std::endian::native != std::endian::little)
        for (std::size_t i = 0; i < whole; ++i) buf[i] = pkt64::load_packet(bytes + i * pkt64::packet_size);
    std::size_t const n = pkt64::find_out_of_sync(buf.first(whole));
    s.pkt_cnt += n;
    if (n < whole) s.end = {pkt64::EndKind::out_of_sync, 0, 0, s.pkt_cnt, s.pkt_cnt * pkt64::packet_size, buf[n]};
    return {buf.first(n), first, 0};
}

// Whether the next read of `s` would wait: its descriptor, if it has one,
// has no byte ready. Bytes the object holds read ahead are not seen, so at
// worst a batch is handed out early.
bool would_wait(ObjectStream const& s)
{
#if defined(_WIN32)
    return false;
#else
    if (s.fd < 0 || s.end.kind != pkt64::EndKind::reading) return false;
    pollfd p{s.fd, POLLIN, 0};
    int rc;
    do rc = ::poll(&p, 1, 0);
    while (rc < 0 && errno == EINTR);
    return rc == 0;
#endif
}

bool would_wait(pkt64::Reader const& r) { return pkt64::reader_would_wait(r); }
int descriptor(pkt64::Reader const& r) { return r.in == nullptr ? -1 : fileno(r.in); }
int descriptor(ObjectStream const& s) { return s.fd; }

// ---------------------------------------------------------------- reading

using Clock = std::chrono::steady_clock;

// Waits until the stream has bytes or `deadline` has come; false at the
// deadline. A signal runs Python's handlers, then the wait goes on.
template <typename Stream>
bool wait_until(Stream const& r, Clock::time_point deadline)
{
#if defined(_WIN32)
    (void)r;
    (void)deadline;
    return true;
#else
    for (;;) {
        auto const left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left <= 0) return false;
        pollfd p{descriptor(r), POLLIN, 0};
        int const rc = ::poll(&p, 1, static_cast<int>(std::min<long long>(left, 1 << 30)));
        if (rc > 0) return true;
        if (rc < 0 && errno == EINTR)
            check_signals();
        else if (rc < 0)
            return true;  // the read says what is wrong
    }
#endif
}

// How long a batch waits for more once its first packet has come; none:
// until it is full.
struct Wait {
    bool on = false;
    Clock::duration most{};
    std::optional<Clock::time_point> deadline;  // the batch's, from its first packet
};

// Which packets of a stream a read keeps: those of a window of time, [t0,
// t1) in ms, or those with lo <= pkt_cnt < hi; all of them when off.
struct Filter {
    bool by_ms = false;
    std::int64_t t0 = 0, t1 = 0;
    std::uint64_t lo = 0, hi = UINT64_MAX;
};

// Decodes the packets of `packets` (the first counted `first`) that `f`
// keeps, `time` the stream's as of packets[0], advanced past the last.
// A packet belongs to the interval opened by the last elapsed-time tag
// before it, an elapsed-time tag to the one it opens; packets before the
// first such tag are in no window of time. Returns the packets kept.
template <typename Out>
std::uint64_t put(Out& t, std::span<pkt64::Packet64 const> packets, std::uint64_t first, pkt64::TimeState& time,
                  Filter const& f)
{
    auto run = [&](std::size_t at, std::size_t n, pkt64::TimeState from) {
        for (std::size_t k = 0; k < n; k += step_packets)
            take(t, packets.subspan(at + k, std::min(step_packets, n - k)), first + at + k, from);
    };
    std::size_t const n = packets.size();
    if (!f.by_ms && f.lo <= first && first <= f.hi && f.hi - first >= n) {
        for (std::size_t k = 0; k < n; k += step_packets)
            take(t, packets.subspan(k, std::min(step_packets, n - k)), first + k, time);
        return n;
    }
    if (!f.by_ms) {
        // pkt_cnt in [lo, hi): one run at most.
        std::uint64_t const a = std::clamp(f.lo, first, first + n) - first;
        std::uint64_t const b = std::clamp(f.hi, first + a, first + n) - first;
        pkt64::TimeState from = time;
        pkt64::MsBounds bounds{};
        pkt64::count_kinds(packets.first(static_cast<std::size_t>(a)), from, bounds);
        if (b > a) run(static_cast<std::size_t>(a), static_cast<std::size_t>(b - a), from);
        pkt64::count_kinds(packets, time, bounds);
        return b - a;
    }
    std::uint64_t kept = 0;
    std::size_t start = SIZE_MAX;  // where the current run began
    pkt64::TimeState run_time{};
    for (std::size_t i = 0; i < n; ++i) {
        pkt64::Packet64 const p = packets[i];
        pkt64::TimeState const before = time;
        bool timed = false;
        if (pkt64::is_tag(p)) {
            pkt64::TagKind const k = pkt64::classify_tag(p);
            timed = k == pkt64::TAG64_ElapsedTime;
            if (timed) time.ms = static_cast<std::int32_t>(pkt64::decode_elapsed_time(p));
            if (k == pkt64::TAG64_HorizBedPos) time.hbp_se = pkt64::decode_horiz_bed_pos(p).hbp_se;
        }
        std::int32_t const ms = timed ? time.ms : before.ms;
        bool const in = ms != pkt64::no_ms && f.t0 <= ms && ms < f.t1;
        if (in && start == SIZE_MAX) {
            start = i;
            run_time = before;
        } else if (!in && start != SIZE_MAX) {
            run(start, i - start, run_time);
            kept += i - start;
            start = SIZE_MAX;
        }
    }
    if (start != SIZE_MAX) {
        run(start, n - start, run_time);
        kept += n - start;
    }
    return kept;
}

// The buffer a read fills before its packets are decoded, step by step:
// 1 MiB, so that a batch takes few reads (and few calls of a file object's
// readinto). A reader makes it once, at its first read.
constexpr std::size_t fill_packets = 16 * step_packets;

// The largest batch iter_read makes in a recycled set of arrays (its
// fresh batches): a set holds room for a whole batch of every kind, most
// of it never touched, but not without bound.
constexpr std::uint64_t recycle_most = std::uint64_t{1} << 20;

// Reads and decodes up to `limit` packets, or to the end of the stream,
// without the GIL, into the tables (records or columns). The stream hands
// out what has arrived; it is gathered into a buffer before decoding, step
// by step. A read interrupted by a signal runs the handlers and goes on,
// as Python's own reads do, and the handlers run after every buffer too,
// for a stream that never waits. With `wait` on, a stream that has nothing
// more for now ends the batch once its time is up. `head` gets the
// stream's first packet, should the batch hold it. Only the packets `f`
// keeps are decoded and counted in `limit`; returns them.
template <typename Stream, typename Out>
std::uint64_t collect(Stream& r, Out& t, pkt64::Packet64* buf, std::uint64_t limit, pkt64::TimeState& time, Wait& wait,
                      pkt64::Packet64& head, Filter const& f)
{
    Unlocked nogil;
    std::uint64_t done = 0;
    bool timed_out = false;
    while (!timed_out && done < limit && r.end.kind == pkt64::EndKind::reading && !short_of_room(t)) {
        // No more packets than the batch has room for, kept or not.
        std::size_t const want = static_cast<std::size_t>(std::min<std::uint64_t>(fill_packets, limit - done));
        std::uint64_t const first = r.pkt_cnt + 1;
        std::size_t n = 0;
        while (n < want && r.end.kind == pkt64::EndKind::reading) {
            if (wait.deadline && would_wait(r) && !wait_until(r, *wait.deadline)) {
                timed_out = true;
                break;
            }
            pkt64::Batch const b = read_batch(r, std::span<pkt64::Packet64>(buf + n, want - n));
            n += b.packets.size();
            if (wait.on && !wait.deadline && !b.packets.empty()) wait.deadline = Clock::now() + wait.most;
            if (b.error == EINTR) check_signals();
        }
        if (first == 1 && n > 0) head = buf[0];
        done += put(t, {buf, n}, first, time, f);
        if (r.end.kind == pkt64::EndKind::reading) check_signals();
    }
    return done;
}

// ---------------------------------------------------------------- the reader

// A file being read batch by batch (pkt64.iter_read), into records of the
// dtype `events` or, with `columns`, into columns of its fields: a file by
// name, or a binary file object. A read error found after some packets of
// a batch is raised by the next call, so that the packets before it are
// handed out first. With recovery or a window, a regular file is scanned
// first and read by offset, range by range; a stream's window is filtered
// as it is read.
struct FileReader {
    pkt64::Reader r{};
    std::unique_ptr<ObjectStream> obj;  // a file object, read in place of r
    py::object path;
    py::dtype events;
    bool columns;
    std::vector<std::string> fields;            // for columns: the event fields, events' names
    std::unique_ptr<pkt64::Packet64[]> buffer;  // fill_packets, what each read fills
    bool open = false;
    Wait wait;
    // reuse: the arrays every batch of a stream is decoded into, made for
    // a whole batch of each kind at the first, so that they never grow
    // (a grown array would leave the last batch's views behind)
    bool reuse = false;
    // recycle (iter_read's fresh batches, of at most recycle_most packets):
    // each batch is decoded into one of two such sets of arrays that no
    // batch handed out still holds, made anew only when both are held, so
    // that a long read whose batches are dropped as it goes faults no fresh
    // memory for every batch
    bool recycle = false;
    std::optional<Tables> kept[2];
    std::optional<ColumnArrays> kept_columns[2];
    std::size_t kept_room[2]{};  // each set's room, of every kind
    std::size_t in = 0;          // the set the batch is decoded into
    bool in_set = false;         // whether it is decoded into a set, not fresh arrays
    Filter filter;               // a stream's window
    pkt64::Packet64 head{};      // the stream's first packet, once read
    // a regular file read by offset after its scan (recovery, a window):
    // the ranges of packets to read, in order, and where the next begins
    bool by_range = false;
    std::optional<OpenFile> file;
    pkt64::Scan scan;
    std::vector<pkt64::PacketRange> ranges;
    std::size_t at = 0;        // the range the next batch starts in
    std::uint64_t within = 0;  // and its packets already read
    pkt64::TimeState time{};   // the stream's as of the next batch

    FileReader(py::object p, py::dtype ev, bool cols)
        : path(std::move(p)), events(std::move(ev)), columns(cols),
          fields(columns ? events.attr("names").cast<std::vector<std::string>>() : std::vector<std::string>{})
    {
    }

    FileReader(std::string const& name, py::object p, py::dtype ev, bool cols, Options o, Filter const& f = {})
        : FileReader(std::move(p), std::move(ev), cols)
    {
        bool const windowed = f.by_ms || f.lo != 0 || f.hi != UINT64_MAX;
        filter = f;
        if ((o.recover || windowed) && regular_file(name, path, o.recover)) {
            // Should the scan fail, the file is closed as a member.
            file.emplace(name, path);
            scan = first_pass(pkt64::file_input(file->f), o, path, &name);
            if (f.by_ms) {
                pkt64::Window w;
                int err = 0;
                {
                    Unlocked nogil;
                    err = pkt64::find_window(scan, f.t0, f.t1, w);
                }
                if (err != 0) raise_os_error(err, path);
                ranges = std::move(w.ranges);
            } else {
                std::uint64_t const first = std::min(f.lo == 0 ? 0 : f.lo - 1, scan.counts.packets);
                std::uint64_t const last = std::min(f.hi == 0 ? 0 : f.hi - 1, scan.counts.packets);
                ranges.push_back({first, last > first ? last - first : 0});
            }
            by_range = true;
            open = true;
            return;
        }
        open_stream(r, name, path);
        open = true;
    }
    FileReader(FileReader const&) = delete;
    FileReader& operator=(FileReader const&) = delete;
    ~FileReader() { close(); }

    pkt64::ReadEnd const& end() const { return obj ? obj->end : r.end; }

    // The compressor whose magic the stream starts with, when it fell out of
    // sync within the packets foreign_start looks at, as a compressed file
    // does: the reader stopped there, so nothing more of it was read.
    pkt64::Compression compression() const
    {
        pkt64::ReadEnd const& e = end();
        if (e.kind != pkt64::EndKind::out_of_sync || e.pkt_cnt * pkt64::packet_size >= pkt64::foreign_head)
            return pkt64::Compression::none;
        unsigned char b[pkt64::packet_size];
        pkt64::store_packet(e.pkt_cnt == 0 ? e.packet : head, b);
        return pkt64::compression_magic(b);
    }

    // The next `limit` packets of the ranges, decoded by offset: those of
    // the window of time alone, with one; the last batch carries the
    // scan's end and gaps.
    // Whether the stream may yet turn out compressed: it starts with a
    // magic and has not passed the packets foreign_start looks at, all in
    // sync so far (a batch smaller than those).
    bool undecided() const
    {
        std::uint64_t const n = obj ? obj->pkt_cnt : r.pkt_cnt;
        if (end().kind != pkt64::EndKind::reading || n == 0 || n * pkt64::packet_size >= pkt64::foreign_head)
            return false;
        unsigned char b[pkt64::packet_size];
        pkt64::store_packet(head, b);
        return pkt64::compression_magic(b) != pkt64::Compression::none;
    }

    py::object read_range(std::uint64_t limit)
    {
        if (!open) return py::none();
        std::vector<pkt64::PacketRange> part;
        std::uint64_t n = 0;
        while (n < limit && at < ranges.size()) {
            pkt64::PacketRange const g = ranges[at];
            std::uint64_t const k = std::min(limit - n, g.count - within);
            if (k > 0) part.push_back({g.first + within, k});
            n += k;
            within += k;
            if (within == g.count) {
                ++at;
                within = 0;
            }
        }
        // Arrays with room for the most the ranges can hold, so that their
        // bytes are read once; what is never written is never touched, and
        // the arrays are cut to what they received.
        pkt64::KindCounts room{};
        for (pkt64::PacketRange const& g : part) room += pkt64::range_room(scan, g);
        bool const last = at == ranges.size();
        pkt64::ReadEnd const end = last ? scan.end : pkt64::ReadEnd{};
        py::object gaps = last ? gap_fields(scan) : py::object(py::none());
        py::dict res;
        if (filter.by_ms) {
            // Always columns: __init__.py lays them into records.
            ColumnArrays c = make_columns(events.attr("names").cast<std::vector<std::string>>(), room);
            pkt64::Window const w{filter.t0, filter.t1, std::move(part), n};
            pkt64::KindCounts got{};
            int const err = run_interruptible([&](std::atomic<bool> const* stop) {
                scan.options.stop = stop;
                int const rc = pkt64::decode_window(scan, w, c.ev, c.tags, &got);
                scan.options.stop = nullptr;
                return rc;
            });
            if (err != 0) raise_os_error(err, path);
            cut_columns(c, got);
            res = columns_result(c, got, end_fields(end), std::move(gaps));
        } else {
            // One range in all (the whole file, or a window of packets), so
            // one in each batch.
            pkt64::PacketRange const g = part.empty() ? pkt64::PacketRange{scan.counts.packets, 0} : part[0];
            if (columns) {
                ColumnArrays c = make_columns(fields, room);
                pkt64::KindCounts const got = second_pass(scan, g, c.ev, c.tags, path);
                cut_columns(c, got);
                res = columns_result(c, got, end_fields(end), std::move(gaps));
            } else {
                Tables t = make_tables(events, room);
                add(t, second_pass(scan, g, records_of(t), path));
                res = finish(t, end, std::move(gaps));
            }
        }
        if (last) close();
        return res;
    }

    // Raises the read error that ended the stream.
    [[noreturn]] void raise_error()
    {
        close();
        if (obj && obj->error) {
            py::error_already_set e = std::move(*obj->error);
            obj->error.reset();
            throw e;
        }
        raise_os_error(end().error, path);
    }

    // The next batch's result of up to `limit` packets, or None once the end
    // has been handed out.
    py::object read(std::uint64_t limit, std::size_t events_hint)
    {
        if (by_range) return read_range(limit);
        if (end().kind == pkt64::EndKind::read_error && (open || (obj && obj->error))) raise_error();
        if (!open) return py::none();
        in_set = reuse || (recycle && limit <= recycle_most);
        if (in_set) return read_again(limit);
        pkt64::KindCounts room{};
        room.events = events_hint;
        std::size_t const tags = std::min<std::size_t>(events_hint, 4096);
        room.elapsed_time = room.horiz_bed_pos = room.lost_event_tally = tags;
        if (columns) return read_into(make_column_tables(fields, room), limit);
        return read_into(make_tables(events, room), limit);
    }

    // Whether set `k` is made, for at least `most` of each kind, and no
    // array of a batch handed out is a view of it: each of its arrays is
    // referred to by the set alone (a view of a view refers to the array
    // that owns the memory).
    bool free_set(std::size_t k, std::size_t most) const
    {
        auto alone = [](py::handle a) { return Py_REFCNT(a.ptr()) == 1; };
        if (kept_room[k] < most) return false;
        if (columns) {
            ColumnArrays const& c = *kept_columns[k];
            for (py::dict const* d : {&c.events, &c.elapsed_time, &c.horiz_bed_pos, &c.lost_event_tally})
                for (auto item : *d)
                    if (!alone(item.second)) return false;
            return true;
        }
        Tables const& t = *kept[k];
        return alone(t.events.arr) && alone(t.elapsed_time.arr) && alone(t.horiz_bed_pos.arr) &&
               alone(t.lost_event_tally.arr);
    }

    // The set the next batch is decoded into: with reuse the one set; else
    // one that is free, the one not used last first, or a new one in its
    // place (the batches that hold the old one keep its memory).
    std::size_t set_for(std::size_t most)
    {
        if (reuse && kept_room[0] >= most) return 0;
        for (std::size_t const k : {1 - in, in})
            if (kept_room[k] != 0 && free_set(k, most)) return k;
        std::size_t const k = reuse ? 0 : kept_room[1 - in] == 0 || kept_room[in] != 0 ? 1 - in : in;
        kept[k].reset();
        kept_columns[k].reset();
        kept_room[k] = 0;
        return k;
    }

    // The next batch into a set of arrays made for a whole batch, handed
    // out as views of them. A batch holds at most limit + 1 packets (the
    // packet that may end a regular file's full batch), so the arrays, made
    // for that many of each kind, never grow; what is never written is
    // never touched.
    py::object read_again(std::uint64_t limit)
    {
        auto const most = static_cast<std::size_t>(limit + 1);
        pkt64::KindCounts room{};
        room.events = room.elapsed_time = room.horiz_bed_pos = room.lost_event_tally = most;
        in = set_for(most);
        if (kept_room[in] == 0) {
            if (columns)
                kept_columns[in] = make_columns(fields, room);
            else
                kept[in] = make_tables(events, room);
            kept_room[in] = most;
        }
        if (columns) {
            ColumnTables t;
            t.ev = kept_columns[in]->ev;
            t.tag = kept_columns[in]->tags;
            t.cap = room;
            py::dict res = read_into(std::move(t), limit);
            return res;
        }
        Tables& k = *kept[in];
        for (Table* x : {&k.events, &k.elapsed_time, &k.horiz_bed_pos, &k.lost_event_tally}) {
            x->size = 0;
            x->cap = most;  // a set made for a larger batch holds this one's
        }
        k.unrecognised = 0;
        return read_into(std::ref(k), limit);
    }

    // The first `n` elements of an array of a set, as a batch hands them
    // out: with reuse a view; else a view too, unless they fill less than
    // half of it, as the tags mostly do, when a copy is cheap and keeps a
    // batch that is held from holding the set.
    py::object cut(py::array const& a, std::size_t n) const
    {
        auto const size = static_cast<std::size_t>(a.size());
        if (reuse || 2 * n >= size) return a[py::slice(0, static_cast<py::ssize_t>(n), 1)];
        py::array c(a.dtype(), py::array::ShapeContainer{static_cast<py::ssize_t>(n)});
        if (n > 0) std::memcpy(c.mutable_data(), a.data(), n * static_cast<std::size_t>(a.itemsize()));
        return c;
    }

    template <typename Out>
    static Out& tables(Out& t)
    {
        return t;
    }
    static Tables& tables(std::reference_wrapper<Tables>& t) { return t.get(); }

    template <typename Out>
    std::uint64_t collect_into(Out& out, std::uint64_t limit)
    {
        auto& t = tables(out);
        if (!buffer) buffer.reset(new pkt64::Packet64[fill_packets]);
        if (obj) return collect(*obj, t, buffer.get(), limit, time, wait, head, filter);
        return collect(r, t, buffer.get(), limit, time, wait, head, filter);
    }

    // The parts of a batch: fresh arrays cut to size, or the first
    // elements of a set's.
    py::dict parts(Tables& t, pkt64::ReadEnd const& e) { return finish(t, e, py::none()); }
    py::dict parts(std::reference_wrapper<Tables> t, pkt64::ReadEnd const& e)
    {
        Tables& k = t.get();
        auto first = [&](Table const& x) { return cut(x.arr, x.size); };
        return py::dict(
            py::arg("events") = first(k.events), py::arg("elapsed_time") = first(k.elapsed_time),
            py::arg("horiz_bed_pos") = first(k.horiz_bed_pos), py::arg("lost_event_tally") = first(k.lost_event_tally),
            py::arg("unrecognised") = k.unrecognised, py::arg("end") = end_fields(e), py::arg("gaps") = py::none());
    }
    py::dict parts(ColumnTables& t, pkt64::ReadEnd const& e)
    {
        if (!in_set) return finish(t, e, py::none());
        ColumnArrays const& k = *kept_columns[in];
        ColumnArrays c;  // new dicts of the set's arrays, cut to this batch
        for (auto [to, from, n] : {std::tuple{&c.events, &k.events, t.size.events},
                                   {&c.elapsed_time, &k.elapsed_time, t.size.elapsed_time},
                                   {&c.horiz_bed_pos, &k.horiz_bed_pos, t.size.horiz_bed_pos},
                                   {&c.lost_event_tally, &k.lost_event_tally, t.size.lost_event_tally}})
            for (auto item : *from) (*to)[item.first] = cut(py::reinterpret_borrow<py::array>(item.second), n);
        return columns_result(c, t.size, end_fields(e), py::none());
    }

    // Thrown by read_into when the caller's arrays are too short.
    struct ShortOfRoom {
        Tables t;
    };

    template <typename Out>
    py::object read_into(Out t, std::uint64_t limit)
    {
        wait.deadline.reset();
        std::uint64_t got = collect_into(t, limit);
        if (short_of_room(tables(t))) {
            close();
            if constexpr (std::is_same_v<Out, Tables>) throw ShortOfRoom{std::move(t)};
        }
        // A full batch that leaves less than a packet of a regular file
        // carries the end itself, rather than leaving it to an empty batch:
        // the read finds the end at once (or, should the file have grown,
        // takes the packet that came).
        if (!obj && r.end.kind == pkt64::EndKind::reading && r.mode == pkt64::ReadMode::blocks &&
            bytes_left(r.in) < pkt64::packet_size)
            got += collect_into(t, 1);
        if (end().kind == pkt64::EndKind::read_error && got == 0) raise_error();
        bool const ended = end().kind != pkt64::EndKind::reading && end().kind != pkt64::EndKind::read_error;
        py::dict res = parts(t, end());
        if (pkt64::Compression const c = compression(); c != pkt64::Compression::none)
            res["compressed"] = compression_fields(c);
        else if (undecided())
            res["undecided"] = true;
        if (ended) close();
        return res;
    }

    void close()
    {
        if (open && by_range) file.reset();
        if (open && !by_range && !obj) pkt64::close_reader(r);
        open = false;
    }
};

// The filter of a window: ms (t0, t1), or packets (first, last), pkt_cnt
// from first to last - 1; none.
Filter filter_of(std::optional<std::pair<std::int64_t, std::int64_t>> ms,
                 std::optional<std::pair<std::uint64_t, std::uint64_t>> packets)
{
    Filter f;
    if (ms) {
        f.by_ms = true;
        f.t0 = ms->first;
        f.t1 = ms->second;
    }
    if (packets) {
        f.lo = packets->first;
        f.hi = packets->second;
    }
    return f;
}

std::unique_ptr<FileReader> open_file(std::string const& name, py::object path, py::dtype events, unsigned threads,
                                      bool recover, bool columns, std::optional<double> max_wait,
                                      std::optional<std::pair<std::int64_t, std::int64_t>> ms,
                                      std::optional<std::pair<std::uint64_t, std::uint64_t>> packets, bool reuse)
{
    auto f = std::make_unique<FileReader>(name, std::move(path), std::move(events), columns, Options{threads, recover},
                                          filter_of(ms, packets));
    if (max_wait)
        f->wait = {true, std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(*max_wait)), {}};
    f->reuse = reuse;
    f->recycle = true;
    return f;
}

// A reader of the binary file object `obj`, which the caller closes;
// `path` names it in errors. With max_wait, its reads are short ones
// (readinto1), which give what has come rather than wait for a full buffer.
std::unique_ptr<FileReader> open_object(py::object obj, py::object path, py::dtype events, bool columns,
                                        std::optional<double> max_wait,
                                        std::optional<std::pair<std::int64_t, std::int64_t>> ms,
                                        std::optional<std::pair<std::uint64_t, std::uint64_t>> packets, bool reuse)
{
    auto f = std::make_unique<FileReader>(std::move(path), std::move(events), columns);
    f->filter = filter_of(ms, packets);
    f->obj = std::make_unique<ObjectStream>(std::move(obj), max_wait.has_value());
    if (max_wait)
        f->wait = {true, std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(*max_wait)), {}};
    f->reuse = reuse;
    f->recycle = true;
    f->open = true;
    return f;
}

py::object reader_read(FileReader& f, std::uint64_t batch)
{
    if (batch == 0) throw py::value_error("batch must be at least 1");
    // Room for the batch's events at once: what is left of a regular file,
    // or a whole batch from a pipe, whose length is unknown. Memory never
    // touched is never resident, and the array is cut to size in place.
    bool const regular = !f.obj && f.r.in != nullptr && f.r.mode == pkt64::ReadMode::blocks;
    std::uint64_t const left = regular ? bytes_left(f.r.in) / pkt64::packet_size : std::uint64_t{1} << 22;
    std::uint64_t const hint = std::min<std::uint64_t>(batch, std::max<std::uint64_t>(left, 1));
    return f.read(batch, static_cast<std::size_t>(hint));
}

// The whole stream of `fr` as one batch: an error after some packets fails
// it too.
py::object read_whole(FileReader& fr, std::size_t hint)
{
    py::object res = fr.read(UINT64_MAX, hint);
    if (fr.end().kind == pkt64::EndKind::read_error) fr.raise_error();
    return res;
}

}  // namespace

py::object read_stream(std::string const& name, py::object path, py::dtype events, bool columns)
{
    FileReader fr(name, std::move(path), std::move(events), columns, {1, false});
    std::uint64_t const most = bytes_left(fr.r.in) / pkt64::packet_size;
    return read_whole(fr, static_cast<std::size_t>(std::max<std::uint64_t>(most, 1 << 16)));
}

py::object read_stream_into(std::string const& name, py::object path, py::dtype events, py::sequence const& out)
{
    FileReader fr(name, path, events, false, {1, false});
    try {
        py::object res = fr.read_into(tables_over(out, events, {}), UINT64_MAX);
        if (fr.end().kind == pkt64::EndKind::read_error) fr.raise_error();
        return res;
    } catch (FileReader::ShortOfRoom const& s) {
        OpenFile const f(name, path);
        raise_short(s.t, first_pass(pkt64::file_input(f.f), {0, false}, path, &name).counts);
    }
}

using MsWindow = std::optional<std::pair<std::int64_t, std::int64_t>>;
using PacketWindow = std::optional<std::pair<std::uint64_t, std::uint64_t>>;

// A whole binary file object, read as a stream (of it, a window's packets
// alone, filtered as they are read).
py::object read_object(py::object obj, py::object path, py::dtype events, bool columns, MsWindow ms,
                       PacketWindow packets)
{
    std::unique_ptr<FileReader> const fr =
        open_object(std::move(obj), std::move(path), std::move(events), columns, {}, ms, packets, false);
    return read_whole(*fr, std::size_t{1} << 16);
}

// A window of a pipe or a device, filtered as it is read, to its end.
py::object read_stream_window(std::string const& name, py::object path, py::dtype events, bool columns, MsWindow ms,
                              PacketWindow packets)
{
    FileReader fr(name, std::move(path), std::move(events), columns, {1, false}, filter_of(ms, packets));
    return read_whole(fr, std::size_t{1} << 16);
}

void bind_stream(py::module_& m)
{
    py::class_<FileReader>(m, "FileReader", "A file open for reading batch by batch.")
        .def(py::init(&open_file), py::arg("name"), py::arg("path"), py::arg("events"), py::arg("threads"),
             py::arg("recover"), py::arg("columns") = false, py::arg("max_wait") = py::none(),
             py::arg("ms") = py::none(), py::arg("packets") = py::none(), py::arg("reuse") = false)
        .def_static("of_object", &open_object, py::arg("obj"), py::arg("path"), py::arg("events"),
                    py::arg("columns") = false, py::arg("max_wait") = py::none(), py::arg("ms") = py::none(),
                    py::arg("packets") = py::none(), py::arg("reuse") = false,
                    "of_object(obj, path, events, columns, max_wait) -> a FileReader of a binary file object")
        .def("read", &reader_read, py::arg("batch"),
             "read(batch) -> the parts of the next batch's Result (with columns, of its Columns, the fields of "
             "events), or None after the end")
        .def("close", &FileReader::close, "Closes the file; nothing more is read.");
    m.def("read_stream_window", &read_stream_window, py::arg("name"), py::arg("path"), py::arg("events"),
          py::arg("columns"), py::arg("ms") = py::none(), py::arg("packets") = py::none(),
          "read_stream_window(name, path, events, columns, ms, packets) -> the parts of a Result (or Columns) of a "
          "window of a pipe or a device, filtered as it is read");
    m.def("read_object", &read_object, py::arg("obj"), py::arg("path"), py::arg("events"), py::arg("columns"),
          py::arg("ms") = py::none(), py::arg("packets") = py::none(),
          "read_object(obj, path, events: dtype, columns) -> the parts of a Result (or Columns) of a whole binary "
          "file object, read as a stream");
    m.def("file_compression", &file_compression, py::arg("name"),
          "file_compression(name: bytes) -> None for a packet file (or anything but a regular file), else "
          "(format, command) of the compressor whose file it is");
    m.def(
        "bytes_compression",
        [](py::buffer data) {
            py::buffer_info const info = data.request();
            auto const n = static_cast<std::size_t>(info.size * info.itemsize);
            return compression_fields(
                pkt64::foreign_start({static_cast<unsigned char const*>(info.ptr), std::min(n, pkt64::foreign_head)}));
        },
        py::arg("data"), "bytes_compression(data) -> None for packets, else (format, command), as file_compression");
}

}  // namespace pkt64py
