#include "golden.h"

#include "run.h"

#include <fstream>
#include <vector>

namespace pkt64::test {

std::string golden_pattern_bytes()
{
    // One packet a line: index, ew1, ew2, the words in hexadecimal.
    std::ifstream in(PKT64_GOLDEN_DIR "/pattern.txt");
    std::vector<Words> words;
    std::size_t index = 0;
    Words w{};
    while (in >> std::dec >> index >> std::hex >> w.ew1 >> w.ew2) words.push_back(w);
    return le_bytes(words);
}

}  // namespace pkt64::test
