// dump_packets, the read loop of pkt64dump, through streams that fail on
// demand: a read error ends the run where it happens, whatever the chunking
// of the input, and a refused write ends it at once. Expected lines come from
// the golden pattern, printed by the straightforward dumper, and from the
// worked example in doc/format.md.
#include "dump.h"
#include "reference_dump.h"
#include "support/failing_stream.h"
#include "support/golden.h"
#include "support/worked_example.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <ostream>
#include <string>

namespace pkt64::dump {
// Names for the messages of failed expectations.
void PrintTo(DumpEnd e, std::ostream* os)
{
    constexpr char const* names[] = {"end_of_input", "sync_error", "read_error", "write_error"};
    *os << names[static_cast<int>(e)];
}
}  // namespace pkt64::dump

using namespace pkt64::test;
using pkt64::dump::DumpEnd;
using pkt64::dump::Mode;

namespace {

// A regular file, read in blocks, written into a file or into a pipe; a
// pipe or device, read as packets arrive and printed a line at a time, as on
// a terminal.
struct NamedMode {
    char const* what;
    Mode mode;
};
constexpr NamedMode modes[] = {{"whole file", {true, false, false}},
                               {"whole file into a pipe", {true, false, true}},
                               {"a packet at a time", {false, true, false}}};

struct Outcome {
    DumpEnd end;
    std::string out;
};

Outcome dump(FailingInput& in, FailingOutput& out, Mode mode)
{
    std::FILE* const i = open_failing_input(in);
    std::FILE* const o = open_failing_output(out);
    EXPECT_TRUE(i != nullptr && o != nullptr);
    DumpEnd const end = pkt64::dump::dump_packets(i, o, mode);
    std::fclose(i);
    std::fclose(o);
    return {end, out.written};
}

// What the straightforward dumper prints for `bytes`, read to their end.
std::string reference_lines(std::string const& bytes)
{
    FailingInput in{.bytes = bytes};
    FailingOutput out;
    std::FILE* const i = open_failing_input(in);
    std::FILE* const o = open_failing_output(out);
    pkt64::reference::dump(i, o);
    std::fclose(i);
    std::fclose(o);
    return out.written;
}

// The first n lines of `text`.
std::string first_lines(std::string const& text, std::size_t n)
{
    std::size_t end = 0;
    for (; n > 0; --n) end = text.find('\n', end) + 1;
    return text.substr(0, end);
}

class DumpFailure : public testing::Test {
protected:
    void SetUp() override
    {
        if (!have_failing_streams) GTEST_SKIP() << no_failing_streams;
        pattern = golden_pattern_bytes();
        pattern_lines = reference_lines(pattern);
    }
    std::string pattern;
    std::string pattern_lines;  // one line per packet
};

}  // namespace

TEST_F(DumpFailure, a_read_error_ends_the_run_where_it_happens)
{
    ASSERT_EQ(pattern.size(), 11432u);
    // Every read fails only once, then the stream would go on (as a fault
    // injected into one system call does): a loop that reads past a failure
    // shows it in its lines, and in the count of reads asked after it.
    struct Case {
        char const* what;
        std::string bytes;
        std::size_t fail_at, chunk;
    };
    std::string const zero_packet(8, '\0');
    Case const cases[] = {
        {"the first read", pattern, 0, 0},
        {"at a packet boundary", pattern, 8 * 700, 0},
        {"inside a packet", pattern, 8 * 700 + 3, 0},
        {"inside a word, in pipe-sized pieces", pattern, 8 * 700 + 6, 1000},
        // As a named pipe fed 1001 bytes at a time, its third read failing:
        // 250 packets and 2 bytes have come, and the packet out of sync after
        // the failure must never be reached.
        {"after a partial packet was buffered", pattern.substr(0, 4000) + zero_packet, 2002, 1001},
        {"where the end of the input would have come", pattern, pattern.size(), 0},
    };
    for (auto const& m : modes)
        for (auto const& c : cases) {
            SCOPED_TRACE(testing::Message() << m.what << ", " << c.what);
            FailingInput in{.bytes = c.bytes, .fail_at = c.fail_at, .chunk = c.chunk, .fails_once = true};
            FailingOutput out;
            Outcome const r = dump(in, out, m.mode);
            EXPECT_TRUE(in.failed);
            EXPECT_EQ(r.end, DumpEnd::read_error);
            // The lines of the packets completed before the failure stand.
            EXPECT_TRUE(r.out == first_lines(pattern_lines, c.fail_at / 8))
                << "lines printed: " << std::count(r.out.begin(), r.out.end(), '\n');
            EXPECT_EQ(in.reads_after_failure, 0u);
        }
}

TEST_F(DumpFailure, a_read_error_that_every_later_read_repeats)
{
    for (auto const& m : modes) {
        SCOPED_TRACE(m.what);
        FailingInput in{.bytes = pattern, .fail_at = 8 * 900 + 5, .chunk = 1001};
        FailingOutput out;
        Outcome const r = dump(in, out, m.mode);
        EXPECT_EQ(r.end, DumpEnd::read_error);
        EXPECT_TRUE(r.out == first_lines(pattern_lines, 900));
        EXPECT_EQ(in.reads_after_failure, 0u);
    }
}

TEST_F(DumpFailure, the_streams_themselves_serve_the_whole_pattern)
{
    // Without a failure, in pieces of any size, the run reads to the end.
    for (auto const& m : modes)
        for (std::size_t chunk : {0u, 1u, 7u, 1001u}) {
            SCOPED_TRACE(testing::Message() << m.what << ", pieces of " << chunk);
            FailingInput in{.bytes = pattern, .chunk = chunk};
            FailingOutput out;
            Outcome const r = dump(in, out, m.mode);
            EXPECT_EQ(r.end, DumpEnd::end_of_input);
            EXPECT_TRUE(r.out == pattern_lines);
            EXPECT_FALSE(in.failed);
        }
}

TEST_F(DumpFailure, a_refused_write_ends_the_run)
{
    // The pattern over and over, for a text of several of the dump's blocks:
    // the first, one in the middle, the final flush.
    std::string many;
    while (many.size() < 8 * pattern.size()) many += pattern;
    std::string const many_lines = reference_lines(many);
    ASSERT_GT(many_lines.size(), 4 * pkt64::dump::output_block_size);
    struct Case {
        char const* what;
        std::string bytes;
        std::string lines;  // all the lines the input makes
        std::size_t fail_at;
    };
    Case const cases[] = {
        {"the first block", many, many_lines, 100},
        {"a middle block", many, many_lines, many_lines.size() / 2},
        {"the final flush", many, many_lines, many_lines.size() - 1},
        // The worked example ends out of sync: its last line is refused.
        {"the sync-error line's flush", le_bytes(example), example_out,
         example_out.size() - example_sync_error_line.size()},
    };
    for (auto const& m : modes)
        for (auto const& c : cases) {
            SCOPED_TRACE(testing::Message() << m.what << ", " << c.what);
            FailingInput in{.bytes = c.bytes};
            FailingOutput out{.fail_at = c.fail_at};
            Outcome const r = dump(in, out, m.mode);
            EXPECT_EQ(r.end, DumpEnd::write_error);
            EXPECT_TRUE(r.out == c.lines.substr(0, c.fail_at));
            EXPECT_EQ(out.writes_after_failure, 0u);  // the run ended at the refusal
        }
}
