// pkt64gen out_file_name: writes the fixed test pattern, 1429 packets
// (pattern.h), to a file.
#include "cli.h"
#include "gen.h"

#include <cstdio>

int main(int argc, char** argv)
{
    using pkt64::cli::finish_stdout;

    if (argc < 2) {
        std::printf("usage: %s out_file_name\n", pkt64::cli::program_name(argc, argv, "pkt64gen"));
        return finish_stdout(1);
    }
    char const* const name = argv[1];
    std::FILE* const out = std::fopen(name, "wb");
    if (out == nullptr) {
        std::printf("No file opened %s\n", name);
        return finish_stdout(1);
    }
    return finish_stdout(pkt64::gen::write_pattern_file(out, name, stdout));
}
