// The ends of the programs' output through streams that fail on demand:
// pkt64gen's file (every write and the close are checked) and the final
// flush and close of standard output in both programs.
#include "cli.h"
#include "gen.h"
#include "support/failing_stream.h"
#include "support/golden.h"

#include <gtest/gtest.h>

#include <string>

using namespace pkt64::test;

namespace {

// Each test here needs streams whose writes or close can be made to fail. A skip in SetUp keeps
// the test body from running where there are none.
class OutputFailure : public testing::Test {
protected:
    void SetUp() override
    {
        if (!have_failing_streams) GTEST_SKIP() << no_failing_streams;
    }
};

}  // namespace

TEST_F(OutputFailure, pkt64gen_reports_a_failed_write_or_close_of_its_file)
{
    std::string const golden = golden_pattern_bytes();
    // Pins the size that the cases below rely on: 1429 packets of 8 bytes make 11432, which is
    // 2ca8 in the summary's hex, and 11431 is the index of the last byte.
    ASSERT_EQ(golden.size(), 11432u);
    struct Case {
        char const* what;
        // How many bytes the stream takes before it refuses: with 5000, exactly the first 5000
        // bytes of the pattern are expected in written.
        std::size_t fail_at;
        bool close_fails;
        char const* console;
        int status;
    };
    char const* const summary = " number of 64-bit packets output: 1429 file size: 2ca8\n";
    char const* const error = "Write error out.bin\n";
    Case const cases[] = {
        {"nothing fails", never, false, summary, 0},
        {"the first write", 0, false, error, 1},
        {"a write in the middle", 5000, false, error, 1},
        {"the last byte", 11431, false, error, 1},
        {"only the close, after every byte was taken", never, true, error, 1},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.what);
        FailingOutput file{.fail_at = c.fail_at, .close_fails = c.close_fails, .buffered = true};
        FailingOutput console;
        std::FILE* const f = open_failing_output(file);
        std::FILE* const con = open_failing_output(console);
        ASSERT_TRUE(f != nullptr && con != nullptr);
        int const status = pkt64::gen::write_pattern_file(f, "out.bin", con);  // closes f
        // Closing flushes what the stream may still hold, so console.written is complete before it
        // is compared.
        std::fclose(con);
        EXPECT_EQ(console.written, c.console);
        EXPECT_EQ(status, c.status);
        // The bytes before the failure went out as the pattern has them.
        EXPECT_TRUE(file.written == golden.substr(0, std::min(file.fail_at, golden.size())));
    }
}

TEST_F(OutputFailure, finish_stream_sees_every_way_output_can_be_lost)
{
    struct Case {
        char const* what;
        FailingOutput dst;
        std::size_t earlier_writes;  // bytes written unbuffered before the end, so a refusal shows at once
        bool ok;
    };
    Case const cases[] = {
        {"nothing fails", {.buffered = true}, 0, true},
        {"an earlier write failed", {.fail_at = 3}, 5, false},
        {"the flush of the buffered line", {.fail_at = 3, .buffered = true}, 0, false},
        {"the close alone", {.close_fails = true, .buffered = true}, 0, false},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.what);
        // A copy, since the table is const and the stream records what it took in its
        // FailingOutput.
        FailingOutput dst = c.dst;
        std::FILE* const f = open_failing_output(dst);
        ASSERT_NE(f, nullptr);
        // With earlier_writes 0 this writes nothing and the line goes out through fputs below.
        // With 5 it is the whole line, of which a fail_at of 3 lets only "lin" through.
        std::fwrite("line\n", 1, c.earlier_writes, f);
        if (c.earlier_writes == 0) std::fputs("line\n", f);
        // The result has to cover an error left on the stream by an earlier write as well as a
        // failure of the flush or the close.
        EXPECT_EQ(pkt64::cli::finish_stream(f), c.ok);  // closes f
        EXPECT_EQ(dst.written, std::string("line\n").substr(0, std::min<std::size_t>(dst.fail_at, 5)));
    }
}

#if defined(__GLIBC__)  // where stdout and stderr are variables a test may set
TEST_F(OutputFailure, finish_stdout_reports_a_failed_close_of_standard_output)
{
    struct Case {
        bool close_fails;
        // A failed close turns status 0 into 1; when the close succeeds, the given status comes
        // back unchanged.
        int status, expected_status;
        char const* err;
    };
    Case const cases[] = {
        {false, 0, 0, ""},
        {false, 1, 1, ""},
        {true, 0, 1, "Write error on standard output\n"},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(testing::Message() << "close fails " << c.close_fails << ", status " << c.status);
        FailingOutput out{.close_fails = c.close_fails, .buffered = true};
        FailingOutput err;
        std::FILE* const saved_out = stdout;
        std::FILE* const saved_err = stderr;
        stdout = open_failing_output(out);
        stderr = open_failing_output(err);
        std::fputs(" a line\n", stdout);
        int const status = pkt64::cli::finish_stdout(c.status);  // closes the failing stdout
        std::fclose(stderr);
        // Put back before the checks, so that a failed expectation is reported on the real streams
        // and nothing writes to the closed ones.
        stdout = saved_out;
        stderr = saved_err;
        EXPECT_EQ(status, c.expected_status);
        EXPECT_EQ(out.written, " a line\n");
        EXPECT_EQ(err.written, c.err);
    }
}
#endif
