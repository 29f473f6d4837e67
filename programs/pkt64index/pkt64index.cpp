// pkt64index [-o OUT] [--threads N] [--checkpoint K] FILE...: writes beside
// each packet file an index of it (FILE.pkt64i), so that readers find its
// counts, its segments and the place of any packet or time without reading
// the file through first.
#include "cli.h"

#include <pkt64/file.h>
#include <pkt64/index.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#ifndef PKT64_VERSION
#define PKT64_VERSION "unknown"
#endif

namespace {

namespace cli = pkt64::cli;

char const usage_text[] = "usage: pkt64index [-o OUT] [--threads N] [--checkpoint K] FILE...\n";

char const help_text[] = "Writes an index of each packet file beside it, as FILE.pkt64i (or as OUT,\n"
                         "for one FILE): how the stream ends, its segments and gaps after a packet\n"
                         "out of sync, and a checkpoint every K packets with its place, its counts\n"
                         "and its elapsed times. Readers use an index only while the file is as it\n"
                         "was indexed. Each index is written under a temporary name, then renamed.\n"
                         "\n"
                         "  -o OUT          the index of the one FILE goes to OUT\n"
                         "  --threads N     read on N threads (default: one a core)\n"
                         "  --checkpoint K  packets a checkpoint covers, a power of two (default 65536)\n"
                         "  --help, --version\n"
                         "\n"
                         "Exit status: 0 when every file was indexed, 1 when one could not be (a\n"
                         "pipe or a device, a file that cannot be read or that changed meanwhile),\n"
                         "2 for a usage error.\n";

cli::Program const program{"pkt64index", PKT64_VERSION, usage_text, help_text};

cli::OptionSpec const option_specs[] = {{"-o", true}, {"--threads", true}, {"--checkpoint", true}};

// Indexes one file; prints why not on standard error.
bool index_one(char const* name, std::string const& out, unsigned threads, std::uint64_t k)
{
    pkt64::File f;
    // A pipe or a device is refused before anything is read from it: it
    // cannot be read again by offset, so an index of it would serve nothing.
    int err = pkt64::open_file(f, name);
    std::vector<unsigned char> bytes;
    if (err == 0) err = pkt64::index_file(f.file, k, threads, nullptr, bytes);
    if (err == 0) err = pkt64::write_index_file(out.c_str(), bytes);
    if (err == 0) return true;
    char const* why = err == ESPIPE                 ? "not a regular file (a pipe or a device cannot be indexed)"
                      : err == pkt64::input_changed ? "changed while it was read"
                                                    : std::strerror(err);
    std::fprintf(stderr, "pkt64index: %s: %s\n", name, why);
    return false;
}

}  // namespace

int main(int argc, char** argv)
{
    char const* out = nullptr;
    unsigned threads = 0;
    unsigned long long k = pkt64::default_checkpoint_packets;
    std::vector<char const*> files;
    auto take = [&](std::string const& a, char const* v) {
        if (a == "-o") {
            out = v;
        } else if (a == "--threads") {
            return cli::threads_value(program, v, threads);
        } else if (!cli::whole_number(v, 1ull << 40, k) || k == 0 || (k & (k - 1)) != 0) {
            std::fprintf(stderr, "pkt64index: --checkpoint %s: not a power of two up to 2^40\n%s", v, usage_text);
            return false;
        }
        return true;
    };
    if (int const status = cli::parse_options(argc, argv, program, option_specs, take, files); status >= 0)
        return cli::finish_stdout(status);
    if (files.empty() || (out != nullptr && files.size() != 1)) {
        std::fprintf(stderr, "pkt64index: %s\n%s", files.empty() ? "no file given" : "-o takes one FILE", usage_text);
        return cli::finish_stdout(2);
    }
    bool all = true;
    for (char const* name : files)
        all = index_one(name, out != nullptr ? std::string(out) : std::string(name) + ".pkt64i", threads, k) && all;
    return cli::finish_stdout(all ? 0 : 1);
}
