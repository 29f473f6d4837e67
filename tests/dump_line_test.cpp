// The line formatter against the C library's printf of each line's own
// format string, at every digit-count boundary of every field.
#include "dump_line.h"
#include "reference_dump.h"

#include <gtest/gtest.h>

#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

using namespace pkt64;
using namespace pkt64::dump;

namespace {

using namespace pkt64::reference;

template <typename... A>
std::string c_format(char const* fmt, A... a)
{
    char buf[512];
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
    for (std::size_t i = n; i < buf.size(); ++i) EXPECT_EQ(buf[i], guard) << "written past the line at " << i;
    return {buf.data(), n};
}

// 0, and for each digit count d: 10^d - 1 and 10^d, up to the limit.
std::vector<std::uint64_t> dec_boundaries(std::uint64_t limit)
{
    std::vector<std::uint64_t> v{0, 1};
    for (std::uint64_t p = 10;; p *= 10) {
        v.push_back(p - 1);
        if (p > limit) break;
        v.push_back(p);
        if (p > limit / 10) break;
    }
    v.push_back(limit);
    return v;
}

std::vector<std::uint32_t> hex_boundaries()
{
    std::vector<std::uint32_t> v{0, 1};
    for (unsigned bits = 4; bits < 32; bits += 4) {
        v.push_back((1u << bits) - 1);
        v.push_back(1u << bits);
    }
    v.push_back(0xFFFFFFFFu);
    return v;
}

std::vector<std::int32_t> signed_boundaries()
{
    std::vector<std::int32_t> v;
    for (auto u : dec_boundaries(std::numeric_limits<std::int32_t>::max())) {
        v.push_back(static_cast<std::int32_t>(u));
        v.push_back(-static_cast<std::int32_t>(u));
    }
    v.push_back(std::numeric_limits<std::int32_t>::min());
    return v;
}

int d(std::uint32_t v) { return static_cast<int>(v); }

}  // namespace

TEST(decimal_count, steps_like_the_number_it_holds)
{
    DecimalCount c = make_count(0);
    EXPECT_EQ(text(c), "0");
    for (std::uint64_t i = 1; i <= 100000; ++i) {
        step(c);
        ASSERT_EQ(text(c), std::to_string(i));
    }
    for (std::uint64_t v : dec_boundaries(std::numeric_limits<std::uint64_t>::max() - 1)) {
        DecimalCount e = make_count(v);
        ASSERT_EQ(text(e), std::to_string(v));
        step(e);
        ASSERT_EQ(text(e), std::to_string(v + 1));
    }
}

TEST(dump_line, every_line_matches_printf_at_every_boundary)
{
    auto const decs = signed_boundaries();
    auto const hexes = hex_boundaries();
    // pkt_cnt never comes near 2^63, where signed and unsigned would differ.
    auto const counts = dec_boundaries(std::numeric_limits<std::int64_t>::max());
    Packet64 const p{0x3ffdcfa7, 0x9e0000c5};
    EventFields const f{39, 5, 133, 79, 0, 255, 128, -1, 0};

    for (std::uint64_t n : counts) {
        DecimalCount const c = make_count(n);
        for (std::uint32_t h : hexes) {
            Packet64 const q{h, ~h};
            EXPECT_EQ(ours([&](char* o) { return put_event_line(o, c, q, f, 0x1ff); }),
                      c_format(event_fmt, n, q.ew2, q.ew1, 39, 5, 133, 79, 0, 255, 128, 0x1ff, -1, 0));
            EXPECT_EQ(ours([&](char* o) { return put_elapsed_time_line(o, c, q, h); }),
                      c_format(elapsed_time_fmt, n, q.ew2, q.ew1, h, d(h)));
            EXPECT_EQ(ours([&](char* o) {
                          return put_horiz_bed_pos_line(o, c, q, {h, d(~h)});
                      }),
                      c_format(horiz_bed_pos_fmt, n, q.ew2, q.ew1, h, d(~h)));
            EXPECT_EQ(ours([&](char* o) { return put_lost_event_tally_line(o, c, q, h); }),
                      c_format(lost_event_tally_fmt, n, q.ew2, q.ew1, d(h)));
            EXPECT_EQ(ours([&](char* o) { return put_sync_error_line(o, c, q); }),
                      c_format(sync_error_fmt, n, q.ew1, q.ew2));
        }
    }
    DecimalCount const c = make_count(1);
    // Each decimal column of the event line on its own, both signs, widest values.
    for (std::int32_t v : decs) {
        auto const u = static_cast<std::uint32_t>(v);
        EventFields g = f;
        for (int col = 0; col < 9; ++col) {
            g = f;
            std::uint32_t* cols[] = {&g.ax, &g.bx, &g.xe, &g.ay, &g.by, &g.ae, &g.be, nullptr, &g.prompt};
            if (cols[col] != nullptr)
                *cols[col] = u;
            else
                g.tof = v;
            EXPECT_EQ(ours([&](char* o) { return put_event_line(o, c, p, g, u); }),
                      c_format(event_fmt, std::uint64_t{1}, p.ew2, p.ew1, d(g.ax), d(g.bx), d(g.xe), d(g.ay), d(g.by),
                               d(g.ae), d(g.be), u, g.tof, d(g.prompt)))
                << "column " << col << " value " << v;
        }
        EXPECT_EQ(ours([&](char* o) { return put_elapsed_time_line(o, c, p, u); }),
                  c_format(elapsed_time_fmt, std::uint64_t{1}, p.ew2, p.ew1, u, v));
        EXPECT_EQ(ours([&](char* o) {
                      return put_horiz_bed_pos_line(o, c, p, {u, v});
                  }),
                  c_format(horiz_bed_pos_fmt, std::uint64_t{1}, p.ew2, p.ew1, u, v));
        EXPECT_EQ(ours([&](char* o) { return put_lost_event_tally_line(o, c, p, u); }),
                  c_format(lost_event_tally_fmt, std::uint64_t{1}, p.ew2, p.ew1, v));
    }
}

