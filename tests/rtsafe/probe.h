/* Shared by the real-time-safety checks: the built module in the stand-in
   host, one object scheduled on fixed buffers, and the input kinds whose
   cost must not differ. */

#ifndef BRYL_RTSAFE_PROBE_H
#define BRYL_RTSAFE_PROBE_H

#include <cmath>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "fake_pd.h"
#include "fpmode.h"
#include "loader.h"

namespace probe
{

/* Inputs that take different paths through the arithmetic if anything
   branches on data: exact zeros, full-scale noise, subnormals (slow in
   hardware, and flushed if the mode is wrong), infinities and NaNs. */
enum Kind
{
    SILENCE,
    NOISE,
    SUBNORMAL,
    NONFINITE,
    KINDS
};
inline const char *kind_name(int k)
{
    static const char *names[] = {"silence", "noise", "subnormal", "nonfinite"};
    return names[k];
}

inline float from_bits(std::uint32_t b)
{
    float f;
    std::memcpy(&f, &b, 4);
    return f;
}

/* Sample i of an input of this kind; deterministic. */
inline float sample(int kind, std::uint64_t i)
{
    std::uint64_t h = (i + 1) * 0x9E3779B97F4A7C15ull;
    h ^= h >> 31;
    h *= 0xBF58476D1CE4E5B9ull;
    h ^= h >> 29;
    switch (kind)
    {
    case NOISE:
        return (float)((double)(h >> 40) / 8388608.0 - 1.0);
    case SUBNORMAL: /* random subnormal of either sign */
        return from_bits((std::uint32_t)(h & 0x807FFFFFu) | 1u);
    case NONFINITE: /* NaN, +inf, -inf, and finite values between */
    {
        static const std::uint32_t v[] = {0x7FC00000u, 0x7F800000u, 0xFF800000u, 0x3F800000u, 0xFFC00001u};
        return from_bits(v[h % 5]);
    }
    default:
        return 0.0f;
    }
}

inline std::string default_module(const char *argv0)
{
    std::string p(argv0);
    const std::size_t slash = p.find_last_of('/');
    const std::string dir = slash == std::string::npos ? "." : p.substr(0, slash);
    return dir + "/../../../bryl~.pd_linux"; /* tests/build/rtsafe/PROGRAM -> top */
}

/* One bryl~ object scheduled on its own input and output buffers; with
   nchans > 1 on a multichannel signal (in a host that has them; the output
   is then the host's). */
struct Object
{
    t_object *obj = 0;
    std::vector<t_sample> in, out;
    fake_pd::DspCall call{};
    bool ok = false;

    Object(int n, bool in_place, int nchans = 1)
        : in((std::size_t)n * (std::size_t)nchans + 1), out((std::size_t)n + 1)
    {
        t_class *c = fake_pd::find_class("bryl~");
        if (!c)
            return;
        obj = fake_pd::create(c);
        std::vector<fake_pd::DspCall> calls =
            nchans > 1 ? fake_pd::dsp_channels(obj, in.data(), n, nchans).calls
                       : fake_pd::dsp(obj, in.data(), in_place ? in.data() : out.data(), n);
        ok = calls.size() == 1;
        if (ok)
            call = calls[0];
    }
    ~Object()
    {
        fake_pd::destroy(obj);
    }
    void fill(int kind, std::uint64_t from)
    {
        for (std::size_t i = 0; i + 1 < in.size(); i++)
            in[i] = sample(kind, from + i);
    }
    /* one block as the host runs it, in the host's floating-point mode */
    t_int *perform()
    {
        return fake_pd::perform(call);
    }
};

inline bool load(const std::string &path, std::string *err)
{
    return fake_pd::load_module(path, fake_pd::setup_name("bryl~"), err) != 0;
}

} // namespace probe

#endif
