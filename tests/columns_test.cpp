// decode_strided: every field written at its place in records of any
// layout, and each vector kernel of the packed records giving exactly the
// portable kernel's bytes, on random packets of every kind.
#include <pkt64/columns.h>
#include <pkt64/pkt64.h>

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <vector>

namespace {

using namespace pkt64;

// In-sync packets with random bits (so every field takes every value), one
// in `tags` about a tag (of each recognised kind, or of a random code): a
// third, say, or as few as in a run, which leaves long runs of events.
std::vector<Packet64> random_packets(std::size_t n, std::uint32_t seed, std::uint32_t tags = 3)
{
    std::mt19937 g(seed);
    std::vector<Packet64> p(n);
    for (auto& x : p) {
        x = {static_cast<std::uint32_t>(g()) & 0x3FFFFFFFu, static_cast<std::uint32_t>(g()) | 0x80000000u};
        switch (g() % (4 * tags)) {
        case 0: x = encode_elapsed_time(static_cast<std::uint32_t>(g()) & 0x1FFFFFFFu); break;
        case 1: x = encode_horiz_bed_pos(static_cast<std::int32_t>(g() % 0x100000u) - 0x80000); break;
        case 2: x = encode_lost_event_tally(static_cast<std::uint32_t>(g()) & 0xFFFFFu); break;
        case 3: x.ew1 |= 0x40000000u; break;  // a tag of a random code
        default: break;
        }
    }
    return p;
}

// Records of `stride` bytes (at least 18) from byte `skew` of a buffer
// filled with 0xA5, for `room` events, the packed layout at `at` in each.
struct Records {
    std::vector<unsigned char> buf;
    StridedEventColumns ev{};

    Records(std::size_t room, std::size_t stride, std::size_t skew, std::size_t at = 0, bool timed = false)
        : buf(skew + room * stride + 64, 0xA5)
    {
        unsigned char* b = buf.data() + skew + at;
        ev.pkt_cnt = {b, stride, room};
        Strided<std::uint8_t>* bytes[] = {&ev.ax, &ev.bx, &ev.xe, &ev.ay, &ev.by, &ev.ae, &ev.be};
        for (std::size_t k = 0; k < 7; ++k) *bytes[k] = {b + 8 + k, stride, room};
        ev.tof = {b + 15, stride, room};
        ev.prompt = {b + 17, stride, room};
        if (timed) {
            ev.ms = {b + 18, stride, room};
            ev.hbp_se = {b + 22, stride, room};
        }
    }
};

template <typename T>
T at(Strided<T> const& c, std::size_t i)
{
    T v;
    std::memcpy(&v, static_cast<unsigned char const*>(c.data) + i * c.stride, sizeof v);
    return v;
}

struct Tags {
    std::vector<std::uint64_t> et_cnt, hb_cnt, lt_cnt;
    std::vector<std::uint32_t> ms, hbp, lost;
    std::vector<std::int32_t> hbp_se;
    StridedTagColumns cols{};

