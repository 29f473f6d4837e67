// The library's streaming reader and column decoder: every way a stream can
// end, from the documented fixtures in tests/fixtures, in both read modes
// and several batch sizes; read errors and interrupted reads; pipes fed one
// packet at a time and in pieces; columns against the per-packet decoders.
#include "fuzz.h"
#include "support/failing_stream.h"
#include "support/golden.h"
#include "support/run.h"

#include <pkt64/columns.h>
#include <pkt64/pkt64.h>
#include <pkt64/reader.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <random>
#include <span>
#include <vector>

#if !defined(_WIN32)
#include <atomic>
#include <chrono>
#include <csignal>
#include <pthread.h>
#include <semaphore>
#include <sys/ioctl.h>
#include <thread>
#include <unistd.h>
#endif

using namespace pkt64;
using namespace pkt64::test;
namespace fs = std::filesystem;

namespace {

// Where packets mode reads a stream's descriptor itself: where the C
// library tells how many bytes a stream holds.
#if defined(__GLIBC__)
constexpr bool reads_descriptors = true;
#else
constexpr bool reads_descriptors = false;
#endif

// A stream's end as the fixture's bytes show it, worked out by hand.
struct EndCase {
    char const* fixture;
    EndKind kind;
    std::uint8_t fragment;
    std::uint64_t pkt_cnt;
    Packet64 packet;  // out_of_sync only
};
constexpr EndCase kEndCases[] = {
    {"empty", EndKind::end_of_input, 0, 0, {}},
    {"fragment_3", EndKind::end_of_input, 3, 0, {}},
    {"fragment_7_out_of_sync", EndKind::end_of_input, 7, 0, {}},
    {"packets_then_fragment_5", EndKind::end_of_input, 5, 2, {}},
    {"only_unrecognised_tags", EndKind::end_of_input, 0, 3, {}},
    {"ignored_bits_set", EndKind::end_of_input, 0, 2, {}},
    {"widest_values", EndKind::end_of_input, 0, 4, {}},
    {"first_packet_ew1_sync_set", EndKind::out_of_sync, 0, 0, {0x80010000, 0xc0000000}},
    {"both_sync_bits_wrong", EndKind::out_of_sync, 0, 0, {0x80010000, 0x40000000}},
    {"ew2_sync_clear_after_two", EndKind::out_of_sync, 0, 2, {0x00010000, 0x40000000}},
    {"read_4_bytes_off", EndKind::out_of_sync, 0, 0, {0xc0000000, 0x00010000}},
    {"words_swapped", EndKind::out_of_sync, 0, 0, {0xc0000000, 0x00010000}},
};

// Packet i of a byte string, its words least significant byte first.
Packet64 packet_at(std::string const& bytes, std::size_t i)
{
    auto word = [&](std::size_t at) {
        std::uint32_t w = 0;
        for (std::size_t k = 4; k-- > 0;) w = w << 8 | static_cast<unsigned char>(bytes[at + k]);
        return w;
    };
    return {word(8 * i), word(8 * i + 4)};
}

struct Drained {
    std::vector<Packet64> packets;
    std::vector<std::size_t> sizes;  // of every batch, in order
    std::size_t interrupts = 0;      // batches cut short by a signal
    ReadEnd end;
};

// Every batch of `r` to the end, then one more call to see that the end holds.
Drained drain(Reader& r, std::size_t batch)
{
    Drained d;
    std::vector<Packet64> buf(batch);
    while (r.end.kind == EndKind::reading) {
        Batch const b = read_batch(r, buf);
        EXPECT_EQ(b.first_pkt_cnt, d.packets.size() + 1);
        if (b.error == EINTR) {
            ++d.interrupts;
            EXPECT_EQ(r.end.kind, EndKind::reading);  // an interrupted read is no end
        } else if (r.end.kind == EndKind::reading) {
            EXPECT_EQ(b.error, 0);
            EXPECT_FALSE(b.packets.empty());  // only a signal or the end gives an empty batch
        } else {
            EXPECT_EQ(b.error, r.end.error);
        }
        d.sizes.push_back(b.packets.size());
        d.packets.insert(d.packets.end(), b.packets.begin(), b.packets.end());
    }
    d.end = r.end;
    Batch const after = read_batch(r, buf);
    EXPECT_TRUE(after.packets.empty());
    EXPECT_EQ(after.error, d.end.error);
    EXPECT_EQ(r.end.kind, d.end.kind);
    return d;
}

void expect_end(ReadEnd const& e, EndCase const& c)
{
    EXPECT_EQ(e.kind, c.kind);
    EXPECT_EQ(e.pkt_cnt, c.pkt_cnt);
    EXPECT_EQ(e.fragment, c.fragment);
    if (c.kind == EndKind::out_of_sync) {
        EXPECT_EQ(e.offset, 8 * c.pkt_cnt);
        EXPECT_EQ(e.packet, c.packet);
    }
}

}  // namespace

