// The index beside a file: a scan read back from it is the scan of the file,
// with recovery or without; an index of another state of the file, or a
// damaged one, is refused; and pkt64index as a user runs it.
#include "decoded.h"
#include "fuzz.h"
#include "support/golden.h"
#include "support/run.h"

#include <pkt64/index.h>
#include <pkt64/parallel.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#if !defined(_WIN32)
#include <sys/stat.h>
#endif

using namespace pkt64;
namespace fs = std::filesystem;

namespace {

// A file of in-sync packets, the same on every run for a given seed, since the standard fixes the
// output of mt19937. About 3 packets in 17 are tags, one kind for each of the remainders 0, 1 and
// 2; elapsed times are the packet's own index, so they rise through the file.
std::string random_file(std::size_t packets, unsigned seed)
{
    std::mt19937 g(seed);
    std::string b;
    for (std::size_t i = 0; i < packets; ++i) {
        std::uint32_t const r = static_cast<std::uint32_t>(g());
        // One random word supplies all the values, cut to their ranges: r >> 20 is 0 to 4095, so
        // the bed position is -2048 to 2047; r >> 23 is 0 to 511, so the tof is -256 to 255; r >>
        // 12 leaves 20 bits for the tally.
        Packet64 const p = r % 17 == 0   ? encode_elapsed_time(static_cast<std::uint32_t>(i))
                           : r % 17 == 1 ? encode_horiz_bed_pos(static_cast<std::int32_t>(r >> 20) - 2048)
                           : r % 17 == 2 ? encode_lost_event_tally(r >> 12)
                                         : encode_event({r & 63, r >> 6 & 63, r >> 12 & 255, r >> 20 & 127, 5, 6, 7,
                                                         static_cast<std::int32_t>(r >> 23) - 256, r >> 31});
        unsigned char w[8];
        store_packet(p, w);
        b.append(reinterpret_cast<char const*>(w), 8);
    }
    return b;
}

// Puts the given packets out of sync and appends tail. Byte 3 of a packet is the top byte of its
// little-endian ew1, whose bit 31 is clear in a packet in sync; packet 2000 is spoilt at byte
// 16003. A packet number past the end throws from at().
std::string damaged(std::string b, std::vector<std::size_t> const& bad_packets, std::string const& tail)
{
    for (std::size_t k : bad_packets) b.at(k * 8 + 3) = static_cast<char>(b.at(k * 8 + 3) | 0x80);
    return b + tail;
}

// Compares two scans in their end, counts, segments and gaps. The sizes are asserted before the
// loops, so that no index runs past the shorter vector; a failed assertion leaves this function
// only, and the calling test continues.
void expect_same_scan(Scan const& a, Scan const& b)
{
    EXPECT_EQ(a.end.kind, b.end.kind);
    EXPECT_EQ(a.end.pkt_cnt, b.end.pkt_cnt);
    EXPECT_EQ(a.end.fragment, b.end.fragment);
    EXPECT_EQ(a.end.offset, b.end.offset);
    EXPECT_EQ(a.end.packet, b.end.packet);
    EXPECT_EQ(a.counts, b.counts);
    ASSERT_EQ(a.segments.size(), b.segments.size());
    for (std::size_t i = 0; i < a.segments.size(); ++i) {
        EXPECT_EQ(a.segments[i].offset, b.segments[i].offset);
        EXPECT_EQ(a.segments[i].packets, b.segments[i].packets);
        EXPECT_EQ(a.segments[i].first_pkt_cnt, b.segments[i].first_pkt_cnt);
    }
    ASSERT_EQ(a.gaps.size(), b.gaps.size());
    for (std::size_t i = 0; i < a.gaps.size(); ++i) {
        EXPECT_EQ(a.gaps[i].offset, b.gaps[i].offset);
        EXPECT_EQ(a.gaps[i].bytes, b.gaps[i].bytes);
        EXPECT_EQ(a.gaps[i].pkt_cnt, b.gaps[i].pkt_cnt);
        EXPECT_EQ(a.gaps[i].packet, b.gaps[i].packet);
        EXPECT_EQ(a.gaps[i].resynced, b.gaps[i].resynced);
    }
}

// A file that lives as long as the object, together with any index written beside it. Declare it
// before the File that opens it: destruction runs in reverse, so the File goes first and the path
// is removed after.
struct TempFile {
    fs::path path;
    explicit TempFile(std::string const& name, std::string const& bytes) : path(test::temp_path("index_test_" + name))
    {
        // The stream is a temporary, flushed and closed at the end of this statement, so the bytes
        // are on disk before a test opens the path.
        std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
    }
    ~TempFile()
    {
        // The overloads taking an error code do not throw over a file system error, such as a file
        // in use, which would be fatal in a destructor. An absent index is no error.
        std::error_code ec;
        fs::remove(path, ec);
        fs::remove(path.string() + ".pkt64i", ec);
    }
};

// Inputs shared by the scan and the figures tests. They cover no gap, gaps that begin at the first
// packet, in the middle and at the last one, fragments of 2 and 3 bytes, and no bytes at all.
struct Files {
    char const* what;
    std::string bytes;
} const files[] = {
    {"the test pattern", test::golden_pattern_bytes()},
    {"clean, a fragment", random_file(5000, 1) + "xyz"},
    {"three gaps", damaged(random_file(5000, 2), {0, 2000, 4100}, "")},
    {"a gap to the end", damaged(random_file(3000, 3), {2999}, "ab")},
    {"a gap inside a checkpoint", damaged(random_file(3000, 7), {1000, 2100}, "")},
    {"empty", ""},
};

TEST(index, a_scan_read_from_the_index_is_the_scan_of_the_file)
{
    for (Files const& c : files) {
        TempFile const t("scan", c.bytes);
        File f;
        ASSERT_EQ(open_file(f, t.path.string().c_str()), 0);
        std::vector<unsigned char> index;
        ASSERT_EQ(index_file(f.file, 256, 3, nullptr, index), 0) << c.what;
        FileIdentity id{};
        ASSERT_EQ(file_identity(f.file, id), 0);
        // The index is made once per file, without being told about recovery, and must then serve
        // readers that want it and readers that do not, on one thread or four.
        for (bool recover : {true, false}) {
            for (unsigned threads : {1u, 4u}) {
                SCOPED_TRACE(testing::Message() << c.what << (recover ? ", recovery" : "") << ", threads " << threads);
                ParallelOptions o;
                o.recover = recover;
                o.threads = threads;
                Scan want, got;
                ASSERT_EQ(scan_packets(want, file_input(f.file), o), 0);
                ASSERT_EQ(read_index(got, index, file_input(f.file), id, o), 0);
                expect_same_scan(want, got);
                // Equal segments are not the whole promise: a scan from the index must also carry
                // the second pass. Both scans are decoded in full and the resulting columns
                // compared.
                fuzz::Decoded a, b;
                ASSERT_EQ(fuzz::decode_all(want, a), 0);
                ASSERT_EQ(fuzz::decode_all(got, b), 0);
                EXPECT_EQ(a.ev_cnt, b.ev_cnt);
                EXPECT_EQ(a.tof, b.tof);
                EXPECT_EQ(a.ev_ms, b.ev_ms);
                EXPECT_EQ(a.ev_hbp_se, b.ev_hbp_se);
                EXPECT_EQ(a.et_cnt, b.et_cnt);
                EXPECT_EQ(a.lost, b.lost);
            }
        }
    }
}

void expect_same_figures(StreamFigures const& a, StreamFigures const& b)
{
    EXPECT_EQ(a.figures, b.figures);
    EXPECT_EQ(a.beds.more, b.beds.more);
    // Once more is set there were more positions than values holds, so only the flag itself is
    // compared.
    if (!a.beds.more) {
        EXPECT_EQ(std::vector<std::int32_t>(a.beds.values, a.beds.values + a.beds.n),
                  std::vector<std::int32_t>(b.beds.values, b.beds.values + b.beds.n));
    }
}

// The figures an index gives are those of the stream read as asked: with
// recovery, or up to the first gap without it, even where that gap falls
// inside a checkpoint (whose own figures are then not given).
TEST(index, its_figures_are_those_of_the_stream_read_with_recovery_or_without)
{
    for (Files const& c : files) {
        TempFile const t("figures", c.bytes);
        File f;
        ASSERT_EQ(open_file(f, t.path.string().c_str()), 0);
        std::vector<unsigned char> index;
        ASSERT_EQ(index_file(f.file, 256, 3, nullptr, index), 0) << c.what;
        FileIdentity id{};
        ASSERT_EQ(file_identity(f.file, id), 0);
        for (bool recover : {true, false}) {
            SCOPED_TRACE(testing::Message() << c.what << (recover ? ", recovery" : ""));
            ParallelOptions o;
            o.recover = recover;
            // The same 256 packets as the index's checkpoints, so that the slices of the scan line
            // up with them and their figures can be compared one to one.
            o.slice_packets = 256;
            Scan want, got;
            IndexFigures fw, fg;
            ASSERT_EQ(scan_packets(want, file_input(f.file), o), 0);
            ASSERT_EQ(figure_scan(want, fw), 0);
            ASSERT_EQ(read_index(got, index, file_input(f.file), id, o, &fg), 0);
            expect_same_figures(fg.stream, fw.stream);
            // Packet 1000 is 3 * 256 + 232, so reading stops part way through the fourth
            // checkpoint, whose stored figures also count packets past the gap. Of the other
            // damaged files, one stops at packet 0, on a checkpoint's edge, and one at its last
            // packet, after which recovery finds nothing either.
            bool const cut = !recover && std::string(c.what) == "a gap inside a checkpoint";
            EXPECT_EQ(fg.checkpoints.size(), cut ? 0 : got.slices.size());
            if (!cut) {
                EXPECT_EQ(fg.checkpoints, fw.checkpoints);
            }
        }
    }
}

TEST(index, is_at_most_a_thousandth_of_a_clean_file_by_default)
{
    // 2^18 packets are 2097152 bytes, which leaves the index at most 2097.
    TempFile const t("size", random_file(1 << 18, 4));
    File f;
    ASSERT_EQ(open_file(f, t.path.string().c_str()), 0);
    std::vector<unsigned char> index;
    ASSERT_EQ(index_file(f.file, default_checkpoint_packets, 0, nullptr, index), 0);
    // Multiplied out, as a division would round the bound.
    EXPECT_LE(index.size() * 1000, f.file.size);
}

TEST(index, of_another_state_of_the_file_is_stale_and_a_damaged_one_is_refused)
{
    std::string const bytes = random_file(3000, 5);
    TempFile const t("stale", bytes);
    std::vector<unsigned char> index;
    FileIdentity id{};
    {
        // Its own scope, so that this File is gone before the file is opened again below.
        File f;
        ASSERT_EQ(open_file(f, t.path.string().c_str()), 0);
        ASSERT_EQ(index_file(f.file, 512, 2, nullptr, index), 0);
        ASSERT_EQ(file_identity(f.file, id), 0);
    }
    // The file as it is after each change, against the index made before.
    struct Change {
        char const* what;
        std::string now;
    } const changes[] = {
        {"appended to", bytes + std::string(8, '\0')},
        {"cut short", bytes.substr(0, bytes.size() - 8)},
        {"its first packet rewritten", std::string(8, '\x40') + bytes.substr(8)},
        {"its last packet rewritten", bytes.substr(0, bytes.size() - 8) + std::string(8, '\x40')},
    };
    // The index stays the same while the file changes. Both rewrites keep the size, so there only
    // a hash can tell; and eight bytes of 0x40 leave ew2's sync bit clear, so they cannot equal
    // the packet they replace.
    for (Change const& c : changes) {
        SCOPED_TRACE(c.what);
        TempFile const n("stale_now", c.now);
        File f;
        ASSERT_EQ(open_file(f, n.path.string().c_str()), 0);
        FileIdentity now{};
        ASSERT_EQ(file_identity(f.file, now), 0);
        now.mtime_ns = id.mtime_ns;  // the same time: the size or a hash must tell
        Scan s;
        EXPECT_EQ(read_index(s, index, file_input(f.file), now, {}), index_stale);
    }
    // The reverse of the loop above: the bytes and the size are unchanged, and one nanosecond of
    // modification time is enough to make the index stale.
    FileIdentity later = id;
    later.mtime_ns += 1;
    File f;
    ASSERT_EQ(open_file(f, t.path.string().c_str()), 0);
    Scan s;
    EXPECT_EQ(read_index(s, index, file_input(f.file), later, {}), index_stale);

    // Any one byte flipped, or the index cut short anywhere, and it is
    // refused as damaged: the CRC covers every byte.
    ASSERT_EQ(read_index(s, index, file_input(f.file), id, {}), 0);
    for (std::size_t i = 0; i < index.size(); ++i) {
        // A fresh copy each time, so that there is one fault at a time. A flip that lands in the
        // stored identity must still give index_damaged and not index_stale, which means the
        // damage has to be found before the identity is compared.
        std::vector<unsigned char> bad = index;
        bad[i] ^= 0x10;
        ASSERT_EQ(read_index(s, bad, file_input(f.file), id, {}), index_damaged) << "byte " << i;
        // The cuts run from no bytes at all to one byte short of the whole.
        ASSERT_EQ(read_index(s, std::span<unsigned char const>(index).first(i), file_input(f.file), id, {}),
                  index_damaged)
            << "cut to " << i;
    }
}

// Segments that no scan gives, under a CRC that holds: the second pass finds
// every packet through them, so an index must not be trusted with them.
TEST(index, with_segments_no_scan_gives_is_refused_as_damaged)
{
    // 3 bytes out of sync after packet 1000: two segments with recovery.
    std::string const clean = random_file(2000, 7);
    // Byte 8000 is the boundary after 1000 packets. The first segment is thus 1000 packets from
    // byte 0, numbered from 1, and the second 1000 packets from byte 8003, numbered from 1001.
    std::string const bytes = clean.substr(0, 8000) + "xyz" + clean.substr(8000);
    TempFile const t("segments", bytes);
    File f;
    ASSERT_EQ(open_file(f, t.path.string().c_str()), 0);
    std::vector<unsigned char> index;
    FileIdentity id{};
    ASSERT_EQ(index_file(f.file, 512, 2, nullptr, index), 0);
    ASSERT_EQ(file_identity(f.file, id), 0);
    ParallelOptions o;
    o.recover = true;
    Scan s;
    ASSERT_EQ(read_index(s, index, file_input(f.file), id, o), 0);
    ASSERT_EQ(s.segments.size(), 2u);
    // The segments follow the 168-byte header, 24 bytes each: offset,
    // packets, first pkt_cnt.
    constexpr std::size_t first = 168, second = first + 24;
    // One 64-bit number of the segment table to replace: at is its byte position in the index. The
    // values replaced are, in order, 1, 1001, 8003, 0 and 1000, so each case breaks one rule and
    // leaves the rest true.
    struct Bad {
        char const* what;
        std::size_t at;
        std::uint64_t value;
    } const bads[] = {
        {"the first segment numbered from 2", first + 16, 2},
        {"the second numbered from 1000", second + 16, 1000},
        {"the second starting inside the first", second, 8000 - 8},
        {"the first past the end of the file", first, bytes.size()},
        {"the second longer than the file", second + 8, 2000},
    };
    for (Bad const& b : bads) {
        SCOPED_TRACE(b.what);
        std::vector<unsigned char> bad = index;
        // Stored lowest byte first: 7992, which is 0x1f38, becomes 38 1f and six zeros.
        for (std::size_t i = 0; i < 8; ++i) bad[b.at + i] = static_cast<unsigned char>(b.value >> (8 * i));
        // The last four bytes hold the CRC of all those before them. It is made again after the
        // change, so that the refusal has to come from a check of the segments themselves.
        std::uint32_t const crc = fuzz::crc32(std::span<unsigned char const>(bad).first(bad.size() - 4));
        for (std::size_t i = 0; i < 4; ++i) bad[bad.size() - 4 + i] = static_cast<unsigned char>(crc >> (8 * i));
        EXPECT_EQ(read_index(s, bad, file_input(f.file), id, o), index_damaged);
    }
}

#if !defined(_WIN32)
// The CRC an index ends with: the check value of CRC-32, and the CRC of a
// bit at a time (the definition) for every length up to a few folds and at
// every alignment, over random bytes and over runs of ones and zeros.
TEST(index, its_crc_is_crc32_for_every_length_and_alignment)
{
    // The slow form the library's crc32 is measured against: it handles one byte after another, so
    // neither length nor alignment can matter to it.
    auto bitwise = [](unsigned char const* p, std::size_t n) {
        std::uint32_t c = 0xFFFFFFFFu;
        for (std::size_t i = 0; i < n; ++i) {
            c ^= p[i];
            for (int k = 0; k < 8; ++k) c = (c & 1u) != 0 ? 0xEDB88320u ^ (c >> 1) : c >> 1;
        }
        return c ^ 0xFFFFFFFFu;
    };
    std::string const check = "123456789";
    EXPECT_EQ(crc32({reinterpret_cast<unsigned char const*>(check.data()), check.size()}), 0xCBF43926u);
    EXPECT_EQ(crc32({}), 0u);
    std::mt19937 g(5);
    // The 16 extra bytes leave room for the 16 starting offsets, which between them reach every
    // alignment to 16 bytes wherever the vector itself begins.
    std::vector<unsigned char> random(4096 + 16), ones(random.size(), 0xFF), zeros(random.size(), 0);
    for (unsigned char& b : random) b = static_cast<unsigned char>(g());
    // Lengths go up by one to 300 and then by 97 to the end of the buffer. As 97 is odd, the
    // longer lengths keep changing their remainder modulo 16.
    for (auto const* bytes : {&random, &ones, &zeros})
        for (std::size_t at = 0; at < 16; ++at)
            for (std::size_t n = 0; n + at <= bytes->size(); n += n < 300 ? 1 : 97) {
                unsigned char const* const p = bytes->data() + at;
                ASSERT_EQ(crc32({p, n}), bitwise(p, n)) << "at " << at << ", " << n << " bytes";
            }
}

TEST(pkt64index, writes_the_index_beside_each_file_and_refuses_a_pipe)
{
    fs::path const dir = test::fresh_dir("pkt64index");
    std::string const a = (dir / "a.bin").string(), b = (dir / "b.bin").string();
    test::write_file(a, random_file(2000, 6));
    test::write_file(b, test::golden_pattern_bytes());
    test::Result r = test::run(PKT64INDEX_PATH, {"pkt64index", "--checkpoint", "256", a, b});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "");
    for (std::string const& p : {a, b}) {
        File f;
        ASSERT_EQ(open_file(f, p.c_str()), 0);
        Scan s, want;
        // A result of 0 means the index was accepted as whole and as describing this file as it is
        // now, so the scan compared below comes from the index and not from a fallback.
        EXPECT_EQ(load_index(s, file_input(f.file), (p + ".pkt64i").c_str(), {}), 0) << p;
        ASSERT_EQ(scan_packets(want, file_input(f.file), {}), 0);
        expect_same_scan(want, s);
    }
    r = test::run(PKT64INDEX_PATH, {"pkt64index", "-o", (dir / "x.idx").string(), a});
    EXPECT_EQ(r.status, 0);
    EXPECT_TRUE(fs::exists(dir / "x.idx"));

