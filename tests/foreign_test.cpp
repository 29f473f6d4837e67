// Compressed files told from packet files by their first bytes: each
// magic, packet files that begin with one, and the compressors' own files.
#include "support/golden.h"
#include "support/run.h"

#include <pkt64/file.h>
#include <pkt64/foreign.h>
#include <pkt64/pkt64.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <initializer_list>
#include <string>

using namespace pkt64;
namespace fs = std::filesystem;

namespace {

std::span<unsigned char const> span_of(std::string const& b)
{
    return {reinterpret_cast<unsigned char const*>(b.data()), b.size()};
}

Packet64 packet_at(std::string const& b, std::size_t i)
{
    return load_packet(reinterpret_cast<unsigned char const*>(b.data()) + i * packet_size);
}

std::string hex_bytes(std::initializer_list<unsigned> v)
{
    std::string s;
    for (unsigned b : v) s.push_back(static_cast<char>(b));
    return s;
}

}  // namespace

TEST(foreign, each_magic_with_a_start_out_of_sync_is_told)
{
    // Each magic, then bytes that put every packet out of sync (ew2's sync
    // bit, bit 7 of byte 7, clear): as a compressed file's header does.
    std::string const zeros(120, '\0');
    struct Magic {
        Compression c;
        std::string bytes;
        char const *name, *command;
    };
    Magic const magics[] = {
        {Compression::zstd, hex_bytes({0x28, 0xb5, 0x2f, 0xfd}), "zstd", "zstd -dc"},
        {Compression::gzip, hex_bytes({0x1f, 0x8b}), "gzip", "gzip -dc"},
        {Compression::xz, hex_bytes({0xfd, 0x37, 0x7a, 0x58, 0x5a, 0x00}), "xz", "xz -dc"},
        {Compression::bzip2, "BZh9", "bzip2", "bzip2 -dc"},
        {Compression::bzip2, "BZh1", "bzip2", "bzip2 -dc"},
        {Compression::lz4, hex_bytes({0x04, 0x22, 0x4d, 0x18}), "lz4", "lz4 -dc"},
    };
    for (Magic const& m : magics) {
        SCOPED_TRACE(m.name);
        std::string const file = m.bytes + zeros;
        EXPECT_EQ(compression_magic(span_of(file)), m.c);
        EXPECT_EQ(foreign_start(span_of(file)), m.c);
        EXPECT_EQ(foreign_start(span_of(m.bytes)), m.c);  // a file shorter than a packet
        EXPECT_STREQ(compression_name(m.c), m.name);
        EXPECT_STREQ(decompress_command(m.c), m.command);
        // One byte short of the magic, or one byte off it: none.
        EXPECT_EQ(compression_magic(span_of(m.bytes.substr(0, m.bytes.size() - 1))), Compression::none);
        std::string off = file;
        off[1] = static_cast<char>(off[1] ^ 0x01);
        EXPECT_EQ(foreign_start(span_of(off)), Compression::none);
    }
    for (char const* not_bzip2 : {"BZh0", "BZha", "BZh"})
        EXPECT_EQ(compression_magic(span_of(not_bzip2)), Compression::none);
    EXPECT_STREQ(compression_name(Compression::none), "");
}

TEST(foreign, a_file_of_packets_in_sync_is_never_foreign)
{
    // Every magic but zstd's (whose byte 3, fd, sets ew1's sync bit) can
    // begin a packet in sync: with byte 7's bit 7 set, and 15 packets in
    // sync after it, it is a packet file. A packet out of sync among the
    // first 16 makes it foreign again; one after them does not.
    std::string const in_sync = test::le_bytes({{0x00010000, 0xc0000000}});  // format.md's first example
    std::string const out_of_sync = test::le_bytes({{0x80010000, 0xc0000000}});
    for (std::string magic : {hex_bytes({0x1f, 0x8b}), hex_bytes({0xfd, 0x37, 0x7a, 0x58, 0x5a, 0x00}),
                              std::string("BZh5"), hex_bytes({0x04, 0x22, 0x4d, 0x18})}) {
        SCOPED_TRACE(testing::Message() << std::hex << (static_cast<unsigned>(magic[0]) & 0xff));
        std::string first = magic + std::string(8 - magic.size(), '\0');
        first[7] = static_cast<char>(0x80);
        ASSERT_TRUE(is_in_sync(packet_at(first, 0)));
        std::string file = first;
        for (int i = 1; i < 16; ++i) file += in_sync;
        EXPECT_EQ(foreign_start(span_of(file)), Compression::none);
        EXPECT_EQ(foreign_start(span_of(file + out_of_sync)), Compression::none);
        EXPECT_EQ(foreign_start(span_of(first)), Compression::none);  // one packet, in sync
        std::string damaged = file;
        damaged.replace(5 * packet_size, packet_size, out_of_sync);
        EXPECT_NE(foreign_start(span_of(damaged)), Compression::none);
    }
    std::string const pattern = test::golden_pattern_bytes();
    EXPECT_EQ(foreign_start(span_of(pattern)), Compression::none);
    EXPECT_EQ(compression_magic(span_of(pattern)), Compression::none);
}

TEST(foreign, files_the_compressors_write)
{
    // The pattern compressed by each tool installed; a tool that is missing
    // is said, and its case skipped.
    fs::path const dir = test::fresh_dir("foreign_tools");
    fs::path const in = dir / "pattern.bin";
    test::write_file(in, test::golden_pattern_bytes());
    struct Tool {
        char const* command;  // writes the compressed pattern to standard output
        Compression c;
    };
    Tool const tools[] = {{"zstd -q -c", Compression::zstd},
                          {"gzip -c", Compression::gzip},
                          {"xz -c", Compression::xz},
                          {"bzip2 -c", Compression::bzip2},
                          {"lz4 -q -c", Compression::lz4}};
    std::string missing;
    for (Tool const& t : tools) {
        std::string const name = std::string(t.command).substr(0, std::string(t.command).find(' '));
        SCOPED_TRACE(name);
        fs::path const out = dir / (name + ".out");
        std::string const cmd = std::string(t.command) + " '" + in.string() + "' > '" + out.string() + "' 2>/dev/null";
        if (std::system(("command -v " + name + " >/dev/null 2>&1").c_str()) != 0 || std::system(cmd.c_str()) != 0) {
            missing += " " + name;
            continue;
        }
        std::string const bytes = test::read_file(out);
        ASSERT_GT(bytes.size(), 8u);
        EXPECT_EQ(foreign_start(span_of(bytes)), t.c);
        File f;
        ASSERT_EQ(open_file(f, out.string().c_str()), 0);
        Compression c = Compression::none;
        EXPECT_EQ(foreign_file(f.file, c), 0);
        EXPECT_EQ(c, t.c);
    }
    fs::remove_all(dir);
    if (!missing.empty()) GTEST_SKIP() << "not installed:" << missing << " (apt-get install zstd xz-utils bzip2 lz4)";
}
