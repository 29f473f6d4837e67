// pkt64info end to end: the built program on the test pattern and on
// damaged copies of it and of random valid files. Its JSON is parsed and
// checked against figures derived from how each file was made: the
// pattern's documented layout (doc/format.md) and the damage done to it.
#include "support/golden.h"
#include "support/run.h"

#include <pkt64/index.h>
#include <pkt64/pkt64.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <initializer_list>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#if !defined(_WIN32)
#include <csignal>
#include <fcntl.h>
#include <pty.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>
#endif

using namespace pkt64::test;
namespace fs = std::filesystem;

namespace {

std::string const info = PKT64INFO_PATH;
std::string const dump = PKT64DUMP_PATH;

// ---------------------------------------------------------------- a small JSON reader

struct Json {
    enum Kind { null, boolean, number, string, array, object } kind = null;
    bool b = false;
    double num = 0;
    std::string str;
    std::vector<Json> items;
    std::map<std::string, Json> fields;

    Json const& operator[](std::string const& k) const
    {
        static Json const none;
        auto const it = fields.find(k);
        return it == fields.end() ? none : it->second;
    }
    Json const& operator[](std::size_t i) const { return items.at(i); }
    bool has(std::string const& k) const { return fields.count(k) != 0; }
    std::int64_t i() const { return static_cast<std::int64_t>(num); }
};

struct Parser {
    std::string const& s;
    std::size_t at = 0;
    bool ok = true;

    void ws()
    {
        while (at < s.size() && (s[at] == ' ' || s[at] == '\n' || s[at] == '\r' || s[at] == '\t')) ++at;
    }
    bool eat(char c)
    {
        ws();
        if (at < s.size() && s[at] == c) return ++at, true;
        return false;
    }
    bool word(char const* w)
    {
        std::string const t = w;
        if (s.compare(at, t.size(), t) != 0) return ok = false;
        at += t.size();
        return true;
    }
    std::string text()
    {
        std::string out;
        if (!eat('"')) return ok = false, out;
        while (at < s.size() && s[at] != '"') {
            char c = s[at++];
            if (c == '\\' && at < s.size()) {
                char const e = s[at++];
                if (e == 'u') {
                    c = static_cast<char>(std::stoi(s.substr(at, 4), nullptr, 16));
                    at += 4;
                } else {
                    c = e == 'n' ? '\n' : e;
                }
            }
            out.push_back(c);
        }
        if (at >= s.size()) ok = false;
        ++at;
        return out;
    }
    Json value()
    {
        Json v;
        ws();
        if (at >= s.size()) return ok = false, v;
        char const c = s[at];
        if (c == '{') {
            v.kind = Json::object;
            ++at;
            if (eat('}')) return v;
            do {
                std::string const k = text();
                if (!eat(':')) ok = false;
                v.fields[k] = value();
            } while (ok && eat(','));
            if (!eat('}')) ok = false;
        } else if (c == '[') {
            v.kind = Json::array;
            ++at;
            if (eat(']')) return v;
            do v.items.push_back(value());
            while (ok && eat(','));
            if (!eat(']')) ok = false;
        } else if (c == '"') {
            v.kind = Json::string;
            v.str = text();
        } else if (c == 't' || c == 'f') {
            v.kind = Json::boolean;
            v.b = c == 't';
            word(v.b ? "true" : "false");
        } else if (c == 'n') {
            word("null");
        } else {
            v.kind = Json::number;
            // strtod on the text in place: a copy of the rest of a long
            // output for each number would take time quadratic in its size.
            char* end = nullptr;
            v.num = std::strtod(s.c_str() + at, &end);
            if (end == s.c_str() + at) ok = false;
            at = static_cast<std::size_t>(end - s.c_str());
        }
        return v;
    }
};

// The whole text as one JSON value; a failed test when it is not exactly one.
Json parse_json(std::string const& s)
{
    Parser p{s};
    Json v = p.value();
    p.ws();
    EXPECT_TRUE(p.ok && p.at == s.size()) << "not JSON: " << s;
    return v;
}

// ---------------------------------------------------------------- damage

std::string flip_sync_bit(std::string b, std::size_t packet)
{
    b[8 * packet + 3] = static_cast<char>(b[8 * packet + 3] ^ 0x80);  // ew1 bit 31
    return b;
}
std::string insert_byte(std::string b, std::size_t at) { return b.insert(at, 1, '\x55'); }
std::string drop_byte(std::string b, std::size_t at) { return b.erase(at, 1); }
std::string zero_block(std::string b, std::size_t at) { return b.replace(at, 4096, 4096, '\0'); }

// `n` bytes of splitmix64 output from `seed`.
std::string random_bytes(std::size_t n, std::uint64_t seed)
{
    std::string out;
    for (std::uint64_t s = seed; out.size() < n;) {
        std::uint64_t z = (s += 0x9e3779b97f4a7c15u);
        z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9u;
        z = (z ^ (z >> 27)) * 0x94d049bb133111ebu;
        z ^= z >> 31;
        for (int i = 0; i < 8 && out.size() < n; ++i) out.push_back(static_cast<char>(z >> (8 * i)));
    }
    return out;
}

// Random bytes over packets first..first+n-1. The first and the last of them
// get ew1 bit 31 set, so that the stream ends exactly at the run and cannot
// begin again inside it at its own alignment; a start at another alignment
// needs 16 packets in sync by chance, which random bytes give once in 2^32.
std::string random_run(std::string b, std::size_t first, std::size_t n)
{
    std::string r = random_bytes(8 * n, first);
    r[3] = static_cast<char>(r[3] | 0x80);
    r[8 * (n - 1) + 3] = static_cast<char>(r[8 * (n - 1) + 3] | 0x80);
    return b.replace(8 * first, 8 * n, r);
}

struct Seg {
    std::uint64_t offset, packets, first_pkt_cnt;
};
struct GapWant {
    std::uint64_t offset, bytes, pkt_cnt;
    bool resynced;
};

// The bytes of the segments, joined: what --repair must write.
std::string join(std::string const& b, std::vector<Seg> const& segs)
{
    std::string out;
    for (Seg const& s : segs)
        out += b.substr(static_cast<std::size_t>(s.offset), static_cast<std::size_t>(8 * s.packets));
    return out;
}

std::uint32_t le32(std::string const& b, std::size_t at)
{
    std::uint32_t w = 0;
    for (int i = 3; i >= 0; --i) w = w << 8 | static_cast<unsigned char>(b[at + static_cast<unsigned>(i)]);
    return w;
}

// The names in a directory, sorted.
std::vector<std::string> names(fs::path const& d)
{
    std::vector<std::string> v;
    for (fs::directory_entry const& e : fs::directory_iterator(d)) v.push_back(e.path().filename().string());
    std::sort(v.begin(), v.end());
    return v;
}

// The figures a file's kept packets must give.
struct Figures {
    std::int64_t events, prompt, elapsed_time, horiz_bed_pos, lost_event_tally, unrecognised;
    std::int64_t ms_first, ms_last, first_decrease;  // first_decrease 0: none
    std::int64_t lost_first, lost_last, lost_sum;
    std::int64_t beds;  // distinct; -1 for more than the program counts
    std::int64_t hbp_first, hbp_last;
};

class InfoCli : public testing::Test {
protected:
    fs::path dir = fresh_dir(testing::UnitTest::GetInstance()->current_test_info()->name());
    void TearDown() override { fs::remove_all(dir); }

    std::string file(std::string const& name, std::string const& bytes)
    {
        write_file(dir / name, bytes);
        return (dir / name).string();
    }

