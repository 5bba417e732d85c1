/* The fixed input of the long-run checks (tests/soak/growth_test.cpp and
   bench/soak.cpp): full-scale noise, uniform in [-1, 1) as binary32, from
   xorshift64* -- the same stream on every machine and compiler. */

#ifndef BRYL_SOAK_NOISE_H
#define BRYL_SOAK_NOISE_H

#include <cstdint>

struct t_soak_noise
{
    std::uint64_t s = 0x5eed5eed12345678ull;
    float next()
    {
        s ^= s >> 12;
        s ^= s << 25;
        s ^= s >> 27;
        const std::uint64_t r = s * 2685821657736338717ull;
        return (float)((double)(r >> 40) / 8388608.0 - 1.0);
    }
};

#endif
