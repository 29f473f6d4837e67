// pkt64info [--json] [--repair OUT] [--threads N] FILE...: what a packet file
// holds and whether it is whole, without printing its packets; and, when it
// is not, what lies beyond its first packet out of sync.
#include "examine.h"
#include "repair.h"
#include "report.h"

#include "cli.h"

#include <pkt64/parallel.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#ifndef PKT64_VERSION
#define PKT64_VERSION "unknown"
#endif

namespace {

using namespace pkt64;
using namespace pkt64::info;

char const usage_text[] = "usage: pkt64info [--json] [--repair OUT] [--threads N] FILE...\n";

char const help_text[] = "Prints what each packet file holds: its size, events (prompt or not), tags\n"
                         "of each kind, the elapsed time and event rate, the lost-event tallies, the\n"
                         "bed positions, and how it ends. After a packet out of sync it looks for\n"
                         "the stream again and reports the segments it finds and the gaps between.\n"
                         "\n"
                         "  --json          one JSON array, an object a line for each file\n"
                         "  --repair OUT    write the in-sync segments of the one FILE, joined, to\n"
                         "                  the new file OUT (never an existing file)\n"
                         "  --threads N     read on N threads (default: one a core)\n"
                         "  --help, --version\n"
                         "\n"
                         "Exit status: 0 when every file is whole (with --repair: when OUT was\n"
                         "written), 1 when one is not or cannot be read, 2 for a usage error.\n";

struct Options {
    bool json = false;
    char const* repair = nullptr;
    unsigned threads = 0;
    std::vector<char const*> files;
};

bool parse(int argc, char** argv, Options& o, int& status)
{
    bool options = true;
    for (int i = 1; i < argc; ++i) {
        std::string const a = argv[i];
        if (options && a == "--") {
            options = false;
        } else if (options && a == "--help") {
            std::printf("%s\n%s", usage_text, help_text);
            status = 0;
            return false;
        } else if (options && a == "--version") {
            std::printf("pkt64info (pkt64) %s\n", PKT64_VERSION);
            status = 0;
            return false;
        } else if (options && a == "--json") {
            o.json = true;
        } else if (options && (a == "--repair" || a == "--threads")) {
            if (i + 1 == argc) {
                std::fprintf(stderr, "pkt64info: %s needs a value\n%s", a.c_str(), usage_text);
                return false;
            }
            char const* const v = argv[++i];
            if (a == "--repair") {
                o.repair = v;
            } else {
                char* end = nullptr;
                unsigned long const n = std::strtoul(v, &end, 10);
                if (*v < '0' || *v > '9' || *end != '\0' || n > 1024) {
                    std::fprintf(stderr, "pkt64info: --threads %s: not a number from 0 to 1024\n%s", v, usage_text);
                    return false;
                }
                o.threads = static_cast<unsigned>(n);
            }
        } else if (options && a.size() > 1 && a[0] == '-') {
            std::fprintf(stderr, "pkt64info: unknown option %s\n%s", a.c_str(), usage_text);
            return false;
        } else {
            o.files.push_back(argv[i]);
        }
    }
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

}  // namespace

int main(int argc, char** argv)
{
    Options opt;
    int status = 2;
    if (!parse(argc, argv, opt, status)) return cli::finish_stdout(status);

    status = 0;
    if (opt.json) std::printf("[\n");
    for (std::size_t i = 0; i < opt.files.size(); ++i) {
        Report r{};
        r.name = opt.files[i];
        PacketFile f{-1, 0};
        int const err = open_packet_file(f, r.name);
        if (err == ESPIPE) {
            examine_stream(r);
        } else if (err != 0) {
            r.failed = "cannot open";
            r.error = err;
        } else {
            r.regular = true;
            r.size = f.size;
            examine_file(r, f, opt.threads);
        }
        if (r.failed != nullptr)
            std::fprintf(stderr, "pkt64info: %s: %s: %s\n", r.name, r.failed, std::strerror(r.error));
        bool const ok = r.failed == nullptr && r.whole;
        if (opt.repair == nullptr && !ok) status = 1;

        if (opt.json) {
            print_json(r);
            std::printf(i + 1 < opt.files.size() ? ",\n" : "\n");
        } else {
            if (i != 0) std::printf("\n");
            print_text(r);
        }
        if (opt.repair != nullptr) {
            std::uint64_t written = 0;
            if (r.failed != nullptr) {
                status = 1;
            } else if (!r.regular) {
                std::fprintf(stderr, "pkt64info: %s: not a regular file: no repair from a stream\n", r.name);
                status = 1;
            } else {
                status = repair(r, f, opt.repair, written);
            }
            if (status == 0 && !opt.json) print_repaired(written, opt.repair);
        }
        close_packet_file(f);
    }
    if (opt.json) std::printf("]\n");
    return cli::finish_stdout(status);
}