    // Checks the one object pkt64info --json prints for `bytes` against what
    // the damage leaves, and that --repair writes the segments joined, which
    // pkt64dump reads to its end.
    void check(std::string const& bytes, Figures const& f, std::vector<Seg> const& segs,
               std::vector<GapWant> const& gaps, std::vector<std::string> const& extra = {})
    {
        std::string const in = file("in.bin", bytes);
        std::vector<std::string> argv = {"pkt64info", "--json"};
        argv.insert(argv.end(), extra.begin(), extra.end());
        argv.push_back(in);
        Result const r = run(info, argv);
        bool const whole = gaps.empty() && bytes.size() % 8 == 0;
        EXPECT_EQ(r.status, whole ? 0 : 1);
        EXPECT_EQ(r.err, "");
        Json const all = parse_json(r.out);
        ASSERT_EQ(all.kind, Json::array);
        ASSERT_EQ(all.items.size(), 1u);
        Json const& j = all[0];
        EXPECT_EQ(j["file"].str, in);
        EXPECT_EQ(j["size"].i(), static_cast<std::int64_t>(bytes.size()));
        EXPECT_EQ(j["whole_packets"].i(), static_cast<std::int64_t>(bytes.size() / 8));
        EXPECT_EQ(j["fragment"].i(), static_cast<std::int64_t>(bytes.size() % 8));
        std::int64_t const packets = f.events + f.elapsed_time + f.horiz_bed_pos + f.lost_event_tally + f.unrecognised;
        EXPECT_EQ(j["packets"].i(), packets);
        EXPECT_EQ(j["events"].i(), f.events);
        EXPECT_EQ(j["prompt"].i(), f.prompt);
        EXPECT_EQ(j["not_prompt"].i(), f.events - f.prompt);
        EXPECT_EQ(j["elapsed_time"].i(), f.elapsed_time);
        EXPECT_EQ(j["horiz_bed_pos"].i(), f.horiz_bed_pos);
        EXPECT_EQ(j["lost_event_tally"].i(), f.lost_event_tally);
        EXPECT_EQ(j["unrecognised"].i(), f.unrecognised);
        if (f.elapsed_time == 0) {
            EXPECT_EQ(j["ms"].kind, Json::null);
            EXPECT_EQ(j["event_rate"].kind, Json::null);
        } else {
            Json const& ms = j["ms"];
            EXPECT_EQ(ms["first"].i(), f.ms_first);
            EXPECT_EQ(ms["last"].i(), f.ms_last);
            EXPECT_EQ(ms["span"].i(), f.ms_last - f.ms_first);
            EXPECT_EQ(ms["decreases"].b, f.first_decrease != 0);
            if (f.first_decrease != 0)
                EXPECT_EQ(ms["first_decrease"].i(), f.first_decrease);
            else
                EXPECT_EQ(ms["first_decrease"].kind, Json::null);
            if (f.ms_last > f.ms_first)
                EXPECT_NEAR(j["event_rate"].num,
                            static_cast<double>(f.events) * 1000.0 / static_cast<double>(f.ms_last - f.ms_first),
                            1e-9 * j["event_rate"].num);
            else
                EXPECT_EQ(j["event_rate"].kind, Json::null);
        }
        if (f.lost_event_tally != 0) {
            EXPECT_EQ(j["lost"]["count"].i(), f.lost_event_tally);
            EXPECT_EQ(j["lost"]["first"].i(), f.lost_first);
            EXPECT_EQ(j["lost"]["last"].i(), f.lost_last);
            EXPECT_EQ(j["lost"]["sum"].i(), f.lost_sum);
        } else {
            EXPECT_EQ(j["lost"].kind, Json::null);
        }
        if (f.horiz_bed_pos != 0) {
            Json const& d = j["bed_positions"]["distinct"];
            if (f.beds < 0)
                EXPECT_EQ(d.kind, Json::null);
            else
                EXPECT_EQ(d.i(), f.beds);
            EXPECT_EQ(j["bed_positions"]["first"].i(), f.hbp_first);
            EXPECT_EQ(j["bed_positions"]["last"].i(), f.hbp_last);
        }
        // The end pkt64dump reports.
        Json const& end = j["end"];
        if (gaps.empty()) {
            EXPECT_EQ(end["kind"].str, "end_of_input");
            EXPECT_EQ(end["pkt_cnt"].i(), packets);
            EXPECT_EQ(end["fragment"].i(), static_cast<std::int64_t>(bytes.size() % 8));
        } else {
            EXPECT_EQ(end["kind"].str, "out_of_sync");
            EXPECT_EQ(end["pkt_cnt"].i(), static_cast<std::int64_t>(gaps[0].pkt_cnt));
            EXPECT_EQ(end["offset"].i(), static_cast<std::int64_t>(gaps[0].offset));
            EXPECT_EQ(end["ew1"].i(), le32(bytes, static_cast<std::size_t>(gaps[0].offset)));
            EXPECT_EQ(end["ew2"].i(), le32(bytes, static_cast<std::size_t>(gaps[0].offset + 4)));
        }
        Json const& rec = j["recovery"];
        ASSERT_EQ(rec["segments"].items.size(), segs.size());
        for (std::size_t i = 0; i < segs.size(); ++i) {
            SCOPED_TRACE("segment " + std::to_string(i));
            EXPECT_EQ(rec["segments"][i]["offset"].i(), static_cast<std::int64_t>(segs[i].offset));
            EXPECT_EQ(rec["segments"][i]["packets"].i(), static_cast<std::int64_t>(segs[i].packets));
            EXPECT_EQ(rec["segments"][i]["first_pkt_cnt"].i(), static_cast<std::int64_t>(segs[i].first_pkt_cnt));
        }
        ASSERT_EQ(rec["gaps"].items.size(), gaps.size());
        std::int64_t lost = 0;
        for (std::size_t i = 0; i < gaps.size(); ++i) {
            SCOPED_TRACE("gap " + std::to_string(i));
            Json const& g = rec["gaps"][i];
            EXPECT_EQ(g["offset"].i(), static_cast<std::int64_t>(gaps[i].offset));
            EXPECT_EQ(g["bytes"].i(), static_cast<std::int64_t>(gaps[i].bytes));
            EXPECT_EQ(g["pkt_cnt"].i(), static_cast<std::int64_t>(gaps[i].pkt_cnt));
            EXPECT_EQ(g["resynced"].b, gaps[i].resynced);
            lost += static_cast<std::int64_t>(gaps[i].bytes);
        }
        EXPECT_EQ(rec["recovered_packets"].i(),
                  gaps.empty() ? 0 : packets - static_cast<std::int64_t>(gaps[0].pkt_cnt));
        EXPECT_EQ(rec["lost_bytes"].i(), lost);
        EXPECT_EQ(j["empty"].kind, Json::boolean);  // packets were there, in sync or not
        EXPECT_FALSE(j["empty"].b);
        EXPECT_EQ(j["whole"].b, whole);

        // The repair: the segments joined, read by the dump to its end, and
        // no temporary file left beside it; with no segment, nothing.
        fs::path const out = dir / "repaired.bin";
        fs::remove(out);
        Result const rr = run(info, {"pkt64info", "--repair", out.string(), in});
        if (segs.empty()) {
            EXPECT_EQ(rr.status, 1);
            EXPECT_EQ(rr.err, "pkt64info: " + out.string() + ": " + in + " holds no packet in sync; nothing written\n");
            EXPECT_EQ(names(dir), std::vector<std::string>{"in.bin"});
            return;
        }
        EXPECT_EQ(rr.status, 0);
        EXPECT_EQ(rr.err, "");
        EXPECT_EQ(names(dir), (std::vector<std::string>{"in.bin", "repaired.bin"}));
        EXPECT_TRUE(read_file(out) == join(bytes, segs)) << "repaired file differs";
        Result const d = run(dump, {"pkt64dump", out.string()});
        EXPECT_EQ(d.status, 0);
        EXPECT_EQ(d.out.find("SYNC ERROR"), std::string::npos);
    }
};

// ---------------------------------------------------------------- the test pattern

// The pattern's figures (doc/format.md, section 4): 1399 events, prompt 0
// only in packet 1424; tag group k (k = 0..8) has ms k, bed position -k,
// lost k; the final tags ms 536870911, bed -524288, lost 1048575.
Figures const pattern{1399, 1398, 10, 10, 10, 0, 0, 536870911, 0, 0, 1048575, 36 + 1048575, 10, 0, -524288};

Figures without_events(Figures f, std::int64_t n)
{
    f.events -= n;
    f.prompt -= n;  // every event lost below has prompt 1
    return f;
}

}  // namespace

TEST_F(InfoCli, the_test_pattern_in_the_short_layout)
{
    std::string const in = file("pattern.bin", golden_pattern_bytes());
    Result const r = run(info, {"pkt64info", in});
    EXPECT_EQ(r.out, in + ":\n"
                          "  size:           11432 bytes: 1429 whole packets, fragment 0\n"
                          "  packets:        1429 in sync\n"
                          "  events:         1399: 1398 prompt, 1 not prompt\n"
                          "  tags:           10 elapsed time, 10 bed position, 10 lost tally, 0 unrecognised\n"
                          "  elapsed time:   first 0 ms, last 536870911 ms, span 536870911 ms, never decreases\n"
                          "  event rate:     0.00260584 per second\n"
                          "  lost events:    10 tallies: first 0, last 1048575, sum 1048611\n"
                          "  bed positions:  10 distinct: first 0, last -524288\n"
                          "  end:            end of input after 1429 packets\n"
                          "  recovery:       not needed\n"
                          "  whole:          yes\n");
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.status, 0);
}

TEST_F(InfoCli, a_damaged_pattern_in_the_short_layout)
{
    // Packet 1000 is the tof sweep's event with tof -165 (pattern 15b):
    // ew1 36010000, ew2 c6000000; its sync bit flipped.
    std::string const in = file("bad.bin", flip_sync_bit(golden_pattern_bytes(), 1000));
    Result const r = run(info, {"pkt64info", in});
    EXPECT_EQ(r.out,
              in + ":\n"
                   "  size:           11432 bytes: 1429 whole packets, fragment 0\n"
                   "  packets:        1428 in sync\n"
                   "  events:         1398: 1397 prompt, 1 not prompt\n"
                   "  tags:           10 elapsed time, 10 bed position, 10 lost tally, 0 unrecognised\n"
                   "  elapsed time:   first 0 ms, last 536870911 ms, span 536870911 ms, never decreases\n"
                   "  event rate:     0.00260398 per second\n"
                   "  lost events:    10 tallies: first 0, last 1048575, sum 1048611\n"
                   "  bed positions:  10 distinct: first 0, last -524288\n"
                   "  end:            out of sync after 1000 packets, at byte 8000: ew1 b6010000 ew2 c6000000\n"
                   "  recovery:       2 segments, 1 gap: 428 packets recovered after the first gap, 8 bytes lost\n"
                   "  gap 1:          byte 8000, 8 bytes, after packet 1000, in sync again at byte 8008\n"
                   "  whole:          no\n");
    EXPECT_EQ(r.status, 1);
}

// An index beside the file (as pkt64index writes it, here with checkpoints
// of 64 packets) stands for the scan: the report is the one of the file
// read through. A stale or a damaged one is named on standard error and
// left unused.
TEST_F(InfoCli, an_index_beside_the_file_gives_the_same_report)
{
    std::string const in = file("bad.bin", flip_sync_bit(golden_pattern_bytes(), 1000));
    std::vector<std::vector<std::string>> const argvs = {
        {"pkt64info", in}, {"pkt64info", "--json", "--frames", "100000000", "--threads", "3", in}};
    std::vector<Result> plain;
    for (auto const& argv : argvs) plain.push_back(run(info, argv));
    auto write_index = [&] {
        pkt64::File f;
        ASSERT_EQ(pkt64::open_file(f, in.c_str()), 0);
        std::vector<unsigned char> bytes;
        ASSERT_EQ(pkt64::index_file(f.file, 64, 0, nullptr, bytes), 0);
        ASSERT_EQ(pkt64::write_index_file((in + ".pkt64i").c_str(), bytes), 0);
    };
    write_index();
    struct Case {
        char const* what;
        std::function<void()> make;
        std::string err;
    } const cases[] = {
        {"fresh", [] {}, ""},
        {"stale", [&] { fs::last_write_time(in, fs::last_write_time(in) + std::chrono::seconds(5)); },
         "pkt64info: " + in + ".pkt64i: not used: it describes another state of its file; reading the file instead\n"},
        {"damaged", [&] { write_file(in + ".pkt64i", "PKT64IDX and no more"); },
         "pkt64info: " + in + ".pkt64i: not used: damaged or not an index; reading the file instead\n"},
        {"of version 1",
         [&] {
             write_index();
             std::string b = read_file(in + ".pkt64i");
             b[8] = 1;  // the version, bytes 8-11, then the CRC of all but the last 4 made again
             std::uint32_t c = 0xFFFFFFFFu;
             for (std::size_t i = 0; i + 4 < b.size(); ++i) {
                 c ^= static_cast<unsigned char>(b[i]);
                 for (int k = 0; k < 8; ++k) c = (c & 1u) != 0 ? 0xEDB88320u ^ (c >> 1) : c >> 1;
             }
             c ^= 0xFFFFFFFFu;
             for (std::size_t i = 0; i < 4; ++i) b[b.size() - 4 + i] = static_cast<char>(c >> (8 * i));
             write_file(in + ".pkt64i", b);
         },
         "pkt64info: " + in +
             ".pkt64i: not used: of version 1, not 2; run pkt64index again; reading the file instead\n"},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.what);
        c.make();
        for (std::size_t i = 0; i < argvs.size(); ++i) {
            Result const r = run(info, argvs[i]);
            EXPECT_EQ(r.out, plain[i].out);
            EXPECT_EQ(r.err, c.err);
            EXPECT_EQ(r.status, 1);
        }
    }
}

