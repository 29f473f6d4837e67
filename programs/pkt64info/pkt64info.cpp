// pkt64info [--json] [--repair OUT] [--threads N] FILE...: what a packet file
// holds and whether it is whole, without printing its packets; and, when it
// is not, what lies beyond its first packet out of sync.
#include "summary.h"

#include "cli.h"

#include <pkt64/parallel.h>
#include <pkt64/pkt64.h>
#include <pkt64/reader.h>

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#if defined(_WIN32)
#include <io.h>
#else
#include <unistd.h>
#endif

#ifndef PKT64_VERSION
#define PKT64_VERSION "unknown"
#endif

namespace {

using namespace pkt64;
using info::Summary;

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

// Gaps listed one a line in the short layout; the JSON lists them all.
constexpr std::size_t gaps_shown = 10;

struct Options {
    bool json = false;
    char const* repair = nullptr;
    unsigned threads = 0;
    std::vector<char const*> files;
};

// What pkt64info learnt of one file.
struct Report {
    char const* name;
    char const* failed;  // "cannot open" or "cannot read", with `error`; nullptr when neither
    int error;
    bool regular;  // read by offset, with recovery; otherwise as a stream
    std::uint64_t size;
    Summary sum;
    ReadEnd end;  // regular: how the last segment ended; stream: the reader's end
    std::vector<Segment> segments;
    std::vector<Gap> gaps;
};

bool whole(Report const& r) { return r.gaps.empty() && r.end.kind == EndKind::end_of_input && r.end.fragment == 0; }

// ---------------------------------------------------------------- gathering

// A pipe, a device or a terminal: read once, as a stream, on this thread.
void examine_stream(Report& r)
{
    Reader rd;
    if (int const err = open_reader(rd, r.name)) {
        r.failed = "cannot open";
        r.error = err;
        return;
    }
    static Packet64 buf[8192];
    while (rd.end.kind == EndKind::reading) {  // a batch cut short by a signal may be empty
        Batch const b = read_batch(rd, buf);
        info::add_packets(r.sum, b.packets, b.first_pkt_cnt);
    }
    r.end = rd.end;
    close_reader(rd);
    if (r.end.kind == EndKind::read_error) {
        r.failed = "cannot read";
        r.error = r.end.error;
    }
}

// A regular file: the scan with recovery, then the summaries of its slices
// on every thread, joined in stream order. `f` stays open for a repair.
void examine_file(Report& r, PacketFile& f, unsigned threads)
{
    Scan s;
    int err = scan_packets(s, file_input(f), {threads, 0, true, nullptr});
    std::vector<Summary> pieces;
    if (err == 0) {
        // Each stretch of the scan has its own summary, filled block by
        // block by the one thread that holds the stretch at a time.
        pieces.resize(s.slices.size());
        err = visit_range(s, whole_range(s), unbounded, [&](Block const& b) {
            info::add_packets(pieces[b.piece], b.packets, b.first_pkt_cnt);
            return 0;
        });
    }
    if (err != 0) {
        r.failed = "cannot read";
        r.error = err;
        return;
    }
    for (Summary const& p : pieces) info::append(r.sum, p);
    r.end = s.end;
    r.segments = std::move(s.segments);
    r.gaps = std::move(s.gaps);
}

// ---------------------------------------------------------------- the short layout

void key(char const* k) { std::printf("  %-15s ", k); }

char const* plural(std::uint64_t n) { return n == 1 ? "" : "s"; }

void print_words(Packet64 p) { std::printf("ew1 %" PRIx32 " ew2 %" PRIx32, p.ew1, p.ew2); }

void print_text(Report const& r)
{
    std::printf("%s:\n", r.name);
    if (r.failed != nullptr) {
        key("error:");
        std::printf("%s: %s\n", r.failed, std::strerror(r.error));
        return;
    }
    Summary const& s = r.sum;
    KindCounts const& c = s.counts;
    key("size:");
    if (r.regular)
        std::printf("%" PRIu64 " byte%s: %" PRIu64 " whole packet%s, fragment %u\n", r.size, plural(r.size),
                    r.size / packet_size, plural(r.size / packet_size), static_cast<unsigned>(r.size % packet_size));
    else
        std::printf("unknown: read as a stream\n");
    key("packets:");
    std::printf("%" PRIu64 " in sync\n", c.packets);
    key("events:");
    std::printf("%zu: %" PRIu64 " prompt, %" PRIu64 " not prompt\n", c.events, s.prompt, c.events - s.prompt);
    key("tags:");
    std::printf("%zu elapsed time, %zu bed position, %zu lost tally, %zu unrecognised\n", c.elapsed_time,
                c.horiz_bed_pos, c.lost_event_tally, c.unrecognised);
    key("elapsed time:");
    std::int64_t const span = std::int64_t{s.ms_last} - std::int64_t{s.ms_first};
    if (c.elapsed_time == 0) {
        std::printf("no elapsed-time tag\n");
    } else {
        std::printf("first %" PRIu32 " ms, last %" PRIu32 " ms, span %" PRId64 " ms, ", s.ms_first, s.ms_last, span);
        if (s.ms_first_decrease == 0)
            std::printf("never decreases\n");
        else
            std::printf("decreases at packet %" PRIu64 "\n", s.ms_first_decrease);
    }
    key("event rate:");
    if (c.elapsed_time != 0 && span > 0)
        std::printf("%.6g per second\n", static_cast<double>(c.events) / (static_cast<double>(span) / 1000.0));
    else
        std::printf("unknown: no span of time\n");
    key("lost events:");
    if (c.lost_event_tally == 0)
        std::printf("no lost-event tally\n");
    else
        std::printf("%zu tallies: first %" PRIu32 ", last %" PRIu32 ", sum %" PRIu64 "\n", c.lost_event_tally,
                    s.lost_first, s.lost_last, s.lost_sum);
    key("bed positions:");
    if (c.horiz_bed_pos == 0)
        std::printf("no bed-position tag\n");
    else if (s.beds.more)
        std::printf("more than %zu distinct: first %" PRId32 ", last %" PRId32 "\n", info::bed_position_limit,
                    s.hbp_first, s.hbp_last);
    else
        std::printf("%zu distinct: first %" PRId32 ", last %" PRId32 "\n", s.beds.n, s.hbp_first, s.hbp_last);
    key("end:");
    if (!r.gaps.empty()) {
        Gap const& g = r.gaps.front();
        std::printf("out of sync after %" PRIu64 " packet%s, at byte %" PRIu64 ": ", g.pkt_cnt, plural(g.pkt_cnt),
                    g.offset);
        print_words(g.packet);
        std::printf("\n");
    } else if (r.end.kind == EndKind::out_of_sync) {  // a stream: no recovery
        std::printf("out of sync after %" PRIu64 " packet%s, at byte %" PRIu64 ": ", r.end.pkt_cnt,
                    plural(r.end.pkt_cnt), r.end.offset);
        print_words(r.end.packet);
        std::printf("\n");
    } else {
        std::printf("end of input after %" PRIu64 " packet%s", r.end.pkt_cnt, plural(r.end.pkt_cnt));
        if (r.end.fragment != 0)
            std::printf(", a fragment of %u byte%s dropped", static_cast<unsigned>(r.end.fragment),
                        plural(r.end.fragment));
        std::printf("\n");
    }
    key("recovery:");
    if (!r.regular) {
        std::printf("not available: read as a stream\n");
    } else if (r.gaps.empty()) {
        std::printf("not needed\n");
    } else {
        std::uint64_t lost = 0;
        for (Gap const& g : r.gaps) lost += g.bytes;
        std::uint64_t const recovered = c.packets - r.gaps.front().pkt_cnt;
        std::printf("%zu segment%s, %zu gap%s: %" PRIu64 " packet%s recovered after the first gap, %" PRIu64
                    " byte%s lost\n",
                    r.segments.size(), plural(r.segments.size()), r.gaps.size(), plural(r.gaps.size()), recovered,
                    plural(recovered), lost, plural(lost));
        for (std::size_t i = 0; i < r.gaps.size() && i < gaps_shown; ++i) {
            Gap const& g = r.gaps[i];
            char k[32];
            std::snprintf(k, sizeof k, "gap %zu:", i + 1);
            key(k);
            std::printf("byte %" PRIu64 ", %" PRIu64 " byte%s, after packet %" PRIu64 ", ", g.offset, g.bytes,
                        plural(g.bytes), g.pkt_cnt);
            if (g.resynced)
                std::printf("in sync again at byte %" PRIu64 "\n", g.offset + g.bytes);
            else
                std::printf("runs to the end\n");
        }
        if (r.gaps.size() > gaps_shown) {
            key("");
            std::printf("and %zu gaps more\n", r.gaps.size() - gaps_shown);
        }
        if (r.end.kind == EndKind::end_of_input && r.end.fragment != 0) {
            key("last segment:");
            std::printf("ends with a fragment of %u byte%s\n", static_cast<unsigned>(r.end.fragment),
                        plural(r.end.fragment));
        }
    }
    key("whole:");
    std::printf("%s\n", whole(r) ? "yes" : "no");
}

// ---------------------------------------------------------------- JSON

void json_string(char const* s)
{
    std::putchar('"');
    for (; *s != '\0'; ++s) {
        auto const ch = static_cast<unsigned char>(*s);
        if (ch == '"' || ch == '\\')
            std::printf("\\%c", ch);
        else if (ch < 0x20)
            std::printf("\\u%04x", ch);
        else
            std::putchar(ch);
    }
    std::putchar('"');
}

void print_json(Report const& r)
{
    std::printf("{\"file\": ");
    json_string(r.name);
    if (r.failed != nullptr) {
        std::printf(", \"error\": ");
        json_string((std::string(r.failed) + ": " + std::strerror(r.error)).c_str());
        std::printf("}");
        return;
    }
    Summary const& s = r.sum;
    KindCounts const& c = s.counts;
    if (r.regular)
        std::printf(", \"size\": %" PRIu64 ", \"whole_packets\": %" PRIu64 ", \"fragment\": %u", r.size,
                    r.size / packet_size, static_cast<unsigned>(r.size % packet_size));
    else
        std::printf(", \"size\": null, \"whole_packets\": null, \"fragment\": null");
    std::printf(", \"packets\": %" PRIu64 ", \"events\": %zu, \"prompt\": %" PRIu64 ", \"not_prompt\": %" PRIu64,
                c.packets, c.events, s.prompt, c.events - s.prompt);
    std::printf(", \"elapsed_time\": %zu, \"horiz_bed_pos\": %zu, \"lost_event_tally\": %zu, \"unrecognised\": %zu",
                c.elapsed_time, c.horiz_bed_pos, c.lost_event_tally, c.unrecognised);
    std::int64_t const span = std::int64_t{s.ms_last} - std::int64_t{s.ms_first};
    if (c.elapsed_time == 0) {
        std::printf(", \"ms\": null");
    } else {
        std::printf(", \"ms\": {\"first\": %" PRIu32 ", \"last\": %" PRIu32 ", \"span\": %" PRId64
                    ", \"decreases\": %s, \"first_decrease\": ",
                    s.ms_first, s.ms_last, span, s.ms_first_decrease != 0 ? "true" : "false");
        if (s.ms_first_decrease != 0)
            std::printf("%" PRIu64 "}", s.ms_first_decrease);
        else
            std::printf("null}");
    }
    if (c.elapsed_time != 0 && span > 0)
        std::printf(", \"event_rate\": %.17g", static_cast<double>(c.events) / (static_cast<double>(span) / 1000.0));
    else
        std::printf(", \"event_rate\": null");
    if (c.lost_event_tally == 0)
        std::printf(", \"lost\": null");
    else
        std::printf(", \"lost\": {\"count\": %zu, \"first\": %" PRIu32 ", \"last\": %" PRIu32 ", \"sum\": %" PRIu64 "}",
                    c.lost_event_tally, s.lost_first, s.lost_last, s.lost_sum);
    if (c.horiz_bed_pos == 0) {
        std::printf(", \"bed_positions\": null");
    } else {
        std::printf(", \"bed_positions\": {\"distinct\": ");
        if (s.beds.more)
            std::printf("null");
        else
            std::printf("%zu", s.beds.n);
        std::printf(", \"first\": %" PRId32 ", \"last\": %" PRId32 "}", s.hbp_first, s.hbp_last);
    }
    // The end pkt64dump reports: the first gap, or the end of the input.
    std::printf(", \"end\": ");
    if (!r.gaps.empty() || r.end.kind == EndKind::out_of_sync) {
        Gap const g = !r.gaps.empty() ? r.gaps.front() : Gap{r.end.offset, 0, r.end.pkt_cnt, r.end.packet, false};
        std::printf("{\"kind\": \"out_of_sync\", \"pkt_cnt\": %" PRIu64 ", \"offset\": %" PRIu64 ", \"ew1\": %" PRIu32
                    ", \"ew2\": %" PRIu32 "}",
                    g.pkt_cnt, g.offset, g.packet.ew1, g.packet.ew2);
    } else {
        std::printf("{\"kind\": \"end_of_input\", \"pkt_cnt\": %" PRIu64 ", \"fragment\": %u}", r.end.pkt_cnt,
                    static_cast<unsigned>(r.end.fragment));
    }
    if (!r.regular) {
        std::printf(", \"recovery\": null");
    } else {
        std::uint64_t lost = 0;
        for (Gap const& g : r.gaps) lost += g.bytes;
        std::printf(", \"recovery\": {\"segments\": [");
        for (std::size_t i = 0; i < r.segments.size(); ++i) {
            Segment const& g = r.segments[i];
            std::printf("%s{\"offset\": %" PRIu64 ", \"packets\": %" PRIu64 ", \"first_pkt_cnt\": %" PRIu64 "}",
                        i != 0 ? ", " : "", g.offset, g.packets, g.first_pkt_cnt);
        }
        std::printf("], \"gaps\": [");
        for (std::size_t i = 0; i < r.gaps.size(); ++i) {
            Gap const& g = r.gaps[i];
            std::printf("%s{\"offset\": %" PRIu64 ", \"bytes\": %" PRIu64 ", \"pkt_cnt\": %" PRIu64
                        ", \"ew1\": %" PRIu32 ", \"ew2\": %" PRIu32 ", \"resynced\": %s}",
                        i != 0 ? ", " : "", g.offset, g.bytes, g.pkt_cnt, g.packet.ew1, g.packet.ew2,
                        g.resynced ? "true" : "false");
        }
        std::uint64_t const recovered = r.gaps.empty() ? 0 : c.packets - r.gaps.front().pkt_cnt;
        std::printf("], \"recovered_packets\": %" PRIu64 ", \"lost_bytes\": %" PRIu64 ", \"fragment\": %u}", recovered,
                    lost, r.end.kind == EndKind::end_of_input ? static_cast<unsigned>(r.end.fragment) : 0u);
    }
    std::printf(", \"whole\": %s}", whole(r) ? "true" : "false");
}

// ---------------------------------------------------------------- repair

// Creates `path` for writing; never opens a file that exists already, so
// that no file, the input least of all, is ever truncated through a name or
// a link. nullptr with errno set when it cannot.
std::FILE* create_new(char const* path)
{
#if defined(_WIN32)
    int const fd = ::_open(path, _O_WRONLY | _O_CREAT | _O_EXCL | _O_BINARY, _S_IREAD | _S_IWRITE);
    if (fd < 0) return nullptr;
    std::FILE* const f = ::_fdopen(fd, "wb");
    if (f == nullptr) ::_close(fd);
#else
    int fd;
    do fd = ::open(path, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    while (fd < 0 && errno == EINTR);
    if (fd < 0) return nullptr;
    std::FILE* const f = ::fdopen(fd, "wb");
    if (f == nullptr) ::close(fd);
#endif
    return f;
}

// Writes the segments of `r`, read from `f`, one after the other to the new
// file `out`. Returns 0, or prints why not on standard error and returns 1;
// a file it made and could not finish is removed.
int repair(Report const& r, PacketFile const& f, char const* out, std::uint64_t& written)
{
    written = 0;
    std::error_code ec;
    if (std::filesystem::equivalent(out, r.name, ec)) {
        std::fprintf(stderr, "pkt64info: %s: is the input file; nothing written\n", out);
        return 1;
    }
    std::FILE* const o = create_new(out);
    if (o == nullptr) {
        int const err = errno;
        if (err == EEXIST)
            std::fprintf(stderr, "pkt64info: %s: exists; not overwritten\n", out);
        else
            std::fprintf(stderr, "pkt64info: %s: cannot create: %s\n", out, std::strerror(err));
        return 1;
    }
    static Packet64 buf[8192];
    static unsigned char bytes[sizeof buf];
    char const* failed = nullptr;
    for (Segment const& g : r.segments) {
        for (std::uint64_t done = 0; done < g.packets && failed == nullptr;) {
            std::size_t const want =
                static_cast<std::size_t>(std::min<std::uint64_t>(std::size(buf), g.packets - done));
            ReadAt const got = read_packets_at(f, g.offset + done * packet_size, {buf, want});
            if (got.packets < want) {
                failed = "the input changed or could not be read";
                break;
            }
            for (std::size_t i = 0; i < want; ++i) store_packet(buf[i], bytes + i * packet_size);
            if (std::fwrite(bytes, packet_size, want, o) != want) failed = "write error";
            done += want;
            written += want;
        }
    }
    if (!cli::finish_stream(o) && failed == nullptr) failed = "write error";
    if (failed != nullptr) {
        std::remove(out);
        std::fprintf(stderr, "pkt64info: %s: %s; removed\n", out, failed);
        return 1;
    }
    return 0;
}

// ---------------------------------------------------------------- main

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
        bool const ok = r.failed == nullptr && whole(r);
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
            if (status == 0 && !opt.json) {
                key("repaired:");
                std::printf("%" PRIu64 " packets written to %s\n", written, opt.repair);
            }
        }
        close_packet_file(f);
    }
    if (opt.json) std::printf("]\n");
    return cli::finish_stdout(status);
}
