// Runs a fuzz target without libFuzzer: over its seed corpus, then over any
// files named on the command line (binary inputs, or hex text when the name
// ends in .hex). With --write-seeds DIR it writes the seeds out as a corpus
// for libFuzzer instead.
#include "fuzz.h"

#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

void replay(std::string const& bytes)
{
    LLVMFuzzerTestOneInput(reinterpret_cast<std::uint8_t const*>(bytes.data()), bytes.size());
}

std::string read_all(fs::path const& p)
{
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc == 3 && std::string(argv[1]) == "--write-seeds") {
        fs::create_directories(argv[2]);
        int i = 0;
        for (auto const& s : pkt64::fuzz::seeds()) {
            std::ofstream(fs::path(argv[2]) / ("seed" + std::to_string(i++)), std::ios::binary)
                << pkt64::fuzz::from_hex(s.hex);
        }
        return 0;
    }
    std::size_t n = 0;
    for (auto const& s : pkt64::fuzz::seeds()) {
        replay(pkt64::fuzz::from_hex(s.hex));
        ++n;
    }
    for (int i = 1; i < argc; ++i) {
        std::vector<fs::path> files;
        if (fs::is_directory(argv[i])) {
            for (auto const& e : fs::directory_iterator(argv[i]))
                if (e.is_regular_file()) files.push_back(e.path());
        } else {
            files.emplace_back(argv[i]);
        }
        for (auto const& f : files) {
            std::string const bytes = read_all(f);
            replay(f.extension() == ".hex" ? pkt64::fuzz::from_hex(bytes) : bytes);
            ++n;
        }
    }
    std::cout << n << " inputs replayed, every property held\n";
    return 0;
}
