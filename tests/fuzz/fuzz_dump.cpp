// pkt64dump's read loop and line formatter on any bytes, through the same
// dump_packets the program runs, reading from a memory stream. Properties:
// - it never crashes, and reports the end of the input or a sync error;
// - it prints one line per in-sync recognised packet up to the first packet
//   out of sync, and then the sync-error line;
// - its output is byte for byte what the straightforward dumper prints with
//   snprintf-family calls of each line's format string;
// - reading in large blocks and a packet at a time give the same output.
#include "dump.h"
#include "fuzz.h"
#include "reference_dump.h"

#include <pkt64/pkt64.h>

#include <algorithm>

using namespace pkt64;

namespace {

struct Run {
    dump::DumpEnd end;
    std::string out;
};

Run run_dump(std::uint8_t const* data, std::size_t size, dump::Mode mode)
{
    std::FILE* in = fuzz::open_input(data, size);
    fuzz::Output out = fuzz::open_output();
    PKT64_FUZZ_CHECK(in != nullptr && out.f != nullptr);
    dump::DumpEnd const end = dump::dump_packets(in, out.f, mode);
    std::fclose(in);
    return {end, fuzz::close_output(out)};
}

// The lines the input must make, counted from the packets themselves.
struct Expected {
    std::size_t lines = 0;
    bool sync_error = false;
};

Expected expected_lines(std::uint8_t const* data, std::size_t size)
{
    Expected e;
    for (std::size_t i = 0; i + 8 <= size; i += 8) {
        Packet64 const p = load_packet(data + i);
        if (!is_in_sync(p)) {
            e.sync_error = true;
            ++e.lines;
            break;
        }
        if (!is_tag(p) || classify_tag(p) != TAG64_Unrecognised) ++e.lines;
    }
    return e;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size)
{
    Run const bulk = run_dump(data, size, {true, false});
    Run const each = run_dump(data, size, {false, true});

    std::FILE* in = fuzz::open_input(data, size);
    fuzz::Output ref = fuzz::open_output();
    int const ref_status = reference::dump(in, ref.f);
    std::fclose(in);
    std::string const ref_out = fuzz::close_output(ref);

    Expected const e = expected_lines(data, size);
    PKT64_FUZZ_CHECK(bulk.end == (e.sync_error ? dump::DumpEnd::sync_error : dump::DumpEnd::end_of_input));
    PKT64_FUZZ_CHECK(static_cast<std::size_t>(std::count(bulk.out.begin(), bulk.out.end(), '\n')) == e.lines);
    PKT64_FUZZ_CHECK(ref_status == (e.sync_error ? 1 : 0));
    PKT64_FUZZ_CHECK(bulk.out == ref_out);
    PKT64_FUZZ_CHECK(each.end == bulk.end);
    PKT64_FUZZ_CHECK(each.out == bulk.out);
    return 0;
}

namespace pkt64::fuzz {

std::span<Seed const> seeds()
{
    static constexpr Seed s[] = {
        {"empty input", ""},
        {"a fragment of 7 bytes", "ff ff ff ff ff ff ff"},
        {"the worked example: events, tags, an unrecognised tag, then out of sync",
         "00 00 01 00 00 00 00 c0  a7 cf fd 3f c5 00 00 9e  ff ff 00 40 ff 9f 00 80  00 00 00 40 00 00 00 80"
         "00 00 00 40 08 c4 00 80  ff ff 00 40 0f bc 00 80  00 00 00 c0 00 00 01 00"},
        {"every event field at its widest", "ff ff ff 3f ff ff ff df"},
        {"tags made elsewhere: hbp 0xf01234, lost 16777215, ms with ignored bits",
         "34 12 00 40 f0 c4 00 80  ff ff 00 40 ff bf 00 80  34 12 ff 7f 01 80 ff ff"},
        {"a packet, then a fragment of 5 bytes", "00 00 01 00 00 00 00 c0  01 02 03 04 05"},
    };
    return s;
}

}  // namespace pkt64::fuzz
