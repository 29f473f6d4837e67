// The line formatter against the C library's printf of each line's own
// format string: every decoded value of every event field, every
// digit-count boundary of the other conversions within the values the lines
// are given, and the sizes derived from the line descriptions.
#include "dump_line.h"
#include "reference_dump.h"

#include <gtest/gtest.h>

#include <cinttypes>
#include <cstdio>
#include <limits>
#include <string>
#include <vector>

using namespace pkt64;
using namespace pkt64::dump;

namespace {

using namespace pkt64::reference;

// The arguments travel to snprintf as C varargs, so each must fit the conversion that reads it:
// std::uint64_t for the count, int or unsigned for %d and %x. A std::int64_t handed to %x would be
// undefined behaviour, which is why callers narrow with u() and d().
template <typename... A>
std::string c_format(char const* fmt, A... a)
{
    char buf[512];
    // snprintf returns the length of the full line even when it had to cut it, so the string built
    // from n is right only while a line is shorter than buf.
    int const n = std::snprintf(buf, sizeof buf, fmt, a...);
    return {buf, static_cast<std::size_t>(n)};
}

// Runs a formatter into a buffer with guard bytes after max_line_size, and
// checks it writes nothing beyond what it returns.
template <typename F>
std::string ours(F put)
{
    constexpr char guard = '\x5a';
    std::vector<char> buf(max_line_size + 64, guard);
    char const* const end = put(buf.data());
    auto const n = static_cast<std::size_t>(end - buf.data());
    EXPECT_LE(n, max_line_size);
    // Scanning starts at the returned end, not at max_line_size, so a stray byte inside the
    // permitted size shows as well.
    for (std::size_t i = n; i < buf.size(); ++i) EXPECT_EQ(buf[i], guard) << "written past the line at " << i;
    return {buf.data(), n};
}

// The values from lo to hi where the digits of base `base` change in
// number: the ends, 0, and b^k - 1 and b^k of either sign.
std::vector<std::int64_t> boundaries(std::int64_t lo, std::int64_t hi, std::int64_t base)
{
    std::vector<std::int64_t> v{lo, hi};
    if (lo <= 0 && 0 <= hi) v.push_back(0);
    // For -256 to 255 in base 10 this adds 9, 10, 99 and 100 and their negatives, then stops at
    // 1000. Taking the larger of -lo and hi carries the powers as far as the longer side needs;
    // the range check drops what falls outside. A value may appear twice, which only repeats a
    // comparison.
    for (std::int64_t p = base; p <= std::max(-lo, hi) + 1; p *= base)
        for (std::int64_t x : {p - 1, p, -(p - 1), -p})
            if (lo <= x && x <= hi) v.push_back(x);
    return v;
}
std::vector<std::int64_t> boundaries(Field const& f)
{
    // Both bases are taken because one value can be printed in both, as the elapsed time is: a
    // step in its decimal digits is seldom one in its hex digits.
    auto v = boundaries(f.lo, f.hi, 10);
    for (std::int64_t x : boundaries(f.lo, f.hi, 16)) v.push_back(x);
    return v;
}

// pkt_cnt at every digit-count boundary; it never comes near 2^63, where
// signed and unsigned printing would differ.
std::vector<std::uint64_t> count_boundaries()
{
    std::vector<std::uint64_t> v{1};
    // The bound is tested before multiplying, so p cannot wrap: the last power stored is 10^18,
    // and the 10^19 that ends the loop still fits in 64 bits.
    for (std::uint64_t p = 10; p <= std::numeric_limits<std::uint64_t>::max() / 10; p *= 10) {
        v.push_back(p - 1);
        v.push_back(p);
    }
    v.push_back(std::numeric_limits<std::int64_t>::max());
    return v;
}

// Negative values wrap modulo 2^32, so -1 becomes 0xffffffff.
std::uint32_t u(std::int64_t v) { return static_cast<std::uint32_t>(v); }
int d(std::int64_t v) { return static_cast<int>(v); }

// A description as the printf format string it stands for.
template <std::size_t N>
std::string format_string(LineFormat<N> const& l)
{
    std::string s;
    for (Field const& f : l.fields) {
        s += f.before;
        s += '%';
        // The count is 64 bits wide and takes its length modifier from PRIu64; it leaves the loop
        // body here, so a width set on a count field would not appear in the string.
        if (f.conv == Conv::count) {
            s += PRIu64;
            continue;
        }
        if (f.width != 0) s += std::to_string(f.width);
        s += f.conv == Conv::hex ? 'x' : 'd';
    }
    return s += l.end;
}

}  // namespace

