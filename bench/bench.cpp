/* Speed of the model, measured side by side in one process with Google
   Benchmark: the step written literally (the baseline, literal_step.cpp),
   bryl_tilde_step, each path's block kernel called directly, and the
   module's perform routine as the host calls it -- the shipped module and
   builds that force one path each, loaded into the stand-in host, with the
   host's floating-point mode set as Debian's Pd sets it (flush-to-zero and
   denormals-are-zero, MXCSR 0x9fe0), at block lengths 1, 64 and 1024, on
   full-scale noise and on subnormal noise.

   Every benchmark reports ns_per_sample.  Before timing, the baseline and the
   modules are checked against bryl_tilde_step on the same input: a faster
   wrong answer is no answer.

   Usage: bench [benchmark flags] NAME=MODULE...   (bench/run passes the
   shipped module and the forced builds) */

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstring>

#include "common.h"
#include "literal_step.h"
#include "medium_sketch.h"

namespace
{

constexpr int LENGTHS[] = {1, 64, 1024};
constexpr int STEP_SAMPLES = 1024; /* samples per iteration of the per-sample benchmarks */

void per_sample(benchmark::State &state, std::int64_t samples)
{
    state.SetItemsProcessed(samples);
    state.counters["ns_per_sample"] =
        benchmark::Counter((double)samples * 1e-9, benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

template <float (*STEP)(t_bryl_model *, float)>
void step_bench(benchmark::State &state, bool subnormal)
{
    const std::vector<float> in = bench::input(STEP_SAMPLES, subnormal);
    t_bryl_model m;
    bryl_tilde_init(&m);
    const t_bryl_fpmode host = bryl_tilde_fpmode_enter(); /* the model's mode, as perform sets it */
    for (auto _ : state)
    {
        for (float x : in)
            benchmark::DoNotOptimize(STEP(&m, x));
        benchmark::ClobberMemory();
    }
    bryl_tilde_fpmode_leave(host);
    per_sample(state, (std::int64_t)state.iterations() * STEP_SAMPLES);
}

void block_bench(benchmark::State &state, t_bryl_block block, bool subnormal)
{
    const int n = (int)state.range(0);
    const int reps = n < 64 ? 64 / n : 1; /* keep an iteration at 64 samples or more */
    const std::vector<float> in = bench::input(n, subnormal);
    std::vector<float> out(n);
    t_bryl_model m;
    bryl_tilde_init(&m);
    for (auto _ : state)
    {
        for (int r = 0; r < reps; r++)
        {
            const t_bryl_fpmode host = bryl_tilde_fpmode_enter();
            block(&m, in.data(), out.data(), n);
            bryl_tilde_fpmode_leave(host);
        }
        benchmark::ClobberMemory();
    }
    per_sample(state, (std::int64_t)state.iterations() * reps * n);
}

void perform_bench(benchmark::State &state, t_class *cls, bool subnormal)
{
    const int n = (int)state.range(0);
    const int reps = n < 64 ? 64 / n : 1;
    bench::Object o(cls, n, bench::input(n, subnormal));
    const std::uint64_t saved = fake_pd::fpmode::get();
    fake_pd::fpmode::set(fake_pd::fpmode::PD_HOST);
    for (auto _ : state)
    {
        for (int r = 0; r < reps; r++)
            o.perform();
        benchmark::ClobberMemory();
    }
    fake_pd::fpmode::set(saved);
    per_sample(state, (std::int64_t)state.iterations() * reps * n);
}

/* The AVX-512 medium alone (medium_sketch.cpp), from rows of the input's
   values: the floor of that path's sample loop. */
void sketch_bench(benchmark::State &state, bool subnormal)
{
    const int n = (int)state.range(0);
    const std::vector<float> in = bench::input(2 * MEDIUM_SKETCH_ROW, subnormal);
    alignas(64) double rows[2 * MEDIUM_SKETCH_ROW]; /* as the block's rows: no vector straddles a cache line */
    std::copy(in.begin(), in.end(), rows);
    const t_bryl_fpmode host = bryl_tilde_fpmode_enter();
    for (auto _ : state)
    {
        medium_sketch(rows, n);
        benchmark::ClobberMemory();
    }
    bryl_tilde_fpmode_leave(host);
    per_sample(state, (std::int64_t)state.iterations() * n);
}

/* C channels of a multichannel signal through one object, beside C
   one-channel objects fed one channel each: the cost per channel-sample of
   each, 64-sample blocks, under the host's mode. */
void channels_bench(benchmark::State &state, t_class *cls, bool one_object)
{
    const int nchans = (int)state.range(0);
    bench::Channels ch(cls, nchans, one_object, bench::input(bench::Channels::N * nchans, false));
    const std::uint64_t saved = fake_pd::fpmode::get();
    fake_pd::fpmode::set(fake_pd::fpmode::PD_HOST);
    for (auto _ : state)
    {
        ch.perform();
        benchmark::ClobberMemory();
    }
    fake_pd::fpmode::set(saved);
    per_sample(state, (std::int64_t)state.iterations() * bench::Channels::N * nchans);
}

} // namespace

int main(int argc, char **argv)
{
    benchmark::Initialize(&argc, argv);
    std::vector<bench::Module> modules;
    for (int i = 1; i < argc; i++)
    {
        modules.push_back(bench::load(argv[i]));
        if (!modules.back().cls)
            return 2;
    }
    if (!bench::agrees(modules))
        return 1;

    for (bool sub : {false, true})
    {
        const std::string kind = sub ? "/subnormal" : "/noise";
        benchmark::RegisterBenchmark(("literal_step" + kind).c_str(), step_bench<literal_step>, sub);
        benchmark::RegisterBenchmark(("bryl_tilde_step" + kind).c_str(), step_bench<bryl_tilde_step>, sub);
        benchmark::RegisterBenchmark(("step_portable" + kind).c_str(), step_bench<bryl_tilde_step_portable>, sub);
        for (int p : {BRYL_PATH_SCALAR, BRYL_PATH_SSE2, BRYL_PATH_AVX2, BRYL_PATH_AVX512})
            if (t_bryl_block block = bryl_tilde_block_for(p))
            {
                auto *b = benchmark::RegisterBenchmark(
                    ("block/" + std::string(bryl_tilde_path_name(p)) + kind).c_str(), block_bench, block, sub);
                for (int n : LENGTHS)
                    b->Arg(n);
            }
        if (medium_sketch_available())
            benchmark::RegisterBenchmark(("medium_sketch/avx512" + kind).c_str(), sketch_bench, sub)->Arg(64)->Arg(1024);
        for (const bench::Module &mod : modules)
        {
            auto *b = benchmark::RegisterBenchmark(("perform/" + mod.name + kind).c_str(), perform_bench, mod.cls, sub);
            for (int n : LENGTHS)
                b->Arg(n);
        }
    }
    if (fake_pd::multichannel() && !modules.empty())
        for (bool one : {true, false})
        {
            auto *b = benchmark::RegisterBenchmark(one ? "channels/one_object" : "channels/separate_objects",
                                                   channels_bench, modules[0].cls, one);
            for (int c : {1, 2, 4, 8, 16})
                b->Arg(c);
        }
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
