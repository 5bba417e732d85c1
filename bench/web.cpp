/* Cost per sample of each path's block at 64-sample blocks, timed with a
   plain clock loop: one program built natively (g++) and for WebAssembly
   (em++, with and without -msimd128, run under node), so that bench/web-run
   sets the wasm paths beside the native ones in one run, each measured the
   same way.  The method is bench.cpp's block benchmark: one model, fed the
   same 64 samples of noise (full-scale, or subnormal) block after block,
   in the model's floating-point mode.  Under WebAssembly the exact form of
   each path (exact.h) and the module's choice per call are timed too.

     web [--rounds R] LABEL

   Each round times every path once, in turn, so that a change of clock
   speed hits all of them alike; each figure is the median over R rounds
   (default 31) of 2000 blocks.  Before timing, every path must give the
   portable step's bits on the input.  Prints one line per path and input,
   "LABEL/PATH/KIND NS_PER_SAMPLE". */

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "bryl_model.h"
#include "rng.h"

namespace
{

constexpr int N = 64;       /* samples per block */
constexpr int BLOCKS = 2000; /* blocks per timed stretch */

double now_ns()
{
    using clock = std::chrono::steady_clock;
    return std::chrono::duration<double, std::nano>(clock::now().time_since_epoch()).count();
}

std::vector<float> input(bool subnormal)
{
    Rng rng;
    std::vector<float> v(N);
    for (float &s : v)
    {
        s = rng.full_scale();
        if (subnormal)
        {
            std::uint32_t b;
            std::memcpy(&b, &s, 4);
            b &= 0x807FFFFFu;
            std::memcpy(&s, &b, 4);
        }
    }
    return v;
}

struct Path
{
    std::string name;
    t_bryl_block block;
    t_bryl_model m;
    std::vector<double> times;
};

double time_block(Path &p, const std::vector<float> &in, std::vector<float> &out)
{
    const t_bryl_fpmode host = bryl_tilde_fpmode_enter();
    const double t0 = now_ns();
    for (int b = 0; b < BLOCKS; b++)
        p.block(&p.m, in.data(), out.data(), N);
    const double t = now_ns() - t0;
    bryl_tilde_fpmode_leave(host);
    return t / (BLOCKS * N);
}

/* 40 blocks through the path give the portable step's bits. */
bool agrees(t_bryl_block block, const std::vector<float> &in)
{
    t_bryl_model a, s;
    bryl_tilde_init(&a);
    bryl_tilde_init(&s);
    std::vector<float> out(N);
    const t_bryl_fpmode host = bryl_tilde_fpmode_enter();
    bool ok = true;
    for (int b = 0; b < 40 && ok; b++)
    {
        block(&a, in.data(), out.data(), N);
        for (int i = 0; i < N; i++)
        {
            const float want = bryl_tilde_step_portable(&s, in[i]);
            ok &= std::memcmp(&want, &out[i], 4) == 0;
        }
    }
    bryl_tilde_fpmode_leave(host);
    return ok && std::memcmp(&a, &s, sizeof a) == 0;
}

} // namespace

int main(int argc, char **argv)
{
    int rounds = 31, a = 1;
    if (a + 1 < argc && std::strcmp(argv[a], "--rounds") == 0)
        rounds = std::max(1, std::atoi(argv[a + 1])), a += 2;
    const std::string label = a < argc ? argv[a] : "native";
    for (bool sub : {false, true})
    {
        const std::vector<float> in = input(sub);
        std::vector<float> out(N);
        std::vector<Path> paths;
        for (int p = BRYL_PATH_SCALAR; p <= BRYL_PATH_LAST; p++)
            if (t_bryl_block block = bryl_tilde_block_for(p))
            {
                if (!agrees(block, in))
                {
                    std::fprintf(stderr, "web: path %s disagrees with the portable step\n", bryl_tilde_path_name(p));
                    return 1;
                }
                paths.push_back({bryl_tilde_path_name(p), block, {}, {}});
                bryl_tilde_init(&paths.back().m);
            }
#if defined(__EMSCRIPTEN__)
        /* The exact forms (for engines that flush subnormals in their audio
           thread), and the module's own choice at each call, probe and all. */
        for (int p = BRYL_PATH_SCALAR; p <= BRYL_PATH_LAST; p++)
            if (t_bryl_block block = bryl_tilde_block_exact_for(p))
            {
                paths.push_back({std::string(bryl_tilde_path_name(p)) + "-exact", block, {}, {}});
                bryl_tilde_init(&paths.back().m);
            }
        paths.push_back({std::string("chosen-") + bryl_tilde_path_name(bryl_tilde_path()), bryl_tilde_run, {}, {}});
        bryl_tilde_init(&paths.back().m);
#endif
        /* warm up: a WebAssembly engine runs a function first in its
           baseline compiler, and optimises it only once it is hot */
        for (int r = 0; r < 5; r++)
            for (Path &p : paths)
                time_block(p, in, out);
        for (int r = 0; r < rounds; r++)
            for (Path &p : paths)
                p.times.push_back(time_block(p, in, out));
        for (Path &p : paths)
        {
            std::sort(p.times.begin(), p.times.end());
            std::printf("%s/%s/%s %.3f\n", label.c_str(), p.name.c_str(), sub ? "subnormal" : "noise",
                        p.times[p.times.size() / 2]);
        }
    }
    return 0;
}