    explicit Tags(std::size_t n) : et_cnt(n), hb_cnt(n), lt_cnt(n), ms(n), hbp(n), lost(n), hbp_se(n)
    {
        cols = {{et_cnt.data(), 8, n}, {ms.data(), 4, n},     {hb_cnt.data(), 8, n}, {hbp.data(), 4, n},
                {hbp_se.data(), 4, n}, {lt_cnt.data(), 8, n}, {lost.data(), 4, n}};
    }
};

struct KernelGuard {
    ~KernelGuard() { use_record_kernel(nullptr); }
};

TEST(DecodeStrided, EveryKernelGivesThePortableBytes)
{
    KernelGuard const g;
    ASSERT_STREQ(record_kernels()[0], "portable");
    ASSERT_FALSE(use_record_kernel("no such kernel"));
    // Lengths about the kernels' groups of 8 and 16 and the chunk of 1024;
    // strides of the packed record, odd ones, and one with fields after it;
    // records starting at odd addresses.
    for (std::size_t n : {0u, 1u, 7u, 8u, 15u, 17u, 33u, 1023u, 1025u, 5000u})
        for (std::size_t stride : {18u, 19u, 26u, 33u})
            for (std::size_t skew : {0u, 1u, 3u})
                for (std::uint32_t tags : {3u, 50u}) {
                    auto const packets =
                        random_packets(n, static_cast<std::uint32_t>(n * 131 + stride * 7 + skew), tags);
                    std::vector<unsigned char> want;
                    for (char const* k : record_kernels()) {
                        SCOPED_TRACE(std::string(k) + " n=" + std::to_string(n) + " stride=" + std::to_string(stride) +
                                     " skew=" + std::to_string(skew) + " tags=1/" + std::to_string(tags));
                        ASSERT_TRUE(use_record_kernel(k));
                        ASSERT_STREQ(record_kernel(), k);
                        Records r(n, stride, skew, 0, stride >= 26);
                        Tags t(n);
                        TimeState time{};
                        KindCounts const c = decode_strided(packets, 1, r.ev, t.cols, &time);
                        EXPECT_EQ(c.packets, n);
                        if (want.empty()) want = r.buf;
                        EXPECT_TRUE(r.buf == want);
                    }
                }
}

// Against the decoders of one packet at a time, for records laid out as
// the packed ones and for fields in another order, a stride apart that is
// no multiple of any of them.
TEST(DecodeStrided, FieldsAreThoseOfEachPacket)
{
    std::size_t const n = 3001;
    auto const packets = random_packets(n, 7, 20);
    Records packed(n, 26, 1, 0, true);
    // Another layout: prompt, tof, ms, then the rest reversed, 37 bytes.
    std::vector<unsigned char> buf(n * 37 + 1);
    unsigned char* b = buf.data() + 1;
    StridedEventColumns odd{};
    odd.prompt = {b, 37, n};
    odd.tof = {b + 1, 37, n};
    odd.ms = {b + 3, 37, n};
    odd.hbp_se = {b + 7, 37, n};
    odd.pkt_cnt = {b + 11, 37, n};
    Strided<std::uint8_t>* bytes[] = {&odd.be, &odd.ae, &odd.by, &odd.ay, &odd.xe, &odd.bx, &odd.ax};
    for (std::size_t k = 0; k < 7; ++k) *bytes[k] = {b + 19 + k, 37, n};
    KernelGuard const g;
    for (char const* k : record_kernels())
        for (StridedEventColumns const* ev : {&packed.ev, &odd}) {
            SCOPED_TRACE(std::string(k) + (ev == &odd ? " odd layout" : " packed"));
            ASSERT_TRUE(use_record_kernel(k));
            Tags t(n);
            TimeState time{};
            KindCounts const c = decode_strided(packets, 100, *ev, t.cols, &time);
            TimeState now{};
            std::size_t e = 0, et = 0, hb = 0, lt = 0, un = 0;
            for (std::size_t i = 0; i < n; ++i) {
                Packet64 const p = packets[i];
                std::uint64_t const cnt = 100 + i;
                if (!is_tag(p)) {
                    EventFields const f = decode_event(p);
                    ASSERT_EQ(at(ev->pkt_cnt, e), cnt);
                    EXPECT_EQ(at(ev->ax, e), f.ax);
                    EXPECT_EQ(at(ev->bx, e), f.bx);
                    EXPECT_EQ(at(ev->xe, e), f.xe);
                    EXPECT_EQ(at(ev->ay, e), f.ay);
                    EXPECT_EQ(at(ev->by, e), f.by);
                    EXPECT_EQ(at(ev->ae, e), f.ae);
                    EXPECT_EQ(at(ev->be, e), f.be);
                    EXPECT_EQ(at(ev->tof, e), f.tof);
                    EXPECT_EQ(at(ev->prompt, e), f.prompt);
                    EXPECT_EQ(at(ev->ms, e), now.ms);
                    EXPECT_EQ(at(ev->hbp_se, e), now.hbp_se);
                    ++e;
                    continue;
                }
                switch (classify_tag(p)) {
                case TAG64_ElapsedTime:
                    EXPECT_EQ(t.et_cnt[et], cnt);
                    EXPECT_EQ(t.ms[et++], decode_elapsed_time(p));
                    now.ms = static_cast<std::int32_t>(decode_elapsed_time(p));
                    break;
                case TAG64_HorizBedPos:
                    EXPECT_EQ(t.hb_cnt[hb], cnt);
                    EXPECT_EQ(t.hbp[hb], decode_horiz_bed_pos(p).hbp);
                    EXPECT_EQ(t.hbp_se[hb++], decode_horiz_bed_pos(p).hbp_se);
                    now.hbp_se = decode_horiz_bed_pos(p).hbp_se;
                    break;
                case TAG64_LostEventTally:
                    EXPECT_EQ(t.lt_cnt[lt], cnt);
                    EXPECT_EQ(t.lost[lt++], decode_lost_event_tally(p));
                    break;
                case TAG64_Unrecognised: ++un; break;
                }
            }
            KindCounts const want{n, e, et, hb, lt, un};
            EXPECT_EQ(c, want);
            EXPECT_EQ(time.ms, now.ms);
            EXPECT_EQ(time.hbp_se, now.hbp_se);
        }
}

// Records with room for fewer events than the packets hold: the decode
// stops before the first event with no room, as decode_columns does, and
// not a byte past the last record is written, whatever the kernel.
TEST(DecodeStrided, StopsWhereTheRecordsEnd)
{
    KernelGuard const g;
    auto const packets = random_packets(2000, 11, 50);
    for (std::size_t room : {5u, 16u, 17u, 1024u, 1100u})
        for (char const* k : record_kernels()) {
            SCOPED_TRACE(std::string(k) + " room=" + std::to_string(room));
            ASSERT_TRUE(use_record_kernel(k));
            Records r(room, 18, 1);
            Tags t(2000);
            KindCounts const c = decode_strided(packets, 1, r.ev, t.cols);
            std::vector<std::uint64_t> cnt(room);
            std::vector<std::uint8_t> ax(room);
            std::vector<std::uint64_t> et(2000), hb(2000), lt(2000);
            std::vector<std::uint32_t> ms(2000), hbp(2000), lost(2000);
            std::vector<std::int32_t> hbp_se(2000);
            EventColumns ev{};
            ev.pkt_cnt = cnt;
            ev.ax = ax;
            KindCounts const want = decode_columns(packets, 1, ev, {et, ms, hb, hbp, hbp_se, lt, lost});
            EXPECT_EQ(c, want);
            EXPECT_EQ(c.events, room);
            for (std::size_t i = 1 + room * 18; i < r.buf.size(); ++i) ASSERT_EQ(r.buf[i], 0xA5) << i;
            EXPECT_EQ(r.buf[0], 0xA5);
            for (std::size_t i = 0; i < room; ++i) {
                ASSERT_EQ(at(r.ev.pkt_cnt, i), cnt[i]);
                ASSERT_EQ(at(r.ev.ax, i), ax[i]);
            }
        }
}

}  // namespace
