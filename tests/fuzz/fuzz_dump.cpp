// pkt64dump's read loop and line formatter on any bytes, through the same
// dump_packets the program runs, reading from a memory stream. Properties:
// - it never crashes, and reports the end of the input or a sync error;
// - it prints one line per in-sync recognised packet up to the first packet
//   out of sync, and then the sync-error line;
// - its output is byte for byte what the straightforward dumper prints with
//   snprintf-family calls of each line's format string;
// - reading in large blocks and a packet at a time, writing in the blocks
//   for a file or for a pipe, give the same output.
// The same input also chooses a fault, in its first 4 bytes, and the rest is
// read through streams that fail on demand (where the C library can make
// them):
//   byte 0, bit 0: 0 a read fails, 1 a write is refused from a byte on;
//   byte 0, bit 1: the failed read is the only one (the stream would go on);
//   bytes 1-2: the byte of the input or of the output where it happens,
//              least significant byte first;
//   byte 3: the largest piece one read hands out, as a pipe does (0: all
//           that is asked).
// Properties: the lines are exactly the straightforward dumper's lines of
// the packets before the fault (all of them for a refused write, cut at the
// refused byte), and the run ends with the read error, the refused write, or
// the end the input would have had without the fault; after a failed read
// nothing more is read, after a refused write nothing more is written.
#include "dump.h"
#include "fuzz.h"
#include "reference_dump.h"
#include "support/failing_stream.h"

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

struct Reference {
    int status;  // 0 at the end of the input, 1 after the sync-error line
    std::string out;
};

Reference reference_dump(std::uint8_t const* data, std::size_t size)
{
    std::FILE* in = fuzz::open_input(data, size);
    fuzz::Output out = fuzz::open_output();
    PKT64_FUZZ_CHECK(in != nullptr && out.f != nullptr);
    int const status = reference::dump(in, out.f);
    std::fclose(in);
    return {status, fuzz::close_output(out)};
}

void check_fault(std::uint8_t const* data, std::size_t size)
{
    if (!test::have_failing_streams || size < 4) return;
    bool const write_fault = (data[0] & 1) != 0;
    bool const fails_once = (data[0] & 2) != 0;
    std::size_t const at = std::size_t{data[1]} | std::size_t{data[2]} << 8;
    std::size_t const chunk = data[3];
    std::uint8_t const* const bytes = data + 4;
    std::size_t const n = size - 4;

    // Without a refused write, the run ends where the input would have it end
    // or at the failed read, and prints the lines of the packets before it.
    Reference const whole = reference_dump(bytes, n);
    Reference const before_read = write_fault ? whole : reference_dump(bytes, std::min(at, n));
    for (dump::Mode const mode :
         {dump::Mode{true, false, false}, dump::Mode{true, false, true}, dump::Mode{false, true, false}}) {
        test::FailingInput in{.bytes = std::string(reinterpret_cast<char const*>(bytes), n),
                              .fail_at = write_fault ? test::never : at,
                              .chunk = chunk,
                              .fails_once = fails_once};
        test::FailingOutput out{.fail_at = write_fault ? at : test::never};
        std::FILE* const i = test::open_failing_input(in);
        std::FILE* const o = test::open_failing_output(out);
        PKT64_FUZZ_CHECK(i != nullptr && o != nullptr);
        dump::DumpEnd const end = dump::dump_packets(i, o, mode);
        std::fclose(i);
        std::fclose(o);

        if (write_fault && at < whole.out.size()) {
            PKT64_FUZZ_CHECK(end == dump::DumpEnd::write_error);
            PKT64_FUZZ_CHECK(out.written == whole.out.substr(0, at));
            PKT64_FUZZ_CHECK(out.writes_after_failure == 0);
            continue;
        }
        dump::DumpEnd const expected = before_read.status == 1   ? dump::DumpEnd::sync_error
                                       : !write_fault && at <= n ? dump::DumpEnd::read_error
                                                                 : dump::DumpEnd::end_of_input;
        PKT64_FUZZ_CHECK(end == expected);
        PKT64_FUZZ_CHECK(out.written == before_read.out);
        PKT64_FUZZ_CHECK(in.reads_after_failure == 0);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size)
{
    Run const bulk = run_dump(data, size, {true, false, false});
    Run const piped = run_dump(data, size, {true, false, true});
    Run const each = run_dump(data, size, {false, true, false});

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
    PKT64_FUZZ_CHECK(each.end == bulk.end && piped.end == bulk.end);
    PKT64_FUZZ_CHECK(each.out == bulk.out && piped.out == bulk.out);

    check_fault(data, size);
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
        // Faults: a header of 4 bytes, then the worked example.
        {"a read fails once inside packet 2, in pieces of 5 bytes: the sync error after it is never reached",
         "02 0d 00 05  00 00 01 00 00 00 00 c0  a7 cf fd 3f c5 00 00 9e  ff ff 00 40 ff 9f 00 80  00 00 00 40 00 00 00 80"
         "00 00 00 40 08 c4 00 80  ff ff 00 40 0f bc 00 80  00 00 00 c0 00 00 01 00"},
        {"a read fails at the packet boundary before packet 4, and every later read fails",
         "00 18 00 00  00 00 01 00 00 00 00 c0  a7 cf fd 3f c5 00 00 9e  ff ff 00 40 ff 9f 00 80  00 00 00 40 00 00 00 80"
         "00 00 00 40 08 c4 00 80  ff ff 00 40 0f bc 00 80  00 00 00 c0 00 00 01 00"},
        {"a write is refused inside the second line",
         "01 c8 00 00  00 00 01 00 00 00 00 c0  a7 cf fd 3f c5 00 00 9e  ff ff 00 40 ff 9f 00 80  00 00 00 40 00 00 00 80"
         "00 00 00 40 08 c4 00 80  ff ff 00 40 0f bc 00 80  00 00 00 c0 00 00 01 00"},
    };
    return s;
}

}  // namespace pkt64::fuzz
