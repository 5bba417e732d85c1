/* What the benchmarks (bench.cpp, perform_time.cpp) and the instruction
   counter share: the modules they
   load into the stand-in host, objects made through the registered
   constructor, and the inputs. */

#ifndef BRYL_BENCH_COMMON_H
#define BRYL_BENCH_COMMON_H

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "fake_pd.h"
#include "fpmode.h"
#include "loader.h"

#include "bryl_model.h"
#include "literal_step.h"

namespace bench
{

/* A module loaded into the stand-in host under a name ("shipped", or the
   path it was built to force). */
struct Module
{
    std::string name;
    t_class *cls;
};

/* "NAME=PATH" -> the module, loaded; 0 cls on failure (reason on stderr). */
inline Module load(const std::string &arg)
{
    const std::size_t eq = arg.find('=');
    Module mod{arg.substr(0, eq), nullptr};
    std::string error;
    if (eq == std::string::npos || !fake_pd::load_module(arg.substr(eq + 1), "bryl_tilde_setup", &error))
    {
        std::fprintf(stderr, "cannot load %s: %s\n", arg.c_str(), error.c_str());
        return mod;
    }
    /* every module registers a class named bryl~; this one is the newest */
    mod.cls = fake_pd::record().classes.back();
    return mod;
}

/* One object with its perform routine scheduled on vectors of n samples. */
struct Object
{
    t_object *obj;
    std::vector<t_sample> in, out;
    fake_pd::DspCall call;

    Object(t_class *cls, int n, const std::vector<float> &input)
        : obj(fake_pd::create(cls)), in(input.begin(), input.begin() + n), out(n)
    {
        call = fake_pd::dsp(obj, in.data(), out.data(), n).at(0);
    }
    /* one block, as the host runs it */
    void perform() { call.fn(call.w.data()); }
};

/* C channels of 64-sample blocks of noise: through one object as one
   multichannel signal, or through C one-channel objects fed one channel
   each. */
struct Channels
{
    static constexpr int N = 64;
    int nchans;
    bool one_object;
    std::vector<t_sample> in;
    std::vector<Object> separate;
    fake_pd::DspCall call;

    Channels(t_class *cls, int c, bool one, const std::vector<float> &input)
        : nchans(c), one_object(one), in(input.begin(), input.begin() + N * c)
    {
        separate.reserve((std::size_t)c);
        if (one_object)
            call = fake_pd::dsp_channels(fake_pd::create(cls), in.data(), N, nchans).calls.at(0);
        else
            for (int k = 0; k < nchans; k++)
                separate.emplace_back(cls, N, std::vector<float>(input.begin() + k * N, input.begin() + (k + 1) * N));
    }
    /* one block of every channel, as the host runs it */
    void perform()
    {
        if (one_object)
            call.fn(call.w.data());
        else
            for (Object &o : separate)
                o.perform();
    }
};

/* Full-scale noise, or (subnormal) noise scaled into the subnormal range
   (binary32 subnormals between about 1e-45 and 1.2e-38, both signs). */
inline std::vector<float> input(int n, bool subnormal, unsigned seed = 1)
{
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> full(-1.0f, 1.0f);
    std::vector<float> v(n);
    for (float &s : v)
    {
        s = full(rng);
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

/* The baseline and every module give bryl_tilde_step's bits on noise (in a
   double-precision host, widened exactly: compared narrowed back). */
inline bool agrees(const std::vector<Module> &modules)
{
    const int n = 64, blocks = 40;
    const std::vector<float> in = input(n * blocks, false, 7);
    t_bryl_model want, lit;
    bryl_tilde_init(&want);
    bryl_tilde_init(&lit);
    std::vector<float> expect;
    const t_bryl_fpmode host = bryl_tilde_fpmode_enter();
    bool ok = true;
    for (float x : in)
    {
        expect.push_back(bryl_tilde_step(&want, x));
        ok &= literal_step(&lit, x) == expect.back() || expect.back() != expect.back();
    }
    bryl_tilde_fpmode_leave(host);
    ok &= std::memcmp(&lit, &want, sizeof lit) == 0;
    if (!ok)
        std::fprintf(stderr, "the literal step disagrees with bryl_tilde_step\n");
    for (const Module &mod : modules)
    {
        Object o(mod.cls, n, in);
        for (int b = 0; b < blocks; b++)
        {
            for (int i = 0; i < n; i++)
                o.in[i] = in[b * n + i];
            o.perform();
            std::vector<float> got(o.out.begin(), o.out.end());
            if (std::memcmp(got.data(), &expect[b * n], n * sizeof(float)) != 0)
            {
                std::fprintf(stderr, "module %s disagrees with bryl_tilde_step in block %d\n", mod.name.c_str(), b);
                ok = false;
                break;
            }
        }
    }
    return ok;
}

} // namespace bench

#endif
