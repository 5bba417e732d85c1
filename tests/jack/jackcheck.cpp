/* jackcheck - inputs and verdicts for bryl~ in Pd running in real time
   (tests/jack/run, bench/jack-load).

     jackcheck gen SEED N IN1 IN2 [noise]
         writes two streams of N raw binary32 samples, one a channel.
         Channel 1 opens with a marker (0.5 at sample 0, so that its first
         non-zero output is a normal value 200 samples later, whatever the
         latency), then has full-scale noise, noise bursts and tiny input
         on the residue the noise left; channel 2 tiny input into the fresh
         object (subnormals, the smallest normals, -0: its outputs are
         subnormal), a step with impulses of both signs, and a NaN near the
         end, which poisons the object for the rest of the stream.  With
         "noise", both channels are full-scale noise after channel 1's
         marker (the load benchmark's input, bench/jack-load).
     jackcheck compare IN1 IN2 OUT1 OUT2 [--float64 | --chain]
         runs the independent model over each input (zeros after its end,
         for as long as the recording) and compares it with what came back
         from Pd, channel by channel, bit for bit.  The recording starts
         somewhere before the input reached Pd: both channels must be +0
         up to one latency L (channel 1's marker gives it: both channels
         pass through the same cycles), and from there on equal
         the model's output as [dac~] hands it to the audio server.  [dac~]
         adds each output into a zeroed buffer under Pd's flush-to-zero and
         denormals-are-zero: a subnormal or -0 output leaves Pd as +0, and
         that is the one difference allowed.  In a double-precision Pd
         (--float64) the sum is a binary64 one, exact for every binary32
         value, and the rounding to binary32 on the way to the server
         flushes: -0 leaves as +0, a subnormal as the zero of its own sign.
         Such a Pd also widens each binary32 sample from the server to
         binary64 under denormals-are-zero, so that a subnormal input
         reaches bryl~ as the zero of its sign: the model is fed the same.
         NaN matches any NaN.  The whole of the input's effect (its length
         plus the 200-sample delay) must lie inside the recording.  Prints
         "latency L, K samples compared, S subnormal or -0 outputs flushed"
         or the first difference.  With --chain the recordings are Pd's
         own delay chain instead ([delwrite~]/[delread~]/[*~ 0.333333]): the
         input itself times binary32 0.333333, a product rounded once.

   Exit status 0 when every check holds. */

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "../reference.h"
#include "../rng.h"