// A run of `n` packets: 192 events without a time, then every 100 packets
// an elapsed-time tag (ms 0, 1, 2 ..., or back by 50 ms from the 200th on
// when `decrease`), a bed-position tag 50 packets after each (7 positions,
// changing every 1000 packets, or a new one each time when `many_beds`), a
// lost-event tally of (k % 13) 77 after each, and events between, every
// third prompt.
std::string run_bytes(std::size_t n, bool decrease, bool many_beds)
{
    std::string out(8 * n, '\0');
    for (std::size_t i = 0; i < n; ++i) {
        std::size_t const k = i - 192;
        pkt64::Packet64 p{};
        if (i < 192 || (k % 100 != 0 && k % 100 != 50 && k % 100 != 77)) {
            pkt64::EventFields e{};
            e.prompt = i % 3 == 0 ? 1 : 0;
            p = pkt64::encode_event(e);
        } else if (k % 100 == 0) {
            std::size_t const j = k / 100;
            p = pkt64::encode_elapsed_time(static_cast<std::uint32_t>(decrease && j >= 200 ? j - 50 : j));
        } else if (k % 100 == 50) {
            auto const j = static_cast<std::int32_t>(k / 100);
            p = pkt64::encode_horiz_bed_pos(many_beds ? j - 150 : (j / 10) % 7 - 3);
        } else {
            p = pkt64::encode_lost_event_tally(static_cast<std::uint32_t>(k % 13));
        }
        pkt64::store_packet(p, reinterpret_cast<unsigned char*>(out.data() + 8 * i));
    }
    return out;
}

void write_index(std::string const& in, std::uint64_t checkpoint_packets)
{
    pkt64::File f;
    ASSERT_EQ(pkt64::open_file(f, in.c_str()), 0);
    std::vector<unsigned char> bytes;
    ASSERT_EQ(pkt64::index_file(f.file, checkpoint_packets, 0, nullptr, bytes), 0);
    ASSERT_EQ(pkt64::write_index_file((in + ".pkt64i").c_str(), bytes), 0);
}

// With a fresh index pkt64info prints, byte for byte, what it prints
// without one: for clean, damaged and recovered files, one whose ms
// decreases and one of more bed positions than it counts, with checkpoints
// of 64 packets and of the default, and frames that each checkpoint lies
// within (served from the index) or not (read from the file).
TEST_F(InfoCli, a_fresh_index_gives_the_report_of_the_file_read_through)
{
    std::string const golden = golden_pattern_bytes();
    std::vector<std::string> const files = {
        file("pattern.bin", golden),
        file("damaged.bin", flip_sync_bit(golden, 1000)),
        file("starts-out-of-sync.bin", random_run(golden, 0, 4)),
        file("gaps.bin", drop_byte(insert_byte(golden, 8 * 950 + 3), 8 * 1300)),
        file("run.bin", run_bytes(40000, false, false)),
        file("decreasing.bin", run_bytes(40000, true, false)),
        file("many-beds.bin", run_bytes(40000, false, true)),
    };
    std::vector<std::vector<std::string>> const options = {{},
                                                           {"--json"},
                                                           {"--frames", "1"},
                                                           {"--frames", "8"},
                                                           {"--frames", "16"},
                                                           {"--frames", "100"},
                                                           {"--json", "--frames", "48"},
                                                           {"--frames", "536870912"}};
    for (std::string const& in : files) {
        std::vector<Result> plain;
        for (auto const& o : options) {
            std::vector<std::string> argv = {"pkt64info"};
            argv.insert(argv.end(), o.begin(), o.end());
            argv.push_back(in);
            plain.push_back(run(info, argv));
        }
        for (std::uint64_t k : {std::uint64_t{64}, pkt64::default_checkpoint_packets}) {
            SCOPED_TRACE(in + ", checkpoints of " + std::to_string(k));
            write_index(in, k);
            for (std::size_t i = 0; i < options.size(); ++i) {
                std::vector<std::string> argv = {"pkt64info"};
                argv.insert(argv.end(), options[i].begin(), options[i].end());
                argv.push_back(in);
                Result const r = run(info, argv);
                EXPECT_EQ(r.out, plain[i].out) << argv[1];
                EXPECT_EQ(r.err, plain[i].err);
                EXPECT_EQ(r.status, plain[i].status);
            }
        }
    }
}

// The report comes from the index alone: a packet changed in the middle of
// the file (beyond the first and last 64 KiB, the modification time put
// back) goes unseen where the index serves, and is seen where a frame's
// edge falls inside a checkpoint and the file is read. With checkpoints of
// 64 packets and the run's tags at packet 192 + 100 j (ms j), an edge at
// ms e opens a checkpoint when 100 e is a multiple of 64: for every edge
// when the width is a multiple of 16.
TEST_F(InfoCli, a_fresh_index_serves_the_report_and_frames_that_lie_in_checkpoints)
{
    std::string const bytes = run_bytes(40000, false, false);
    std::string const in = file("run.bin", bytes);
    write_index(in, 64);
    struct Case {
        char const* width;
        bool served;
    } const cases[] = {{nullptr, true}, {"1", false},   {"8", false},       {"16", true},
                       {"48", true},    {"100", false}, {"536870912", true}};
    auto argv_of = [&](Case const& c) {
        std::vector<std::string> a = {"pkt64info", "--json"};
        if (c.width != nullptr) a.insert(a.end(), {"--frames", c.width});
        a.push_back(in);
        return a;
    };
    std::vector<Result> before;
    for (Case const& c : cases) before.push_back(run(info, argv_of(c)));
    // Packet 20001 is an event (20001 - 192 = 19809, not a tag's place),
    // and 20001 % 3 == 0: its prompt bit is set. Clear it.
    std::string changed = bytes;
    ASSERT_EQ(20001 % 3, 0);
    changed[8 * 20001 + 7] = static_cast<char>(changed[8 * 20001 + 7] & ~0x40);
    auto const mtime = fs::last_write_time(in);
    write_file(in, changed);
    fs::last_write_time(in, mtime);
    std::string const copy = file("copy.bin", changed);  // no index beside it
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        Case const& c = cases[i];
        SCOPED_TRACE(c.width != nullptr ? c.width : "no frames");
        Result const r = run(info, argv_of(c));
        EXPECT_EQ(r.err, "");
        if (c.served) {
            EXPECT_EQ(r.out, before[i].out);
        } else {
            std::vector<std::string> a = argv_of(c);
            a.back() = copy;
            std::string want = run(info, a).out;
            // The report of the file as it is now, one prompt event fewer,
            // each name as JSON writes it (a Windows path's \ doubled).
            auto json_name = [](std::string s) {
                for (std::size_t k = 0; (k = s.find('\\', k)) != std::string::npos; k += 2) s.insert(k, 1, '\\');
                return s;
            };
            std::string const from = json_name(copy), to = json_name(in);
            ASSERT_NE(want.find(from), std::string::npos);
            want.replace(want.find(from), from.size(), to);
            EXPECT_EQ(r.out, want);
            EXPECT_EQ(parse_json(r.out)[0]["prompt"].num + 1, parse_json(before[i].out)[0]["prompt"].num);
        }
    }
}

TEST_F(InfoCli, damaged_patterns)
{
    // Damage falls in the tof sweep (packets 909-1420) or, for the first and
    // last packets, among tags. In that sweep only byte 7 of a packet has its
    // top bit set (ew2's sync bit), so a window at any other alignment is out
    // of sync at once, and the stream starts again exactly at the first
    // packet boundary after the damage.
    std::string const p = golden_pattern_bytes();
    Figures const first_ms_lost = [] {
        Figures f = pattern;
        f.elapsed_time = 9;
        f.ms_first = 1;
        return f;
    }();
    Figures const last_lost_lost = [] {
        Figures f = pattern;
        f.lost_event_tally = 9;
        f.lost_last = 8;
        f.lost_sum = 36;
        return f;
    }();
    // Zeros over packets 512-1023: 135 events of the ae sweep, tag group 6,
    // the whole be sweep (256), tag group 7, 115 events of the tof sweep.
    Figures const zeroed = [] {
        Figures f = without_events(pattern, 135 + 256 + 115);
        f.elapsed_time = f.horiz_bed_pos = f.lost_event_tally = 8;
        f.beds = 8;
        f.lost_sum -= 6 + 7;
        return f;
    }();
    struct Case {
        char const* what;
        std::string bytes;
        Figures f;
        std::vector<Seg> segs;
        std::vector<GapWant> gaps;
    };
    Case const cases[] = {
        {"whole", p, pattern, {{0, 1429, 1}}, {}},
        {"a trailing fragment", p + "\x01\x02\x03", pattern, {{0, 1429, 1}}, {}},
        {"one sync bit flipped",
         flip_sync_bit(p, 1000),
         without_events(pattern, 1),
         {{0, 1000, 1}, {8008, 428, 1001}},
         {{8000, 8, 1000, true}}},
        // Before packet 1000: that packet, whole, starts one byte later.
        {"one byte inserted",
         insert_byte(p, 8000),
         pattern,
         {{0, 1000, 1}, {8001, 429, 1001}},
         {{8000, 1, 1000, true}}},
        // Inside packet 1000, which is lost; packet 1001 starts at 8007.
        {"one byte dropped",
         drop_byte(p, 8002),
         without_events(pattern, 1),
         {{0, 1000, 1}, {8007, 428, 1001}},
         {{8000, 7, 1000, true}}},
        {"a run of random bytes",
         random_run(p, 1000, 10),
         without_events(pattern, 10),
         {{0, 1000, 1}, {8080, 419, 1001}},
         {{8000, 80, 1000, true}}},
        {"a zeroed 4 KiB block",
         zero_block(p, 4096),
         zeroed,
         {{0, 512, 1}, {8192, 405, 513}},
         {{4096, 4096, 512, true}}},
        // Packet 0, the elapsed-time tag 0. Windows 6 bytes off run over two
        // tag codes (c4, bc) in sync, then fail on the ax sweep.
        {"damage in the first packet", flip_sync_bit(p, 0), first_ms_lost, {{8, 1428, 1}}, {{0, 8, 0, true}}},
        // Packet 1428, the lost tally fffff: 16 packets never follow it.
        {"damage in the last whole packet",
         flip_sync_bit(p, 1428),
         last_lost_lost,
         {{0, 1428, 1}},
         {{11424, 8, 1428, false}}},
        {"two gaps",
         flip_sync_bit(flip_sync_bit(p, 1000), 1200),
         without_events(pattern, 2),
         {{0, 1000, 1}, {8008, 199, 1001}, {9608, 228, 1200}},
         {{8000, 8, 1000, true}, {9600, 8, 1199, true}}},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.what);
        check(c.bytes, c.f, c.segs, c.gaps);
    }
}

