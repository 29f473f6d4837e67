// The packed-record kernel of decode_strided for one instruction set,
// included once for each inside columns.cpp, in a namespace of its own and
// under that set's target: V, load_halves, lanes, low_half and the shifts
// come from the includer. Records are made 8 * lanes at a time, each field
// in a 16-bit lane of its own, then interleaved into records and stored two
// by two: a record's first 16 bytes (pkt_cnt and the 8 field bytes that
// follow) with one store, its last 2 (tof's high byte and prompt) with
// another. Nothing outside a record's 18 bytes is touched.
// NOLINT(build/header_guard): included once per instruction set.

// Piece p of the bit map, from the halves of a group's events.
template <Piece P>
PKT64_KERNEL_FN V piece(V const (&h)[4])
{
    V const v = srli(h[2 * P.w + P.lo / 16], P.lo % 16);
    return slli(and_(v, set1(static_cast<short>((1u << P.n) - 1u))), P.to);
}

template <std::size_t F, std::size_t... K>
PKT64_KERNEL_FN V field(V const (&h)[4], std::index_sequence<K...>)
{
    V r = zero();
    ((r = or_(r, piece<event_map.field[F].p[K]>(h))), ...);
    return r;
}

template <std::size_t F>
PKT64_KERNEL_FN V field(V const (&h)[4])
{
    return field<F>(h, std::make_index_sequence<event_map.field[F].n>());
}

// Stores the 8 records of one 128-bit lane: q[j] holds the field bytes of
// events 2j and 2j+1, tail their last two bytes.
PKT64_KERNEL_FN void store8(unsigned char* out, std::size_t stride, std::uint64_t const* cnt, __m128i const (&q)[4],
                            __m128i tail)
{
    for (std::size_t j = 0; j < 4; ++j) {
        __m128i const c = _mm_loadu_si128(reinterpret_cast<__m128i const*>(cnt + 2 * j));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 2 * j * stride), _mm_unpacklo_epi64(c, q[j]));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out + (2 * j + 1) * stride), _mm_unpackhi_epi64(c, q[j]));
    }
    std::uint16_t t[8];
    _mm_storeu_si128(reinterpret_cast<__m128i*>(t), tail);
    for (std::size_t j = 0; j < 8; ++j) std::memcpy(out + j * stride + 16, &t[j], 2);
}

template <int L>
PKT64_KERNEL_FN void store_lane(unsigned char* out, std::size_t stride, std::uint64_t const* cnt, V const (&q)[4],
                                V tail)
{
    __m128i const ql[4] = {half<L>(q[0]), half<L>(q[1]), half<L>(q[2]), half<L>(q[3])};
    store8(out, stride, cnt, ql, half<L>(tail));
}

// Makes the packed records of the first events of `e`, as many whole groups
// as n holds, and returns how many.
PKT64_KERNEL_TARGET std::size_t records(Halves const& e, std::uint64_t const* cnts, std::size_t n, unsigned char* out,
                                        std::size_t stride)
{
    constexpr std::size_t group = 8 * lanes;
    std::size_t i = 0;
    for (; i + group <= n; i += group) {
        // The four halves of 8 events in a lane, each half made a vector of
        // its own: 16-bit unpacks, three rounds.
        V a = load_halves(e.h + 4 * i), b = load_halves(e.h + 4 * i + 8), c = load_halves(e.h + 4 * i + 16),
          d = load_halves(e.h + 4 * i + 24);
        V const t0 = unpacklo16(a, b), t1 = unpackhi16(a, b), t2 = unpacklo16(c, d), t3 = unpackhi16(c, d);
        a = unpacklo16(t0, t1);
        b = unpackhi16(t0, t1);
        c = unpacklo16(t2, t3);
        d = unpackhi16(t2, t3);
        V const h[4] = {unpacklo64(a, c), unpackhi64(a, c), unpacklo64(b, d), unpackhi64(b, d)};
        V const sign = set1(0x100);
        V const tof = sub16(xor_(field<7>(h), sign), sign);
        // A record's field bytes as 16-bit words, little-endian.
        V const w0 = or_(field<0>(h), slli(field<1>(h), 8));
        V const w1 = or_(field<2>(h), slli(field<3>(h), 8));
        V const w2 = or_(field<4>(h), slli(field<5>(h), 8));
        V const w3 = or_(field<6>(h), slli(tof, 8));
        V const w4 = or_(srli(tof, 8), slli(field<8>(h), 8));
        V const p01l = unpacklo16(w0, w1), p01h = unpackhi16(w0, w1);
        V const p23l = unpacklo16(w2, w3), p23h = unpackhi16(w2, w3);
        V const q[4] = {unpacklo32(p01l, p23l), unpackhi32(p01l, p23l), unpacklo32(p01h, p23h), unpackhi32(p01h, p23h)};
        store_lane<0>(out + i * stride, stride, cnts + i, q, w4);
        if constexpr (lanes == 2) store_lane<1>(out + (i + 8) * stride, stride, cnts + i + 8, q, w4);
    }
    return i;
}
