#include "golden.h"

#include <fstream>

namespace pkt64::test {

std::vector<Words> golden_pattern_words()
{
    // One packet a line: index, ew1, ew2, the words in hexadecimal.
    std::ifstream in(PKT64_GOLDEN_DIR "/pattern.txt");
    std::vector<Words> words;
    std::size_t index = 0;
    Words w{};
    while (in >> std::dec >> index >> std::hex >> w.ew1 >> w.ew2) words.push_back(w);
    return words;
}

std::string golden_pattern_bytes() { return le_bytes(golden_pattern_words()); }

}  // namespace pkt64::test