TEST_F(InfoCli, random_bytes_yield_no_segment)
{
    std::string b = random_bytes(4096, 7);
    b[3] = static_cast<char>(b[3] | 0x80);  // the first packet out of sync
    Figures none{};
    check(b, none, {}, {{0, 4096, 0, false}});
}

TEST_F(InfoCli, an_input_without_a_packet_is_empty_and_not_whole)
{
    // What a failed command before a pipe leaves must not pass for a good
    // file: no packet at all, not even one out of sync.
    std::string const none = "  packets:        0 in sync\n"
                             "  events:         0: 0 prompt, 0 not prompt\n"
                             "  tags:           0 elapsed time, 0 bed position, 0 lost tally, 0 unrecognised\n"
                             "  elapsed time:   no elapsed-time tag\n"
                             "  event rate:     unknown: no span of time\n"
                             "  lost events:    no lost-event tally\n"
                             "  bed positions:  no bed-position tag\n";
    struct Case {
        char const* what;
        std::string name;
        std::string text;
        std::int64_t fragment;
    };
    std::vector<Case> cases = {
        {"an empty file", file("empty.bin", ""),
         "  size:           0 bytes: 0 whole packets, fragment 0\n" + none +
             "  end:            end of input after 0 packets\n"
             "  recovery:       not needed\n",
         0},
        {"a fragment alone", file("seven.bin", "\x01\x02\x03\x04\x05\x06\x07"),
         "  size:           7 bytes: 0 whole packets, fragment 7\n" + none +
             "  end:            end of input after 0 packets, a fragment of 7 bytes dropped\n"
             "  recovery:       not needed\n",
         7},
    };
    if (posix)
        cases.push_back({"an empty stream", "/dev/null",
                         "  size:           unknown: read as a stream\n" + none +
                             "  end:            end of input after 0 packets\n"
                             "  recovery:       not available: read as a stream\n",
                         0});
    for (Case const& c : cases) {
        SCOPED_TRACE(c.what);
        Result r = run(info, {"pkt64info", c.name});
        EXPECT_EQ(r.out, c.name + ":\n" + c.text +
                             "  empty:          no packets\n"
                             "  whole:          no\n");
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(r.status, 1);

        r = run(info, {"pkt64info", "--json", c.name});
        EXPECT_EQ(r.status, 1);
        Json const j = parse_json(r.out)[0];
        EXPECT_EQ(j["packets"].i(), 0);
        EXPECT_EQ(j["end"]["kind"].str, "end_of_input");
        EXPECT_EQ(j["end"]["fragment"].i(), c.fragment);
        EXPECT_EQ(j["empty"].kind, Json::boolean);
        EXPECT_TRUE(j["empty"].b);
        EXPECT_FALSE(j["whole"].b);
    }
}

// ---------------------------------------------------------------- random valid files

namespace {

// A random valid file, the kind and values of each packet kept beside it.
struct Made {
    std::string bytes;
    std::vector<pkt64::Packet64> packets;
};

Made make_random(std::size_t n, std::uint64_t seed, std::vector<std::size_t> const& fixed)
{
    std::string const r = random_bytes(n * 16, seed);
    auto word = [&](std::size_t i, int k) { return le32(r, 16 * i + 4 * static_cast<unsigned>(k)); };
    Made m;
    for (std::size_t i = 0; i < n; ++i) {
        std::uint32_t const roll = word(i, 0) % 1000;
        std::uint32_t const v = word(i, 1);
        pkt64::Packet64 p;
        if (roll == 0)
            p = {0x40000000u | (v & 0xffff), 0x80000000u | (word(i, 2) & 0x7fff)};  // unrecognised
        else if (roll <= 17)
            p = pkt64::encode_elapsed_time(v);
        else if (roll <= 34)
            p = pkt64::encode_horiz_bed_pos(static_cast<std::int32_t>(v));
        else if (roll <= 51)
            p = pkt64::encode_lost_event_tally(v);
        else
            p = {word(i, 2) & 0x7fffffffu, word(i, 3) | 0x80000000u};  // any event
        m.packets.push_back(p);
    }
    // Where bytes are inserted or dropped, two elapsed-time tags 291 whose
    // bytes are known: 23 01 00 40 00 80 00 80.
    for (std::size_t k : fixed) m.packets[k] = m.packets[k + 1] = pkt64::encode_elapsed_time(0x123);
    for (pkt64::Packet64 const p : m.packets) m.bytes += le_bytes({{p.ew1, p.ew2}});
    return m;
}

// The figures of the packets of `m` outside `lost`, decoded one at a time.
Figures figures(Made const& m, std::vector<std::size_t> const& lost)
{
    Figures f{};
    std::map<std::int32_t, int> beds;
    std::int64_t pkt_cnt = 0;
    for (std::size_t i = 0; i < m.packets.size(); ++i) {
        if (std::find(lost.begin(), lost.end(), i) != lost.end()) continue;
        pkt64::Packet64 const p = m.packets[i];
        ++pkt_cnt;
        if (!pkt64::is_tag(p)) {
            ++f.events;
            f.prompt += (p.ew2 >> 30) & 1;
            continue;
        }
        switch (pkt64::classify_tag(p)) {
        case pkt64::TAG64_ElapsedTime: {
            std::int64_t const ms = pkt64::decode_elapsed_time(p);
            if (f.elapsed_time++ == 0)
                f.ms_first = ms;
            else if (ms < f.ms_last && f.first_decrease == 0)
                f.first_decrease = pkt_cnt;
            f.ms_last = ms;
            break;
        }
        case pkt64::TAG64_HorizBedPos: {
            std::int32_t const h = pkt64::decode_horiz_bed_pos(p).hbp_se;
            if (f.horiz_bed_pos++ == 0) f.hbp_first = h;
            f.hbp_last = h;
            beds[h] = 1;
            break;
        }
        case pkt64::TAG64_LostEventTally: {
            std::int64_t const l = pkt64::decode_lost_event_tally(p);
            if (f.lost_event_tally++ == 0) f.lost_first = l;
            f.lost_last = l;
            f.lost_sum += l;
            break;
        }
        case pkt64::TAG64_Unrecognised: ++f.unrecognised; break;
        }
    }
    f.beds = beds.size() > 256 ? -1 : static_cast<std::int64_t>(beds.size());
    return f;
}

std::vector<std::size_t> range(std::size_t first, std::size_t n)
{
    std::vector<std::size_t> v;
    for (std::size_t i = 0; i < n; ++i) v.push_back(first + i);
    return v;
}

}  // namespace

TEST_F(InfoCli, damaged_random_files)
{
    // 150000 packets, read on 4 threads in slices of 65536 packets: the
    // summaries of several slices are joined, across gaps too. Damage at
    // packets k1 and k2, where make_random put tags of known bytes. Random
    // events set the top bit of their bytes at random, so a window at a
    // false alignment passes 16 packets in a row about once in 2^32: the
    // stream starts again at the first packet boundary after the damage.
    std::size_t const n = 150000, k1 = 70000, k2 = 140000;
    Made const m = make_random(n, 2026, {k1, k2});
    std::string const& b = m.bytes;
    std::uint64_t const o1 = 8 * k1, o2 = 8 * k2;
    struct Case {
        char const* what;
        std::string bytes;
        std::vector<std::size_t> lost;
        std::vector<Seg> segs;
        std::vector<GapWant> gaps;
    };
    Case const cases[] = {
        {"whole", b, {}, {{0, n, 1}}, {}},
        {"one sync bit flipped",
         flip_sync_bit(b, k1),
         {k1},
         {{0, k1, 1}, {o1 + 8, n - k1 - 1, k1 + 1}},
         {{o1, 8, k1, true}}},
        // 55 23 01 00 40 00 80 00 is out of sync (byte 7 is 00); the tag,
        // whole, starts one byte on.
        {"one byte inserted", insert_byte(b, o1), {}, {{0, k1, 1}, {o1 + 1, n - k1, k1 + 1}}, {{o1, 1, k1, true}}},
        // 23 01 40 00 80 00 80 23 is out of sync; so is every window up to
        // the next tag at o1 + 7 but the one at o1 + 5, whose next window
        // lies in random events.
        {"one byte dropped",
         drop_byte(b, o1 + 2),
         {k1},
         {{0, k1, 1}, {o1 + 7, n - k1 - 1, k1 + 1}},
         {{o1, 7, k1, true}}},
        {"a run of random bytes",
         random_run(b, k1, 10),
         range(k1, 10),
         {{0, k1, 1}, {o1 + 80, n - k1 - 10, k1 + 1}},
         {{o1, 80, k1, true}}},
        {"a zeroed 4 KiB block",
         zero_block(b, 4096 * 100),
         range(51200, 512),
         {{0, 51200, 1}, {4096 * 101, n - 51712, 51201}},
         {{4096 * 100, 4096, 51200, true}}},
        {"two gaps",
         flip_sync_bit(flip_sync_bit(b, k1), k2),
         {k1, k2},
         {{0, k1, 1}, {o1 + 8, k2 - k1 - 1, k1 + 1}, {o2 + 8, n - k2 - 1, k2}},
         {{o1, 8, k1, true}, {o2, 8, k2 - 1, true}}},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.what);
        check(c.bytes, figures(m, c.lost), c.segs, c.gaps, {"--threads", "4"});
    }
}

// ---------------------------------------------------------------- the command line

TEST_F(InfoCli, usage_help_and_version)
{
    std::string const usage = "usage: pkt64info [--json] [--frames MS] [--any] [--repair OUT] [--threads N] FILE...\n";
    std::string const in = file("p.bin", golden_pattern_bytes());
    struct Case {
        char const* what;
        std::vector<std::string> argv;
        int status;
    };
    Case const usage_errors[] = {
        {"no file", {"pkt64info"}, 2},
        {"no file after options", {"pkt64info", "--json"}, 2},
        {"unknown option", {"pkt64info", "-x", in}, 2},
        {"option without its value", {"pkt64info", in, "--repair"}, 2},
        {"threads not a number", {"pkt64info", "--threads", "many", in}, 2},
        {"frames without a width", {"pkt64info", in, "--frames"}, 2},
        {"frames of 0 ms", {"pkt64info", "--frames", "0", in}, 2},
        {"frames of -1 ms", {"pkt64info", "--frames", "-1", in}, 2},
        {"frames wider than every ms", {"pkt64info", "--frames", "536870913", in}, 2},
        {"frames not a number", {"pkt64info", "--frames", "1s", in}, 2},
        {"repair of two files", {"pkt64info", "--repair", (dir / "o.bin").string(), in, in}, 2},
    };
    for (Case const& c : usage_errors) {
        SCOPED_TRACE(c.what);
        Result const r = run(info, c.argv);
        EXPECT_EQ(r.out, "");
        EXPECT_NE(r.err.find(usage), std::string::npos) << r.err;
        EXPECT_EQ(r.status, 2);
    }
    EXPECT_FALSE(fs::exists(dir / "o.bin"));

    Result r = run(info, {"pkt64info", "--help"});
    EXPECT_EQ(r.out.substr(0, usage.size()), usage);
    EXPECT_EQ(r.status, 0);
    r = run(info, {"pkt64info", "--version"});
    EXPECT_EQ(r.out, "pkt64info (pkt64) " PKT64_VERSION "\n");
    EXPECT_EQ(r.status, 0);

    // After --, a name that looks like an option is a file.
    file("-x", golden_pattern_bytes());
    r = run(info, {"pkt64info", "--", "-x"}, {.cwd = dir});
    EXPECT_EQ(r.out.substr(0, 4), "-x:\n");
    EXPECT_EQ(r.status, 0);
}