TEST(reader, every_end_from_the_fixtures_in_both_modes_and_any_batch_size)
{
    fs::path const dir = fresh_dir("reader_fixtures");
    for (EndCase const& c : kEndCases) {
        SCOPED_TRACE(c.fixture);
        std::string const bytes =
            pkt64::fuzz::from_hex(read_file(fs::path(PKT64_FIXTURES_DIR) / (std::string(c.fixture) + ".hex")));
        fs::path const path = dir / "in.bin";
        write_file(path, bytes);
        for (ReadMode mode : {ReadMode::blocks, ReadMode::packets}) {
            for (std::size_t batch : {std::size_t{1}, std::size_t{7}, std::size_t{8192}}) {
                SCOPED_TRACE(testing::Message() << "mode " << int(mode) << " batch " << batch);
                std::FILE* in = std::fopen(path.string().c_str(), "rb");
                ASSERT_NE(in, nullptr);
                Reader r = attach_reader(in, mode);
                Drained const d = drain(r, batch);
                expect_end(d.end, c);
                ASSERT_EQ(d.packets.size(), c.pkt_cnt);
                for (std::size_t i = 0; i < d.packets.size(); ++i) EXPECT_EQ(d.packets[i], packet_at(bytes, i));
                // A regular file has all its bytes there: every batch before the
                // last that holds packets is full, in packets mode too where the
                // reader reads the descriptor itself; elsewhere that mode gives
                // a packet a batch.
                std::size_t const full = mode == ReadMode::blocks || reads_descriptors ? batch : 1;
                std::size_t last = d.sizes.size();
                while (last > 0 && d.sizes[last - 1] == 0) --last;
                for (std::size_t i = 0; i + 1 < last; ++i) EXPECT_EQ(d.sizes[i], full) << "batch " << i;
                EXPECT_EQ(close_reader(r), 0);
                std::fclose(in);
            }
        }
        // open_reader picks blocks for a regular file and gives the same.
        Reader r;
        ASSERT_EQ(open_reader(r, path.string().c_str()), 0);
        EXPECT_EQ(r.mode, ReadMode::blocks);
        expect_end(drain(r, 64).end, c);
        EXPECT_EQ(close_reader(r), 0);
    }
    fs::remove_all(dir);
}

TEST(reader, open_failures_and_read_errors_carry_the_error_number)
{
    fs::path const dir = fresh_dir("reader_errors");
    Reader r;
    EXPECT_EQ(open_reader(r, (dir / "missing.bin").string().c_str()), ENOENT);
    EXPECT_EQ(r.end.kind, EndKind::read_error);
    EXPECT_EQ(r.end.error, ENOENT);
    EXPECT_TRUE(drain(r, 8).packets.empty());
    EXPECT_EQ(close_reader(r), 0);
    if (posix) {
        // A directory opens for reading on Linux; its first read fails.
        ASSERT_EQ(open_reader(r, dir.string().c_str()), 0);
        Drained const d = drain(r, 8);
        EXPECT_EQ(d.end.kind, EndKind::read_error);
        EXPECT_EQ(d.end.error, EISDIR);
        EXPECT_EQ(d.end.pkt_cnt, 0u);
        EXPECT_EQ(close_reader(r), 0);
    }
    // A lone "-" is a file name, not standard input.
    ASSERT_EQ(open_reader(r, "-"), ENOENT);
    fs::remove_all(dir);
}

