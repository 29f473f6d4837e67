/*
 * Prints a finished Report to standard output, either as lines of aligned text or as one JSON
 * object, and keeps totals over several reports. Both forms follow the same path: a report that
 * failed yields its error and stops there, otherwise the summary, the end, the recovery and the
 * optional frames follow in that order. The functions compute little beyond differences, quotients
 * and remainders, so the text and the JSON of one report agree. Totals are gathered by calling
 * add_totals for each report and printing afterwards. Nothing is kept between calls except what
 * standard output holds and the Totals the caller owns.
 */
#include "report.h"

#include <pkt64/parallel.h>
#include <pkt64/pkt64.h>

#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <string>

namespace pkt64::info {
namespace {

// Gaps listed one a line in the short layout; the JSON lists them all.
constexpr std::size_t gaps_shown = 10;

// Pads the key to 15 columns, so with the two spaces before and the one after, values start in
// column 19. A longer key would push its value right; an empty one gives a line that continues the
// one above.
void key(char const* k) { std::printf("  %-15s ", k); }

// Zero takes the "s" as well: "0 bytes", "1 byte", "2 bytes".
char const* plural(std::uint64_t n) { return n == 1 ? "" : "s"; }

// Hexadecimal without a 0x prefix; the JSON gives the same two words in decimal, as JSON has no
// hexadecimal numbers.
void print_words(Packet64 p) { std::printf("ew1 %" PRIx32 " ew2 %" PRIx32, p.ew1, p.ew2); }

// The length of the UTF-8 sequence that starts at `s`, or 0 when it is not
// one: a lead byte followed by its continuation bytes, with no overlong
// form, no surrogate (U+D800 to U+DFFF) and nothing above U+10FFFF.
std::size_t utf8_length(unsigned char const* s)
{
    // The caller passes a byte that is not NUL, so s[1] can be read: at worst it is the
    // terminator. Each later byte is read only after the one before it passed as a continuation
    // byte, so the reads never go past the NUL.
    unsigned char const c = s[0];
    std::size_t n;
    unsigned char lo = 0x80, hi = 0xbf;  // the second byte's range
    // C0 and C1 are left out as lead bytes: they could only encode values below U+0080, which is
    // an overlong form.
    if (c >= 0xc2 && c <= 0xdf) {
        n = 2;
    } else if (c >= 0xe0 && c <= 0xef) {
        n = 3;
        // Only the second byte needs a narrower range. E0 80 80 would be an overlong U+0000, so
        // after E0 it starts at A0; ED A0 80 would be the surrogate U+D800, so after ED it stops
        // at 9F.
        if (c == 0xe0) lo = 0xa0;
        if (c == 0xed) hi = 0x9f;
    } else if (c >= 0xf0 && c <= 0xf4) {
        n = 4;
        // The same for four bytes: below F0 90 the value would fit in three, and F4 8F BF BF is
        // U+10FFFF, the last character there is.
        if (c == 0xf0) lo = 0x90;
        if (c == 0xf4) hi = 0x8f;
    } else {
        return 0;
    }
    if (s[1] < lo || s[1] > hi) return 0;  // a NUL ends the name there too
    for (std::size_t i = 2; i < n; ++i)
        if (s[i] < 0x80 || s[i] > 0xbf) return 0;
    return n;
}

// `s` as a JSON string. A name is any bytes but NUL, and JSON text is
// UTF-8: a byte that is no part of a UTF-8 character is written as the
// lone surrogate U+DC00 + byte, as Python's "surrogateescape" decodes it,
// so that os.fsencode() of the string gives the bytes back.
void json_string(char const* s)
{
    std::putchar('"');
    // Unsigned, because a plain char may be signed, and bytes from 0x80 up would then compare as
    // less than 0x20 and be taken for control characters.
    auto const* p = reinterpret_cast<unsigned char const*>(s);
    while (*p != '\0') {
        unsigned char const ch = *p;
        if (ch == '"' || ch == '\\') {
            std::printf("\\%c", ch);
        } else if (ch < 0x20) {
            std::printf("\\u%04x", ch);
        } else if (ch < 0x80) {
            // This takes 0x7f too, which JSON allows unescaped in a string.
            std::putchar(ch);
        } else if (std::size_t const n = utf8_length(p); n != 0) {
            std::fwrite(p, 1, n, stdout);
            p += n;
            continue;
        } else {
            std::printf("\\udc%02x", ch);
        }
        ++p;
    }
    std::putchar('"');
}

// A number, or "-" for the value that stands for none.
std::string cell(std::int64_t v, std::int64_t none) { return v == none ? std::string("-") : std::to_string(v); }

// Without a time there is no rate, so `v` is ignored and the cell is "-". One decimal is enough
// for the table; json_frame prints the full value.
std::string rate_cell(double v, bool timed)
{
    if (!timed) return "-";
    char b[32];
    std::snprintf(b, sizeof b, "%.1f", v);
    return b;
}

// The table's columns: each name, and the least width of its values
// (wider values are printed whole and push the rest of the line right).
struct Column {
    char const* name;
    int width;
};
// The order is a contract with print_frame, which lists its cells by position: a column added,
// removed or moved here needs the same change there.
constexpr Column columns[] = {{"start_ms", 9}, {"end_ms", 9}, {"events", 8}, {"prompt", 8}, {"not_prompt", 10},
                              {"tallies", 7},  {"lost", 8},   {"hbp_se", 7}, {"rate", 10},  {"corrected", 10}};

// Prints one line, header or values, right-aligned. The array bound rejects too many cells when
// compiling, but a braced list with too few compiles and leaves the last cells empty.
void print_frame_line(std::string const (&cells)[std::size(columns)])
{
    // This space and the one before each cell indent the table by two, like the keys.
    std::printf(" ");
    for (std::size_t i = 0; i < std::size(columns); ++i) std::printf(" %*s", columns[i].width, cells[i].c_str());
    std::printf("\n");
}

// One cell for each entry of `columns`, in that order. An untimed row shows "-" for its start, end
// and both rates, whatever those fields hold. The frame's packet and bed-tag counts appear only in
// the JSON.
void print_frame(FrameRow const& f, bool timed)
{
    print_frame_line({timed ? cell(f.start_ms, no_ms) : "-", timed ? cell(f.end_ms, no_ms) : "-",
                      std::to_string(f.events), std::to_string(f.prompt), std::to_string(f.events - f.prompt),
                      std::to_string(f.lost_tallies), std::to_string(f.lost), cell(f.hbp_se, no_hbp),
                      rate_cell(f.rate, timed), rate_cell(f.corrected_rate, timed)});
}

// The header line says how many frames have rows, then the table follows under its column names.
void print_frames(Report const& r)
{
    Frames const& fr = r.frames;
    key("frames:");
    std::printf("%" PRId64 " ms each from 0 ms: %zu with packets", r.frames_ms, fr.rows.size());
    if (fr.untimed.packets != 0)
        std::printf(", and %" PRIu64 " packet%s before the first elapsed-time tag", fr.untimed.packets,
                    plural(fr.untimed.packets));
    std::printf("\n");
    // With no row to show, the column names are left out too.
    if (fr.rows.empty() && fr.untimed.packets == 0) return;
    std::string names[std::size(columns)];
    for (std::size_t i = 0; i < std::size(columns); ++i) names[i] = columns[i].name;
    print_frame_line(names);
    // The packets before the first elapsed-time tag come first, as they do in the file, in a row
    // without times.
    if (fr.untimed.packets != 0) print_frame(fr.untimed, false);
    for (FrameRow const& f : fr.rows) print_frame(f, true);
}

// One frame as a JSON object; without a time, its start, end and rates
// are null.
void json_frame(FrameRow const& f, bool timed)
{
    if (timed)
        std::printf("{\"start_ms\": %" PRId64 ", \"end_ms\": %" PRId64, f.start_ms, f.end_ms);
    else
        std::printf("{\"start_ms\": null, \"end_ms\": null");
    // `prompt` counts a part of `events`, and the difference is unsigned: were it ever larger, the
    // result would wrap to a huge number.
    std::printf(", \"packets\": %" PRIu64 ", \"events\": %" PRIu64 ", \"prompt\": %" PRIu64 ", \"not_prompt\": %" PRIu64
                ", \"lost_tallies\": %" PRIu64 ", \"lost\": %" PRIu64 ", \"bed_tags\": %" PRIu64 ", \"hbp_se\": ",
                f.packets, f.events, f.prompt, f.events - f.prompt, f.lost_tallies, f.lost, f.bed_tags);
    if (f.hbp_se == no_hbp)
        std::printf("null");
    else
        std::printf("%" PRId32, f.hbp_se);
    // 17 significant digits are enough for a reader to get the same double back.
    if (timed)
        std::printf(", \"rate\": %.17g, \"corrected_rate\": %.17g}", f.rate, f.corrected_rate);
    else
        std::printf(", \"rate\": null, \"corrected_rate\": null}");
}

}  // namespace

// Call it only when `failed` is set: both forms with a reason build a string from it, which a null
// pointer does not allow. The print functions test that first.
std::string failure(Report const& r)
{
    if (r.refused) return r.advice;
    // input_changed is a value of `error` with its own wording, so it must be caught before
    // strerror, which knows only the system's error numbers.
    if (r.error == input_changed) return std::string(r.failed) + ": changed while it was read";
    return r.error == 0 ? r.failed : std::string(r.failed) + ": " + std::strerror(r.error);
}

void print_text(Report const& r)
{
    std::printf("%s:\n", r.name);
    // The counts are not printed for a report that failed, so the error is its last line.
    if (r.failed != nullptr) {
        key("error:");
        std::printf("%s\n", failure(r).c_str());
        return;
    }
    Summary const& s = r.sum;
    KindCounts const& c = s.counts;
    key("size:");
    // This fragment is the remainder of the file's size. The one on the later lines is the
    // report's own `fragment`, a separate field.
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
    if (c.elapsed_time == 0) {
        std::printf("no elapsed-time tag\n");
    } else {
        std::printf("first %" PRIu32 " ms, last %" PRIu32 " ms, span %" PRId64 " ms, ", s.ms_first, s.ms_last,
                    r.ms_span);
        // 0 stands for "no decrease" here and in the JSON, so it is never printed as a packet
        // number.
        if (s.ms_first_decrease == 0)
            std::printf("never decreases\n");
        else
            std::printf("decreases at packet %" PRIu64 "\n", s.ms_first_decrease);
    }
    key("event rate:");
    if (r.has_rate)
        std::printf("%.6g per second\n", r.event_rate);
    else
        std::printf("unknown: no span of time\n");
    key("lost events:");
    if (c.lost_event_tally == 0)
        std::printf("no lost-event tally\n");
    else
        std::printf("%zu tallies: first %" PRIu32 ", last %" PRIu32 ", sum %" PRIu64 "\n", c.lost_event_tally,
                    s.lost_first, s.lost_last, s.lost_sum);
    key("bed positions:");
    // When `more` is set the number of distinct positions is known only to exceed the limit; the
    // JSON then has null for it. The first and last positions are printed either way.
    if (c.horiz_bed_pos == 0)
        std::printf("no bed-position tag\n");
    else if (s.beds.more)
        std::printf("more than %zu distinct: first %" PRId32 ", last %" PRId32 "\n", pkt64::bed_position_limit,
                    s.hbp_first, s.hbp_last);
    else
        std::printf("%zu distinct: first %" PRId32 ", last %" PRId32 "\n", s.beds.n, s.hbp_first, s.hbp_last);
    key("end:");
    // This line stops at the first gap even when packets were recovered beyond it; those are told
    // under "recovery:".
    if (r.out_of_sync) {
        Gap const& g = r.first_bad;
        std::printf("out of sync after %" PRIu64 " packet%s, at byte %" PRIu64 ": ", g.pkt_cnt, plural(g.pkt_cnt),
                    g.offset);
        print_words(g.packet);
        std::printf("\n");
    } else {
        std::printf("end of input after %" PRIu64 " packet%s", r.end.pkt_cnt, plural(r.end.pkt_cnt));
        if (r.fragment != 0) std::printf(", a fragment of %u byte%s dropped", r.fragment, plural(r.fragment));
        std::printf("\n");
    }
    key("recovery:");
    // Being a stream is tested before `recovery`, so a stream gets its own reason and only a
    // regular file is said to be compressed. The JSON has null for both.
    if (!r.regular) {
        std::printf("not available: read as a stream\n");
    } else if (!r.recovery) {
        std::printf("not tried: compressed by %s\n", compression_name(r.compression));
    } else if (r.gaps.empty()) {
        std::printf("not needed\n");
    } else {
        std::printf("%zu segment%s, %zu gap%s: %" PRIu64 " packet%s recovered after the first gap, %" PRIu64
                    " byte%s lost\n",
                    r.segments.size(), plural(r.segments.size()), r.gaps.size(), plural(r.gaps.size()), r.recovered,
                    plural(r.recovered), r.lost_bytes, plural(r.lost_bytes));
        for (std::size_t i = 0; i < r.gaps.size() && i < gaps_shown; ++i) {
            Gap const& g = r.gaps[i];
            char k[32];
            // At most gaps_shown lines are printed, so the longest key is "gap 10:", which fits
            // both the buffer and the key column.
            std::snprintf(k, sizeof k, "gap %zu:", i + 1);
            key(k);
            std::printf("byte %" PRIu64 ", %" PRIu64 " byte%s, after packet %" PRIu64 ", ", g.offset, g.bytes,
                        plural(g.bytes), g.pkt_cnt);
            // A gap at byte 800 of 16 bytes is in sync again at 816, the first byte after it.
            if (g.resynced)
                std::printf("in sync again at byte %" PRIu64 "\n", g.offset + g.bytes);
            else
                std::printf("runs to the end\n");
        }
        // 13 gaps give ten lines and then "and 3 gaps more".
        if (r.gaps.size() > gaps_shown) {
            key("");
            std::printf("and %zu gaps more\n", r.gaps.size() - gaps_shown);
        }
        // Told here because the "end:" line mentions a fragment only when it did not report a loss
        // of sync.
        if (r.fragment != 0) {
            key("last segment:");
            std::printf("ends with a fragment of %u byte%s\n", r.fragment, plural(r.fragment));
        }
    }
    if (r.empty) {
        key("empty:");
        std::printf("no packets\n");
    }
    key("whole:");
    std::printf("%s\n", r.whole ? "yes" : "no");
    if (r.has_frames) print_frames(r);
}

// Writes one object and no newline after it: separating objects, or wrapping them in an array, is
// the caller's part.
void print_json(Report const& r)
{
    std::printf("{\"file\": ");
    json_string(r.name);
    // A refused report names its compression although it failed; other failures leave the key out;
    // a report that succeeded has the name, or null when not compressed.
    if (r.refused || (r.failed == nullptr && r.compression != Compression::none))
        std::printf(", \"compression\": \"%s\"", compression_name(r.compression));
    else if (r.failed == nullptr)
        std::printf(", \"compression\": null");
    // A failed report's object ends here, so a reader of the JSON should look for "error" before
    // any of the counts.
    if (r.failed != nullptr) {
        std::printf(", \"error\": ");
        json_string(failure(r).c_str());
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
    if (c.elapsed_time == 0) {
        std::printf(", \"ms\": null");
    } else {
        std::printf(", \"ms\": {\"first\": %" PRIu32 ", \"last\": %" PRIu32 ", \"span\": %" PRId64
                    ", \"decreases\": %s, \"first_decrease\": ",
                    s.ms_first, s.ms_last, r.ms_span, s.ms_first_decrease != 0 ? "true" : "false");
        if (s.ms_first_decrease != 0)
            std::printf("%" PRIu64 "}", s.ms_first_decrease);
        else
            std::printf("null}");
    }
    if (r.has_rate)
        std::printf(", \"event_rate\": %.17g", r.event_rate);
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
    if (r.out_of_sync) {
        Gap const& g = r.first_bad;
        std::printf("{\"kind\": \"out_of_sync\", \"pkt_cnt\": %" PRIu64 ", \"offset\": %" PRIu64 ", \"ew1\": %" PRIu32
                    ", \"ew2\": %" PRIu32 "}",
                    g.pkt_cnt, g.offset, g.packet.ew1, g.packet.ew2);
    } else {
        std::printf("{\"kind\": \"end_of_input\", \"pkt_cnt\": %" PRIu64 ", \"fragment\": %u}", r.end.pkt_cnt,
                    r.fragment);
    }
    // Null means recovery was not tried; when it was and found no gap, the object is there with an
    // empty "gaps" array.
    if (!r.recovery) {
        std::printf(", \"recovery\": null");
    } else {
        std::printf(", \"recovery\": {\"segments\": [");
        for (std::size_t i = 0; i < r.segments.size(); ++i) {
            Segment const& g = r.segments[i];
            std::printf("%s{\"offset\": %" PRIu64 ", \"packets\": %" PRIu64 ", \"first_pkt_cnt\": %" PRIu64 "}",
                        i != 0 ? ", " : "", g.offset, g.packets, g.first_pkt_cnt);
        }
        std::printf("], \"gaps\": [");
        // Every gap is listed, without the limit of the text layout.
        for (std::size_t i = 0; i < r.gaps.size(); ++i) {
            Gap const& g = r.gaps[i];
            std::printf("%s{\"offset\": %" PRIu64 ", \"bytes\": %" PRIu64 ", \"pkt_cnt\": %" PRIu64
                        ", \"ew1\": %" PRIu32 ", \"ew2\": %" PRIu32 ", \"resynced\": %s}",
                        i != 0 ? ", " : "", g.offset, g.bytes, g.pkt_cnt, g.packet.ew1, g.packet.ew2,
                        g.resynced ? "true" : "false");
        }
        std::printf("], \"recovered_packets\": %" PRIu64 ", \"lost_bytes\": %" PRIu64 ", \"fragment\": %u}",
                    r.recovered, r.lost_bytes, r.fragment);
    }
    std::printf(", \"empty\": %s, \"whole\": %s", r.empty ? "true" : "false", r.whole ? "true" : "false");
    if (r.has_frames) {
        std::printf(", \"frames\": [");
        // The untimed frame may be absent, so the index can't tell whether a comma is due; this
        // flag does.
        bool first = true;
        if (r.frames.untimed.packets != 0) {
            json_frame(r.frames.untimed, false);
            first = false;
        }
        for (FrameRow const& f : r.frames.rows) {
            if (!first) std::printf(", ");
            json_frame(f, true);
            first = false;
        }
        std::printf("]");
    }
    std::printf("}");
}

// A failed report counts as a file and nothing else, so it ends up among those not whole: of three
// files, one failed, one whole and one with a gap, the totals say 1 whole, 2 not.
void add_totals(Totals& t, Report const& r)
{
    ++t.files;
    if (r.failed != nullptr) return;
    t.whole += r.whole;
    t.packets += r.sum.counts.packets;
    t.events += r.sum.counts.events;
}

void print_totals_text(Totals const& t)
{
    // Every packet in sync that is not an event counts as a tag, so unrecognised ones are
    // included.
    std::uint64_t const tags = t.packets - t.events;
    std::printf("\ntotals: %" PRIu64 " file%s, %" PRIu64 " whole, %" PRIu64 " not: %" PRIu64
                " packet%s in sync, %" PRIu64 " event%s, %" PRIu64 " tag%s\n",
                t.files, plural(t.files), t.whole, t.files - t.whole, t.packets, plural(t.packets), t.events,
                plural(t.events), tags, plural(tags));
}

// An object of its own, under a single "totals" key that tells it from a file's object, which
// starts with "file". No newline follows.
void print_totals_json(Totals const& t)
{
    std::printf("{\"totals\": {\"files\": %" PRIu64 ", \"whole\": %" PRIu64 ", \"not_whole\": %" PRIu64
                ", \"packets\": %" PRIu64 ", \"events\": %" PRIu64 ", \"tags\": %" PRIu64 "}}",
                t.files, t.whole, t.files - t.whole, t.packets, t.events, t.packets - t.events);
}

// Uses the key column of print_text, so the line lines up with a text report printed before it.
void print_repaired(std::uint64_t written, char const* out)
{
    key("repaired:");
    std::printf("%" PRIu64 " packets written to %s\n", written, out);
}

}  // namespace pkt64::info
