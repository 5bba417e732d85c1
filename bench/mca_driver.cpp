/* Runs one path's block over a few blocks of noise, for bench/mca to trace
   under qemu-aarch64: a block of 64 to warm up, then 64 and 128 samples.
     mca_driver PATH */

#include <cstdio>
#include <cstdlib>
#include <initializer_list>

#include "bryl_model.h"

int main(int argc, char **argv)
{
    const int path = argc > 1 ? std::atoi(argv[1]) : BRYL_PATH_AUTO;
    const t_bryl_block block = path == BRYL_PATH_AUTO ? bryl_tilde_run : bryl_tilde_block_for(path);
    if (!block)
    {
        std::fprintf(stderr, "mca_driver: no path %d in this build\n", path);
        return 2;
    }
    static float in[128], out[128];
    unsigned x = 1;
    for (float &s : in)
    {
        x = x * 1664525u + 1013904223u;
        s = (float)(int)(x >> 8) / (float)(1 << 23) - 1.0f;
    }
    t_bryl_model m;
    bryl_tilde_init(&m);
    for (int n : {64, 64, 128})
        block(&m, in, out, n);
    std::printf("%g\n", (double)out[127]);
    return 0;
}