TEST(reader, a_read_error_ends_the_stream_where_it_happens)
{
    if (!have_failing_streams) GTEST_SKIP() << no_failing_streams;
    std::string const pattern = golden_pattern_bytes();
    std::vector<Words> const words = golden_pattern_words();
    // Each read fails once and the stream would then go on, as after a fault
    // injected into one system call: a reader that reads past the failure
    // shows it in its packets and in the reads asked after it.
    struct Case {
        char const* what;
        std::string bytes;
        std::size_t fail_at, chunk;
    };
    Case const cases[] = {
        {"at a packet boundary", pattern, 8 * 700, 1000},
        {"inside a packet", pattern, 8 * 700 + 3, 0},
        // As a named pipe fed 1001 bytes at a time, its third read failing:
        // 250 packets and 2 bytes have come; the zeros after the failure,
        // out of sync, must never be reached.
        {"after a partial packet", pattern.substr(0, 4000) + std::string(8, '\0'), 2002, 1001},
    };
    for (auto const& c : cases) {
        for (ReadMode mode : {ReadMode::blocks, ReadMode::packets}) {
            for (std::size_t batch : {std::size_t{7}, std::size_t{8192}}) {
                SCOPED_TRACE(testing::Message() << c.what << ", mode " << int(mode) << ", batch " << batch);
                FailingInput src{.bytes = c.bytes, .fail_at = c.fail_at, .chunk = c.chunk, .fails_once = true};
                std::FILE* const in = open_failing_input(src);
                ASSERT_NE(in, nullptr);
                Reader r = attach_reader(in, mode);
                Drained const d = drain(r, batch);
                std::fclose(in);
                EXPECT_EQ(d.end.kind, EndKind::read_error);
                EXPECT_EQ(d.end.error, EIO);
                EXPECT_EQ(d.end.pkt_cnt, c.fail_at / 8);
                ASSERT_EQ(d.packets.size(), c.fail_at / 8);
                for (std::size_t i = 0; i < d.packets.size(); ++i)
                    EXPECT_EQ(d.packets[i], (Packet64{words[i].ew1, words[i].ew2}));
                EXPECT_EQ(src.reads_after_failure, 0u);
            }
        }
    }
}

TEST(reader, a_signal_that_interrupts_a_read_loses_no_byte)
{
    if (!have_failing_streams) GTEST_SKIP() << no_failing_streams;
    // The test pattern and a fragment of 3 bytes, from a stream that hands out
    // all that is asked or, as a named pipe, 1001 bytes at a time. A signal
    // whose handler returns interrupts the reads that would deliver these
    // bytes.
    std::string const bytes = golden_pattern_bytes() + "\x01\x02\x03";
    std::vector<Words> const words = golden_pattern_words();
    struct Case {
        char const* what;
        std::vector<std::size_t> at;
    };
    Case const cases[] = {
        {"at the first byte", {0}},
        {"at a packet boundary", {8 * 700}},
        {"inside a packet, three times over", {8 * 700 + 3, 8 * 700 + 3, 8 * 700 + 3}},
        {"inside the fragment, then at the end", {8 * 1429 + 1, bytes.size()}},
    };
    for (auto const& c : cases) {
        for (ReadMode mode : {ReadMode::blocks, ReadMode::packets}) {
            for (std::size_t batch : {std::size_t{7}, std::size_t{8192}}) {
                for (std::size_t chunk : {std::size_t{0}, std::size_t{1001}}) {
                    SCOPED_TRACE(testing::Message()
                                 << c.what << ", mode " << int(mode) << ", batch " << batch << ", chunk " << chunk);
                    FailingInput src{.bytes = bytes, .chunk = chunk, .interrupt_at = c.at};
                    std::FILE* const in = open_failing_input(src);
                    ASSERT_NE(in, nullptr);
                    Reader r = attach_reader(in, mode);
                    Drained const d = drain(r, batch);
                    std::fclose(in);
                    EXPECT_EQ(src.interrupted, c.at.size());
                    EXPECT_EQ(d.interrupts, c.at.size());
                    EXPECT_EQ(d.end.kind, EndKind::end_of_input);
                    EXPECT_EQ(d.end.fragment, 3);
                    EXPECT_EQ(d.end.pkt_cnt, words.size());
                    ASSERT_EQ(d.packets.size(), words.size());
                    for (std::size_t i = 0; i < d.packets.size(); ++i)
                        EXPECT_EQ(d.packets[i], (Packet64{words[i].ew1, words[i].ew2}));
                }
            }
        }
    }
}

