/* Cost per sample of modules' perform routines at 64-sample blocks, timed
   with a plain clock loop beside the literal step in the same process.  For
   hosts where Google Benchmark is not at hand: bench/wine builds this once
   for Windows (run under Wine with the stand-in pd.dll, loading the DLLs)
   and once natively (loading the Linux module), and compares the two.

     perform_time [--rounds R] NAME=MODULE...

   Each round times the literal step and then every module once, in turn,
   so that a change of clock speed during the run hits all of them alike;
   each figure is the median over R rounds (default 31).  Before timing,
   every module must give the literal step's bits on noise.  Prints one
   line per item, "NAME NS_PER_SAMPLE", the literal step as "literal_step".
   Objects run with the host's floating-point mode set as Debian's Pd sets
   it; the literal step runs in the model's mode, as it does in bench.cpp. */

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "common.h"
#include "literal_step.h"

namespace
{

constexpr int N = 64;                /* samples per block */
constexpr int SAMPLES = N * 2000;    /* samples per timed stretch */
volatile float sink;                 /* keeps the literal step's result alive */

double now_ns()
{
    using clock = std::chrono::steady_clock;
    return std::chrono::duration<double, std::nano>(clock::now().time_since_epoch()).count();
}

double time_literal(t_bryl_model *m, const std::vector<float> &in)
{
    const t_bryl_fpmode host = bryl_tilde_fpmode_enter();
    float acc = 0;
    const double t0 = now_ns();
    for (int b = 0; b < SAMPLES / N; b++)
        for (float x : in)
            acc = literal_step(m, x);
    const double t = now_ns() - t0;
    bryl_tilde_fpmode_leave(host);
    sink = acc;
    return t / SAMPLES;
}

double time_perform(bench::Object &o)
{
    const std::uint64_t saved = fake_pd::fpmode::get();
    fake_pd::fpmode::set(fake_pd::fpmode::PD_HOST);
    const double t0 = now_ns();
    for (int b = 0; b < SAMPLES / N; b++)
        o.perform();
    const double t = now_ns() - t0;
    fake_pd::fpmode::set(saved);
    return t / SAMPLES;
}

double median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

} // namespace

int main(int argc, char **argv)
{
    int rounds = 31, a = 1;
    if (a + 1 < argc && std::strcmp(argv[a], "--rounds") == 0)
        rounds = std::max(1, std::atoi(argv[a + 1])), a += 2;
    std::vector<bench::Module> modules;
    for (; a < argc; a++)
    {
        modules.push_back(bench::load(argv[a]));
        if (!modules.back().cls)
            return 2;
    }
    if (modules.empty())
    {
        std::fprintf(stderr, "usage: perform_time [--rounds R] NAME=MODULE...\n");
        return 2;
    }
    if (!bench::agrees(modules))
        return 1;

    const std::vector<float> in = bench::input(N, false);
    t_bryl_model lit;
    bryl_tilde_init(&lit);
    std::vector<bench::Object> objects;
    for (const bench::Module &mod : modules)
        objects.emplace_back(mod.cls, N, in);
    std::vector<std::vector<double>> ns(modules.size() + 1);
    for (int r = 0; r < rounds; r++)
    {
        ns[0].push_back(time_literal(&lit, in));
        for (std::size_t i = 0; i < objects.size(); i++)
            ns[i + 1].push_back(time_perform(objects[i]));
    }
    std::printf("literal_step %.2f\n", median(ns[0]));
    for (std::size_t i = 0; i < modules.size(); i++)
        std::printf("%s %.2f\n", modules[i].name.c_str(), median(ns[i + 1]));
    return 0;
}
