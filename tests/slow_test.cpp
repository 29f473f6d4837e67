// The packet count past 2^32: 2^32 unrecognised tags (counted, never
// printed) and one event streamed through a named pipe, 32 GiB in all. The
// event's line must show pkt_cnt 4294967297. Labelled "slow": off the
// default run, run by CI.
#include "support/run.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <thread>

#include <csignal>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace pkt64::test;
namespace fs = std::filesystem;

TEST(slow, pkt_cnt_counts_past_2_to_the_32_through_a_named_pipe)
{
    fs::path const dir = fresh_dir("slow");
    std::string const fifo = (dir / "fifo").string();
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    signal(SIGPIPE, SIG_IGN);

    std::thread feeder([&] {
        int const fd = open(fifo.c_str(), O_WRONLY);
        if (fd < 0) return;
        constexpr std::uint64_t per_block = std::uint64_t{1} << 17;  // 1 MiB of packets
        std::string block;
        for (std::uint64_t i = 0; i < per_block; ++i) block += le_bytes({{0x40000000, 0x80000000}});
        auto put = [fd](std::string const& b) {
            for (std::size_t done = 0; done < b.size();) {
                ssize_t const n = write(fd, b.data() + done, b.size() - done);
                if (n <= 0) return false;
                done += static_cast<std::size_t>(n);
            }
            return true;
        };
        bool ok = true;
        for (std::uint64_t i = 0; ok && i < (std::uint64_t{1} << 32) / per_block; ++i) ok = put(block);
        if (ok) put(le_bytes({{0x00010000, 0xc0000000}}));
        close(fd);
    });
    Result const r = run(PKT64DUMP_PATH, {"pkt64dump", fifo});
    feeder.join();
    EXPECT_EQ(r.out,
              " EVENT: pkt_cnt: 4294967297 ew2 ew1(h): c0000000    10000 ax bx:  0  0 xe   1 ay by:  0  0 ae,be:   0   "
              "0 tof(h):   0 tof_se(d):    0 prompt: 1\n");
    EXPECT_EQ(r.status, 0);
    fs::remove_all(dir);
}
