// Encoders: numpy arrays of field values into packet arrays, and the test
// pattern.
#include "bind.h"
#include "interrupt.h"
#include "records.h"

#include "pattern.h"

#include <pkt64/pkt64.h>

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <cstdint>
#include <string>
#include <vector>

namespace pkt64py {

namespace {

using Ints = py::array_t<std::int64_t, py::array::c_style | py::array::forcecast>;

// The packets of `n` items, each made by `make(i)`, as a packet array.
template <typename Make>
py::array packets_of(std::size_t n, Make make)
{
    // The array is allocated while the GIL is still held, and its buffer is then filled as raw
    // bytes, item i at byte i * packet_size. For n = 0 the loop does nothing and an empty packet
    // array comes back.
    py::array out(packet_dtype(), py::array::ShapeContainer{static_cast<py::ssize_t>(n)});
    auto* b = static_cast<unsigned char*>(out.mutable_data());
    // From here to the return the GIL is released, so `make` must not touch a Python object. The
    // callers' lambdas read only plain pointers fetched beforehand.
    Unlocked nogil;
    for (std::size_t i = 0; i < n; ++i) pkt64::store_packet(make(i), b + i * pkt64::packet_size);
    return out;
}

// Counts the elements of every dimension, so a 2 by 3 array gives 6 packets, taken in the row
// order that c_style guarantees.
std::size_t length_of(Ints const& a) { return static_cast<std::size_t>(a.size()); }

py::array encode_events(Ints ax, Ints bx, Ints xe, Ints ay, Ints by, Ints ae, Ints be, Ints tof, Ints prompt)
{
    std::size_t const n = length_of(ax);
    // No field is broadcast: with three values of ax, a bx of one value raises ValueError. The
    // packet loop indexes every array up to n, so this must come before it.
    for (Ints const* a : {&bx, &xe, &ay, &by, &ae, &be, &tof, &prompt})
        if (length_of(*a) != n) throw py::value_error("every field needs as many values");
    // Fetched with the GIL held. The by-value parameters keep the arrays alive until the packets
    // are written.
    std::int64_t const *pax = ax.data(), *pbx = bx.data(), *pxe = xe.data(), *pay = ay.data(), *pby = by.data(),
                       *pae = ae.data(), *pbe = be.data(), *ptof = tof.data(), *pprompt = prompt.data();
    // Cutting to 32 bits first and then to each field's width (in the
    // encoder) keeps the low bits of any value, as the encoder does.
    auto u = [](std::int64_t v) { return static_cast<std::uint32_t>(v); };
    return packets_of(n, [&](std::size_t i) {
        // A negative tof survives the trip through unsigned: -1 becomes 0xFFFFFFFF and then -1
        // again as int32.
        return pkt64::encode_event({u(pax[i]), u(pbx[i]), u(pxe[i]), u(pay[i]), u(pby[i]), u(pae[i]), u(pbe[i]),
                                    static_cast<std::int32_t>(u(ptof[i])), u(pprompt[i])});
    });
}

py::array encode_elapsed_time(Ints ms)
{
    std::int64_t const* v = ms.data();
    return packets_of(length_of(ms),
                      [&](std::size_t i) { return pkt64::encode_elapsed_time(static_cast<std::uint32_t>(v[i])); });
}

py::array encode_horiz_bed_pos(Ints hbp)
{
    std::int64_t const* v = hbp.data();
    return packets_of(length_of(hbp), [&](std::size_t i) {
        // Goes through uint32 to keep the low 32 bits, then back to signed, so -5 stays -5.
        return pkt64::encode_horiz_bed_pos(static_cast<std::int32_t>(static_cast<std::uint32_t>(v[i])));
    });
}

py::array encode_lost_event_tally(Ints lost)
{
    std::int64_t const* v = lost.data();
    return packets_of(length_of(lost),
                      [&](std::size_t i) { return pkt64::encode_lost_event_tally(static_cast<std::uint32_t>(v[i])); });
}

py::bytes test_pattern()
{
    std::vector<pkt64::Packet64> p(pkt64::pattern::pattern_packets);
    // The span has a fixed extent, so the vector must hold exactly pattern_packets elements.
    pkt64::pattern::make_pattern(std::span<pkt64::Packet64, pkt64::pattern::pattern_packets>(p.data(), p.size()));
    std::string bytes(p.size() * pkt64::packet_size, '\0');
    for (std::size_t i = 0; i < p.size(); ++i)
        pkt64::store_packet(p[i], reinterpret_cast<unsigned char*>(bytes.data()) + i * pkt64::packet_size);
    // Python gets its own copy, so the local string may go.
    return py::bytes(bytes);
}

}  // namespace

void bind_encode(py::module_& m)
{
    m.def("encode_events", &encode_events, py::arg("ax"), py::arg("bx"), py::arg("xe"), py::arg("ay"), py::arg("by"),
          py::arg("ae"), py::arg("be"), py::arg("tof"), py::arg("prompt"),
          "encode_events(ax, bx, xe, ay, by, ae, be, tof, prompt) -> packets, from equal-length int64 arrays");
    m.def("encode_elapsed_time", &encode_elapsed_time, py::arg("ms"),
          "encode_elapsed_time(ms) -> packets, from an int64 array; each ms cut to 29 bits");
    m.def("encode_horiz_bed_pos", &encode_horiz_bed_pos, py::arg("hbp"),
          "encode_horiz_bed_pos(hbp) -> packets, from an int64 array; each hbp carried in 20-bit two's complement");
    m.def("encode_lost_event_tally", &encode_lost_event_tally, py::arg("lost"),
          "encode_lost_event_tally(lost) -> packets, from an int64 array; each lost cut to 20 bits");
    m.def("test_pattern", &test_pattern, "test_pattern() -> the 11432 bytes pkt64gen writes");
}

}  // namespace pkt64py
