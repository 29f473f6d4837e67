// The library's streaming reader and column decoder on any bytes. The first
// input byte chooses the read mode and the batch size; the rest is the
// stream. Properties:
// - the batches, joined, are the stream's packets up to the first one out of
//   sync, exactly as a loop over the bytes a packet at a time finds them;
// - the end is that loop's end: the fragment length at the end of the input,
//   or the out-of-sync packet with its count, offset and words;
// - batches are numbered without a gap and never exceed the buffer, one
//   packet each when reading a packet at a time;
// - the columns of each batch hold what the per-packet decoders give.
#include "fuzz.h"

#include <pkt64/columns.h>
#include <pkt64/pkt64.h>
#include <pkt64/reader.h>

#include <vector>

using namespace pkt64;

namespace {

void check_columns(Batch const& b)
{
    std::size_t const n = b.packets.size();
    std::vector<std::uint64_t> cnt(4 * n);
    std::vector<std::uint8_t> u8(8 * n);
    std::vector<std::int16_t> tof(n);
    std::vector<std::uint32_t> u32(3 * n);
    std::vector<std::int32_t> hbp_se(n);
    auto row = [&](auto& v, std::size_t i) { return std::span(v).subspan(i * n, n); };
    EventColumns const ev{row(cnt, 0), row(u8, 0), row(u8, 1), row(u8, 2), row(u8, 3),
                          row(u8, 4),  row(u8, 5), row(u8, 6), tof,        row(u8, 7)};
    TagColumns const tags{row(cnt, 1), row(u32, 0), row(cnt, 2), row(u32, 1), hbp_se, row(cnt, 3), row(u32, 2)};
    ColumnCounts const c = decode_columns(b.packets, b.first_pkt_cnt, ev, tags);
    std::size_t k = 0, unrecognised = 0;
    for (std::size_t i = 0; i < n; ++i) {
        Packet64 const p = b.packets[i];
        if (is_tag(p)) {
            if (classify_tag(p) == TAG64_Unrecognised) ++unrecognised;
            continue;
        }
        EventFields const f = decode_event(p);
        PKT64_FUZZ_CHECK(k < c.events && ev.pkt_cnt[k] == b.first_pkt_cnt + i);
        PKT64_FUZZ_CHECK((EventFields{ev.ax[k], ev.bx[k], ev.xe[k], ev.ay[k], ev.by[k], ev.ae[k], ev.be[k], ev.tof[k],
                                      ev.prompt[k]}) == f);
        ++k;
    }
    PKT64_FUZZ_CHECK(k == c.events && unrecognised == c.unrecognised);
    PKT64_FUZZ_CHECK(c.events + c.elapsed_time + c.horiz_bed_pos + c.lost_event_tally + c.unrecognised == n);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size)
{
    if (size == 0) return 0;
    ReadMode const mode = (data[0] & 0x80) != 0 ? ReadMode::packets : ReadMode::blocks;
    std::size_t const batch = 1 + (data[0] & 0x7f);
    ++data;
    --size;

    // The packets and the end, a packet at a time.
    std::vector<Packet64> want;
    ReadEnd want_end{EndKind::end_of_input, static_cast<std::uint8_t>(size % 8), 0, 0, 0, {}};
    for (std::size_t i = 0; i + 8 <= size; i += 8) {
        Packet64 const p = load_packet(data + i);
        if (!is_in_sync(p)) {
            want_end = {EndKind::out_of_sync, 0, 0, want.size(), 8 * want.size(), p};
            break;
        }
        want.push_back(p);
    }
    want_end.pkt_cnt = want.size();

    std::FILE* in = fuzz::open_input(data, size);
    PKT64_FUZZ_CHECK(in != nullptr);
    Reader r = attach_reader(in, mode);
    std::vector<Packet64> buf(batch), got;
    for (Batch b; !(b = read_batch(r, buf)).packets.empty();) {
        PKT64_FUZZ_CHECK(b.first_pkt_cnt == got.size() + 1);
        PKT64_FUZZ_CHECK(b.packets.size() <= (mode == ReadMode::packets ? 1 : batch));
        check_columns(b);
        got.insert(got.end(), b.packets.begin(), b.packets.end());
    }
    PKT64_FUZZ_CHECK(read_batch(r, buf).packets.empty());
    PKT64_FUZZ_CHECK(close_reader(r) == 0);
    std::fclose(in);

    PKT64_FUZZ_CHECK(got == want);
    ReadEnd const& e = r.end;
    PKT64_FUZZ_CHECK(e.kind == want_end.kind && e.pkt_cnt == want_end.pkt_cnt);
    if (e.kind == EndKind::end_of_input) PKT64_FUZZ_CHECK(e.fragment == want_end.fragment);
    if (e.kind == EndKind::out_of_sync) PKT64_FUZZ_CHECK(e.offset == want_end.offset && e.packet == want_end.packet);
    return 0;
}

namespace pkt64::fuzz {

std::span<Seed const> seeds()
{
    // The first byte of each: 0x80 and above reads a packet at a time; the
    // low 7 bits are the batch size less one.
    static constexpr Seed s[] = {
        {"empty stream, blocks of 1", "00"},
        {"a fragment of 7 bytes, one packet at a time", "80  ff ff ff ff ff ff ff"},
        {"the worked example in blocks of 2: events, tags, an unrecognised tag, then out of sync",
         "01  00 00 01 00 00 00 00 c0  a7 cf fd 3f c5 00 00 9e  ff ff 00 40 ff 9f 00 80  00 00 00 40 00 00 00 80"
         "00 00 00 40 08 c4 00 80  ff ff 00 40 0f bc 00 80  00 00 00 c0 00 00 01 00"},
        {"two packets and a fragment of 5 bytes, blocks of 7",
         "06  00 00 01 00 00 00 00 c0  08 00 00 40 00 80 00 80  01 02 03 04 05"},
    };
    return s;
}

}  // namespace pkt64::fuzz
