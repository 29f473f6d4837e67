// pkt64/columns.h: many packets' fields at once, one array per field.
//
// For analysis, a batch of in-sync packets (from read_batch, say) is split
// by kind and decoded into columns: one contiguous array per field in the
// narrowest type that holds it (10 bytes of fields per event, against 36 for
// EventFields), beside each packet's 1-based pkt_cnt. Like the codecs, these
// are pure functions: no state, no allocation, no I/O. The caller owns the
// arrays; each column is a span that says how many elements it holds, and
// nothing is ever written past its end. A column left empty (a span with no
// data, as a default one) is not written at all: its field is skipped.
#ifndef PKT64_COLUMNS_H
#define PKT64_COLUMNS_H

#include <pkt64/packets.h>
#include <pkt64/pkt64.h>

#include <cstddef>
#include <cstdint>
#include <span>

namespace pkt64 {

// The event packets' fields, element i for the i-th event packet.
struct EventColumns {
    std::span<std::uint64_t> pkt_cnt;
    std::span<std::uint8_t> ax;  // 0..63
    std::span<std::uint8_t> bx;  // 0..63
    std::span<std::uint8_t> xe;
    std::span<std::uint8_t> ay;  // 0..127
    std::span<std::uint8_t> by;  // 0..127
    std::span<std::uint8_t> ae;
    std::span<std::uint8_t> be;
    std::span<std::int16_t> tof;     // signed, -256..255
    std::span<std::uint8_t> prompt;  // 0 or 1
    // The stream's time and bed position as of the event (TimeState): the
    // ms of the last elapsed-time tag before it, or no_ms (-1); the hbp_se
    // of the last bed-position tag before it, or no_hbp (INT32_MIN).
    std::span<std::int32_t> ms;
    std::span<std::int32_t> hbp_se;
};

// The recognised tag packets' payloads, a group of columns per kind.
struct TagColumns {
    std::span<std::uint64_t> elapsed_time_pkt_cnt;
    std::span<std::uint32_t> ms;
    std::span<std::uint64_t> horiz_bed_pos_pkt_cnt;
    std::span<std::uint32_t> hbp;    // raw 24-bit payload
    std::span<std::int32_t> hbp_se;  // sign-extended from bit 19
    std::span<std::uint64_t> lost_event_tally_pkt_cnt;
    std::span<std::uint32_t> lost;
};

// Elements at..at+n-1 of each event column (a column left empty stays so).
EventColumns events_from(EventColumns const& ev, std::size_t at, std::size_t n);

// Of each group of tag columns, the elements from its kind's `at` on, as
// many as its kind's `n`.
TagColumns tags_from(TagColumns const& tags, KindCounts const& at, KindCounts const& n);

// The most elements of each kind the columns hold: the least of each group's
// columns that are written, any number (SIZE_MAX, and UINT64_MAX packets) for
// a group left empty.
KindCounts columns_room(EventColumns const& ev, TagColumns const& tags);

// Splits `packets`, all in sync, by kind: each event's fields into `ev` and
// each recognised tag's payload into `tags`, in stream order within each
// kind, with packets[i] counted as first_pkt_cnt + i. Gives exactly what
// decode_event, classify_tag and the tag decoders give packet by packet.
// Stops before the first packet whose values a column has no room for:
// the result's `packets` is then less than packets.size(). `time` is the
// stream's time as of packets[0] (none when null, as at a stream's start),
// which the events' ms and hbp_se columns are made from; it is advanced past
// the packets decoded, for the next call of a stream read in batches.
KindCounts decode_columns(std::span<Packet64 const> packets, std::uint64_t first_pkt_cnt, EventColumns const& ev,
                          TagColumns const& tags, TimeState* time = nullptr);

// ---------------------------------------------------------------- strided columns
//
// The same fields written into arrays of records: a column whose elements
// lie `stride` bytes apart, element i of type T stored at data + i * stride,
// its bytes those of a T in the host's order (as memcpy of a T lays them).
// Each field goes straight to its place in the records, with no column in
// between. A column with no data is skipped; `size` is the elements it has
// room for, and nothing is written past element size-1.
template <typename T>
struct Strided {
    void* data = nullptr;
    std::size_t stride = sizeof(T);
    std::size_t size = 0;
};

struct StridedEventColumns {
    Strided<std::uint64_t> pkt_cnt;
    Strided<std::uint8_t> ax, bx, xe, ay, by, ae, be;
    Strided<std::int16_t> tof;
    Strided<std::uint8_t> prompt;
    Strided<std::int32_t> ms, hbp_se;
};

struct StridedTagColumns {
    Strided<std::uint64_t> elapsed_time_pkt_cnt;
    Strided<std::uint32_t> ms;
    Strided<std::uint64_t> horiz_bed_pos_pkt_cnt;
    Strided<std::uint32_t> hbp;
    Strided<std::int32_t> hbp_se;
    Strided<std::uint64_t> lost_event_tally_pkt_cnt;
    Strided<std::uint32_t> lost;
};

// events_from, tags_from and columns_room of strided columns.
StridedEventColumns events_from(StridedEventColumns const& ev, std::size_t at, std::size_t n);
StridedTagColumns tags_from(StridedTagColumns const& tags, KindCounts const& at, KindCounts const& n);
KindCounts columns_room(StridedEventColumns const& ev, StridedTagColumns const& tags);

// decode_columns into strided columns: the same values, the same counts,
// the same stop before a packet a column has no room for. Records that hold
// pkt_cnt then ax, bx, xe, ay, by, ae, be, tof and prompt packed, in that
// order (18 bytes, any stride of at least that), are made several at a
// time with the processor's vector instructions where it has them.
KindCounts decode_strided(std::span<Packet64 const> packets, std::uint64_t first_pkt_cnt, StridedEventColumns const& ev,
                          StridedTagColumns const& tags, TimeState* time = nullptr);

// The ways decode_strided can make those packed records, for the tests that
// hold each against the portable one: their names, as many as the
// processor can run, the portable one first, and the one chosen.
std::span<char const* const> record_kernels();
char const* record_kernel();
// Makes decode_strided use the kernel of that name until called again (the
// processor's choice with nullptr); false if it has none of that name.
bool use_record_kernel(char const* name);

}  // namespace pkt64

#endif  // PKT64_COLUMNS_H
