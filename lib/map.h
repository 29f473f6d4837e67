// lib/map.h: a file's bytes mapped into memory for the parallel passes, and
// reads of them that a file cut short cannot crash.
//
// A page of a mapped file past its end, once the file has been truncated,
// raises SIGBUS when it is touched. The library's handler for it, installed
// the first time a file is mapped, turns such a fault on the mapping that
// the faulting thread is reading inside guarded() into a return of
// input_changed; every other SIGBUS goes on to the handler that was there
// before (or to the default action, which ends the process). A file is only
// mapped while that handler is the process's, so a handler installed later
// (Python's faulthandler, say) that would not pass the fault on sends the
// library back to reading by offset.
#ifndef PKT64_MAP_H
#define PKT64_MAP_H

#include <pkt64/file.h>

#include <cstddef>
#include <cstdint>

namespace pkt64::map {

// Which file a descriptor reads, as the system tells it.
struct Identity {
    std::uint64_t device = 0, inode = 0;
};

// Sets `id` to the identity of `f`'s file. Returns whether it could.
bool identify(Identity& id, PacketFile const& f);

// Whether `f` reads the file `id` names.
bool same_file(Identity const& id, PacketFile const& f);

// Bytes of a file mapped for reading, or none (data null).
struct Mapping {
    unsigned char const* data = nullptr;  // the file's byte `offset`
    std::uint64_t offset = 0;
    std::uint64_t size = 0;
    void* base = nullptr;  // what munmap is given: data less the offset's part of a page
    std::size_t length = 0;
};

// How the mapping will be read: one pass from start to end in each part,
// all of it soon, or only some of it.
enum class Advice : std::uint8_t { sequential, will_need, normal };

// Maps `size` bytes of `f` from byte `offset` on. Returns whether it did:
// never on a big-endian or 32-bit host or Windows (where packets are read
// by offset),
// for 0 bytes, when the library's SIGBUS handler is not the process's, or
// when the system refuses.
bool map_file(Mapping& m, PacketFile const& f, std::uint64_t offset, std::uint64_t size, Advice a);

void unmap(Mapping& m);

// Whether the file `f` is still at least `end` bytes long.
bool still_holds(PacketFile const& f, std::uint64_t end);

// A Mapping that unmaps itself when it goes.
struct Mapped {
    Mapping m;
    Mapped() = default;
    Mapped(Mapped const&) = delete;
    Mapped& operator=(Mapped const&) = delete;
    ~Mapped() { unmap(m); }
};

// Calls fn(ctx) with this thread's faults on `m` guarded: returns 0, or
// input_changed when it touched a page of `m` that the file no longer has,
// in which case fn was left where it touched it. So fn, and what it calls,
// must hold nothing that has to be released (no object with a destructor,
// no lock, no allocation) at any point where it reads `m`. Not nested.
int guarded_call(Mapping const& m, void (*fn)(void*), void* ctx);

template <typename Fn>
int guarded(Mapping const& m, Fn& fn)
{
    if (m.data == nullptr) {
        fn();
        return 0;
    }
    return guarded_call(
        m, [](void* c) { (*static_cast<Fn*>(c))(); }, &fn);
}

}  // namespace pkt64::map

#endif  // PKT64_MAP_H
