// Files cut short while the parallel passes read them, from their map or by
// offset: input_changed for the call that meets it, never a crash, and
// never a result.
#include "decoded.h"
#include "support/run.h"

#include <pkt64/parallel.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#if !defined(_WIN32)
#include <sys/mman.h>
#include <unistd.h>
#endif

using namespace pkt64;
namespace fs = std::filesystem;

namespace {

// Events numbered in their ax..be fields, with an elapsed-time tag every
// 1000 packets: `n` of them, all in sync, as the file stores them.
std::vector<Packet64> packets(std::size_t n)
{
    std::vector<Packet64> v;
    v.reserve(n);
    for (std::uint32_t i = 0; i < n; ++i)
        v.push_back(i % 1000 == 0 ? encode_elapsed_time(i)
                                  : encode_event({i & 63, i >> 6 & 63, i >> 3 & 255, 0, 0, 0, 0, 0, 0}));
    return v;
}

fs::path write_file(std::string const& name, std::vector<Packet64> const& v)
{
    std::string b(v.size() * packet_size, '\0');
    for (std::size_t i = 0; i < v.size(); ++i)
        store_packet(v[i], reinterpret_cast<unsigned char*>(b.data()) + i * packet_size);
    fs::path const p = test::temp_path("truncated_test_" + name);
    std::ofstream(p, std::ios::binary) << b;
    return p;
}

constexpr std::size_t n = 200000;  // 1.6 MB: many pages, many blocks

// Sizes a file is cut to: none left, within its first page, at a page's
// edge, and within its last block.
constexpr std::uintmax_t cuts[] = {0, 4000, 65536, n* packet_size - 4096 - 8, n* packet_size - 8};

// The second pass's ways of reading a scan: columns (in the map), the
// counts of the last packets (in the map), and a caller's visitor (copies
// of the map).
int second_pass(Scan const& s, std::string const& how)
{
    if (how == "columns") {
        fuzz::Decoded d;
        return fuzz::decode_all(s, d);
    }
    if (how == "count") {
        KindCounts c;
        return count_range(s, {s.counts.packets - 100, 100}, c);  // a part of a slice: read
    }
    return visit_range(s, whole_range(s), unbounded, [](Block const&) { return 0; });
}

char const* const second_passes[] = {"columns", "count", "visitor"};

#if !defined(_WIN32)
// A SIGBUS that is not the library's own, after the library has put its
// handler in place, still reaches the handler that was there before it: a
// fault on a map of another file, and one sent by the process.
extern "C" void exit_42(int) { _exit(42); }

void fault_elsewhere(bool sent)
{
    struct sigaction a {};
    a.sa_handler = exit_42;
    sigemptyset(&a.sa_mask);
    sigaction(SIGBUS, &a, nullptr);
    fs::path const path = write_file("elsewhere", packets(n));
    File f;
    if (open_file(f, path.string().c_str()) != 0) _exit(1);
    Scan s;
    if (scan_packets(s, file_input(f.file), {}) != 0) _exit(2);  // the library's handler, now in place
    if (sent) raise(SIGBUS);
    long const page = sysconf(_SC_PAGESIZE);
    void* const m = mmap(nullptr, static_cast<std::size_t>(2 * page), PROT_READ, MAP_SHARED, f.file.fd, 0);
    if (m == MAP_FAILED) _exit(3);
    fs::resize_file(path, 0);
    volatile unsigned char const* const b = static_cast<unsigned char const*>(m);
    std::printf("%d\n", b[page]);  // faults
    _exit(4);
}

// First in the file: run alone or first, the process has no handler of the
// library's yet when the child is forked (not run again, which an emulator
// may not allow), so the child installs its own first.
TEST(truncated, another_sigbus_goes_to_the_handler_before_the_librarys)
{
    EXPECT_EXIT(fault_elsewhere(false), testing::ExitedWithCode(42), "");
    EXPECT_EXIT(fault_elsewhere(true), testing::ExitedWithCode(42), "");
}
#endif

TEST(truncated, a_file_cut_short_before_the_scan_is_refused)
{
    std::vector<Packet64> const v = packets(n);
    for (std::uintmax_t cut : cuts) {
        fs::path const path = write_file("before_scan", v);
        File f;
        ASSERT_EQ(open_file(f, path.string().c_str()), 0);
        fs::resize_file(path, cut);
        for (unsigned threads : {1u, 7u}) {
            for (int k = 0; k < 4; ++k) {
                bool const recover = (k & 1) != 0, mapped = (k & 2) != 0;
                SCOPED_TRACE(testing::Message() << "cut to " << cut << ", threads " << threads << ", recover "
                                                << recover << ", mapped " << mapped);
                ParallelOptions o;
                o.read_mapped = mapped;
                o.threads = threads;
                o.recover = recover;
                Scan s;
                EXPECT_EQ(scan_packets(s, file_input(f.file), o), input_changed);
            }
        }
        EXPECT_EQ(close_packet_file(f.file), 0);  // before the remove, as Windows needs
        fs::remove(path);
    }
}

TEST(truncated, a_file_cut_short_between_the_passes_is_refused)
{
    std::vector<Packet64> const v = packets(n);
    for (std::uintmax_t cut : cuts) {
        for (unsigned threads : {1u, 7u}) {
            for (char const* how : second_passes) {
                // By offset on one thread, through the file's map on seven.
                SCOPED_TRACE(testing::Message() << "cut to " << cut << ", threads " << threads << ", " << how);
                fs::path const path = write_file("between", v);
                File f;
                ASSERT_EQ(open_file(f, path.string().c_str()), 0);
                ParallelOptions o;
                o.read_mapped = threads == 7;
                o.threads = threads;
                o.slice_packets = 10000;
                Scan s;
                ASSERT_EQ(scan_packets(s, file_input(f.file), o), 0);
                ASSERT_EQ(s.counts.packets, n);
                fs::resize_file(path, cut);
                EXPECT_EQ(second_pass(s, how), input_changed);
                EXPECT_EQ(close_packet_file(f.file), 0);  // before the remove, as Windows needs
                fs::remove(path);
            }
        }
    }
}

TEST(truncated, a_file_cut_short_by_a_visitor_is_refused_at_the_next_block)
{
    std::vector<Packet64> const v = packets(n);
    for (unsigned threads : {1u, 7u}) {
        SCOPED_TRACE(testing::Message() << "threads " << threads);
        fs::path const path = write_file("visitor", v);
        File f;
        ASSERT_EQ(open_file(f, path.string().c_str()), 0);
        ParallelOptions o;
        o.read_mapped = threads == 7;  // by offset on one thread, through the map on seven
        o.threads = threads;
        Scan s;
        ASSERT_EQ(scan_packets(s, file_input(f.file), o), 0);
        std::atomic<bool> cut{false};
        int const err = visit_range(s, whole_range(s), unbounded, [&](Block const&) {
            if (!cut.exchange(true)) fs::resize_file(path, 0);
            return 0;
        });
        EXPECT_EQ(err, input_changed);
        EXPECT_EQ(close_packet_file(f.file), 0);  // before the remove, as Windows needs
        fs::remove(path);
    }
}

// Both passes with a thread cutting the file at some moment among them:
// each call gives input_changed, or its true result when it was done first.
TEST(truncated, a_file_cut_short_during_the_passes_gives_input_changed_or_the_truth)
{
    std::vector<Packet64> const v = packets(n);
    for (unsigned round = 0; round < 12; ++round) {
        SCOPED_TRACE(testing::Message() << "round " << round);
        fs::path const path = write_file("during", v);
        File f;
        ASSERT_EQ(open_file(f, path.string().c_str()), 0);
        std::thread cutter([&] {
            std::this_thread::sleep_for(std::chrono::microseconds(200 * round));
            std::error_code ec;  // nothing thrown on a thread of its own
            fs::resize_file(path, round % 3 == 0 ? 0 : (n / 2) * packet_size + 4 * (round % 2), ec);
            EXPECT_FALSE(ec) << ec.message();
        });
        ParallelOptions o;
        o.read_mapped = round % 4 < 2;
        o.threads = 4;
        o.recover = round % 2 == 1;
        Scan s;
        int err = scan_packets(s, file_input(f.file), o);
        fuzz::Decoded d;
        if (err == 0) {
            EXPECT_EQ(s.counts.packets, n);
            err = fuzz::decode_all(s, d);
            if (err == 0) {
                EXPECT_EQ(fuzz::columns_mismatch(d, v), "");
            }
        }
        cutter.join();
        EXPECT_TRUE(err == 0 || err == input_changed) << err;
        EXPECT_EQ(close_packet_file(f.file), 0);  // before the remove, as Windows needs
        fs::remove(path);
    }
}

}  // namespace