TEST_F(InfoCli, several_files_and_the_exit_status)
{
    // Several files end with their totals: the pattern has 1429 packets, 1399
    // of them events; with a sync bit flipped, one event fewer; a file that
    // cannot be opened adds nothing but itself, not whole.
    std::string const good = file("good.bin", golden_pattern_bytes());
    std::string const bad = file("bad.bin", flip_sync_bit(golden_pattern_bytes(), 1000));
    std::string const missing = (dir / "missing.bin").string();
    struct Totals {
        std::int64_t whole, packets, events;
    };
    struct Case {
        std::vector<std::string> files;
        int status;
        Totals t;
    };
    Case const cases[] = {{{good, good}, 0, {2, 2858, 2798}},
                          {{good, bad}, 1, {1, 2857, 2797}},
                          {{bad, good}, 1, {1, 2857, 2797}},
                          {{good, missing}, 1, {1, 1429, 1399}},
                          {{good, missing, bad}, 1, {1, 2857, 2797}}};
    for (Case const& c : cases) {
        std::vector<std::string> argv = {"pkt64info", "--json"};
        argv.insert(argv.end(), c.files.begin(), c.files.end());
        Result const r = run(info, argv);
        EXPECT_EQ(r.status, c.status);
        Json const all = parse_json(r.out);
        ASSERT_EQ(all.items.size(), c.files.size() + 1);
        for (std::size_t i = 0; i < c.files.size(); ++i) {
            EXPECT_EQ(all[i]["file"].str, c.files[i]);
            if (c.files[i] == missing) {
                EXPECT_EQ(all[i]["error"].kind, Json::string);
                EXPECT_FALSE(all[i].has("events"));
            } else {
                EXPECT_EQ(all[i]["whole"].b, c.files[i] == good);
            }
        }
        auto const n = static_cast<std::int64_t>(c.files.size());
        Json const& t = all[c.files.size()];
        EXPECT_FALSE(t.has("file"));
        EXPECT_EQ(t["totals"]["files"].i(), n);
        EXPECT_EQ(t["totals"]["whole"].i(), c.t.whole);
        EXPECT_EQ(t["totals"]["not_whole"].i(), n - c.t.whole);
        EXPECT_EQ(t["totals"]["packets"].i(), c.t.packets);
        EXPECT_EQ(t["totals"]["events"].i(), c.t.events);
        EXPECT_EQ(t["totals"]["tags"].i(), c.t.packets - c.t.events);
        bool const any_missing = std::find(c.files.begin(), c.files.end(), missing) != c.files.end();
        EXPECT_EQ(r.err.empty(), !any_missing) << r.err;

        // The short layout ends with the same, on a line of its own.
        argv.erase(argv.begin() + 1);
        std::string const text = run(info, argv).out;
        std::string const line = "\ntotals: " + std::to_string(n) + " files, " + std::to_string(c.t.whole) +
                                 " whole, " + std::to_string(n - c.t.whole) + " not: " + std::to_string(c.t.packets) +
                                 " packets in sync, " + std::to_string(c.t.events) + " events, " +
                                 std::to_string(c.t.packets - c.t.events) + " tags\n";
        ASSERT_GE(text.size(), line.size());
        EXPECT_EQ(text.substr(text.size() - line.size()), line);
        EXPECT_EQ(text[text.size() - line.size() - 1], '\n') << "a blank line before it";
    }
    // One file has no totals.
    Result r = run(info, {"pkt64info", "--json", good});
    EXPECT_EQ(parse_json(r.out).items.size(), 1u);
    r = run(info, {"pkt64info", missing});
    EXPECT_EQ(r.out, missing + ":\n  error:          cannot open: No such file or directory\n");
    EXPECT_EQ(r.err, "pkt64info: " + missing + ": cannot open: No such file or directory\n");
    EXPECT_EQ(r.status, 1);
}

TEST_F(InfoCli, json_names_that_are_not_utf8)
{
    // JSON text is UTF-8 and a name is any bytes: each byte that is no part
    // of a UTF-8 character (RFC 3629) is the lone surrogate U+DC00 + byte, as
    // Python's surrogateescape decodes it (PEP 383); the rest as they are.
    struct Case {
        char const* what;
        std::string name, json;
    };
    Case const cases[] = {
        {"two bytes", "caf\xc3\xa9", "caf\xc3\xa9"},
        {"four bytes", "\xf0\x9f\x98\x80", "\xf0\x9f\x98\x80"},
        {"a byte alone", "a\xff-z", "a\\udcff-z"},
        {"an overlong slash", "\xc0\xaf", "\\udcc0\\udcaf"},
        {"a surrogate", "\xed\xa0\x80", "\\udced\\udca0\\udc80"},
        {"above U+10FFFF", "\xf4\x90\x80\x80", "\\udcf4\\udc90\\udc80\\udc80"},
        {"cut short at the end", "\xe2\x82", "\\udce2\\udc82"},
        {"cut short before ASCII", "\xe2\x82x", "\\udce2\\udc82x"},
        {"quote, backslash, control", "q\"b\\s\x01", "q\\\"b\\\\s\\u0001"},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.what);
        Result const r = run(info, {"pkt64info", "--json", c.name}, {.cwd = dir});  // no such file
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.out.substr(0, 13 + c.json.size()), "[\n{\"file\": \"" + c.json + "\"");
        EXPECT_EQ(parse_json(r.out)[0]["error"].kind, Json::string);
    }
    if (posix) {  // a file that is read, by such a name
        std::string const name = "p\xff.bin";
        file(name, golden_pattern_bytes());
        Result const r = run(info, {"pkt64info", "--json", name}, {.cwd = dir});
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.out.substr(0, 26), "[\n{\"file\": \"p\\udcff.bin\", ");
        EXPECT_TRUE(parse_json(r.out)[0]["whole"].b);
    }
}

TEST_F(InfoCli, repair_never_writes_over_a_file)
{
    std::string const bytes = flip_sync_bit(golden_pattern_bytes(), 1000);
    std::string const in = file("in.bin", bytes);
    std::string const other = file("other.bin", "keep");
    struct Case {
        char const* what;
        std::string out;
        char const* err;
    };
    std::vector<Case> cases = {
        {"the input by its name", in, "is the input file; nothing written"},
        {"the input by another name", (dir / "." / "in.bin").string(), "is the input file; nothing written"},
        {"another file", other, "exists; not overwritten"},
    };
    if (posix) {
        fs::create_hard_link(in, dir / "hard.bin");
        fs::create_symlink(in, dir / "soft.bin");
        cases.push_back(
            {"a hard link to the input", (dir / "hard.bin").string(), "is the input file; nothing written"});
        cases.push_back(
            {"a symbolic link to the input", (dir / "soft.bin").string(), "is the input file; nothing written"});
        fs::create_symlink(dir / "nowhere.bin", dir / "dangling.bin");
        cases.push_back({"a dangling link", (dir / "dangling.bin").string(), "exists; not overwritten"});
    }
    for (Case const& c : cases) {
        SCOPED_TRACE(c.what);
        Result const r = run(info, {"pkt64info", "--repair", c.out, in});
        EXPECT_EQ(r.err, "pkt64info: " + c.out + ": " + c.err + "\n");
        EXPECT_EQ(r.status, 1);
        EXPECT_TRUE(read_file(in) == bytes);
        EXPECT_EQ(read_file(other), "keep");
    }
    if (posix) {
        EXPECT_FALSE(fs::exists(dir / "nowhere.bin"));
    }
}

// ---------------------------------------------------------------- compressed files

namespace {

std::string bytes(std::initializer_list<unsigned> v)
{
    std::string s;
    for (unsigned b : v) s.push_back(static_cast<char>(b));
    return s;
}

// Each compressor: its name, the magic its files start with, and the
// command that writes a file compressed to standard output.
struct Compressor {
    std::string name, magic, command;
};

std::vector<Compressor> const compressors = {{"zstd", bytes({0x28, 0xb5, 0x2f, 0xfd}), "zstd -q -c"},
                                             {"gzip", bytes({0x1f, 0x8b}), "gzip -c"},
                                             {"xz", bytes({0xfd, 0x37, 0x7a, 0x58, 0x5a, 0x00}), "xz -c"},
                                             {"bzip2", "BZh9", "bzip2 -c"},
                                             {"lz4", bytes({0x04, 0x22, 0x4d, 0x18}), "lz4 -q -c"}};

// `in` compressed by `c`, or nothing when the tool is not installed.
std::optional<std::string> compress(Compressor const& c, fs::path const& in, fs::path const& out)
{
    if (std::system(("command -v " + c.name + " >/dev/null 2>&1").c_str()) != 0) return std::nullopt;
    if (std::system((c.command + " '" + in.string() + "' > '" + out.string() + "'").c_str()) != 0) return std::nullopt;
    return read_file(out);
}

}  // namespace