namespace
{

constexpr long DELAY = 200;

std::vector<float> load(const char *path)
{
    std::vector<float> v;
    FILE *f = std::fopen(path, "rb");
    if (!f)
    {
        std::printf("jackcheck: can't open %s\n", path);
        std::exit(2);
    }
    float buf[4096];
    size_t n;
    while ((n = std::fread(buf, sizeof(float), 4096, f)) > 0)
        v.insert(v.end(), buf, buf + n);
    std::fclose(f);
    return v;
}

void save(const char *path, const std::vector<float> &v)
{
    FILE *f = std::fopen(path, "wb");
    if (!f || std::fwrite(v.data(), sizeof(float), v.size(), f) != v.size() || std::fclose(f) != 0)
    {
        std::printf("jackcheck: can't write %s\n", path);
        std::exit(2);
    }
}

/* values a few steps either side of the binary32 subnormal range, both signs */
float tiny(Rng &rng)
{
    const std::uint32_t mantissa = rng.next() & 0x7fffffu;
    const std::uint32_t exponent = (rng.next() % 4 == 0) ? 1u << 23 : 0u; /* smallest normals */
    const std::uint32_t sign = rng.next() & 0x80000000u;
    return ref::from_bits(sign | exponent | mantissa);
}

void generate_noise(std::uint32_t seed, long n, std::vector<float> &one, std::vector<float> &two)
{
    Rng rng;
    rng.s ^= seed * 0x9e3779b1u;
    one.assign(n, 0.0f);
    two.assign(n, 0.0f);
    one[0] = 0.5f;
    for (long i = 400; i < n; i++)
        one[i] = rng.full_scale();
    for (long i = 0; i < n; i++)
        two[i] = rng.full_scale();
}

void generate(std::uint32_t seed, long n, std::vector<float> &one, std::vector<float> &two)
{
    Rng rng;
    rng.s ^= seed * 0x9e3779b1u;
    one.assign(n, 0.0f);
    two.assign(n, 0.0f);
    /* channel 1: the marker, full-scale noise, bursts, tiny input on top of
       the residue the noise left */
    one[0] = 0.5f;
    const long noise_end = n * 2 / 5, bursts_end = n * 7 / 10, tiny_end = n * 17 / 20;
    for (long i = 400; i < noise_end; i++)
        one[i] = rng.full_scale();
    for (long i = noise_end; i < bursts_end; i++)
        one[i] = (i % 2048) < 256 ? rng.full_scale() : 0.0f;
    for (long i = bursts_end; i < tiny_end; i++)
        one[i] = tiny(rng);
    /* channel 2: tiny input into the fresh object (its outputs are
       subnormal), then a step of 0.25 with impulses of both signs, then NaN */
    const long tiny2_end = n / 5, step_end = n * 3 / 5, nan_at = n * 9 / 10;
    for (long i = 0; i < tiny2_end; i++)
        two[i] = (i % 97 == 0) ? -0.0f : tiny(rng);
    for (long i = tiny2_end; i < step_end; i++)
        two[i] = (i % 1009 == 0) ? ((i / 1009) % 2 ? 1.0f : -1.0f) : 0.25f;
    two[nan_at] = std::nanf("");
}

/* What [dac~] makes of a binary32 output under flush-to-zero: in a
   single-precision Pd, DAZ reads a subnormal as a zero of its sign and the
   sum with the buffer's +0 is +0 (as it is for -0); in Pd64 the binary64
   sum keeps the value and its rounding to binary32 flushes it to the zero
   of its sign, while -0 + +0 is +0 as before. */
bool float64 = false;
float as_dac(float v)
{
    const std::uint32_t b = ref::bits(v);
    if ((b & 0x7f800000u) != 0 || b == 0)
        return v;
    if (b == 0x80000000u || !float64)
        return 0.0f;
    return ref::from_bits(b & 0x80000000u);
}

long first_nonzero(const std::vector<float> &v)
{
    for (size_t i = 0; i < v.size(); i++)
        if (ref::bits(v[i]) != 0)
            return (long)i;
    return -1;
}

std::string hex(float v)
{
    char s[16];
    std::snprintf(s, sizeof s, "0x%08x", (unsigned)ref::bits(v));
    return s;
}

/* What reaches bryl~ of a binary32 sample from the server: itself in a
   single-precision Pd (a copy), the zero of its sign for a subnormal in
   Pd64 (the widening reads it under denormals-are-zero). */
float as_adc(float v)
{
    const std::uint32_t b = ref::bits(v);
    if (!float64 || (b & 0x7f800000u) != 0)
        return v;
    return ref::from_bits(b & 0x80000000u);
}

int compare(int argc, char **argv)
{
    bool chain = false;
    if (argc == 7 && std::strcmp(argv[6], "--float64") == 0)
        float64 = true;
    else if (argc == 7 && std::strcmp(argv[6], "--chain") == 0)
        chain = true;
    else if (argc != 6)
        return 2;
    std::vector<float> in[2] = {load(argv[2]), load(argv[3])};
    std::vector<float> rec[2] = {load(argv[4]), load(argv[5])};
    std::vector<float> model[2];
    long latency = -1, flushed = 0, compared = 0;
    for (int c = 0; c < 2; c++)
    {
        ref::Waveguide w;
        model[c].resize(rec[c].size());
        for (size_t i = 0; i < rec[c].size(); i++)
        {
            const float x = i < in[c].size() ? as_adc(in[c][i]) : 0.0f;
            model[c][i] = chain ? x * 0.333333f : w.next(x);
        }
    }
    /* Channel 1's marker gives the latency; channel 2 went through the same
       cycles (its first outputs are subnormal, and leave Pd as +0). */
    const long got = first_nonzero(rec[0]), want = first_nonzero(model[0]);
    if (got < 0)
    {
        std::printf("channel 1: nothing but +0 came back from Pd\n");
        return 1;
    }
    if (want < 0 || got < want)
    {
        std::printf("channel 1: Pd's output turns non-zero at %ld, before the model's could (%ld)\n", got, want);
        return 1;
    }
    latency = got - want;
    for (int c = 0; c < 2; c++)
        for (long i = 0; i < latency && i < (long)rec[c].size(); i++)
            if (ref::bits(rec[c][i]) != 0)
            {
                std::printf("channel %d: sample %ld came back as %s before the input could reach Pd (latency %ld)\n",
                            c + 1, i, hex(rec[c][i]).c_str(), latency);
                return 1;
            }
    for (int c = 0; c < 2; c++)
    {
        const long n = (long)rec[c].size();
        if ((long)in[c].size() + (chain ? 0 : DELAY) + latency > n)
        {
            std::printf("latency %ld: the recording of %ld samples ends before the input's effect does (%ld)\n",
                        latency, n, (long)in[c].size() + DELAY + latency);
            return 1;
        }
        for (long i = latency; i < n; i++)
        {
            const float want = as_dac(model[c][i - latency]), got = rec[c][i];
            if (!ref::same(want, got))
            {
                std::printf("channel %d, sample %ld of the model's output (%ld recorded): model %s, Pd %s "
                            "(latency %ld)\n",
                            c + 1, i - latency, i, hex(model[c][i - latency]).c_str(), hex(got).c_str(), latency);
                return 1;
            }
            flushed += ref::bits(want) != ref::bits(model[c][i - latency]);
            compared++;
        }
    }
    std::printf("latency %ld, %ld samples compared, %ld subnormal or -0 outputs flushed\n", latency, compared,
                flushed);
    return 0;
}

} // namespace

int main(int argc, char **argv)
{
    if ((argc == 6 || (argc == 7 && std::strcmp(argv[6], "noise") == 0)) && std::strcmp(argv[1], "gen") == 0)
    {
        std::vector<float> one, two;
        (argc == 7 ? generate_noise : generate)((std::uint32_t)std::strtoul(argv[2], nullptr, 10),
                                                std::atol(argv[3]), one, two);
        save(argv[4], one);
        save(argv[5], two);
        return 0;
    }
    if (argc >= 6 && std::strcmp(argv[1], "compare") == 0)
    {
        const int rc = compare(argc, argv);
        if (rc != 2)
            return rc;
    }
    std::fprintf(stderr, "usage: jackcheck gen SEED N IN1 IN2 [noise] | compare IN1 IN2 OUT1 OUT2 [--float64 | --chain]\n");
    return 2;
}
