// pkt64frames WIDTH_MS FILE: the library's frames of a file, alone:
// scan_frames on every thread (one read of a file in sync throughout). Prints the number of rows and
// the events in them, so that the work cannot be left out.
#include <pkt64/file.h>
#include <pkt64/frames.h>
#include <pkt64/parallel.h>

#include <cinttypes>
#include <cstdio>
#include <cstdlib>

int main(int argc, char** argv)
{
    if (argc < 3) {
        std::fprintf(stderr, "usage: %s width_ms file [threads]\n", argv[0]);
        return 2;
    }
    std::int64_t const width = std::strtoll(argv[1], nullptr, 10);
    unsigned const threads = argc > 3 ? static_cast<unsigned>(std::strtoul(argv[3], nullptr, 10)) : 0;
    pkt64::File f;
    if (pkt64::open_file(f, argv[2]) != 0) return 1;
    pkt64::Scan s;
    pkt64::ParallelOptions o;
    o.threads = threads;
    o.recover = true;
    pkt64::Frames fr;
    if (pkt64::scan_frames(s, pkt64::file_input(f.file), o, pkt64::frames_of_width(width), fr) != 0) return 1;
    std::uint64_t events = fr.untimed.events;
    for (pkt64::FrameRow const& r : fr.rows) events += r.events;
    std::printf("%zu frames, %" PRIu64 " events\n", fr.rows.size(), events);
    return 0;
}
