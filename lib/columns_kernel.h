// The packed-record kernel of decode_strided for one instruction set,
// included once for each inside columns.cpp, in a namespace of its own and
// under that set's target: V, load_halves, lanes, half and the shifts come
// from the includer. It reads the packets themselves, which on a
// little-endian host lie in memory as the four 16-bit halves of their words
// (bits 0-15 of ew1, 16-31 of ew1, then ew2's), and makes records 8 * lanes
// at a time, each field in a 16-bit lane of its own, then interleaved into
// records and stored two by two: a record's first 16 bytes (pkt_cnt and the
// 8 field bytes that follow) with one store, its last 2 (tof's high byte
// and prompt) with another. Nothing outside a record's 18 bytes is touched.
// A group that holds a tag ends it: the caller takes those packets one by
// one.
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

// Stores the 8 records of one 128-bit lane, counted from cnt: q[j] holds
// the field bytes of events 2j and 2j+1, tail their last two bytes.
PKT64_KERNEL_FN void store8(unsigned char* out, std::size_t stride, std::uint64_t cnt, __m128i const (&q)[4],
                            __m128i tail)
{
    __m128i const two = _mm_set1_epi64x(2);
    __m128i c = _mm_set_epi64x(static_cast<long long>(cnt + 1), static_cast<long long>(cnt));
    for (std::size_t j = 0; j < 4; ++j, c = _mm_add_epi64(c, two)) {
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 2 * j * stride), _mm_unpacklo_epi64(c, q[j]));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out + (2 * j + 1) * stride), _mm_unpackhi_epi64(c, q[j]));
    }
    std::uint16_t t[8];
    _mm_storeu_si128(reinterpret_cast<__m128i*>(t), tail);
    for (std::size_t j = 0; j < 8; ++j) std::memcpy(out + j * stride + 16, &t[j], 2);
}

template <int L>
PKT64_KERNEL_FN void store_lane(unsigned char* out, std::size_t stride, std::uint64_t cnt, V const (&q)[4], V tail)
{
    __m128i const ql[4] = {half<L>(q[0]), half<L>(q[1]), half<L>(q[2]), half<L>(q[3])};
    store8(out, stride, cnt, ql, half<L>(tail));
}

// Makes the packed records of the first of the n packets at p, the first
// counted cnt0, group by group up to the first group that holds a tag or
// the last whole group; returns how many.
PKT64_KERNEL_TARGET std::size_t records(Packet64 const* p, std::size_t n, std::uint64_t cnt0, unsigned char* out,
                                        std::size_t stride)
{
    constexpr std::size_t group = 8 * lanes;
    auto const* const hs = reinterpret_cast<std::uint16_t const*>(p);
    std::size_t i = 0;
    for (; i + group <= n; i += group) {
        // The four halves of 8 events in a lane, each half made a vector of
        // its own: 16-bit unpacks, three rounds.
        std::uint16_t const* const e = hs + 4 * i;
        V a = load_halves(e), b = load_halves(e + 8), c = load_halves(e + 16), d = load_halves(e + 24);
        V const t0 = unpacklo16(a, b), t1 = unpackhi16(a, b), t2 = unpacklo16(c, d), t3 = unpackhi16(c, d);
        a = unpacklo16(t0, t1);
        b = unpackhi16(t0, t1);
        c = unpacklo16(t2, t3);
        d = unpackhi16(t2, t3);
        V const h[4] = {unpacklo64(a, c), unpackhi64(a, c), unpacklo64(b, d), unpackhi64(b, d)};
        // The tag bit, ew1's bit 30, is bit 14 of h[1].
        if (any_sign16(slli(h[1], 1))) break;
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
        store_lane<0>(out + i * stride, stride, cnt0 + i, q, w4);
        if constexpr (lanes == 2) store_lane<1>(out + (i + 8) * stride, stride, cnt0 + i + 8, q, w4);
    }
    return i;
}
