// The records of a result and the writing of packets into them.
#ifndef PKT64_PYTHON_RECORDS_H
#define PKT64_PYTHON_RECORDS_H

#include <pkt64/columns.h>
#include <pkt64/parallel.h>
#include <pkt64/pkt64.h>

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <cstddef>
#include <cstdint>
#include <iterator>
#include <span>

namespace pkt64py {

namespace py = pybind11;

// ---------------------------------------------------------------- records
//
// The result records, packed (no padding): an event takes 18 bytes, the
// 8-byte pkt_cnt and 10 bytes of fields. These structs are the one statement
// of each layout: numpy's dtypes are made from them.

#pragma pack(push, 1)
struct EventRecord {
    std::uint64_t pkt_cnt;
    std::uint8_t ax, bx, xe, ay, by, ae, be;
    std::int16_t tof;
    bool prompt;
};
struct ElapsedTimeRecord {
    std::uint64_t pkt_cnt;
    std::uint32_t ms;
};
struct HorizBedPosRecord {
    std::uint64_t pkt_cnt;
    std::uint32_t hbp;
    std::int32_t hbp_se;
};
struct LostEventTallyRecord {
    std::uint64_t pkt_cnt;
    std::uint32_t lost;
};
#pragma pack(pop)

// The packets of a file as numpy sees them: two little-endian words, so that
// an array's bytes are the file's bytes on every host.
py::dtype packet_dtype();

// The event fields, in EventRecord's order, then the two a result has only
// when asked for: the event's time and bed position (int32, pkt64::TimeState);
// a result may keep any of them.
enum class Field : std::uint8_t { pkt_cnt, ax, bx, xe, ay, by, ae, be, tof, prompt, ms, hbp_se };
constexpr char const* field_names[] = {"pkt_cnt", "ax", "bx",  "xe",     "ay", "by",
                                       "ae",      "be", "tof", "prompt", "ms", "hbp_se"};
constexpr std::size_t field_count = std::size(field_names);

// Where each kept field lies in an event record of `itemsize` bytes.
struct EventLayout {
    std::size_t itemsize = sizeof(EventRecord);
    bool full = false;    // every field, as EventRecord lays them out
    bool prefix = false;  // EventRecord's fields first, as it lays them out, then others
    std::size_t count = 0;
    Field field[field_count];
    std::size_t offset[field_count];
};

// The layout of the records of `dt`, a dtype whose fields are some of
// EventRecord's, each of the same type.
EventLayout event_layout(py::dtype const& dt);

struct Dtypes {
    py::dtype event, elapsed_time, horiz_bed_pos, lost_event_tally;
};

// numpy's dtypes of the four records.
Dtypes const& dtypes();

// ---------------------------------------------------------------- writing records
//
// Packets are decoded a block at a time straight into the records: the
// library is handed each kept field as a strided column, a pointer into the
// first record and the record's size, and writes every field at its final
// place (pkt64::decode_strided). There is no second pass over the results.

constexpr std::size_t step_packets = pkt64::block_packets;

// Where the records of a result go: each kind's array, of which element `at`
// of a kind is the first of a block's.
struct Records {
    EventLayout events;
    char* ev = nullptr;
    char* et = nullptr;
    char* hb = nullptr;
    char* lt = nullptr;
    pkt64::KindCounts room{};  // the records each array holds
};

// Whether the layout keeps an event's time or bed position.
bool timed(EventLayout const& l);

// The library's strided columns of the records from each kind's `at` on,
// as many as they have room for.
void strided_columns(Records const& r, pkt64::KindCounts const& at, pkt64::StridedEventColumns& ev,
                     pkt64::StridedTagColumns& tags);

// Decodes `packets` (in sync, the first counted first_pkt_cnt) into the
// records, a kind's first at `at`, as many as they have room for (the
// result's `packets` says how many were); `time` is the stream's as of
// packets[0], advanced.
pkt64::KindCounts write_records(Records const& r, std::span<pkt64::Packet64 const> packets, std::uint64_t first_pkt_cnt,
                                pkt64::KindCounts const& at, pkt64::TimeState& time);

}  // namespace pkt64py

#endif  // PKT64_PYTHON_RECORDS_H
