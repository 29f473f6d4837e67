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

// What several files hold together.
struct Totals {
    std::uint64_t files, whole, packets, events;  // tags: packets - events
};

// Adds `r`: a file that failed adds nothing but itself, not whole.
void add_totals(Totals& t, Report const& r);

// The line after the last file's short layout (a blank line before it).
void print_totals_text(Totals const& t);

// The last element of the JSON array, with no line end.
void print_totals_json(Totals const& t);

// The line that follows the short layout when a repair wrote `out`.
void print_repaired(std::uint64_t written, char const* out);

}  // namespace pkt64::info

#endif  // PKT64_INFO_REPORT_H
