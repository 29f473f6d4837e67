// pkt64gen end to end: the file it writes against the golden pattern's words
// and fields, the facts of its layout, its lines and statuses, and the round
// trip through pkt64dump.
#include "reference_dump.h"
#include "support/golden.h"
#include "support/run.h"

#include <pkt64/pkt64.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <string>
#include <vector>

using namespace pkt64;
using namespace pkt64::test;
namespace fs = std::filesystem;

namespace {

std::string const gen = PKT64GEN_PATH;
std::string const dump = PKT64DUMP_PATH;
// The size is in hexadecimal: 1429 packets of 8 bytes are 11432 bytes, 0x2ca8.
std::string const summary = " number of 64-bit packets output: 1429 file size: 2ca8\n";
constexpr std::size_t pattern_packets = 1429;

// ---- The pattern packet by packet, as the golden fields file gives it.
enum Kind { EVENT, ELAPSED, BED, LOST };
// One packet as it should decode. The kind says which members count: f for an event, value for a
// tag, and hbp_se beside value for a bed position; the others stay zero.
struct Expected {
    Kind kind;
    EventFields f;        // events
    std::uint32_t value;  // ms, hbp (the raw payload), lost
    std::int32_t hbp_se;
};
// In the member order expected_pattern fills in, this is xe 1, prompt 1 and all else 0.
// facts_of_the_pattern looks for the events equal to it.
constexpr EventFields defaults{0, 0, 1, 0, 0, 0, 0, 0, 1};

// Turns the golden fields into one Expected per packet, in file order, so that position i here is
// packet i of the file. A packet of unknown kind is reported and left out, which makes the list
// short; the callers therefore check its length before they index it.
std::vector<Expected> expected_pattern()
{
    std::vector<Expected> v;
    for (GoldenPacket const& g : golden_pattern_fields()) {
        auto const u = [&](char const* name) { return static_cast<std::uint32_t>(g.fields.at(name)); };
        auto const s = [&](char const* name) { return static_cast<std::int32_t>(g.fields.at(name)); };
        // v.size() is the position this packet is about to take, so a golden file with a packet
        // missing or out of order shows up here.
        EXPECT_EQ(g.fields.at("index"), static_cast<std::int64_t>(v.size()));
        if (g.kind == "EVENT")
            v.push_back(
                {EVENT, {u("ax"), u("bx"), u("xe"), u("ay"), u("by"), u("ae"), u("be"), s("tof"), u("prompt")}, 0, 0});
        else if (g.kind == "TAG64_ElapsedTime")
            v.push_back({ELAPSED, {}, u("ms"), 0});
        else if (g.kind == "TAG64_HorizBedPos")
            v.push_back({BED, {}, u("hbp"), s("hbp_se")});
        else if (g.kind == "TAG64_LostEventTally")
            v.push_back({LOST, {}, u("lost"), 0});
        else
            ADD_FAILURE() << "unknown kind " << g.kind;
    }
    return v;
}

std::vector<Packet64> packets_of(std::string const& bytes)
{
    std::vector<Packet64> v;
    // Adding 8 to i, not taking 8 from the size, keeps the unsigned sum right for inputs under 8
    // bytes. A trailing fragment is dropped, so a caller that cares must check the length itself.
    for (std::size_t i = 0; i + 8 <= bytes.size(); i += 8)
        v.push_back(load_packet(reinterpret_cast<unsigned char const*>(bytes.data()) + i));
    return v;
}

class GenCli : public testing::Test {
protected:
    // Named after the running test, so that the tests of this fixture do not share files.
    // googletest has set the current test by the time it constructs the fixture.
    fs::path dir = fresh_dir(testing::UnitTest::GetInstance()->current_test_info()->name());
    void TearDown() override { fs::remove_all(dir); }

    // Writes the pattern into dir/name and returns the file's bytes.
    std::string generate(std::string const& name = "pattern.bin")
    {
        // The first argument is the name the program sees itself called by; the program that runs
        // is gen. The checks are EXPECTs, so the bytes are read and returned even after one fails,
        // and the calling test goes on to its own checks.
        Result const r = run(gen, {"pkt64gen", (dir / name).string()});
        EXPECT_EQ(r.out, summary);
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(r.status, 0);
        return read_file(dir / name);
    }
};

}  // namespace