// The other tests compare the formatters with printf of these same strings. This one ties the
// descriptions, from which ranges and sizes are taken, to them, so that the two cannot drift
// apart.
TEST(dump_line, each_description_states_its_lines_format_string)
{
    EXPECT_EQ(format_string(line::event), event_fmt);
    EXPECT_EQ(format_string(line::elapsed_time), elapsed_time_fmt);
    EXPECT_EQ(format_string(line::horiz_bed_pos), horiz_bed_pos_fmt);
    EXPECT_EQ(format_string(line::lost_event_tally), lost_event_tally_fmt);
    EXPECT_EQ(format_string(line::sync_error), sync_error_fmt);
}

TEST(decimal_count, steps_like_the_number_it_holds)
{
    // Read through the sync-error line, the one line that prints any count.
    Packet64 const p{0, 0};
    // ASSERT_EQ returns from this lambda only: after a mismatch the calling loop goes on to its
    // next value.
    auto expect = [&](DecimalCount const& c, std::uint64_t v) {
        ASSERT_EQ(ours([&](char* o) { return put_sync_error_line(o, c, p); }), c_format(sync_error_fmt, v, 0u, 0u));
    };
    DecimalCount c = make_count(0);
    expect(c, 0);
    // Starting from 0 and stepping one at a time passes every carry up to 99999 to 100000. The
    // count is compared only after step_low and settle have both run.
    for (std::uint64_t i = 1; i <= 100000; ++i) {
        step_low(c);
        settle(c);
        expect(c, i);
    }
    std::vector<std::uint64_t> values = count_boundaries();
    values.push_back(std::numeric_limits<std::uint64_t>::max() - 1);
    // Here each count is built directly and then stepped once, so 999 must turn into 1000 at every
    // length in the list. The largest start is the maximum less one, since v + 1 would wrap to 0
    // from the maximum itself.
    for (std::uint64_t v : values) {
        DecimalCount e = make_count(v);
        expect(e, v);
        step_low(e);
        settle(e);
        expect(e, v + 1);
    }
}

