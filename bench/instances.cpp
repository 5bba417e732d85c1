/* Throughput of bryl~ in a multi-instance Pd (libpd 0.57.1, PDINSTANCE):
   1, 2, 4 and 8 instances, each on a thread of its own, all running at
   once; each instance runs a patch of 16 bryl~ in a row
   ([adc~ 1] -> [bryl~] -> ... -> [bryl~] -> [dac~ 1]), fed full-scale noise.
   Reported per instance: samples per second through the whole patch
   (samples_per_s) and ns per sample of one bryl~ (ns_per_object_sample);
   threads:1 is one instance alone.

   Usage: instances [benchmark flags] DIR WORK   (DIR holds bryl~.pd_linux;
   bench/instances-run builds and runs it) */

#include <benchmark/benchmark.h>

#include <cstdio>
#include <string>
#include <vector>

#include "z_libpd.h"

#include "../tests/rng.h"

namespace
{

constexpr int OBJECTS = 16;
constexpr int TICKS = 16; /* per iteration: 1024 samples */
constexpr int MAX_INSTANCES = 8;

struct Instance
{
    t_pdinstance *pd = nullptr;
    std::vector<float> in, out;
};
Instance instances[MAX_INSTANCES];

void instances_bench(benchmark::State &state)
{
    Instance &x = instances[state.thread_index()];
    libpd_set_instance(x.pd);
    for (auto _ : state)
    {
        libpd_process_float(TICKS, x.in.data(), x.out.data());
        benchmark::ClobberMemory();
    }
    const double samples = (double)state.iterations() * TICKS * libpd_blocksize();
    state.counters["samples_per_s"] = benchmark::Counter(samples, benchmark::Counter::kIsRate | benchmark::Counter::kAvgThreads);
    state.counters["ns_per_object_sample"] =
        benchmark::Counter(samples * OBJECTS * 1e-9, benchmark::Counter::kIsRate | benchmark::Counter::kInvert |
                                                         benchmark::Counter::kAvgThreads);
}
BENCHMARK(instances_bench)->Threads(1)->Threads(2)->Threads(4)->Threads(8)->UseRealTime();

bool open_patch(const std::string &dir, const std::string &work)
{
    std::string patch = "#N canvas 0 0 450 300 12;\n#X obj 10 10 adc~ 1;\n";
    for (int k = 0; k < OBJECTS; k++)
        patch += "#X obj 10 " + std::to_string(40 + 30 * k) + " bryl~;\n";
    patch += "#X obj 10 600 dac~ 1;\n";
    for (int k = 0; k <= OBJECTS; k++)
        patch += "#X connect " + std::to_string(k) + " 0 " + std::to_string(k + 1) + " 0;\n";
    const std::string file = work + "/bryl-bench.pd";
    FILE *f = std::fopen(file.c_str(), "w");
    if (!f || std::fputs(patch.c_str(), f) < 0 || std::fclose(f) != 0)
        return false;
    libpd_clear_search_path();
    libpd_add_to_search_path(dir.c_str());
    libpd_init_audio(1, 1, 48000);
    libpd_start_message(1);
    libpd_add_float(1);
    libpd_finish_message("pd", "dsp");
    return libpd_openfile("bryl-bench.pd", work.c_str()) != nullptr;
}

} // namespace

int main(int argc, char **argv)
{
    benchmark::Initialize(&argc, argv);
    if (argc != 3)
    {
        std::fprintf(stderr, "usage: instances [benchmark flags] DIR WORK\n");
        return 2;
    }
    libpd_init();
    const int n = TICKS * libpd_blocksize();
    for (int k = 0; k < MAX_INSTANCES; k++)
    {
        Instance &x = instances[k];
        x.pd = libpd_new_instance();
        if (!open_patch(argv[1], argv[2]))
        {
            std::fprintf(stderr, "instances: instance %d could not open the patch with bryl~ from %s\n", k, argv[1]);
            return 1;
        }
        Rng rng{0x9e3779b9u + 977u * (unsigned)k};
        x.in.resize(n);
        x.out.assign(n, 0.0f);
        for (float &v : x.in)
            v = rng.full_scale();
    }
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