TEST_F(InfoCli, compressed_files_are_refused_with_the_command_that_reads_them)
{
    // Each magic followed by zero bytes (every packet out of sync, as ew2's
    // sync bit is clear), then the pattern: recovery would find its 1429
    // packets. And the pattern as each compressor installed writes it.
    std::string const pattern_bytes = golden_pattern_bytes();
    fs::path const plain = dir / "pattern.bin";
    write_file(plain, pattern_bytes);
    std::string missing;
    for (Compressor const& c : compressors) {
        std::vector<std::pair<std::string, std::string>> files = {
            {"made by hand", c.magic + std::string(64 - c.magic.size(), '\0') + pattern_bytes}};
        if (auto const real = compress(c, plain, dir / "real.out"))
            files.emplace_back("made by " + c.name, *real);
        else
            missing += " " + c.name;
        for (auto const& [what, content] : files) {
            SCOPED_TRACE(c.name + ", " + what);
            // By a name a shell takes as it is, from the test's folder: the
            // message gives it as one word of a command line.
            std::string const in = "run.bin." + c.name;
            file(in, content);
            Options const here{.cwd = dir};
            std::string const why = "compressed by " + c.name + ", not a packet file; read it with " + c.name +
                                    " -dc " + in + " | pkt64info ";
            std::string const tail = "/dev/stdin, or as packets with --any";
            Result r = run(info, {"pkt64info", in}, here);
            EXPECT_EQ(r.out, in + ":\n  error:          " + why + tail + "\n");
            EXPECT_EQ(r.err, "pkt64info: " + in + ": " + why + tail + "\n");
            EXPECT_EQ(r.status, 1);

            // The command it gives reads the file, with the same options.
            r = run(info, {"pkt64info", "--json", "--frames", "1000", in}, here);
            EXPECT_EQ(r.status, 1);
            Json j = parse_json(r.out)[0];
            EXPECT_EQ(j["compression"].str, c.name);
            EXPECT_EQ(j["error"].str, why + "--json --frames 1000 " + tail);
            EXPECT_FALSE(j.has("events"));

            // Read anyway: as packets, without recovery, so nothing found in
            // the compressed bytes is reported as data.
            r = run(info, {"pkt64info", "--any", "--json", in}, here);
            EXPECT_EQ(r.status, 1);
            EXPECT_EQ(r.err, "");
            j = parse_json(r.out)[0];
            EXPECT_EQ(j["compression"].str, c.name);
            EXPECT_EQ(j["packets"].i(), 0);
            EXPECT_EQ(j["end"]["kind"].str, "out_of_sync");
            EXPECT_EQ(j["end"]["offset"].i(), 0);
            EXPECT_EQ(j["recovery"].kind, Json::null);
            r = run(info, {"pkt64info", "--any", in}, here);
            EXPECT_NE(r.out.find("\n  recovery:       not tried: compressed by " + c.name + "\n"), std::string::npos)
                << r.out;

            // A repair is refused before a byte is written.
            std::string const out = "out.bin";
            r = run(info, {"pkt64info", "--repair", out, in}, here);
            EXPECT_EQ(r.status, 1);
            EXPECT_EQ(r.err, "pkt64info: " + in + ": compressed by " + c.name +
                                 ", not a packet file; decompress it first, as " + c.name + " -dc " + in +
                                 " > FILE, then pkt64info --repair " + out + " FILE\n");
            EXPECT_FALSE(fs::exists(dir / out));
            fs::remove(dir / in);
        }
    }
    if (!missing.empty()) GTEST_SKIP() << "not installed:" << missing << " (apt-get install zstd xz-utils bzip2 lz4)";
}

TEST_F(InfoCli, a_packet_file_that_begins_with_a_magic_is_read)
{
    // Before the pattern, a packet in sync whose first bytes are a magic:
    // 1f 8b 00 00 00 00 00 80 is an event (ew1 00008b1f, ew2 80000000,
    // prompt 0); fd 37 7a 58 5a 00 00 80 an unrecognised tag (ew1 587a37fd,
    // ew2 8000005a: kind bit set, ew2 bit 15 clear). Both are whole files.
    struct Case {
        char const* what;
        std::string first;
        std::int64_t events, prompt, unrecognised;
    };
    Case const cases[] = {{"gzip's magic", bytes({0x1f, 0x8b, 0, 0, 0, 0, 0, 0x80}), 1400, 1398, 0},
                          {"xz's magic", bytes({0xfd, 0x37, 0x7a, 0x58, 0x5a, 0x00, 0, 0x80}), 1399, 1398, 1}};
    for (Case const& c : cases) {
        SCOPED_TRACE(c.what);
        std::string const in = file("in.bin", c.first + golden_pattern_bytes());
        Result const r = run(info, {"pkt64info", "--json", in});
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.err, "");
        Json const j = parse_json(r.out)[0];
        EXPECT_EQ(j["compression"].kind, Json::null);
        EXPECT_EQ(j["packets"].i(), 1430);
        EXPECT_EQ(j["events"].i(), c.events);
        EXPECT_EQ(j["prompt"].i(), c.prompt);
        EXPECT_EQ(j["unrecognised"].i(), c.unrecognised);
        EXPECT_TRUE(j["whole"].b);
    }
}

// ---------------------------------------------------------------- frames

TEST_F(InfoCli, frames_of_the_test_pattern)
{
    // doc/format.md, section 4: tag group k (ms k, bed -k, lost k) stands
    // before sweep k + 1, and the sweeps hold 40, 40, 133, 80, 80, 256, 256,
    // 512 and 2 events, 1399 in all, prompt 0 in one; the final tags hold
    // ms 536870911 and lost 1048575. In 1-s frames from 0 ms: groups 0 to 8
    // and every sweep fall in [0, 1000), with lost 0 + ... + 8 = 36 and the
    // bed of the first event, 0; the final tags in [536870000, 536871000),
    // no event there, so no bed. Rates: events, and events + lost, over 1 s,
    // to a tenth.
    //
    // With the first packet's sync bit flipped, ms 0 is lost: group 0's bed
    // and tally (2 packets) and sweep 1 (40 events) come before the first
    // elapsed-time tag; [0, 1000) keeps 1359 events from bed -1 on, with
    // lost 1 + ... + 8 = 36.
    std::string const head =
        "   start_ms    end_ms   events   prompt not_prompt tallies     lost  hbp_se       rate  corrected\n";
    std::string const last =
        "  536870000 536871000        0        0          0       1  1048575       -        0.0  1048575.0\n";
    struct Case {
        char const* what;
        std::string bytes;
        std::string table;
    };
    Case const cases[] = {
        {"whole", golden_pattern_bytes(),
         "  frames:         1000 ms each from 0 ms: 2 with packets\n" + head +
             "          0      1000     1399     1398          1       9       36       0     1399.0     1435.0\n" +
             last},
        {"ms 0 lost", flip_sync_bit(golden_pattern_bytes(), 0),
         "  frames:         1000 ms each from 0 ms: 2 with packets, and 42 packets before the first elapsed-time tag\n" +
             head +
             "          -         -       40       40          0       1        0       0          -          -\n"
             "          0      1000     1359     1358          1       8       36      -1     1359.0     1395.0\n" +
             last},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.what);
        std::string const in = file("p.bin", c.bytes);
        Result r = run(info, {"pkt64info", "--frames", "1000", in});
        std::string const report = run(info, {"pkt64info", in}).out;
        EXPECT_EQ(r.out, report + c.table);  // after the report
        EXPECT_EQ(r.err, "");

        r = run(info, {"pkt64info", "--json", "--frames", "1000", in});
        Json const fr = parse_json(r.out)[0]["frames"];
        bool const untimed = fr.items.size() == 3;
        ASSERT_EQ(fr.items.size(), c.what == std::string("whole") ? 2u : 3u);
        if (untimed) {
            Json const& u = fr[0];
            EXPECT_EQ(u["start_ms"].kind, Json::null);
            EXPECT_EQ(u["end_ms"].kind, Json::null);
            EXPECT_EQ(u["packets"].i(), 42);
            EXPECT_EQ(u["events"].i(), 40);
            EXPECT_EQ(u["bed_tags"].i(), 1);
            EXPECT_EQ(u["hbp_se"].i(), 0);
            EXPECT_EQ(u["rate"].kind, Json::null);
        }
        Json const& f = fr[untimed ? 1 : 0];
        EXPECT_EQ(f["start_ms"].i(), 0);
        EXPECT_EQ(f["end_ms"].i(), 1000);
        EXPECT_EQ(f["packets"].i(), untimed ? 1426 - 43 : 1426);
        EXPECT_EQ(f["events"].i(), untimed ? 1359 : 1399);
        EXPECT_EQ(f["not_prompt"].i(), 1);
        EXPECT_EQ(f["lost"].i(), 36);
        EXPECT_EQ(f["bed_tags"].i(), untimed ? 8 : 9);
        EXPECT_EQ(f["rate"].num, untimed ? 1359 : 1399);
        EXPECT_EQ(f["corrected_rate"].num, untimed ? 1395 : 1435);
        Json const& l = fr[untimed ? 2 : 1];
        EXPECT_EQ(l["start_ms"].i(), 536870000);
        EXPECT_EQ(l["hbp_se"].kind, Json::null);
        EXPECT_EQ(l["corrected_rate"].num, 1048575);
    }
}

namespace {

// The frames of the packets of `m` outside `lost`, W ms wide from 0 ms,
// walked one at a time: the untimed packets first (key -1), then each
// frame that a packet falls in.
struct ModelFrame {
    std::int64_t packets = 0, events = 0, prompt = 0, tallies = 0, lost = 0, beds = 0;
    std::optional<std::int64_t> hbp;
};

std::map<std::int64_t, ModelFrame> model_frames(Made const& m, std::vector<std::size_t> const& lost, std::int64_t w)
{
    std::map<std::int64_t, ModelFrame> out;
    std::int64_t frame = -1;
    std::optional<std::int64_t> hbp;
    std::vector<bool> gone(m.packets.size());
    for (std::size_t i : lost) gone[i] = true;
    for (std::size_t i = 0; i < m.packets.size(); ++i) {
        if (gone[i]) continue;
        pkt64::Packet64 const p = m.packets[i];
        bool const tag = pkt64::is_tag(p);
        pkt64::TagKind const k = tag ? pkt64::classify_tag(p) : pkt64::TAG64_Unrecognised;
        if (tag && k == pkt64::TAG64_ElapsedTime) frame = pkt64::decode_elapsed_time(p) / w;
        if (tag && k == pkt64::TAG64_HorizBedPos) hbp = pkt64::decode_horiz_bed_pos(p).hbp_se;
        ModelFrame& f = out[frame];
        ++f.packets;
        if (!tag) {
            if (f.events++ == 0) f.hbp = hbp;
            f.prompt += (p.ew2 >> 30) & 1;
        } else if (k == pkt64::TAG64_LostEventTally) {
            ++f.tallies;
            f.lost += pkt64::decode_lost_event_tally(p);
        } else if (k == pkt64::TAG64_HorizBedPos) {
            ++f.beds;
        }
    }
    return out;
}

void expect_frames(Json const& got, std::map<std::int64_t, ModelFrame> const& want, std::int64_t w)
{
    ASSERT_EQ(got.items.size(), want.size());
    std::size_t i = 0;
    for (auto const& [k, f] : want) {
        SCOPED_TRACE("frame " + std::to_string(k));
        Json const& g = got[i++];
        if (k < 0) {
            EXPECT_EQ(g["start_ms"].kind, Json::null);
        } else {
            EXPECT_EQ(g["start_ms"].i(), k * w);
            EXPECT_EQ(g["end_ms"].i(), k * w + w);
            EXPECT_DOUBLE_EQ(g["rate"].num, static_cast<double>(f.events) * 1000.0 / static_cast<double>(w));
            EXPECT_DOUBLE_EQ(g["corrected_rate"].num,
                             static_cast<double>(f.events + f.lost) * 1000.0 / static_cast<double>(w));
        }
        EXPECT_EQ(g["packets"].i(), f.packets);
        EXPECT_EQ(g["events"].i(), f.events);
        EXPECT_EQ(g["prompt"].i(), f.prompt);
        EXPECT_EQ(g["not_prompt"].i(), f.events - f.prompt);
        EXPECT_EQ(g["lost_tallies"].i(), f.tallies);
        EXPECT_EQ(g["lost"].i(), f.lost);
        EXPECT_EQ(g["bed_tags"].i(), f.beds);
        if (f.hbp)
            EXPECT_EQ(g["hbp_se"].i(), *f.hbp);
        else
            EXPECT_EQ(g["hbp_se"].kind, Json::null);
    }
}

}  // namespace

