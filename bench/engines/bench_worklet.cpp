/* The model's cost inside a browser engine's AudioWorklet (bench/web-engines):
   linked with libbryl~.a as shipped (scripts/web lib), called by the
   worklet's processor (bench/engines/bench-processor.js), which times it.

     bryl_bench(form, blocks)  runs blocks of 64 samples of full-scale noise
                               through one model: form 0 what the module
                               chooses at each call (bryl_tilde_run: its
                               path, exact where the thread flushes), 1 that
                               path's exact form, 2 its engine's own form;
                               returns the bits of the last output sample
     bryl_bench_path()         the path's name
     bryl_bench_flushes()      1 if this thread flushes subnormals */

#include <cstring>

#include <emscripten.h>

#include "bryl_model.h"
#include "rng.h"

namespace
{

constexpr int N = 64;
t_bryl_model models[3];
float in[N], out[N];
bool ready = false;

} // namespace

extern "C" EMSCRIPTEN_KEEPALIVE unsigned bryl_bench(int form, int blocks)
{
    if (!ready)
    {
        Rng rng;
        for (float &x : in)
            x = rng.full_scale();
        for (t_bryl_model &m : models)
            bryl_tilde_init(&m);
        ready = true;
    }
    const t_bryl_block block = form == 0   ? bryl_tilde_run
                               : form == 1 ? bryl_tilde_block_exact_for(bryl_tilde_path())
                                           : bryl_tilde_block_for(bryl_tilde_path());
    for (int b = 0; b < blocks; b++)
        block(&models[form], in, out, N);
    unsigned bits;
    std::memcpy(&bits, &out[N - 1], 4);
    return bits;
}

extern "C" EMSCRIPTEN_KEEPALIVE const char *bryl_bench_path(void)
{
    return bryl_tilde_path_name(bryl_tilde_path());
}

static volatile float smallest_subnormal = 0x1p-149f;

extern "C" EMSCRIPTEN_KEEPALIVE int bryl_bench_flushes(void)
{
    return (double)smallest_subnormal == 0.0;
}