TEST(reader, a_call_that_cannot_read_ends_the_stream_with_an_error)
{
    fs::path const dir = fresh_dir("reader_refused");
    fs::path const path = dir / "in.bin";
    write_file(path, golden_pattern_bytes().substr(0, 8 * 3));
    Packet64 one[1];
    Reader r;
    // An empty buffer, after a first batch.
    ASSERT_EQ(open_reader(r, path.string().c_str()), 0);
    ASSERT_EQ(read_batch(r, one).packets.size(), 1u);
    Batch const b = read_batch(r, std::span<Packet64>{});
    EXPECT_TRUE(b.packets.empty());
    EXPECT_EQ(b.error, EINVAL);
    EXPECT_EQ(r.end.kind, EndKind::read_error);
    EXPECT_EQ(r.end.error, EINVAL);
    EXPECT_EQ(r.end.pkt_cnt, 1u);
    EXPECT_EQ(read_batch(r, one).error, EINVAL);  // the end holds
    EXPECT_EQ(close_reader(r), 0);
    // A reader closed before its end.
    ASSERT_EQ(open_reader(r, path.string().c_str()), 0);
    EXPECT_EQ(close_reader(r), 0);
    EXPECT_EQ(read_batch(r, one).error, EBADF);
    EXPECT_EQ(r.end.kind, EndKind::read_error);
    EXPECT_EQ(r.end.error, EBADF);
    fs::remove_all(dir);
}

#if !defined(_WIN32)
TEST(reader, a_pipe_hands_out_each_packet_as_it_arrives)
{
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    constexpr int n = 20;
    std::binary_semaphore seen{0};
    bool waited_too_long = false;
    // The writer sends one packet, then waits until the reader has it: a
    // reader that held the packet back for more would stall the writer,
    // which gives up after a while and sends the rest.
    std::thread writer([&] {
        for (int i = 0; i < n; ++i) {
            Packet64 const p = encode_elapsed_time(static_cast<std::uint32_t>(i));
            unsigned char b[packet_size];
            store_packet(p, b);
            // An uneven split: the packet comes in two writes.
            EXPECT_EQ(write(fds[1], b, 3), 3);
            EXPECT_EQ(write(fds[1], b + 3, 5), 5);
            if (!waited_too_long && !seen.try_acquire_for(std::chrono::seconds(20))) waited_too_long = true;
        }
        EXPECT_EQ(write(fds[1], "\x01\x02", 2), 2);  // a fragment, then the end
        close(fds[1]);
    });
    std::FILE* in = fdopen(fds[0], "rb");
    ASSERT_NE(in, nullptr);
    Reader r = attach_reader(in, read_mode_for(in));
    EXPECT_EQ(r.mode, ReadMode::packets);
    Packet64 buf[64];
    for (int i = 0; i < n; ++i) {
        Batch const b = read_batch(r, buf);
        ASSERT_EQ(b.packets.size(), 1u);
        EXPECT_EQ(b.first_pkt_cnt, static_cast<std::uint64_t>(i) + 1);
        EXPECT_EQ(decode_elapsed_time(b.packets[0]), static_cast<std::uint32_t>(i));
        seen.release();
    }
    EXPECT_TRUE(read_batch(r, buf).packets.empty());
    EXPECT_EQ(r.end.kind, EndKind::end_of_input);
    EXPECT_EQ(r.end.fragment, 2);
    EXPECT_EQ(r.end.pkt_cnt, static_cast<std::uint64_t>(n));
    writer.join();
    EXPECT_FALSE(waited_too_long);
    std::fclose(in);
}

