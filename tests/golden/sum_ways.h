/* The ways of doing the node update's three-term sum -z2 + (L + R): the
   model's own, the same bits written otherwise, and the wrong ones a
   reordering, a narrower or a wider intermediate would give.  Each takes
   the three terms widened (binary32 values, exact in binary64), as the
   model's own does, and plugs into the independent model
   (ref::Waveguide::next).  The golden vectors (tests/golden/sum_orders.cpp)
   and every node's step records (tests/kernel_test.cpp) must tell each
   wrong way from the right ones. */

#ifndef BRYL_SUM_WAYS_H
#define BRYL_SUM_WAYS_H

#include <cstdint>

#include "reference.h"

namespace sum_ways
{

using std::uint32_t;
using std::uint64_t;

/* ---- exact sums of binary32 values, and rounding them to p bits ----

   Every finite binary32 value is an integer multiple of 2^-149 below 2^128,
   so a sum of three of them is exact as a 320-bit two's complement integer
   in units of 2^-149.  This gives the sum rounded once from the exact value,
   and sums with wider (x87) or emulated binary64 intermediates. */

constexpr int LIMBS = 5;
struct Fixed
{
    uint64_t w[LIMBS] = {};
};

inline bool bit(const Fixed &x, int i)
{
    return (x.w[i / 64] >> (i % 64)) & 1;
}

inline Fixed add(const Fixed &a, const Fixed &b)
{
    Fixed s;
    unsigned carry = 0;
    for (int i = 0; i < LIMBS; i++)
    {
        const uint64_t t = a.w[i] + carry;
        s.w[i] = t + b.w[i];
        carry = (t < carry) + (s.w[i] < t);
    }
    return s;
}

inline Fixed negate(Fixed x)
{
    for (uint64_t &w : x.w)
        w = ~w;
    Fixed one;
    one.w[0] = 1;
    return add(x, one);
}

inline bool negative(const Fixed &x)
{
    return x.w[LIMBS - 1] >> 63;
}

inline int top_bit(const Fixed &mag)
{
    for (int i = 64 * LIMBS - 1; i >= 0; i--)
        if (bit(mag, i))
            return i;
    return -1;
}

inline Fixed fixed(float f) /* f finite */
{
    const uint32_t b = ref::bits(f), e = (b >> 23) & 0xFF;
    const uint64_t m = (b & 0x7FFFFFu) | (e ? 1u << 23 : 0);
    const int shift = e ? (int)e - 1 : 0; /* 2^-149 units: a normal's last place is 2^(e-150) */
    Fixed x;
    x.w[shift / 64] = m << (shift % 64);
    if (shift % 64 > 40)
        x.w[shift / 64 + 1] = m >> (64 - shift % 64);
    return b >> 31 ? negate(x) : x;
}

/* To nearest, ties to even, keeping p significant bits. */
inline Fixed round_bits(Fixed x, int p)
{
    const bool neg = negative(x);
    if (neg)
        x = negate(x);
    const int drop = top_bit(x) + 1 - p;
    if (drop > 0)
    {
        bool below = false; /* any bit under the half */
        for (int i = 0; i < drop - 1; i++)
            below = below || bit(x, i);
        const bool up = bit(x, drop - 1) && (below || bit(x, drop));
        for (int i = 0; i < drop; i++)
            x.w[i / 64] &= ~(1ull << (i % 64));
        if (up)
        {
            Fixed last;
            last.w[drop / 64] = 1ull << (drop % 64);
            x = add(x, last);
        }
    }
    return neg ? negate(x) : x;
}

/* To binary32: 24 significant bits, below 2^-126 the subnormals' fixed last
   place (2^-149, the unit here), from 2^128 on infinity. */
inline float to_float(Fixed x)
{
    x = round_bits(x, 24);
    const uint32_t sign = negative(x) ? 0x80000000u : 0;
    if (sign)
        x = negate(x);
    const int top = top_bit(x);
    if (top >= 277)
        return ref::from_bits(sign | 0x7F800000u);
    if (top < 23)
        return ref::from_bits(sign | (uint32_t)x.w[0]);
    uint32_t mant = 0;
    for (int i = top - 1; i >= top - 23; i--)
        mant = mant << 1 | bit(x, i);
    return ref::from_bits(sign | (uint32_t)(top - 22) << 23 | mant);
}

inline bool finite(float f)
{
    return (ref::bits(f) & 0x7F800000u) != 0x7F800000u;
}

/* The rounding error of the binary64 sum s = a + b (Knuth's two-sum). */
inline double sum_error(double a, double b, double s)
{
    const double b_part = s - a;
    return (a - (s - b_part)) + (b - b_part);
}

/* -older + (below + above) with intermediates of p bits (p = 0: exact).
   The terms are binary32 values, widened. */
template <int P>
inline float wide_sum(double older, double below, double above)
{
    if (!finite((float)older) || !finite((float)below) || !finite((float)above))
        return ref::node_sum(older, below, above); /* infinity and NaN come out alike in every order */
    /* Most sums are exact in binary64 already; then every p >= 53 gives the
       exact sum, rounded once. */
    const double lr64 = below + above, s64 = -older + lr64;
    if (sum_error(below, above, lr64) == 0 && sum_error(-older, lr64, s64) == 0)
        return (float)s64;
    Fixed lr = add(fixed((float)below), fixed((float)above));
    if (P)
        lr = round_bits(lr, P);
    Fixed s = add(negate(fixed((float)older)), lr);
    if (P)
        s = round_bits(s, P);
    return to_float(s);
}

/* ---- the ways of doing the sum ---- */

inline float lr_minus_older_64(double older, double below, double above)
{
    return (float)((below + above) - older);
}
inline float older_below_first_64(double older, double below, double above)
{
    return (float)((-older + below) + above);
}
inline float older_above_first_64(double older, double below, double above)
{
    return (float)((-older + above) + below);
}
inline float lr_narrowed_first(double older, double below, double above)
{
    return (float)(-older + (double)(float)(below + above));
}
inline float all_32(double older, double below, double above)
{
    return ((float)below + (float)above) - (float)older;
}
inline float older_below_first_32(double older, double below, double above)
{
    return (-(float)older + (float)below) + (float)above;
}
inline float older_above_first_32(double older, double below, double above)
{
    return (-(float)older + (float)above) + (float)below;
}

struct Way
{
    const char *name;
    ref::NodeSum sum;
    bool right; /* gives the model's bits; otherwise some case must tell it apart */
};

inline const Way ways[] = {
    {"-z2 + (L + R) in binary64, the model's own", ref::node_sum, true},
    {"(L + R) - z2 in binary64, the vector paths' form", lr_minus_older_64, true},
    {"-z2 + (L + R) with emulated binary64 (checks the emulation)", wide_sum<53>, true},
    {"(-z2 + L) + R in binary64", older_below_first_64, false},
    {"(-z2 + R) + L in binary64", older_above_first_64, false},
    {"L + R rounded to binary32, then -z2 in binary64", lr_narrowed_first, false},
    {"(L + R) - z2 in binary32", all_32, false},
    {"(-z2 + L) + R in binary32", older_below_first_32, false},
    {"(-z2 + R) + L in binary32", older_above_first_32, false},
    {"-z2 + (L + R) with 64-bit significands (x87)", wide_sum<64>, false},
    {"-z2 + L + R rounded once from the exact sum (fused)", wide_sum<0>, false},
};

} // namespace sum_ways

#endif
