// How pkt64info shows what it learnt of a file: the short layout, one
// aligned "key: value" line for each item, or one JSON object.
#ifndef PKT64_INFO_REPORT_H
#define PKT64_INFO_REPORT_H

#include "examine.h"

#include <cstdint>
#include <string>

namespace pkt64::info {

// Why `r` could not be examined, as its error line says it.
std::string failure(Report const& r);

// The short layout of `r` on standard output: its name, then its lines.
void print_text(Report const& r);

// The JSON object of `r` on standard output, with no line end.
void print_json(Report const& r);

// The line that follows the short layout when a repair wrote `out`.
void print_repaired(std::uint64_t written, char const* out);

}  // namespace pkt64::info

#endif  // PKT64_INFO_REPORT_H
