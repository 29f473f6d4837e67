// A run cut into frames of elapsed time (pkt64/frames.h): for a regular
// file the scan, or the index beside it, then one pass on every thread that
// tallies each frame without decoding an event into memory; anything else
// (a pipe, a device) read as a stream in one pass, batch by batch. The rows
// come back as one array per figure, which __init__.py lays into its
// structured array.
#include "arrays.h"
#include "bind.h"
#include "errors.h"
#include "files.h"
#include "interrupt.h"
#include "passes.h"

#include <pkt64/frames.h>
#include <pkt64/packets.h>
#include <pkt64/reader.h>

#include <pybind11/numpy.h>

#include <atomic>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include <sys/stat.h>

namespace pkt64py {

namespace {

// One figure of every row, as a numpy array.
template <typename T, typename Get>
py::array_t<T> column(std::vector<pkt64::FrameRow> const& rows, Get get)
{
    py::array_t<T> a(static_cast<py::ssize_t>(rows.size()));
    T* out = a.mutable_data();
    for (std::size_t i = 0; i < rows.size(); ++i) out[i] = get(rows[i]);
    return a;
}

py::dict row_fields(pkt64::FrameRow const& r)
{
    py::dict d;
    d["start_ms"] = r.start_ms;
    d["end_ms"] = r.end_ms;
    d["packets"] = r.packets;
    d["events"] = r.events;
    d["prompt"] = r.prompt;
    d["lost_tallies"] = r.lost_tallies;
    d["lost"] = r.lost;
    d["bed_tags"] = r.bed_tags;
    d["hbp_se"] = r.hbp_se;
    d["rate"] = r.rate;
    d["corrected_rate"] = r.corrected_rate;
    return d;
}

py::dict frames_result(pkt64::Frames const& fr, pkt64::ReadEnd const& end, py::object gaps)
{
    auto const& rows = fr.rows;
    using Row = pkt64::FrameRow;
    py::dict cols;
    cols["start_ms"] = column<std::int64_t>(rows, [](Row const& r) { return r.start_ms; });
    cols["end_ms"] = column<std::int64_t>(rows, [](Row const& r) { return r.end_ms; });
    cols["packets"] = column<std::uint64_t>(rows, [](Row const& r) { return r.packets; });
    cols["events"] = column<std::uint64_t>(rows, [](Row const& r) { return r.events; });
    cols["prompt"] = column<std::uint64_t>(rows, [](Row const& r) { return r.prompt; });
    cols["lost_tallies"] = column<std::uint64_t>(rows, [](Row const& r) { return r.lost_tallies; });
    cols["lost"] = column<std::uint64_t>(rows, [](Row const& r) { return r.lost; });
    cols["bed_tags"] = column<std::uint64_t>(rows, [](Row const& r) { return r.bed_tags; });
    cols["hbp_se"] = column<std::int32_t>(rows, [](Row const& r) { return r.hbp_se; });
    cols["rate"] = column<double>(rows, [](Row const& r) { return r.rate; });
    cols["corrected_rate"] = column<double>(rows, [](Row const& r) { return r.corrected_rate; });
    py::dict d;
    d["rows"] = cols;
    d["untimed"] = row_fields(fr.untimed);
    d["outside"] = row_fields(fr.outside);
    d["end"] = end_fields(end);
    d["gaps"] = std::move(gaps);
    return d;
}

// A stream open for reading, closed when the object goes.
struct OpenStream {
    pkt64::Reader r{};
    bool open = false;

    OpenStream(std::string const& name, py::object const& path)
    {
        open_stream(r, name, path);
        open = true;
    }
    OpenStream(OpenStream const&) = delete;
    OpenStream& operator=(OpenStream const&) = delete;
    ~OpenStream()
    {
        if (open) pkt64::close_reader(r);
    }
};

// The frames of a stream read in order, to its end or its first packet out
// of sync: each batch a block of piece 0, whose time count_kinds carries
// from the batch before. Python's signal handlers run between batches.
py::dict frames_of_stream(std::string const& name, py::object const& path, pkt64::FrameEdges const& e)
{
    pkt64::FrameTally t;
    if (int const err = pkt64::start_frames(t, 1, e)) raise_os_error(err, path);
    OpenStream in(name, path);
    constexpr std::size_t batch_packets = 8192;
    std::unique_ptr<pkt64::Packet64[]> const buf(new pkt64::Packet64[batch_packets]);
    int err = 0;
    {
        Unlocked nogil;
        pkt64::TimeState time{};  // as of the next batch
        pkt64::MsBounds bounds{};
        while (in.r.end.kind == pkt64::EndKind::reading && err == 0) {
            pkt64::Batch const b = pkt64::read_batch(in.r, std::span<pkt64::Packet64>(buf.get(), batch_packets));
            err = pkt64::add_frames(t, {b.packets, b.first_pkt_cnt, {}, {}, 0, time});
            pkt64::count_kinds(b.packets, time, bounds);
            check_signals();
        }
    }
    if (err == 0 && in.r.end.kind == pkt64::EndKind::read_error) err = in.r.end.error;
    pkt64::Frames fr;
    if (err == 0) err = pkt64::finish_frames(t, fr);
    if (err != 0) raise_os_error(err, path);
    return frames_result(fr, in.r.end, py::list());
}

// The frames of the file `name`: of a regular one, read by offset, its
// scan (or a fresh index beside it), then count_frames on the scan's
// threads; of anything else, the stream's. Frames of `width_ms` from
// `origin_ms` on, or with width_ms 0 between `edges`.
py::dict frames_file(std::string const& name, py::object const& path, unsigned threads, bool recover,
                     std::int64_t width_ms, std::int64_t origin_ms, std::vector<std::int64_t> const& edges)
{
    pkt64::FrameEdges const e = width_ms > 0 ? pkt64::frames_of_width(width_ms, origin_ms)
                                             : pkt64::frames_between(std::span<std::int64_t const>(edges));
    if (!regular_file(name, path, recover)) return frames_of_stream(name, path, e);
    OpenFile const f(name, path);
    pkt64::ParallelOptions po;
    po.threads = threads;
    po.recover = recover;
    pkt64::Scan s;
    pkt64::Frames fr;
    if (indexed_scan(s, pkt64::file_input(f.f), po, path, &name)) {
        run_pass(s, path, "frames", [&] { return pkt64::count_frames(s, e, fr); });
    } else {
        // The scan and the frames in one read of a file in sync throughout.
        int const err = run_tracked("frames", [&](std::atomic<bool> const* stop, std::atomic<std::uint64_t>* progress) {
            po.stop = stop;
            po.progress = progress;
            return pkt64::scan_frames(s, pkt64::file_input(f.f), po, e, fr);
        });
        s.options.stop = nullptr;
        s.options.progress = nullptr;
        if (err != 0) raise_os_error(err, path);
    }
    return frames_result(fr, s.end, gap_fields(s));
}

}  // namespace

void bind_frames(py::module_& m)
{
    m.def("frames_file", &frames_file, py::arg("name"), py::arg("path"), py::arg("threads"), py::arg("recover"),
          py::arg("width_ms"), py::arg("origin_ms"), py::arg("edges"),
          "frames_file(name, path, threads, recover, width_ms, origin_ms, edges) -> the parts of a FrameTable\n"
          "Frames of width_ms from origin_ms, or with width_ms 0 between edges; OSError names `path`.");
}

}  // namespace pkt64py
