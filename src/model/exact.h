/* bryl~ model: the step's binary32 operations done so that no subnormal
   ever reaches the processor, for threads that flush them.  Part of the
   model's unit (bryl_model.cpp), which includes it in the WebAssembly build.

   WebAssembly code cannot set a floating-point mode, and some engines run
   an AudioWorklet's code with flush-to-zero and denormals-are-zero on: a
   subnormal binary32 is then read as zero by every conversion and every
   binary32 operation, and a result in the subnormal range is written as
   zero.  The model's binary64 arithmetic never meets a binary64 subnormal
   (its nonzero values are at least 2^-150, far above 2^-1022), so only the
   places where a binary32 value enters or leaves binary64, and the
   binary32 operations, need another form:

   - widening: a binary32 with a zero exponent field is its mantissa, an
     integer, times 2^-149; the integer's conversion and the scaling by a
     power of two are exact, and the sign is copied from the bits;
   - rounding to binary32: below 2^-126 the binary32 values are the
     multiples of 2^-149, so a tiny x rounds (to nearest, ties to even) to
     the nearest integer of x * 2^149, which is also the mantissa of its
     bits (2^23, a carry into the exponent field, is 2^-126 itself); a
     sum or difference of binary32 values needs no rounding there at all
     (round32);
   - a binary32 product, sum or difference: both operands widened, the
     operation in binary64 (exact or rounded once, as the processor's
     binary32 operation would round: 53 >= 2*24 + 2), the result rounded.

   Each form is exact with flushing on or off; they only cost more than the
   processor's own, so the module runs them only on a thread that flushes
   (cpu.h).  Negation flips the sign bit and is exact everywhere. */

#include <cmath>
#include <cstring>

namespace
{

inline std::uint32_t bryl_bits32(float f)
{
    std::uint32_t b;
    std::memcpy(&b, &f, 4);
    return b;
}

inline float bryl_float_of(std::uint32_t b)
{
    float f;
    std::memcpy(&f, &b, 4);
    return f;
}

inline std::uint64_t bryl_bits64(double d)
{
    std::uint64_t b;
    std::memcpy(&b, &d, 8);
    return b;
}

constexpr double BRYL_TINY = 0x1p-126;   /* the smallest normal binary32 */
constexpr double BRYL_GRID = 0x1p-149;   /* the spacing of the binary32 values below it */
constexpr double BRYL_TO_GRID = 0x1p149; /* tiny values in units of that spacing */

struct t_bryl_exact
{
    static inline double widen(float f)
    {
        const std::uint32_t b = bryl_bits32(f);
        /* the mantissa as an integer, the sign from the bits as a signed integer's */
        const double tiny = std::copysign((double)(std::int32_t)(b & 0x007fffffu) * BRYL_GRID,
                                          (double)(std::int32_t)b);
        return (b & 0x7f800000u) == 0 ? tiny : (double)f;
    }
    static inline float narrow(double d)
    {
        const double a = std::fabs(d);
        /* a * 2^149 + 2^52 lies in [2^52, 2^53), where the spacing of binary64
           is 1: the addition rounds to the nearest integer, ties to even, and
           the low bits of the sum are that integer. */
        const std::uint32_t mantissa = (std::uint32_t)bryl_bits64(a * BRYL_TO_GRID + 0x1p52);
        const std::uint32_t sign = (std::uint32_t)(bryl_bits64(d) >> 32) & 0x80000000u;
        return a < BRYL_TINY ? bryl_float_of(sign | mantissa) : (float)d;
    }
    /* Rounded to binary32 and widened back, for the medium's values: a sum
       or difference of binary32 values (all multiples of 2^-149), formed in
       binary64, is below 2^-126 only where it is exact (only a sum of
       2^-96 or more can round in binary64, and a difference that cancels so
       far is exact), so such a value is a binary32 subnormal already.
       Where the round trip gives a zero (that value flushed, or a true
       zero), the value itself is the result. */
    static inline double round32(double d)
    {
        const double r = (double)(float)d;
        return r == 0.0 ? d : r;
    }
    static inline float mul(float a, float b)
    {
        return narrow(widen(a) * widen(b));
    }
    static inline float add(float a, float b)
    {
        return narrow(widen(a) + widen(b));
    }
    static inline float sub(float a, float b)
    {
        return narrow(widen(a) - widen(b));
    }
    /* The block driver's scalars (block.h), binary32 values kept in
       binary64: widened once when they come in, each operation's result
       rounded onto a binary32 value in binary64, narrowed once when they
       go out. */
    typedef double value;
    static inline double in(float f)
    {
        return widen(f);
    }
    static inline float out(double v)
    {
        return narrow(v);
    }
    static inline double wide(double v)
    {
        return v;
    }
    static inline double vround(double d)
    {
        return round32(d);
    }
    /* A product of two binary32 values is exact in binary64 (48 bits), but
       below 2^-126 it is not on the subnormal grid in general (half an odd
       multiple of 2^-149, for one): rounded onto it, ties to even. */
    static inline double mul(double a, double b)
    {
        const double p = a * b;
        const double tiny = std::nearbyint(p * BRYL_TO_GRID) * BRYL_GRID;
        return std::fabs(p) < BRYL_TINY ? tiny : (double)(float)p;
    }
    static inline double add(double a, double b)
    {
        return round32(a + b);
    }
    static inline double sub(double a, double b)
    {
        return round32(a - b);
    }
};

} // namespace
