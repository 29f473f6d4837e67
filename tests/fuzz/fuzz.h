// What the fuzz targets share: property checks that abort, the seed corpus
// each target keeps as documented hex, and streams over memory.
#ifndef PKT64_TESTS_FUZZ_H
#define PKT64_TESTS_FUZZ_H

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <span>
#include <string>

// A property that does not hold: report it and abort, so that libFuzzer keeps
// the input and a replay run fails.
#define PKT64_FUZZ_CHECK(cond)                                                                                         \
    do {                                                                                                               \
        if (!(cond)) {                                                                                                 \
            std::fprintf(stderr, "%s:%d: property failed: %s\n", __FILE__, __LINE__, #cond);                           \
            std::abort();                                                                                              \
        }                                                                                                              \
    } while (0)

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size);

namespace pkt64::fuzz {

// One seed input: what it shows, and its bytes in hex (blanks ignored).
struct Seed {
    char const* what;
    char const* hex;
};

// The seeds of the target linked in.
std::span<Seed const> seeds();

// Bytes from hex text; blanks, newlines and '#' comments to the end of a
// line are skipped.
std::string from_hex(std::string const& text);

// This process's id, to name temporary files apart from other processes'.
unsigned long process_id();

// The CRC-32 (IEEE, reflected) of `b`, as an index ends with that of the
// bytes before it.
std::uint32_t crc32(std::span<unsigned char const> b);

// A read-only stream over `size` bytes of memory.
std::FILE* open_input(std::uint8_t const* data, std::size_t size);

// A stream to write to, and everything written to it so far; closes it.
struct Output {
    std::FILE* f = nullptr;
    char* buf = nullptr;
    std::size_t len = 0;
};
Output open_output();
std::string close_output(Output& o);

}  // namespace pkt64::fuzz

#endif
