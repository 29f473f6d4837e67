#include "golden.h"

#include <fstream>
#include <sstream>
#include <utility>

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

namespace {

std::vector<std::string> cells(std::string const& line)
{
    std::vector<std::string> v;
    std::istringstream in(line);
    for (std::string cell; std::getline(in, cell, ',');) v.push_back(cell);
    if (!line.empty() && line.back() == ',') v.emplace_back();  // the last cell empty
    return v;
}

}  // namespace

std::vector<GoldenPacket> golden_pattern_fields()
{
    // A header line of column names, then one packet a line: its index, its
    // kind, then every field in decimal, empty where the kind has none.
    std::ifstream in(PKT64_GOLDEN_DIR "/pattern_fields.csv");
    std::string line;
    std::getline(in, line);
    std::vector<std::string> const names = cells(line);
    std::vector<GoldenPacket> packets;
    while (std::getline(in, line)) {
        std::vector<std::string> const row = cells(line);
        GoldenPacket p;
        for (std::size_t i = 0; i < row.size() && i < names.size(); ++i) {
            if (names[i] == "kind")
                p.kind = row[i];
            else if (!row[i].empty())
                p.fields[names[i]] = std::stoll(row[i]);
        }
        packets.push_back(std::move(p));
    }
    return packets;
}

}  // namespace pkt64::test