TEST(reader, a_pipe_fed_in_pieces_gives_the_packets_and_end_of_the_whole_stream)
{
    std::string const pattern = golden_pattern_bytes();
    std::vector<Words> const words = golden_pattern_words();
    struct Case {
        char const* what;
        std::string bytes;
        EndKind kind;
        std::uint8_t fragment;
        std::uint64_t pkt_cnt;
        Packet64 packet;  // out_of_sync only
    };
    Case const cases[] = {
        {"the test pattern and a fragment of 5 bytes",
         pattern + "\x01\x02\x03\x04\x05",
         EndKind::end_of_input,
         5,
         words.size(),
         {}},
        {"700 packets, then one with its words swapped",
         pattern.substr(0, 8 * 700) + pattern.substr(8 * 700 + 4, 4) + pattern.substr(8 * 700, 4) +
             pattern.substr(8 * 701),
         EndKind::out_of_sync,
         0,
         700,
         {words[700].ew2, words[700].ew1}},
    };
    for (auto const& c : cases) {
        for (std::size_t piece :
             {std::size_t{1}, std::size_t{7}, std::size_t{9}, std::size_t{1001}, std::size_t{65536}}) {
            SCOPED_TRACE(testing::Message() << c.what << ", pieces of " << piece);
            int fds[2];
            ASSERT_EQ(pipe(fds), 0);
            // Each piece goes in once the pipe is empty, so that no read can
            // take bytes of two pieces.
            std::atomic<bool> stop{false};
            std::thread writer([&] {
                for (std::size_t i = 0; i < c.bytes.size() && !stop; i += piece) {
                    int queued = 0;
                    while (!stop && ioctl(fds[0], FIONREAD, &queued) == 0 && queued > 0) std::this_thread::yield();
                    std::size_t const n = std::min(piece, c.bytes.size() - i);
                    if (stop || write(fds[1], c.bytes.data() + i, n) != static_cast<ssize_t>(n)) break;
                }
                close(fds[1]);
            });
            std::FILE* const in = fdopen(fds[0], "rb");
            ASSERT_NE(in, nullptr);
            Reader r = attach_reader(in, read_mode_for(in));
            EXPECT_EQ(r.mode, ReadMode::packets);
            Drained const d = drain(r, 1000);
            stop = true;
            writer.join();
            std::fclose(in);
            EXPECT_EQ(d.end.kind, c.kind);
            EXPECT_EQ(d.end.fragment, c.fragment);
            EXPECT_EQ(d.end.pkt_cnt, c.pkt_cnt);
            if (c.kind == EndKind::out_of_sync) {
                EXPECT_EQ(d.end.offset, 8 * c.pkt_cnt);
                EXPECT_EQ(d.end.packet, c.packet);
            }
            ASSERT_EQ(d.packets.size(), c.pkt_cnt);
            for (std::size_t i = 0; i < d.packets.size(); ++i)
                EXPECT_EQ(d.packets[i], (Packet64{words[i].ew1, words[i].ew2}));
        }
    }
}

