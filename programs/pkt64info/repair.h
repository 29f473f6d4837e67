// pkt64info --repair: the in-sync segments of a file, joined, written to a
// new file.
#ifndef PKT64_INFO_REPAIR_H
#define PKT64_INFO_REPAIR_H

#include "examine.h"

#include <pkt64/parallel.h>

#include <cstdint>

namespace pkt64::info {

// Writes the segments of `r`, read from `f`, one after the other to the new
// file `out`. Returns 0, or prints why not on standard error and returns 1;
// a file it made and could not finish is removed.
int repair(Report const& r, PacketFile const& f, char const* out, std::uint64_t& written);

}  // namespace pkt64::info

#endif  // PKT64_INFO_REPAIR_H