    // A named pipe is refused before it is opened: its writer's bytes stay
    // for whoever reads it.
    std::string const fifo = (dir / "fifo").string();
    // Nothing ever writes to this pipe. A program that opened it for reading in the ordinary way
    // would wait for a writer, and the run below would not end.
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    r = test::run(PKT64INDEX_PATH, {"pkt64index", fifo});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "pkt64index: " + fifo + ": not a regular file (a pipe or a device cannot be indexed)\n");
    EXPECT_FALSE(fs::exists(fifo + ".pkt64i"));

    struct Usage {
        std::vector<std::string> argv;
        std::string err;
    } const usages[] = {
        {{"pkt64index"}, "pkt64index: no file given\n"},
        {{"pkt64index", "-o", "x", a, b}, "pkt64index: -o takes one FILE\n"},
        {{"pkt64index", "--checkpoint", "1000", a}, "pkt64index: --checkpoint 1000: not a power of two up to 2^40\n"},
        {{"pkt64index", "--bogus", a}, "pkt64index: unknown option --bogus\n"},
        {{"pkt64index", "--threads", "1025", a}, "pkt64index: --threads 1025: not a number from 0 to 1024\n"},
        {{"pkt64index", a, "-o"}, "pkt64index: -o needs a value\n"},
    };
    // A wrong command line gives status 2 and the usage line after its message, where a file that
    // cannot be indexed gives 1 and the message alone. 1025 is the first thread count past the
    // limit.
    for (Usage const& u : usages) {
        r = test::run(PKT64INDEX_PATH, u.argv);
        EXPECT_EQ(r.status, 2);
        EXPECT_EQ(r.err, u.err + "usage: pkt64index [-o OUT] [--threads N] [--checkpoint K] FILE...\n");
    }
    r = test::run(PKT64INDEX_PATH, {"pkt64index", "--version"});
    EXPECT_EQ(r.out, std::string("pkt64index (pkt64) ") + PKT64_VERSION + "\n");
    fs::remove_all(dir);
}
#endif

}  // namespace