TEST(dump_line, the_widest_line_fits_the_computed_maximum)
{
    // Every conversion at its widest at once: a 20-digit count, eight hex
    // digits and "-2147483648" in every decimal column.
    DecimalCount const c = make_count(std::numeric_limits<std::uint64_t>::max());
    std::int32_t const m = std::numeric_limits<std::int32_t>::min();
    auto const um = static_cast<std::uint32_t>(m);
    EventFields const f{um, um, um, um, um, um, um, m, um};
    Packet64 const p{0xFFFFFFFF, 0xFFFFFFFF};
    auto const event = ours([&](char* o) { return put_event_line(o, c, p, f, 0xFFFFFFFF); });
    EXPECT_EQ(event.size(), event_line_max);
    EXPECT_EQ(ours([&](char* o) {
                  return put_horiz_bed_pos_line(o, c, p, {0xFFFFFFFF, m});
              }).size(),
              horiz_bed_pos_line_max);
    EXPECT_EQ(ours([&](char* o) { return put_elapsed_time_line(o, c, p, um); }).size(), elapsed_time_line_max);
    EXPECT_EQ(ours([&](char* o) { return put_lost_event_tally_line(o, c, p, um); }).size(), lost_event_tally_line_max);
    EXPECT_EQ(ours([&](char* o) { return put_sync_error_line(o, c, p); }).size(), sync_error_line_max);
}

TEST(dump_line, every_decoded_value_of_every_event_field_matches_printf)
{
    // The ranges decode_event yields, where the event line takes its tables.
    DecimalCount const c = make_count(42);
    Packet64 const p{0x00010000, 0xc0000000};
    EventFields const base{0, 0, 1, 0, 0, 0, 0, 0, 1};
    struct Column {
        std::uint32_t EventFields::*m;
        std::uint32_t last;
    };
    Column const cols[] = {{&EventFields::ax, 63},  {&EventFields::bx, 63},   {&EventFields::xe, 255},
                           {&EventFields::ay, 127}, {&EventFields::by, 127},  {&EventFields::ae, 255},
                           {&EventFields::be, 255}, {&EventFields::prompt, 1}};
    auto expect = [&](EventFields const& g, std::uint32_t bits) {
        EXPECT_EQ(ours([&](char* o) { return put_event_line(o, c, p, g, bits); }),
                  c_format(event_fmt, std::uint64_t{42}, p.ew2, p.ew1, d(g.ax), d(g.bx), d(g.xe), d(g.ay), d(g.by),
                           d(g.ae), d(g.be), bits, g.tof, d(g.prompt)));
    };
    for (auto const& col : cols)
        for (std::uint32_t v = 0; v <= col.last; ++v) {
            EventFields g = base;
            g.*col.m = v;
            expect(g, 0);
        }
    for (std::int32_t tof = -256; tof <= 255; ++tof) {
        EventFields g = base;
        g.tof = tof;
        expect(g, tof_pattern(tof));
    }
}
