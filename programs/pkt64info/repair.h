// pkt64info --repair: the in-sync segments of a file, joined, written to a
// new file, all of it or nothing.
//
// OUT is written under a temporary name in its own directory and gets its
// name only once every packet is in it, checked, and on the disk, and the
// input is still the file that was scanned. Until then any failure, and
// SIGINT, SIGTERM or SIGHUP at any moment, removes the temporary file, and
// OUT never exists: a status of 0 means OUT is whole and complete.
#ifndef PKT64_INFO_REPAIR_H
#define PKT64_INFO_REPAIR_H

#include "examine.h"

#include <pkt64/parallel.h>

#include <cstdint>
#include <string>

namespace pkt64::info {

// A file as it stood when it was opened: a rewrite, a replacement, a file
// that grew or shrank all change one of these.
struct FileIdentity {
    std::uint64_t device, inode, size;
    std::int64_t mtime_s, mtime_ns;

    bool operator==(FileIdentity const&) const = default;
};

// A repair while it runs.
struct Repair {
    PacketFile const* in = nullptr;
    char const* in_name = nullptr;
    char const* out = nullptr;
    FileIdentity identity{};  // of the input, at the start
    std::string temp;         // the file that becomes OUT; empty when there is none
    int fd = -1;              // open on `temp` until it is synced and closed
    std::uint64_t written = 0;
};

// Steps of a repair. Each returns 0, or says why not on standard error and
// returns 1, after which only abandon_repair is left to call.

// Before the input is read: `out` must be neither the input nor any name
// that exists; the input's identity is taken and the temporary file made,
// under a handler that removes it on a signal.
int start_repair(Repair& rp, PacketFile const& in, char const* in_name, char const* out);

// Copies the segments of `r`, the input's report, checking each packet as
// it is copied, and syncs the temporary file. Fails when there is not one
// packet to copy.
int write_repair(Repair& rp, Report const& r);

// Checks that the input is the file it was at the start, then gives the
// temporary file the name OUT unless something has taken that name since.
int commit_repair(Repair& rp);

// Removes the temporary file, if any is left.
void abandon_repair(Repair& rp);

}  // namespace pkt64::info

#endif  // PKT64_INFO_REPAIR_H
