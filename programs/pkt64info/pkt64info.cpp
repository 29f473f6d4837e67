// pkt64info [--json] [--frames MS] [--any] [--repair OUT] [--threads N] FILE...:
// what a packet file holds and whether it is whole, without printing its
// packets; when it is not, what lies beyond its first packet out of sync;
// and, asked, its events frame by frame of elapsed time.
#include "examine.h"
#include "repair.h"
#include "report.h"

#include "cli.h"

#include <pkt64/parallel.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#ifndef PKT64_VERSION
#define PKT64_VERSION "unknown"
#endif

namespace {

using namespace pkt64;
using namespace pkt64::info;

char const usage_text[] = "usage: pkt64info [--json] [--frames MS] [--any] [--repair OUT] [--threads N] FILE...\n";

char const help_text[] = "Prints what each packet file holds: its size, events (prompt or not), tags\n"
                         "of each kind, the elapsed time and event rate, the lost-event tallies, the\n"
                         "bed positions, and how it ends. After a packet out of sync it looks for\n"
                         "the stream again and reports the segments it finds and the gaps between.\n"
                         "A compressed file (zstd, gzip, xz, bzip2, lz4) is refused, with the command\n"
                         "that reads it.\n"
                         "\n"
                         "  --json          one JSON array, an object a line for each file\n"
                         "  --frames MS     and a table of frames MS ms wide: the events, lost\n"
                         "                  events, bed position and rates of each\n"
                         "  --any           read a compressed file as packets all the same\n"
                         "  --repair OUT    write the in-sync segments of the one FILE, joined, to\n"
                         "                  the new file OUT (never an existing file)\n"
                         "  --threads N     read on N threads (default: one a core)\n"
                         "  --help, --version\n"
                         "\n"
                         "Exit status: 0 when every file is whole (with --repair: when OUT was\n"
                         "written), 1 when one is not or cannot be read, 2 for a usage error.\n";

struct Options {
    bool json = false;
    bool any = false;
    std::int64_t frames = 0;
    char const* frames_text = nullptr;
    char const* repair = nullptr;
    unsigned threads = 0;
    std::vector<char const*> files;
};

// The widest frame that makes sense: the whole range of ms, 29 bits.
constexpr std::int64_t widest_frame = std::int64_t{1} << 29;

cli::Program const program{"pkt64info", PKT64_VERSION, usage_text, help_text};

cli::OptionSpec const option_specs[] = {
    {"--json", false}, {"--any", false}, {"--repair", true}, {"--threads", true}, {"--frames", true}};

bool parse(int argc, char** argv, Options& o, int& status)
{
    auto take = [&](std::string const& a, char const* v) {
        if (a == "--json") {
            o.json = true;
        } else if (a == "--any") {
            o.any = true;
        } else if (a == "--repair") {
            o.repair = v;
        } else if (a == "--threads") {
            return cli::threads_value(program, v, o.threads);
        } else {
            unsigned long long n = 0;
            if (!cli::whole_number(v, widest_frame, n) || n < 1) {
                std::fprintf(stderr, "pkt64info: --frames %s: not a number of ms from 1 to %lld\n%s", v,
                             static_cast<long long>(widest_frame), usage_text);
                return false;
            }
            o.frames = static_cast<std::int64_t>(n);
            o.frames_text = v;
        }
        return true;
    };
    status = cli::parse_options(argc, argv, program, option_specs, take, o.files);
    if (status >= 0) return false;
    status = 2;
    if (o.files.empty()) {
        std::fprintf(stderr, "%s", usage_text);
        return false;
    }
    if (o.repair != nullptr && o.files.size() != 1) {
        std::fprintf(stderr, "pkt64info: --repair takes one FILE\n%s", usage_text);
        return false;
    }
    return true;
}

// Says on standard error why `r` could not be examined, then prints its
// report, the last of the JSON array when `last`.
void show(Report const& r, Options const& o, bool first, bool last)
{
    if (r.failed != nullptr) std::fprintf(stderr, "pkt64info: %s: %s\n", r.name, failure(r).c_str());
    if (o.json) {
        print_json(r);
        std::printf(last ? "\n]\n" : ",\n");
    } else {
        if (!first) std::printf("\n");
        print_text(r);
    }
}

// What each input is examined for.
Request request(Options const& o)
{
    Request q{o.threads, o.any, o.frames, o.repair, ""};
    if (o.json) q.options += "--json ";
    if (o.frames != 0) q.options += std::string("--frames ") + o.frames_text + " ";
    return q;
}

// Every file in turn, then their totals when there are several; 0 when
// each is whole.
int report_files(Options const& o)
{
    int status = 0;
    Request const q = request(o);
    Totals totals{};
    bool const several = o.files.size() > 1;
    if (o.json) std::printf("[\n");
    for (std::size_t i = 0; i < o.files.size(); ++i) {
        Report r{};
        r.name = o.files[i];
        PacketFile f{-1, 0};
        int const err = open_input(r, f);
        if (err == ESPIPE)
            examine_stream(r, q);
        else if (err == 0)
            examine_file(r, f, q);
        close_input(f);
        show(r, o, i == 0, i + 1 == o.files.size() && !several);
        add_totals(totals, r);
        if (r.failed != nullptr || !r.whole) status = 1;
    }
    if (several && o.json) {
        print_totals_json(totals);
        std::printf("\n]\n");
    } else if (several) {
        print_totals_text(totals);
    }
    return status;
}

// True when everything printed so far has reached standard output.
bool delivered() { return std::fflush(stdout) == 0 && std::ferror(stdout) == 0; }

// The one file, reported, then its segments written to OUT: 0 when OUT was
// made and the whole report delivered. Every check that needs no reading
// comes first: a stream is refused before a byte of it is read, and OUT
// before a file is scanned.
int repair_file(Options const& o)
{
    Report r{};
    r.name = o.files[0];
    PacketFile f{-1, 0};
    Repair rp;
    int const err = open_input(r, f);
    if (err == ESPIPE) {
        r.failed = "not a regular file: no repair from a stream";
    } else if (err == 0) {
        if (start_repair(rp, f, r.name, o.repair) != 0) {
            close_input(f);
            if (o.json) std::printf("[\n]\n");
            return 1;
        }
        examine_file(r, f, request(o));
    }
    if (o.json) std::printf("[\n");
    show(r, o, true, true);
    // The report reaches its reader before OUT gets its name, or OUT is
    // not made: a status of 1 always means that there is no OUT.
    int status = 1;
    if (r.failed == nullptr && delivered() && write_repair(rp, r) == 0) {
        if (!o.json) print_repaired(rp.written, o.repair);
        if (delivered() && commit_repair(rp) == 0) status = 0;
    }
    abandon_repair(rp);
    close_input(f);
    return status;
}

}  // namespace

int main(int argc, char** argv)
{
    Options opt;
    int status = 2;
    if (!parse(argc, argv, opt, status)) return cli::finish_stdout(status);
    return cli::finish_stdout(opt.repair != nullptr ? repair_file(opt) : report_files(opt));
}
