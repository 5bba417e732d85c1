/* The limit of the AVX-512 path: a sketch of its medium alone, eight
   binary64 lanes of 13 positions, the same operations on the same rows as
   the path's sample loop (src/model/avx512.h: add, subtract, narrow,
   widen, the seams' lane rotations, the junction's lane set), without the
   port and the junction's scalar arithmetic, the record's load and store,
   and the floating-point mode.  Not bit-for-bit the model (the port node
   and the junction stay constant): only its time is of interest. */

#include "medium_sketch.h"

#include <cstring>

#pragma GCC push_options
#pragma GCC target("avx512f,avx512vl,avx512dq,avx512bw")

#include <immintrin.h>

namespace
{

typedef double v8d __attribute__((vector_size(64)));
typedef float v8f __attribute__((vector_size(32)));

constexpr int V = 13, LANES = 8, ROW = LANES * V + LANES; /* the port node's value after the lanes */

inline v8d load(const double *p)
{
    v8d v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

inline v8d update(v8d left, v8d right, const double *older)
{
    const v8f f = __builtin_convertvector((left + right) - load(older), v8f);
    return (v8d)_mm512_maskz_cvtps_pd(0xff, (__m256)f);
}

} // namespace

bool medium_sketch_available(void)
{
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512dq") &&
           __builtin_cpu_supports("avx512bw") && __builtin_cpu_supports("avx512vl");
}

void medium_sketch(double *rows, int samples)
{
    double *prev = rows, *now = rows + ROW;
    for (int s = 0; s < samples; s++)
    {
        const double c = prev[LANES * V], a = prev[LANES * 8 + 7];
        const v8d first = load(prev), last = load(prev + LANES * (V - 1));
        const v8d cv = {c, c, c, c, c, c, c, c}, av = {a, a, a, a, a, a, a, a};
        const v8d below = __builtin_shufflevector(last, cv, 8, 0, 1, 2, 3, 4, 5, 6);
        const v8d above = __builtin_shufflevector(first, first, 1, 2, 3, 4, 5, 6, 7, 0);
        v8d u = update(below, load(prev + LANES), now);
        std::memcpy(now, &u, sizeof u);
#pragma GCC unroll 11
        for (int i = 1; i < V - 1; i++)
        {
            u = update(load(prev + LANES * (i - 1)), load(prev + LANES * (i + 1)), now + LANES * i);
            if (i == 8)
                u = __builtin_shufflevector(u, av, 0, 1, 2, 3, 4, 5, 6, 8);
            std::memcpy(now + LANES * i, &u, sizeof u);
        }
        u = update(load(prev + LANES * (V - 2)), above, now + LANES * (V - 1));
        std::memcpy(now + LANES * (V - 1), &u, sizeof u);
        now[LANES * V] = c;
        double *t = prev;
        prev = now;
        now = t;
    }
}

#pragma GCC pop_options