TEST_F(GenCli, writes_the_golden_pattern)
{
    std::string const bytes = generate();
    ASSERT_EQ(bytes.size(), 11432u);
    std::string const golden = golden_pattern_bytes();
    ASSERT_EQ(golden.size(), 11432u);
    // Compared inside EXPECT_TRUE, so that a difference does not print two binary strings of 11432
    // bytes.
    EXPECT_TRUE(bytes == golden);
    // The first packet: ElapsedTime with ms 0.
    EXPECT_EQ(bytes.substr(0, 8), std::string("\x00\x00\x00\x40\x00\x80\x00\x80", 8));
}

TEST_F(GenCli, every_packet_decodes_to_its_golden_fields)
{
    auto const packets = packets_of(generate());
    auto const expected = expected_pattern();
    ASSERT_EQ(packets.size(), pattern_packets);
    ASSERT_EQ(expected.size(), pattern_packets);
    for (std::size_t i = 0; i < pattern_packets; ++i) {
        SCOPED_TRACE(i);
        Packet64 const p = packets[i];
        Expected const& e = expected[i];
        // Sync and kind are asserted before the switch, so a decoder runs only on a packet of the
        // class it is meant for, and the test stops at the first packet where the file and the
        // golden fields part.
        ASSERT_TRUE(is_in_sync(p));
        ASSERT_EQ(is_tag(p), e.kind != EVENT);
        switch (e.kind) {
        case EVENT: EXPECT_EQ(decode_event(p), e.f); break;
        case ELAPSED:
            EXPECT_EQ(classify_tag(p), TAG64_ElapsedTime);
            EXPECT_EQ(decode_elapsed_time(p), e.value);
            break;
        case BED:
            EXPECT_EQ(classify_tag(p), TAG64_HorizBedPos);
            // Both readings of the payload are checked: the raw 20 bits and their signed value.
            // For 0xfffff the latter is 0xfffff - 0x100000 = -1, for 0x80000 it is -524288.
            EXPECT_EQ(decode_horiz_bed_pos(p), (HorizBedPos{e.value, e.hbp_se}));
            break;
        case LOST:
            EXPECT_EQ(classify_tag(p), TAG64_LostEventTally);
            EXPECT_EQ(decode_lost_event_tally(p), e.value);
            break;
        }
    }
}

TEST_F(GenCli, facts_of_the_pattern)
{
    auto const packets = packets_of(generate());
    ASSERT_EQ(packets.size(), pattern_packets);
    EXPECT_EQ(packets[0], (Packet64{0x40000000, 0x80008000}));
    EXPECT_EQ(decode_horiz_bed_pos(packets[44]), (HorizBedPos{0xfffff, -1}));
    // The ends of the tof sweep: packets 909 to 1420 are 512 events, one for each value from -256
    // to 255.
    EXPECT_EQ(decode_event(packets[909]).tof, -256);
    EXPECT_EQ(decode_event(packets[1420]).tof, 255);
    EXPECT_EQ(decode_horiz_bed_pos(packets[1427]), (HorizBedPos{0x80000, -524288}));
    EXPECT_EQ(classify_tag(packets[1428]), TAG64_LostEventTally);
    EXPECT_EQ(decode_lost_event_tally(packets[1428]), 0xfffffu);

    std::vector<std::size_t> all_default, prompt_zero;
    std::set<std::pair<std::uint32_t, std::uint32_t>> distinct;
    std::size_t events = 0, tags = 0;
    for (std::size_t i = 0; i < packets.size(); ++i) {
        distinct.insert({packets[i].ew1, packets[i].ew2});
        if (is_tag(packets[i])) {
            ++tags;
            continue;
        }
        ++events;
        EventFields const f = decode_event(packets[i]);
        EXPECT_NE(f.xe, 0u) << i;
        if (f == defaults) all_default.push_back(i);
        if (f.prompt == 0) prompt_zero.push_back(i);
    }
    EXPECT_EQ(events, 1399u);
    EXPECT_EQ(tags, 30u);
    EXPECT_EQ(all_default, (std::vector<std::size_t>{3, 46, 89, 225, 308, 391, 650, 1165, 1425}));
    EXPECT_EQ(prompt_zero, (std::vector<std::size_t>{1424}));
    // 1429 - 1421 = 8 repeats, which the nine equal events listed in all_default account for: nine
    // packets that count once.
    EXPECT_EQ(distinct.size(), 1421u);
}

