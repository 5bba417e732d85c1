/* The tests' own random inputs: xorshift32, so that every run on every
   machine feeds the same samples. */

#ifndef BRYL_TESTS_RNG_H
#define BRYL_TESTS_RNG_H

#include <cstdint>

struct Rng
{
    std::uint32_t s = 0x9e3779b9u;
    std::uint32_t next()
    {
        s ^= s << 13;
        s ^= s >> 17;
        s ^= s << 5;
        return s;
    }
    /* uniform in [-1, 1), 2^-23 steps */
    float full_scale()
    {
        return (float)((std::int32_t)(next() >> 8) - (1 << 23)) / (float)(1 << 23);
    }
};

#endif
