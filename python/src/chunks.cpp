// What pkt64.dask reads: files by offset, chunk by chunk, each task on the
// thread of the worker that runs it.
#include "arrays.h"
#include "bind.h"
#include "errors.h"
#include "files.h"
#include "interrupt.h"
#include "passes.h"

#include <pkt64/columns.h>
#include <pkt64/index.h>
#include <pkt64/parallel.h>
#include <pkt64/reader.h>

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace pkt64py {

namespace {

// The size of a file that can be read by offset.
std::uint64_t file_size(std::string const& name, py::object const& path) { return OpenFile(name, path).f.size; }

// What the elapsed-time and bed-position tags of a stretch of packets say:
// the stream's time after them, had it none before (a field left at no_ms
// or no_hbp when the stretch has no tag of its kind), and of its elapsed
// times the first (and its packet), the least and the greatest, and whether
// one is ever below the one before it.
struct TagTimes {
    pkt64::TimeState end{};
    std::int64_t first_at = -1;  // the index of the first elapsed-time tag, or -1
    std::int32_t first = pkt64::no_ms;
    pkt64::MsBounds bounds{};
    bool decreases = false;

    void add(std::span<pkt64::Packet64 const> packets, std::uint64_t at)
    {
        for (std::size_t i = 0; i < packets.size(); ++i) {
            pkt64::Packet64 const p = packets[i];
            if (!pkt64::is_tag(p)) continue;
            pkt64::TagKind const k = pkt64::classify_tag(p);
            if (k == pkt64::TAG64_ElapsedTime) {
                auto const ms = static_cast<std::int32_t>(pkt64::decode_elapsed_time(p));
                if (first_at < 0) {
                    first_at = static_cast<std::int64_t>(at + i);
                    first = ms;
                }
                decreases = decreases || ms < end.ms;
                end.ms = ms;
                bounds.least = std::min(bounds.least, ms);
                bounds.greatest = std::max(bounds.greatest, ms);
            } else if (k == pkt64::TAG64_HorizBedPos) {
                end.hbp_se = pkt64::decode_horiz_bed_pos(p).hbp_se;
            }
        }
    }
};

// The sync scan of a chunk: the in-sync packets it starts with and whether
// a packet out of sync ends them, with its words. Only the sync bits are
// looked at, a block at a time: the cheapest pass over the bytes there is;
// with `time`, the tags too (TagTimes), for the chunks after it.
py::dict scan_chunk(std::string const& name, py::object const& path, std::uint64_t offset, std::uint64_t length,
                    bool time)
{
    OpenFile const f(name, path);
    std::uint64_t const size = std::min(length, f.f.size - std::min(offset, f.f.size));
    std::uint64_t const most = size / pkt64::packet_size;
    pkt64::ReadEnd end{pkt64::EndKind::end_of_input, static_cast<std::uint8_t>(size % pkt64::packet_size), 0, 0, 0, {}};
    TagTimes tt;
    {
        Unlocked nogil;
        std::unique_ptr<pkt64::Packet64[]> const buf(new pkt64::Packet64[pkt64::block_packets]);
        while (end.pkt_cnt < most) {
            auto const want =
                static_cast<std::size_t>(std::min<std::uint64_t>(pkt64::block_packets, most - end.pkt_cnt));
            pkt64::ReadAt const rd =
                pkt64::read_packets_at(f.f, offset + end.pkt_cnt * pkt64::packet_size, {buf.get(), want});
            std::size_t const good = pkt64::find_out_of_sync({buf.get(), rd.packets});
            if (time) tt.add({buf.get(), good}, end.pkt_cnt);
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
    py::dict out(py::arg("packets") = end.pkt_cnt, py::arg("end") = end_fields(end));
    if (time) {
        bool const any = tt.first_at >= 0;
        out["time"] = py::make_tuple(tt.end.ms, tt.end.hbp_se);
        out["first_ms"] = any ? py::make_tuple(tt.first_at, tt.first) : py::object(py::none());
        out["ms_bounds"] = any ? py::make_tuple(tt.bounds.least, tt.bounds.greatest) : py::object(py::none());
        out["decreases"] = tt.decreases;
    }
    return out;
}

// The scan of a whole file on `threads` threads: how it ends, its segments
// and, with recovery, its gaps.
py::dict scan_file(std::string const& name, py::object const& path, unsigned threads, bool recover)
{
    OpenFile const f(name, path);
    pkt64::Scan const s = first_pass(pkt64::file_input(f.f), {threads, recover}, path, &name);
    py::list segments;
    for (pkt64::Segment const& g : s.segments) segments.append(py::make_tuple(g.offset, g.packets, g.first_pkt_cnt));
    return py::dict(py::arg("end") = end_fields(s.end), py::arg("gaps") = gap_fields(s),
                    py::arg("segments") = segments);
}

// The scan a fresh index beside the file (name + ".pkt64i") holds, or None
// where there is none that describes the file as it is: its end, segments
// and slices (offset, packets, first_pkt_cnt, ms, hbp_se as of the slice's
// first packet, least and greatest ms of its elapsed-time tags).
py::object index_scan(std::string const& name, py::object const& path, bool recover)
{
    OpenFile const f(name, path);
    pkt64::ParallelOptions po;
    po.threads = 1;
    po.recover = recover;
    pkt64::Scan s;
    std::string const index = name + ".pkt64i";
    int rc = 0;
    {
        Unlocked nogil;
        rc = pkt64::load_index(s, pkt64::file_input(f.f), index.c_str(), po);
    }
    if (rc != 0) return py::none();
    py::list segments, slices;
    for (pkt64::Segment const& g : s.segments) segments.append(py::make_tuple(g.offset, g.packets, g.first_pkt_cnt));
    for (pkt64::Slice const& c : s.slices)
        slices.append(
            py::make_tuple(c.offset, c.packets, c.first_pkt_cnt, c.time.ms, c.time.hbp_se, c.ms.least, c.ms.greatest));
    return py::dict(py::arg("end") = end_fields(s.end), py::arg("segments") = segments, py::arg("slices") = slices);
}

// A chunk's columns: its bytes taken as a stream, each pkt_cnt counted from
// base + 1, the stream's time as of its first packet `time` (ms, hbp_se).
// With `head`, only the packets before its first elapsed-time tag.
py::dict decode_chunk_columns(std::string const& name, py::object const& path, std::uint64_t offset,
                              std::uint64_t length, std::uint64_t base, std::vector<std::string> const& fields,
                              std::pair<std::int32_t, std::int32_t> time, bool head)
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
    pkt64::KindCounts c{};
    pkt64::TimeState now{time.first, time.second};
    int err = 0;
    {
        Unlocked nogil;
        std::unique_ptr<pkt64::Packet64[]> const buf(new pkt64::Packet64[pkt64::block_packets]);
        while (c.packets < most) {
            std::size_t const want = std::min<std::size_t>(pkt64::block_packets, most - c.packets);
            pkt64::ReadAt const rd =
                pkt64::read_packets_at(f.f, offset + c.packets * pkt64::packet_size, {buf.get(), want});
            std::span<pkt64::Packet64 const> const block(buf.get(), rd.packets);
            std::size_t good = pkt64::find_out_of_sync(block);
            bool tag = false;  // with `head`: the block holds the first elapsed-time tag, at `good`
            for (std::size_t i = 0; head && i < good; ++i) {
                if (pkt64::is_tag(block[i]) && pkt64::classify_tag(block[i]) == pkt64::TAG64_ElapsedTime) {
                    good = i;
                    tag = true;
                    break;
                }
            }
            // Each column from what it has received on: room for the block.
            pkt64::KindCounts const rest{most - c.packets,       most - c.events,           most - c.elapsed_time,
                                         most - c.horiz_bed_pos, most - c.lost_event_tally, 0};
            pkt64::KindCounts const got = pkt64::decode_columns(block.first(good), base + c.packets + 1,
                                                                pkt64::events_from(ev, c.events, rest.events),
                                                                pkt64::tags_from(tags, c, rest), &now);
            c += got;
            if (tag) break;
            if (good < rd.packets || rd.packets < want) {
                // A read cut short with no error: the file is shorter than
                // at its open.
                err = good < rd.packets ? 0 : rd.error != 0 ? rd.error : pkt64::input_changed;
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
    return columns_result(out, c, py::none(), py::none());
}

}  // namespace

void bind_chunks(py::module_& m)
{
    m.def("scan_file", &scan_file, py::arg("name"), py::arg("path"), py::arg("threads"), py::arg("recover"),
          "scan_file(name, path, threads, recover) -> {end, gaps, segments: [(offset, packets, first_pkt_cnt)]}");
    m.def("decode_chunk_columns", &decode_chunk_columns, py::arg("name"), py::arg("path"), py::arg("offset"),
          py::arg("length"), py::arg("base"), py::arg("fields"), py::arg("time"), py::arg("head"),
          "decode_chunk_columns(name, path, offset, length, base, fields, time, head) -> the parts of a Columns of "
          "those bytes");
    m.def("index_scan", &index_scan, py::arg("name"), py::arg("path"), py::arg("recover"),
          "index_scan(name, path, recover) -> {end, segments, slices} of a fresh index, or None");
    m.def("file_size", &file_size, py::arg("name"), py::arg("path"), "file_size(name, path) -> its size in bytes");
    m.def("scan_chunk", &scan_chunk, py::arg("name"), py::arg("path"), py::arg("offset"), py::arg("length"),
          py::arg("time"),
          "scan_chunk(name, path, offset, length, time) -> {packets, end[, time, first_ms, ms_bounds, decreases]} of "
          "those bytes taken as a stream");
}

}  // namespace pkt64py