TEST(reader, a_handler_that_returns_interrupts_a_pipe_read_and_reading_goes_on)
{
    // A handler installed without SA_RESTART, as a program that wants to act
    // on the signal at once installs it: a read that waits fails with EINTR.
    struct sigaction sa {
    }, old{};
    sa.sa_handler = [](int) {};
    sigemptyset(&sa.sa_mask);
    ASSERT_EQ(sigaction(SIGUSR1, &sa, &old), 0);
    unsigned char bytes[2 * packet_size];
    store_packet(encode_elapsed_time(1), bytes);
    store_packet(encode_elapsed_time(2), bytes + packet_size);
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    pthread_t const reading_thread = pthread_self();
    std::atomic<bool> interrupted{false};
    // Three bytes of the first packet, then signals while the reader waits
    // for the rest, until one has interrupted its read; then the rest.
    std::thread writer([&] {
        EXPECT_EQ(write(fds[1], bytes, 3), 3);
        for (int i = 0; i < 4000 && !interrupted; ++i) {
            pthread_kill(reading_thread, SIGUSR1);
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        EXPECT_EQ(write(fds[1], bytes + 3, sizeof bytes - 3), static_cast<ssize_t>(sizeof bytes - 3));
        close(fds[1]);
    });
    std::FILE* const in = fdopen(fds[0], "rb");
    ASSERT_NE(in, nullptr);
    Reader r = attach_reader(in, ReadMode::packets);
    std::vector<std::uint32_t> ms;
    std::size_t interrupts = 0;
    Packet64 buf[64];
    while (r.end.kind == EndKind::reading) {
        Batch const b = read_batch(r, buf);
        if (b.error == EINTR) {
            ++interrupts;
            interrupted = true;
        }
        for (Packet64 const p : b.packets) ms.push_back(decode_elapsed_time(p));
    }
    writer.join();
    sigaction(SIGUSR1, &old, nullptr);
    std::fclose(in);
    EXPECT_GE(interrupts, 1u);
    EXPECT_EQ(r.end.kind, EndKind::end_of_input);
    EXPECT_EQ(r.end.fragment, 0);
    EXPECT_EQ(ms, (std::vector<std::uint32_t>{1, 2}));
}
#endif

// ---------------------------------------------------------------- columns

namespace {

// Every value of every event field, beside random neighbours, then tags of
// every kind (unrecognised ones too) scattered among them: more packets than
// the decoder takes in one step, so that its steps join.
std::vector<Packet64> mixed_packets()
{
    std::mt19937 gen(7);
    auto rng = [&] { return static_cast<std::uint32_t>(gen()); };
    auto u = [&](std::uint32_t n) { return rng() % n; };
    auto random_event = [&] {
        return EventFields{
            u(64), u(64), u(256), u(128), u(128), u(256), u(256), static_cast<std::int32_t>(u(512)) - 256, u(2)};
    };
    std::vector<Packet64> v;
    for (std::uint32_t x = 0; x < 512; ++x) {
        EventFields f = random_event();
        f.ax = x % 64, f.bx = (x + 1) % 64, f.xe = x % 256, f.ay = x % 128, f.by = (x + 3) % 128;
        f.ae = (x + 5) % 256, f.be = (x + 7) % 256, f.tof = static_cast<std::int32_t>(x) - 256, f.prompt = x % 2;
        v.push_back(encode_event(f));
    }
    for (int i = 0; i < 3000; ++i) {
        switch (u(8)) {
        case 0: v.push_back(encode_elapsed_time(rng())); break;
        case 1: v.push_back(encode_horiz_bed_pos(static_cast<std::int32_t>(rng()))); break;
        case 2: v.push_back(encode_lost_event_tally(rng())); break;
        case 3: v.push_back({0x40000000u | rng(), 0x80000000u | rng()}); break;   // any tag, any code
        default: v.push_back({rng() & 0x3fffffffu, 0x80000000u | rng()}); break;  // any event, ignored bits too
        }
    }
    return v;
}

}  // namespace

TEST(columns, give_what_the_per_packet_decoders_give)
{
    std::vector<Packet64> const packets = mixed_packets();
    std::size_t const n = packets.size();
    std::uint64_t const first = (std::uint64_t{1} << 32) - 100;  // counts cross 2^32
    std::vector<std::uint64_t> ev_cnt(n), et_cnt(n), hbp_cnt(n), let_cnt(n);
    std::vector<std::uint8_t> ax(n), bx(n), xe(n), ay(n), by(n), ae(n), be(n), prompt(n);
    std::vector<std::int16_t> tof(n);
    std::vector<std::uint32_t> ms(n), hbp(n), lost(n);
    std::vector<std::int32_t> hbp_se(n);
    EventColumns const ev{ev_cnt, ax, bx, xe, ay, by, ae, be, tof, prompt, {}, {}};
    TagColumns const tags{et_cnt, ms, hbp_cnt, hbp, hbp_se, let_cnt, lost};
    KindCounts const c = decode_columns(packets, first, ev, tags);

    KindCounts want{};
    for (std::size_t i = 0; i < n; ++i) {
        Packet64 const p = packets[i];
        std::uint64_t const cnt = first + i;
        SCOPED_TRACE(testing::Message() << "packet " << i);
        if (!is_tag(p)) {
            EventFields const f = decode_event(p);
            std::size_t const k = want.events++;
            ASSERT_LT(k, c.events);
            EXPECT_EQ(ev_cnt[k], cnt);
            EXPECT_EQ((EventFields{ax[k], bx[k], xe[k], ay[k], by[k], ae[k], be[k], tof[k], prompt[k]}), f);
            continue;
        }
        switch (classify_tag(p)) {
        case TAG64_ElapsedTime:
            ASSERT_LT(want.elapsed_time, c.elapsed_time);
            EXPECT_EQ(et_cnt[want.elapsed_time], cnt);
            EXPECT_EQ(ms[want.elapsed_time++], decode_elapsed_time(p));
            break;
        case TAG64_HorizBedPos:
            ASSERT_LT(want.horiz_bed_pos, c.horiz_bed_pos);
            EXPECT_EQ(hbp_cnt[want.horiz_bed_pos], cnt);
            EXPECT_EQ((HorizBedPos{hbp[want.horiz_bed_pos], hbp_se[want.horiz_bed_pos]}), decode_horiz_bed_pos(p));
            ++want.horiz_bed_pos;
            break;
        case TAG64_LostEventTally:
            ASSERT_LT(want.lost_event_tally, c.lost_event_tally);
            EXPECT_EQ(let_cnt[want.lost_event_tally], cnt);
            EXPECT_EQ(lost[want.lost_event_tally++], decode_lost_event_tally(p));
            break;
        case TAG64_Unrecognised: ++want.unrecognised; break;
        }
    }
    EXPECT_EQ(c.events, want.events);
    EXPECT_EQ(c.elapsed_time, want.elapsed_time);
    EXPECT_EQ(c.horiz_bed_pos, want.horiz_bed_pos);
    EXPECT_EQ(c.lost_event_tally, want.lost_event_tally);
    EXPECT_EQ(c.unrecognised, want.unrecognised);
    EXPECT_GT(c.unrecognised, 0u);
    EXPECT_EQ(decode_columns({}, 1, ev, tags).events, 0u);
}
