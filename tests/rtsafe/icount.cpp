/* One block of one input kind through the built module, with callgrind's
   collection switched on for the perform call only.  Run under
     valgrind --tool=callgrind --collect-atstart=no icount KIND N [MODULE [NCHANS]]
   the callgrind totals are the instructions of that one block.  Before the
   measured block, at least 64 blocks and 1024 samples of the same kind fill
   the record with values of that kind (subnormal residue, infinities, NaNs)
   and bring them out at the output, as in a long run.
   KIND: silence, noise, subnormal, nonfinite.  NCHANS > 1: the block of a
   multichannel signal of that many channels, each of that kind. */

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <valgrind/callgrind.h>

#include "probe.h"

int main(int argc, char **argv)
{
    if (argc < 3)
    {
        std::fprintf(stderr, "usage: icount KIND N [MODULE]\n");
        return 2;
    }
    int kind = -1;
    for (int k = 0; k < probe::KINDS; k++)
        if (std::strcmp(argv[1], probe::kind_name(k)) == 0)
            kind = k;
    const int n = std::atoi(argv[2]);
    std::string err;
    if (kind < 0 || n < 0 || !probe::load(argc > 3 ? argv[3] : probe::default_module(argv[0]), &err))
    {
        std::fprintf(stderr, "icount: %s\n", kind < 0 ? "unknown kind" : err.c_str());
        return 2;
    }
    const int nchans = argc > 4 ? std::atoi(argv[4]) : 1;
    probe::Object o(n, false, nchans);
    if (!o.ok)
        return 2;
    const std::uint64_t host = fake_pd::fpmode::get();
    const int warm = n > 0 && 1024 / n > 64 ? 1024 / n : 64;
    for (int b = 0; b <= warm; b++)
    {
        o.fill(kind, (std::uint64_t)b * (std::uint64_t)n);
        fake_pd::fpmode::set(fake_pd::fpmode::PD_HOST);
        if (b == warm)
            CALLGRIND_TOGGLE_COLLECT;
        o.perform();
        if (b == warm)
            CALLGRIND_TOGGLE_COLLECT;
        fake_pd::fpmode::set(host);
    }
    return 0;
}