TEST_F(InfoCli, frames_of_damaged_random_files)
{
    // make_random's elapsed times are any 29-bit ms: they fall and rise at
    // every tag, across slices of 4 threads and across the gaps.
    std::size_t const n = 150000, k1 = 70000, k2 = 140000;
    Made const m = make_random(n, 2026, {k1, k2});
    struct Case {
        char const* what;
        std::string bytes;
        std::vector<std::size_t> lost;
    };
    Case const cases[] = {
        {"whole", m.bytes, {}},
        {"two gaps", flip_sync_bit(flip_sync_bit(m.bytes, k1), k2), {k1, k2}},
        {"the first packets lost", random_run(m.bytes, 0, 600), range(0, 600)},
    };
    for (Case const& c : cases) {
        for (std::int64_t w : {1000, 1 << 20}) {
            SCOPED_TRACE(testing::Message() << c.what << ", " << w << " ms");
            std::string const in = file("in.bin", c.bytes);
            Result const r = run(info, {"pkt64info", "--json", "--threads", "4", "--frames", std::to_string(w), in});
            EXPECT_EQ(r.err, "");
            expect_frames(parse_json(r.out)[0]["frames"], model_frames(m, c.lost, w), w);
        }
    }
}

#if !defined(_WIN32)
TEST_F(InfoCli, a_named_pipe_is_read_as_a_stream)
{
    std::string const fifo = (dir / "fifo").string();
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    std::string const bytes = flip_sync_bit(golden_pattern_bytes(), 1000);
    signal(SIGPIPE, SIG_IGN);
    std::thread feeder([&] {
        std::FILE* f = std::fopen(fifo.c_str(), "wb");
        if (f == nullptr) return;
        std::fwrite(bytes.data(), 1, bytes.size(), f);
        std::fclose(f);
    });
    Result const r = run(info, {"pkt64info", "--json", fifo});
    feeder.join();
    EXPECT_EQ(r.status, 1);
    Json const j = parse_json(r.out)[0];
    EXPECT_EQ(j["size"].kind, Json::null);
    EXPECT_EQ(j["recovery"].kind, Json::null);
    // The packets before the first out of sync: packets 0-999, with tag
    // groups 0-7 (ms 0-7) and 1000 - 24 events.
    EXPECT_EQ(j["packets"].i(), 1000);
    EXPECT_EQ(j["events"].i(), 976);
    EXPECT_EQ(j["ms"]["last"].i(), 7);
    EXPECT_EQ(j["end"]["kind"].str, "out_of_sync");
    EXPECT_EQ(j["end"]["pkt_cnt"].i(), 1000);
    EXPECT_EQ(j["end"]["offset"].i(), 8000);
    EXPECT_EQ(j["end"]["ew1"].i(), 0xb6010000);
    EXPECT_EQ(j["end"]["ew2"].i(), 0xc6000000);
    EXPECT_FALSE(j["whole"].b);

    Result const rr = run(info, {"pkt64info", "--repair", (dir / "out.bin").string(), "/dev/null"});
    EXPECT_EQ(rr.status, 1);
    EXPECT_FALSE(fs::exists(dir / "out.bin"));
}
TEST_F(InfoCli, a_named_pipe_gives_the_frames_of_the_file_and_is_refused_when_compressed)
{
    std::string const fifo = (dir / "fifo").string();
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    signal(SIGPIPE, SIG_IGN);
    auto through_pipe = [&](std::string const& bytes, std::vector<std::string> argv) {
        std::thread feeder([&] {
            std::FILE* f = std::fopen(fifo.c_str(), "wb");
            if (f == nullptr) return;
            std::fwrite(bytes.data(), 1, bytes.size(), f);
            std::fclose(f);
        });
        argv.push_back(fifo);
        Result r = run(info, argv);
        feeder.join();
        return r;
    };
    // 20000 packets of a random file, more than a batch of the reader's:
    // the frames carry the time from batch to batch.
    Made const m = make_random(20000, 7, {});
    Result const r = through_pipe(m.bytes, {"pkt64info", "--json", "--frames", "1000"});
    EXPECT_EQ(r.status, 0);
    Json const j = parse_json(r.out)[0];
    EXPECT_EQ(j["size"].kind, Json::null);
    expect_frames(j["frames"], model_frames(m, {}, 1000), 1000);

    // A stream that starts as zstd's files do is refused once its first
    // packet is read, and the message says to decompress it on the way.
    std::string const zst = bytes({0x28, 0xb5, 0x2f, 0xfd}) + std::string(60, '\0');
    std::string const why = "compressed by zstd, not a packet file; read it through zstd -dc, as ... | zstd -dc | "
                            "pkt64info /dev/stdin";
    Result const z = through_pipe(zst, {"pkt64info"});
    EXPECT_EQ(z.status, 1);
    EXPECT_EQ(z.out, fifo + ":\n  error:          " + why + "\n");
    EXPECT_EQ(z.err, "pkt64info: " + fifo + ": " + why + "\n");
    Result const any = through_pipe(zst, {"pkt64info", "--any", "--json"});
    EXPECT_EQ(any.status, 1);
    EXPECT_EQ(parse_json(any.out)[0]["compression"].str, "zstd");
    EXPECT_EQ(parse_json(any.out)[0]["end"]["kind"].str, "out_of_sync");
}
#endif

// ---------------------------------------------------------------- a repair, all or nothing

#if !defined(_WIN32)
namespace {

// pkt64info started with its standard output on a pipe that the test reads
// only when it chooses: a report longer than the pipe holds keeps the
// program waiting there, after the scan and before the copy, for as long as
// the test needs. Standard error goes to the file `err`; a file size limit,
// when given, holds for every file the program writes.
struct Child {
    pid_t pid;
    int out;
    fs::path err;
    std::string first;  // output read before finish()
};

Child start(std::vector<std::string> const& argv, fs::path const& err, rlim_t file_size = RLIM_INFINITY)
{
    int p[2];
    if (pipe(p) != 0) throw std::runtime_error("pipe");
    pid_t const pid = fork();
    if (pid < 0) throw std::runtime_error("fork");
    if (pid == 0) {
        int const e = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        dup2(e, 2);
        close(e);
        dup2(p[1], 1);
        close(p[0]);
        close(p[1]);
        rlimit const lim{file_size, file_size};
        if (file_size != RLIM_INFINITY && setrlimit(RLIMIT_FSIZE, &lim) != 0) _exit(126);
        exec_program(info, argv);
        _exit(127);
    }
    close(p[1]);
    return {pid, p[0], err, {}};
}

// Waits for the first byte of the child's report, which it prints once the
// scan is over.
void wait_for_report(Child& c)
{
    char ch;
    ssize_t n;
    while ((n = read(c.out, &ch, 1)) < 0 && errno == EINTR) {
    }
    if (n == 1) c.first.push_back(ch);
}

// Reads the rest of the child's output and waits for it to end.
Result finish(Child const& c)
{
    Result r;
    r.out = c.first;
    char buf[65536];
    for (;;) {
        ssize_t const n = read(c.out, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        r.out.append(buf, static_cast<std::size_t>(n));
    }
    close(c.out);
    int ws = 0;
    while (waitpid(c.pid, &ws, 0) < 0 && errno == EINTR) {
    }
    if (WIFEXITED(ws)) r.status = WEXITSTATUS(ws);
    if (WIFSIGNALED(ws)) r.signal = WTERMSIG(ws);
    r.err = read_file(c.err);
    return r;
}

// Waits until `d` holds more than `n` names: the repair's temporary file
// has been made. False after a minute (valgrind and qemu are slow).
bool wait_for_more(fs::path const& d, std::size_t n)
{
    for (int i = 0; i < 60000; ++i) {
        if (names(d).size() > n) return true;
        usleep(1000);
    }
    return false;
}

// 40000 in-sync events (00010000 c0000000, the first worked example of
// doc/format.md, section 2), every 20th made out of sync (ew1 bit 31): 2000
// gaps of 8 bytes, as no other alignment of these bytes is in sync, and a
// JSON report of several hundred KiB, more than a pipe holds.
std::string many_gaps()
{
    std::string b;
    for (int i = 0; i < 40000; ++i) b += le_bytes({{i % 20 == 19 ? 0x80010000u : 0x00010000u, 0xc0000000u}});
    return b;
}

// Writes `bytes` over the file from byte `at`, in place.
void overwrite(fs::path const& p, std::size_t at, std::string const& bytes)
{
    int const fd = open(p.c_str(), O_WRONLY);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(pwrite(fd, bytes.data(), bytes.size(), static_cast<off_t>(at)), static_cast<ssize_t>(bytes.size()));
    close(fd);
}

}  // namespace

TEST_F(InfoCli, a_failed_repair_leaves_no_file)
{
    // Whatever fails, OUT does not exist afterwards, nor any temporary file
    // beside it: the directory holds the input alone.
    fs::path const work = dir / "work";
    fs::create_directory(work);
    std::string const in = (work / "in.bin").string();
    std::string const out = (work / "out.bin").string();
    std::string const good = golden_pattern_bytes();
    std::string const no_packet = "pkt64info: " + out + ": " + in + " holds no packet in sync; nothing written\n";
    struct Case {
        char const* what;
        std::string bytes;
        Options opt;
        rlim_t file_size;
        std::string err;
    };
    Case const cases[] = {
        {"an empty file", "", {}, RLIM_INFINITY, no_packet},
        {"no packet in sync", std::string(4096, '\xff'), {}, RLIM_INFINITY, no_packet},  // at any alignment
        {"a report that cannot be written",
         good,
         {.stdout_kind = Stdout::to_path, .stdout_path = "/dev/full"},
         RLIM_INFINITY,
         "Write error on standard output\n"},
        // The 11432 bytes of the pattern against a limit of 4096 bytes a file.
        {"OUT that cannot be written",
         good,
         {},
         4096,
         "pkt64info: " + out + ": cannot write: " + std::strerror(EFBIG) + "; nothing written\n"},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.what);
        write_file(in, c.bytes);
        Result r;
        if (c.file_size == RLIM_INFINITY) {
            r = run(info, {"pkt64info", "--repair", out, in}, c.opt);
        } else {
            r = finish(start({"pkt64info", "--repair", out, in}, dir / "stderr", c.file_size));
        }
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err, c.err);
        EXPECT_EQ(names(work), std::vector<std::string>{"in.bin"});
    }
}

