// pkt64gen's run once its output file is open, apart from main so that tests
// can hand it streams that fail.
#ifndef PKT64_GEN_GEN_H
#define PKT64_GEN_GEN_H

#include <cstdio>

namespace pkt64::gen {

// Writes the test pattern to `file`, each packet as ew1 then ew2, each word
// least significant byte first, and closes `file`. Then prints on `console`
// the summary line, or "Write error NAME" (NAME being `name`) when a write or
// the close failed. Returns the exit status: 0, or 1 after the error line.
int write_pattern_file(std::FILE* file, char const* name, std::FILE* console);

}  // namespace pkt64::gen

#endif  // PKT64_GEN_GEN_H
