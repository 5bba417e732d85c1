/* Instructions per sample, counted by callgrind: the literal step, the
   step, and the perform routine of each module given as NAME=MODULE at
   block lengths 1, 64 and 1024 (noise input, host mode as Debian's Pd sets
   it).  Each measured stretch is 1024 samples, after 1024 samples of warm-up;
   it is zeroed before and dumped after under its own name.  Run it through
   bench/run (valgrind --tool=callgrind), which reads the dumps. */

#include <cstdio>

#include <valgrind/callgrind.h>

#include "common.h"
#include "literal_step.h"

namespace
{

constexpr int SAMPLES = 1024;

template <float (*STEP)(t_bryl_model *, float)>
void count_step(const char *name)
{
    const std::vector<float> in = bench::input(SAMPLES, false);
    t_bryl_model m;
    bryl_tilde_init(&m);
    volatile float sink = 0;
    const t_bryl_fpmode host = bryl_tilde_fpmode_enter();
    for (float x : in)
        sink = STEP(&m, x);
    CALLGRIND_ZERO_STATS;
    for (float x : in)
        sink = STEP(&m, x);
    CALLGRIND_DUMP_STATS_AT(name);
    bryl_tilde_fpmode_leave(host);
    (void)sink;
}

void count_perform(const bench::Module &mod, int n)
{
    bench::Object o(mod.cls, n, bench::input(n, false));
    const std::uint64_t saved = fake_pd::fpmode::get();
    fake_pd::fpmode::set(fake_pd::fpmode::PD_HOST);
    for (int i = 0; i < SAMPLES / n; i++)
        o.perform();
    CALLGRIND_ZERO_STATS;
    for (int i = 0; i < SAMPLES / n; i++)
        o.perform();
    const std::string name = "perform/" + mod.name + "/" + std::to_string(n);
    CALLGRIND_DUMP_STATS_AT(name.c_str());
    fake_pd::fpmode::set(saved);
}

/* C channels through one object, or C one-channel objects: SAMPLES
   channel-samples in 64-sample blocks (the stretch is the same size as the
   others', so that the count per sample reads the same way). */
void count_channels(const bench::Module &mod, int nchans, bool one_object)
{
    const int blocks = SAMPLES / (bench::Channels::N * nchans);
    bench::Channels ch(mod.cls, nchans, one_object, bench::input(bench::Channels::N * nchans, false));
    const std::uint64_t saved = fake_pd::fpmode::get();
    fake_pd::fpmode::set(fake_pd::fpmode::PD_HOST);
    for (int b = 0; b < blocks; b++)
        ch.perform();
    CALLGRIND_ZERO_STATS;
    for (int b = 0; b < blocks; b++)
        ch.perform();
    const std::string name = std::string(one_object ? "channels/one_object/" : "channels/separate_objects/") +
                             std::to_string(nchans);
    CALLGRIND_DUMP_STATS_AT(name.c_str());
    fake_pd::fpmode::set(saved);
}

} // namespace

int main(int argc, char **argv)
{
    count_step<literal_step>("literal_step");
    count_step<bryl_tilde_step>("bryl_tilde_step");
    for (int i = 1; i < argc; i++)
    {
        const bench::Module mod = bench::load(argv[i]);
        if (!mod.cls)
            return 2;
        for (int n : {1, 64, 1024})
            count_perform(mod, n);
        if (i == 1 && fake_pd::multichannel())
            for (int c : {1, 2, 4, 8, 16})
                for (bool one : {true, false})
                    count_channels(mod, c, one);
    }
    std::printf("samples per stretch: %d\n", SAMPLES);
    return 0;
}
