/*
 * Turns hex text with # comments into bytes, serves bytes through a FILE*, catches what is written
 * to a FILE* as a string, and computes a CRC-32. An Output from open_output goes to one
 * close_output, which closes the stream, returns the bytes written and resets the Output. With
 * glibc the streams live in memory, except for an empty input; elsewhere they are temporary files.
 */
#include "fuzz.h"

#include <cctype>
#include <filesystem>
#include <stdexcept>

#if defined(_WIN32)
#include <process.h>
#else
#include <unistd.h>
#endif

namespace pkt64::fuzz {

unsigned long process_id()
{
#if defined(_WIN32)
    return static_cast<unsigned long>(_getpid());
#else
    return static_cast<unsigned long>(getpid());
#endif
}

std::string from_hex(std::string const& text)
{
    std::string out;
    // The high digit waiting for its partner, or -1 between bytes. Blanks and comments leave it
    // alone, so they may split a pair: "4 a" gives hi 4, v 10 and 4 << 4 | 10 = 0x4a.
    int hi = -1;
    for (std::size_t i = 0; i < text.size(); ++i) {
        char const c = text[i];
        if (c == '#') {
            while (i < text.size() && text[i] != '\n') ++i;
            continue;
        }
        if (std::isspace(static_cast<unsigned char>(c))) continue;
        if (!std::isxdigit(static_cast<unsigned char>(c))) throw std::invalid_argument("not hex: " + text);
        int const v = std::isdigit(static_cast<unsigned char>(c)) ? c - '0' : std::tolower(c) - 'a' + 10;
        if (hi < 0) {
            hi = v;
        } else {
            out.push_back(static_cast<char>(hi << 4 | v));
            hi = -1;
        }
    }
    if (hi >= 0) throw std::invalid_argument("odd number of hex digits");
    return out;
}

// Memory streams where the C library has them; a temporary file elsewhere.
#if defined(__GLIBC__)
std::FILE* open_input(std::uint8_t const* data, std::size_t size)
{
    // fmemopen refuses an empty buffer; an empty temporary file reads alike.
    if (size == 0) return std::tmpfile();
    return fmemopen(const_cast<std::uint8_t*>(data), size, "rb");
}

Output open_output()
{
    Output o;
    o.f = open_memstream(&o.buf, &o.len);
    return o;
}

std::string close_output(Output& o)
{
    // Closing comes first: a memory stream sets buf and len only when flushed or closed, and the
    // buffer is then the caller's to free.
    std::fclose(o.f);
    std::string s(o.buf, o.len);
    std::free(o.buf);
    o = {};
    return s;
}
#else
namespace {

// A file of our own in the temporary directory ("D": removed when closed).
// tmpfile would put it in the root of the current drive, which may not be
// writable.
std::FILE* temporary_file()
{
    // Tells apart the files of one process, as the process id does for processes running at once.
    static unsigned serial = 0;
    std::string const name = (std::filesystem::temp_directory_path() /
                              ("pkt64-fuzz-" + std::to_string(process_id()) + "-" + std::to_string(serial++)))
                                 .string();
    return std::fopen(name.c_str(), "w+bD");
}

}  // namespace

std::FILE* open_input(std::uint8_t const* data, std::size_t size)
{
    std::FILE* f = temporary_file();
    if (f == nullptr) return nullptr;
    if (size != 0) std::fwrite(data, 1, size, f);
    std::rewind(f);
    return f;
}

Output open_output()
{
    Output o;
    o.f = temporary_file();
    return o;
}

std::string close_output(Output& o)
{
    std::string s;
    // A stream open for update must be repositioned between writing and reading; this also starts
    // the read at the first byte.
    std::rewind(o.f);
    char b[4096];
    for (std::size_t n; (n = std::fread(b, 1, sizeof b, o.f)) != 0;) s.append(b, n);
    std::fclose(o.f);
    o = {};
    return s;
}
#endif

std::uint32_t crc32(std::span<unsigned char const> b)
{
    std::uint32_t c = 0xFFFFFFFFu;
    for (unsigned char x : b) {
        c ^= x;
        // One bit at a time, lowest first, with the reflected CRC-32 polynomial. Empty input gives
        // 0, as the two inversions cancel.
        for (int k = 0; k < 8; ++k) c = (c & 1u) != 0 ? 0xEDB88320u ^ (c >> 1) : c >> 1;
    }
    return c ^ 0xFFFFFFFFu;
}

}  // namespace pkt64::fuzz