TEST(dump_line, every_line_matches_printf_at_every_boundary)
{
    // The words at every hex boundary, with every count; the report lines'
    // own values at every boundary of their ranges.
    EventFields const f{39, 5, 133, 79, 0, 255, 128, -1, 0};
    for (std::uint64_t n : count_boundaries()) {
        DecimalCount const c = make_count(n);
        for (std::int64_t w : boundaries(0, 0xFFFFFFFF, 16)) {
            // Complementing one word for the other pairs short with long: w = 0xf gives f beside
            // fffffff0, so a mistake in one word's length shifts the other and shows.
            Packet64 const q{u(w), ~u(w)};
            // A time of flight of -1 is printed twice, as its 9-bit pattern 0x1ff (512 - 1) and as
            // a signed number.
            EXPECT_EQ(ours([&](char* o) { return put_event_line(o, c, q, f); }),
                      c_format(event_fmt, n, q.ew2, q.ew1, 39, 5, 133, 79, 0, 255, 128, 0x1ff, -1, 0));
            EXPECT_EQ(ours([&](char* o) { return put_elapsed_time_line(o, c, q, 0x1fffffff); }),
                      c_format(elapsed_time_fmt, n, q.ew2, q.ew1, 0x1fffffff, 0x1fffffff));
            EXPECT_EQ(ours([&](char* o) {
                          return put_horiz_bed_pos_line(o, c, q, {0x80000, -0x80000});
                      }),
                      c_format(horiz_bed_pos_fmt, n, q.ew2, q.ew1, 0x80000, -0x80000));
            EXPECT_EQ(ours([&](char* o) { return put_lost_event_tally_line(o, c, q, 0xfffff); }),
                      c_format(lost_event_tally_fmt, n, q.ew2, q.ew1, 0xfffff));
            // This line prints ew1 before ew2, the reverse of the other four.
            EXPECT_EQ(ours([&](char* o) { return put_sync_error_line(o, c, q); }),
                      c_format(sync_error_fmt, n, q.ew1, q.ew2));
        }
    }
    DecimalCount const c = make_count(42);
    Packet64 const p{0x4000ffff, 0x80009fff};
    // The same 42 in the type that printf's count conversion reads; c holds it for the formatters.
    auto const n = std::uint64_t{42};
    // Fields 0 to 2 are the count and the two words, so a line's own values start at index 3.
    // Ranges come from the description, so changing one there changes what is tested.
    for (std::int64_t ms : boundaries(line::elapsed_time.fields[3]))
        EXPECT_EQ(ours([&](char* o) { return put_elapsed_time_line(o, c, p, u(ms)); }),
                  c_format(elapsed_time_fmt, n, p.ew2, p.ew1, u(ms), d(ms)));
    for (std::int64_t hbp : boundaries(line::horiz_bed_pos.fields[3]))
        for (std::int64_t se : boundaries(line::horiz_bed_pos.fields[4]))
            EXPECT_EQ(ours([&](char* o) {
                          return put_horiz_bed_pos_line(o, c, p, {u(hbp), d(se)});
                      }),
                      c_format(horiz_bed_pos_fmt, n, p.ew2, p.ew1, u(hbp), d(se)));
    for (std::int64_t lost : boundaries(line::lost_event_tally.fields[3]))
        EXPECT_EQ(ours([&](char* o) { return put_lost_event_tally_line(o, c, p, u(lost)); }),
                  c_format(lost_event_tally_fmt, n, p.ew2, p.ew1, d(lost)));
}

TEST(dump_line, every_decoded_value_of_every_event_field_matches_printf)
{
    DecimalCount const c = make_count(42);
    Packet64 const p{0x00010000, 0xc0000000};
    EventFields const base{0, 0, 1, 0, 0, 0, 0, 0, 1};
    // A pointer to member lets one loop drive all the unsigned fields; tof is signed and has its
    // own loop below.
    struct Column {
        std::uint32_t EventFields::*m;
        std::uint32_t last;
    };
    Column const cols[] = {{&EventFields::ax, 63},  {&EventFields::bx, 63},   {&EventFields::xe, 255},
                           {&EventFields::ay, 127}, {&EventFields::by, 127},  {&EventFields::ae, 255},
                           {&EventFields::be, 255}, {&EventFields::prompt, 1}};
    auto expect = [&](EventFields const& g) {
        EXPECT_EQ(ours([&](char* o) { return put_event_line(o, c, p, g); }),
                  c_format(event_fmt, std::uint64_t{42}, p.ew2, p.ew1, d(g.ax), d(g.bx), d(g.xe), d(g.ay), d(g.by),
                           d(g.ae), d(g.be), tof_pattern(g.tof), g.tof, d(g.prompt)));
    };
    // One field varies at a time over a fixed base, which takes 1154 lines here and 512 for tof.
    // All combinations would be 2^60.
    for (auto const& col : cols)
        for (std::uint32_t v = 0; v <= col.last; ++v) {
            EventFields g = base;
            g.*col.m = v;
            expect(g);
        }
    for (std::int32_t tof = -256; tof <= 255; ++tof) {
        EventFields g = base;
        g.tof = tof;
        expect(g);
    }
}

