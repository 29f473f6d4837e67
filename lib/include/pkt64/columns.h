// pkt64/columns.h: many packets' fields at once, one array per field.
//
// For analysis, a batch of in-sync packets (from read_batch, say) is split
// by kind and decoded into columns: one contiguous array per field in the
// narrowest type that holds it (10 bytes of fields per event, against 36 for
// EventFields), beside each packet's 1-based pkt_cnt. Like the codecs, these
// are pure functions: no state, no allocation, no I/O, no failure. The
// caller owns the arrays and sizes each one for at least as many elements as
// the batch has packets, the most any column can receive.
#ifndef PKT64_COLUMNS_H
#define PKT64_COLUMNS_H

#include <pkt64/pkt64.h>

#include <cstddef>
#include <cstdint>
#include <span>

namespace pkt64 {

// The event packets' fields, element i for the i-th event packet.
struct EventColumns {
    std::uint64_t* pkt_cnt;
    std::uint8_t* ax;  // 0..63
    std::uint8_t* bx;  // 0..63
    std::uint8_t* xe;
    std::uint8_t* ay;  // 0..127
    std::uint8_t* by;  // 0..127
    std::uint8_t* ae;
    std::uint8_t* be;
    std::int16_t* tof;     // signed, -256..255
    std::uint8_t* prompt;  // 0 or 1
};

// The recognised tag packets' payloads, a group of columns per kind.
struct TagColumns {
    std::uint64_t* elapsed_time_pkt_cnt;
    std::uint32_t* ms;
    std::uint64_t* horiz_bed_pos_pkt_cnt;
    std::uint32_t* hbp;    // raw 24-bit payload
    std::int32_t* hbp_se;  // sign-extended from bit 19
    std::uint64_t* lost_event_tally_pkt_cnt;
    std::uint32_t* lost;
};

// How many elements each group of columns received.
struct ColumnCounts {
    std::size_t events;
    std::size_t elapsed_time;
    std::size_t horiz_bed_pos;
    std::size_t lost_event_tally;
    std::size_t unrecognised;  // counted, nothing stored
};

// Splits `packets`, all in sync, by kind: each event's fields into `ev` and
// each recognised tag's payload into `tags`, in stream order within each
// kind, with packets[i] counted as first_pkt_cnt + i. Gives exactly what
// decode_event, classify_tag and the tag decoders give packet by packet.
ColumnCounts decode_columns(std::span<Packet64 const> packets, std::uint64_t first_pkt_cnt, EventColumns const& ev,
                            TagColumns const& tags);

}  // namespace pkt64

#endif  // PKT64_COLUMNS_H