TEST_F(GenCli, command_line_and_failures)
{
    // The last case names this directory by a relative path, which works because the program runs
    // with dir as its working directory. It is also the single entry the final count allows.
    fs::create_directory(dir / "a_directory");
    std::string const in_missing_dir = (dir / "no/such/dir/out.bin").string();
    struct Case {
        char const* what;
        std::vector<std::string> argv;
        std::string out;
        bool shows_argv0 = false;
    };
    Case const cases[] = {
        {"no argument", {"pkt64gen"}, "usage: pkt64gen out_file_name\n", true},
        {"invoked name as given", {"/opt/x/gen"}, "usage: /opt/x/gen out_file_name\n", true},
        {"no argument vector", {}, "usage: pkt64gen out_file_name\n", true},
        {"missing directory", {"pkt64gen", in_missing_dir}, "No file opened " + in_missing_dir + "\n"},
        {"a directory", {"pkt64gen", "a_directory"}, "No file opened a_directory\n"},
    };
    // Usage and open errors alike go to standard output with status 1, and standard error stays
    // empty.
    for (auto const& c : cases) {
        SCOPED_TRACE(c.what);
        if (c.shows_argv0 && under_valgrind()) continue;
        if (c.argv.empty() && !posix) continue;  // Windows always passes a command line
        Result const r = run(gen, c.argv, {.cwd = dir});
        EXPECT_EQ(r.out, c.out);
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(r.status, 1);
    }
    // Nothing was created.
    EXPECT_EQ(std::distance(fs::directory_iterator(dir), fs::directory_iterator()), 1);
}

TEST_F(GenCli, replaces_a_longer_file_and_writes_the_same_bytes_every_run)
{
    // Longer than the 11432 bytes to come: if the old file were not truncated, its tail of x would
    // remain and the size check would fail.
    write_file(dir / "pattern.bin", std::string(20000, 'x'));
    std::string const first = generate();
    EXPECT_EQ(first.size(), 11432u);
    EXPECT_TRUE(first == generate());

    // Arguments after the first are ignored: no message, status 0, and the file named first gets
    // the usual bytes.
    Result const r = run(gen, {"pkt64gen", (dir / "extra.bin").string(), "more", "args"});
    EXPECT_EQ(r.out, summary);
    EXPECT_EQ(r.status, 0);
    EXPECT_TRUE(read_file(dir / "extra.bin") == first);
}

TEST_F(GenCli, write_failures_are_reported)
{
    if (!posix) GTEST_SKIP() << "no full device on Windows";
    // /dev/full opens normally and fails on writing for lack of space, so this reaches the write
    // error and not "No file opened".
    Result r = run(gen, {"pkt64gen", "/dev/full"});
    EXPECT_EQ(r.out, "Write error /dev/full\n");
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.status, 1);

    // Now the packet file can be written and only the summary cannot. Standard output being the
    // stream that failed, the message has to go to standard error.
    r = run(gen, {"pkt64gen", (dir / "p.bin").string()}, {.stdout_kind = Stdout::to_path, .stdout_path = "/dev/full"});
    EXPECT_EQ(r.err, "Write error on standard output\n");
    EXPECT_EQ(r.status, 1);
}

TEST_F(GenCli, round_trip_through_pkt64dump)
{
    // Every line as it must read: the words and the values from the golden
    // files, each printed with its line's format string.
    auto const words = golden_pattern_words();
    auto const expected = expected_pattern();
    ASSERT_EQ(words.size(), pattern_packets);
    ASSERT_EQ(expected.size(), pattern_packets);
    std::string lines;
    for (std::size_t i = 0; i < pattern_packets; ++i) {
        // Printed packet counts start at 1, while words and expected are indexed from 0.
        std::uint64_t const cnt = i + 1;
        Words const w = words[i];
        Expected const& e = expected[i];
        switch (e.kind) {
        case EVENT: lines += reference::event_line(cnt, w.ew2, w.ew1, e.f); break;
        case ELAPSED: lines += reference::elapsed_time_line(cnt, w.ew2, w.ew1, e.value); break;
        case BED: lines += reference::horiz_bed_pos_line(cnt, w.ew2, w.ew1, e.value, e.hbp_se); break;
        case LOST: lines += reference::lost_event_tally_line(cnt, w.ew2, w.ew1, e.value); break;
        }
    }

    generate();
    Result const r = run(dump, {"pkt64dump", (dir / "pattern.bin").string()});
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.status, 0);
    // On failure the newlines before the first differing character are counted, and one added, to
    // give the line number. The mismatch with both ends given also copes with outputs of different
    // lengths.
    EXPECT_TRUE(r.out == lines) << "first difference in line "
                                << std::count(
                                       r.out.begin(),
                                       std::mismatch(r.out.begin(), r.out.end(), lines.begin(), lines.end()).first,
                                       '\n') +
                                       1;
}