TEST_F(InfoCli, a_repair_refuses_a_stream_before_reading_it)
{
    // What a named pipe holds stays there for its reader.
    std::string const fifo = (dir / "fifo").string();
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    int const fd = open(fifo.c_str(), O_RDWR | O_NONBLOCK);  // a reader and a writer at once, without waiting
    ASSERT_GE(fd, 0);
    std::string const bytes = le_bytes({{0x00010000, 0xc0000000}});
    ASSERT_EQ(write(fd, bytes.data(), bytes.size()), 8);
    std::string const out = (dir / "out.bin").string();
    Child const c = start({"pkt64info", "--repair", out, fifo}, dir / "stderr");
    int ws = 0;
    pid_t done = 0;
    for (int i = 0; i < 60000 && done == 0; ++i) {  // a program that read the pipe would wait on it for ever
        done = waitpid(c.pid, &ws, WNOHANG);
        if (done == 0) usleep(1000);
    }
    if (done == 0) kill(c.pid, SIGKILL);
    Result const r = finish(c);
    ASSERT_NE(done, 0) << "pkt64info read the pipe";
    EXPECT_EQ(WEXITSTATUS(ws), 1);
    EXPECT_EQ(r.out, fifo + ":\n  error:          not a regular file: no repair from a stream\n");
    EXPECT_EQ(r.err, "pkt64info: " + fifo + ": not a regular file: no repair from a stream\n");
    char back[16];
    EXPECT_EQ(read(fd, back, sizeof back), 8);
    close(fd);
    EXPECT_FALSE(fs::exists(out));
}

TEST_F(InfoCli, an_interrupted_repair_leaves_no_file)
{
    fs::path const work = dir / "work";
    fs::create_directory(work);
    std::string const in = (work / "in.bin").string();
    std::string const out = (work / "out.bin").string();
    write_file(in, many_gaps());
    struct Case {
        int sig;
        char const* name;
    };
    for (Case const c : {Case{SIGINT, "SIGINT"}, Case{SIGTERM, "SIGTERM"}, Case{SIGHUP, "SIGHUP"}}) {
        SCOPED_TRACE(c.name);
        Child const child = start({"pkt64info", "--json", "--repair", out, in}, dir / "stderr");
        bool const made = wait_for_more(work, 1);
        kill(child.pid, c.sig);
        Result const r = finish(child);
        EXPECT_TRUE(made) << "no temporary file was made";
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err, "pkt64info: " + out + ": interrupted by " + c.name + "; nothing written\n");
        EXPECT_EQ(names(work), std::vector<std::string>{"in.bin"});
    }
}

TEST_F(InfoCli, a_repair_fails_when_its_input_or_out_changes_meanwhile)
{
    // Each change is made after the scan, while the program waits to hand
    // over its report, and before the copy, which or the checks after it
    // must notice.
    fs::path const work = dir / "work";
    fs::create_directory(work);
    fs::path const in = work / "in.bin";
    std::string const out = (work / "out.bin").string();
    std::string const bytes = many_gaps();
    std::string const changed =
        "pkt64info: " + out + ": " + in.string() + " changed while it was read; nothing written\n";
    fs::file_time_type const then = std::chrono::file_clock::now() - std::chrono::hours(24);
    // Packet 6 (byte 40), an event of the first segment, rewritten in place
    // with the file's time put back, so that only the copy's checks can see.
    auto packet_6 = [&](std::uint32_t ew1) {
        return [&, ew1] {
            overwrite(in, 40, le_bytes({{ew1, 0xc0000000}}));
            fs::last_write_time(in, then);
        };
    };
    struct Case {
        char const* what;
        std::function<void()> change;
        std::string err;
        std::vector<std::string> left;
    };
    Case const cases[] = {
        {"the same bytes written again", [&] { write_file(in, bytes); }, changed, {"in.bin"}},
        {"a packet out of sync, the time kept", packet_6(0x80010000), changed, {"in.bin"}},
        {"an event made a tag, in sync, the time kept", packet_6(0x40010000), changed, {"in.bin"}},  // unrecognised
        {"truncated", [&] { fs::resize_file(in, bytes.size() / 2); }, changed, {"in.bin"}},
        {"grown", [&] { overwrite(in, bytes.size(), bytes.substr(0, 8)); }, changed, {"in.bin"}},
        {"replaced under its name by the same bytes",
         [&] {
             write_file(work / "new.bin", bytes);
             fs::last_write_time(work / "new.bin", then);
             fs::rename(work / "new.bin", in);
         },
         changed,
         {"in.bin"}},
        {"OUT made by another",
         [&] { write_file(out, "theirs"); },
         "pkt64info: " + out + ": exists; not overwritten\n",
         {"in.bin", "out.bin"}},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove_all(work);
        fs::create_directory(work);
        write_file(in, bytes);
        fs::last_write_time(in, then);
        Child child = start({"pkt64info", "--json", "--repair", out, in.string()}, dir / "stderr");
        wait_for_report(child);
        EXPECT_EQ(names(work).size(), 2u) << "no temporary file was made";
        c.change();
        Result const r = finish(child);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err, c.err);
        EXPECT_EQ(names(work), c.left);
    }
    EXPECT_EQ(read_file(out), "theirs");

    // Left alone, the same repair succeeds.
    fs::remove_all(work);
    fs::create_directory(work);
    write_file(in, bytes);
    Result const r = finish(start({"pkt64info", "--json", "--repair", out, in.string()}, dir / "stderr"));
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(parse_json(r.out)[0]["recovery"]["gaps"].items.size(), 2000u);
    EXPECT_EQ(read_file(out).size(), bytes.size() - 2000 * 8);
}

// ---------------------------------------------------------------- progress

namespace {

// Runs pkt64info with standard error on a terminal `cols` columns wide and
// standard output on the file `out`: Result::err is what the terminal got.
Result run_on_terminal(std::vector<std::string> const& argv, unsigned short cols, fs::path const& out)
{
    int master = -1, slave = -1;
    winsize size{24, cols, 0, 0};
    if (openpty(&master, &slave, nullptr, nullptr, &size) != 0) throw std::runtime_error("openpty");
    termios raw{};
    tcgetattr(slave, &raw);
    cfmakeraw(&raw);  // the bytes as the program wrote them
    tcsetattr(slave, TCSANOW, &raw);
    pid_t const pid = fork();
    if (pid < 0) throw std::runtime_error("fork");
    if (pid == 0) {
        int const o = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        dup2(o, 1);
        dup2(slave, 2);
        close(o);
        close(slave);
        close(master);
        exec_program(info, argv);
        _exit(127);
    }
    close(slave);
    Result r;
    char buf[4096];
    for (;;) {  // to the end: EIO once the program, the terminal's last user, has gone
        ssize_t const n = read(master, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        r.err.append(buf, static_cast<std::size_t>(n));
    }
    close(master);
    int ws = 0;
    while (waitpid(pid, &ws, 0) < 0 && errno == EINTR) {
    }
    if (WIFEXITED(ws)) r.status = WEXITSTATUS(ws);
    r.out = read_file(out);
    return r;
}

}  // namespace

TEST_F(InfoCli, progress_on_a_terminal_and_nowhere_else)
{
    // Each step's line is drawn as the step begins, rewritten in place (CR,
    // then blanks over what is left of a longer line) and erased at the end;
    // standard output holds the report as ever. Standard error that is no
    // terminal gets nothing.
    std::string const in = file("p.bin", golden_pattern_bytes());
    std::string const out = (dir / "out.bin").string();
    std::string const fifo = (dir / "fifo").string();
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    std::string const l = "\rpkt64info: ";
    struct Case {
        char const* what;
        std::vector<std::string> argv;
        unsigned short cols;
        std::vector<std::string> lines;  // the start of each, in order
    };
    Case const cases[] = {
        {"a file", {"pkt64info", in}, 200, {l + in + ": checking the sync, 0 s", l + in + ": summarising, 0%"}},
        {"a repair",
         {"pkt64info", "--repair", out, in},
         200,
         {l + in + ": checking the sync, 0 s", l + in + ": summarising, 0%", l + out + ": writing, 0%"}},
        {"a named pipe", {"pkt64info", fifo}, 200, {l + fifo + ": reading, 0 s"}},
        // 39 columns: "pkt64info: " and ": checking the sync, 0 s" leave 4
        // for the name, "..." and its last character.
        {"a narrow terminal", {"pkt64info", in}, 40, {l + "...n: checking the sync, 0 s"}},
    };
    signal(SIGPIPE, SIG_IGN);
    auto feed = [&] {  // the pattern, into the pipe, once a reader has come
        std::FILE* f = std::fopen(fifo.c_str(), "wb");
        if (f == nullptr) return;
        std::string const b = golden_pattern_bytes();
        std::fwrite(b.data(), 1, b.size(), f);
        std::fclose(f);
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.what);
        bool const piped = c.argv.back() == fifo;
        fs::remove(out);
        std::thread feeder;
        if (piped) feeder = std::thread(feed);
        Result const t = run_on_terminal(c.argv, c.cols, dir / "stdout");
        if (piped) feeder.join();
        fs::remove(out);
        if (piped) feeder = std::thread(feed);
        Result const plain = run(info, c.argv);
        if (piped) feeder.join();
        EXPECT_EQ(plain.err, "");
        EXPECT_EQ(t.status, plain.status);
        EXPECT_EQ(t.out, plain.out);
        std::size_t at = 0;
        for (std::string const& line : c.lines) {
            std::size_t const found = t.err.find(line, at);
            EXPECT_NE(found, std::string::npos) << line << " in " << t.err;
            if (found != std::string::npos) at = found + line.size();
        }
        // Erased: CR, blanks over the last line drawn, CR; never a line end.
        ASSERT_GE(t.err.size(), 2u);
        std::size_t const last = t.err.rfind('\r', t.err.size() - 2);
        EXPECT_EQ(t.err.back(), '\r');
        EXPECT_EQ(t.err.find_first_not_of(' ', last + 1), t.err.size() - 1);
        EXPECT_EQ(t.err.find('\n'), std::string::npos);
        EXPECT_LE(t.err.size() - last - 2, std::size_t{c.cols} - 1);
    }
}
#endif
