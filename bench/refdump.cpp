// pkt64refdump in_file_name: the straightforward dumper, the yardstick of the
// benchmark: 4-byte fread items and one printf of each line's format string.
#include "reference_dump.h"

#include <cstdio>

int main(int argc, char** argv)
{
    if (argc < 2) {
        std::printf("usage: %s in_file_name\n", argv[0]);
        return 1;
    }
    std::FILE* in = std::fopen(argv[1], "rb");
    if (in == nullptr) {
        std::printf("No file opened %s\n", argv[1]);
        return 1;
    }
    int const status = pkt64::reference::dump(in, stdout);
    std::fclose(in);
    return status;
}