TEST(dump_line, the_sizes_derived_from_the_descriptions_are_exact)
{
    // Each line at its narrowest and at its widest values, as printf prints
    // them: the derived sizes are reached, and never passed (ours checks).
    DecimalCount const one = make_count(1);
    // The largest count, 18446744073709551615, has 20 digits.
    DecimalCount const widest = make_count(std::numeric_limits<std::uint64_t>::max());
    auto const wide_n = std::numeric_limits<std::uint64_t>::max();
    Packet64 const zero{0, 0}, ones{0xFFFFFFFF, 0xFFFFFFFF};
    EventFields const small{0, 0, 0, 0, 0, 0, 0, 0, 0};
    // The widest tof is -256, not 255: its sign makes it four characters.
    EventFields const big{63, 63, 255, 127, 127, 255, 255, -256, 1};

    // The size derived from the description, printf's line and the formatter's line.
    struct Case {
        std::size_t derived;
        std::string printed, made;
    };
    Case const cases[] = {
        {shortest_line(line::event), c_format(event_fmt, std::uint64_t{1}, 0u, 0u, 0, 0, 0, 0, 0, 0, 0, 0u, 0, 0),
         ours([&](char* o) { return put_event_line(o, one, zero, small); })},
        {longest_line(line::event),
         c_format(event_fmt, wide_n, ~0u, ~0u, 63, 63, 255, 127, 127, 255, 255, 0x100u, -256, 1),
         ours([&](char* o) { return put_event_line(o, widest, ones, big); })},
        {shortest_line(line::elapsed_time), c_format(elapsed_time_fmt, std::uint64_t{1}, 0u, 0u, 0u, 0),
         ours([&](char* o) { return put_elapsed_time_line(o, one, zero, 0); })},
        {longest_line(line::elapsed_time), c_format(elapsed_time_fmt, wide_n, ~0u, ~0u, 0x1fffffffu, 0x1fffffff),
         ours([&](char* o) { return put_elapsed_time_line(o, widest, ones, 0x1fffffff); })},
        {shortest_line(line::horiz_bed_pos), c_format(horiz_bed_pos_fmt, std::uint64_t{1}, 0u, 0u, 0u, 0),
         ours([&](char* o) {
             return put_horiz_bed_pos_line(o, one, zero, {0, 0});
         })},
        {longest_line(line::horiz_bed_pos), c_format(horiz_bed_pos_fmt, wide_n, ~0u, ~0u, 0xffffffu, -0x80000),
         ours([&](char* o) {
             // The sign makes -0x80000 (-524288) one character longer than the largest positive
             // value of as many digits.
             return put_horiz_bed_pos_line(o, widest, ones, {0xffffff, -0x80000});
         })},
        {shortest_line(line::lost_event_tally), c_format(lost_event_tally_fmt, std::uint64_t{1}, 0u, 0u, 0),
         ours([&](char* o) { return put_lost_event_tally_line(o, one, zero, 0); })},
        {longest_line(line::lost_event_tally), c_format(lost_event_tally_fmt, wide_n, ~0u, ~0u, 0xffffff),
         ours([&](char* o) { return put_lost_event_tally_line(o, widest, ones, 0xffffff); })},
        {shortest_line(line::sync_error), c_format(sync_error_fmt, std::uint64_t{0}, 0u, 0u),
         ours([&](char* o) { return put_sync_error_line(o, make_count(0), zero); })},
        {longest_line(line::sync_error), c_format(sync_error_fmt, wide_n, ~0u, ~0u),
         ours([&](char* o) { return put_sync_error_line(o, widest, ones); })},
    };
    std::size_t longest = 0;
    for (Case const& k : cases) {
        EXPECT_EQ(k.made, k.printed);
        EXPECT_EQ(k.derived, k.printed.size()) << k.printed;
        longest = std::max(longest, k.printed.size());
    }
    // Equality also fails when the constant is larger than needed. It holds only if every kind of
    // line has its widest case in the table above.
    EXPECT_EQ(max_line_size, longest);
}
