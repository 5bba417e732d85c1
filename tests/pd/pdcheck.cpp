/* pdcheck - inputs and verdicts for the real-host tests (tests/pd/run).

     pdcheck gen KIND N FILE
         writes N raw binary32 samples: impulses, noise (full scale),
         subnormal (mostly subnormal values, some tiny normals), nan or inf
         (zero apart from one non-finite sample at NONFINITE_AT).
     pdcheck compare INPUT RECORDING [--nan-from M] [--subnormals]
         runs the independent model over INPUT (zeros after its end, for as
         long as the recording) and compares with what bryl~ wrote, bit for
         bit, NaN matching any NaN.  --nan-from M also asks for NaN at M+2,
         M+4, ... and 0 at M+1, M+3, ...; --subnormals asks that the output
         holds subnormal values (else the case proves nothing about the
         floating-point mode).
     pdcheck constant INPUT RECORDING V OUT
         INPUT must be 0 and then V from some sample b on (the block in
         which the float arrived); RECORDING must be 0 before b+200 and then
         exactly OUT on every sample.

   Exit status 0 when every check holds; the first failure is reported with
   its sample index and both values in hex. */

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "../reference.h"

namespace
{

constexpr int DELAY = 200;
constexpr long NONFINITE_AT = 1000;

std::vector<float> load(const char *path)
{
    std::vector<float> v;
    FILE *f = std::fopen(path, "rb");
    if (!f)
    {
        std::fprintf(stderr, "pdcheck: can't open %s\n", path);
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
        std::fprintf(stderr, "pdcheck: can't write %s\n", path);
        std::exit(2);
    }
}

/* xorshift32: the same inputs on every run and every machine */
struct Rng
{
    std::uint32_t s = 0x9e3779b9u;
    std::uint32_t next()
    {
        s ^= s << 13;
        s ^= s >> 17;
        s ^= s << 5;
        return s;
    }
    /* uniform in [-1, 1), 2^-23 steps */
    float full_scale() { return (float)((int32_t)(next() >> 8) - (1 << 23)) / (float)(1 << 23); }
};

std::vector<float> generate(const std::string &kind, long n)
{
    std::vector<float> v(n, 0.0f);
    Rng rng;
    if (kind == "impulses")
    {
        /* several sizes and signs, far enough apart that each answer stands alone */
        const float sizes[] = {1.0f, 3.0f, 0.5f, -2.0f, 0.001f};
        for (long i = 0, at = 0; i < 5 && at < n; i++, at += 500)
            v[at] = sizes[i];
    }
    else if (kind == "noise")
    {
        for (auto &s : v)
            s = rng.full_scale();
    }
    else if (kind == "subnormal")
    {
        /* Three in four samples subnormal, the rest tiny normals near the
           bottom of the range: flushing either would change the output. */
        for (auto &s : v)
        {
            std::uint32_t r = rng.next();
            std::uint32_t sign = r & 0x80000000u;
            std::uint32_t exponent = (r & 3) == 0 ? (1 + (r >> 2 & 3)) << 23 : 0;
            s = ref::from_bits(sign | exponent | (rng.next() & 0x7fffff));
        }
    }
    else if (kind == "nan" || kind == "inf")
    {
        if (NONFINITE_AT < n)
            v[NONFINITE_AT] = kind == "nan" ? std::nanf("") : INFINITY;
    }
    else
    {
        std::fprintf(stderr, "pdcheck: unknown input kind %s\n", kind.c_str());
        std::exit(2);
    }
    return v;
}

int fail(long i, const char *what, float want, float got)
{
    std::printf("sample %ld: %s: expected 0x%08x (%.9g), got 0x%08x (%.9g)\n", i, what, (unsigned)ref::bits(want),
                (double)want, (unsigned)ref::bits(got), (double)got);
    return 1;
}

int compare(const std::vector<float> &in, const std::vector<float> &rec, long nan_from, bool want_subnormals)
{
    if (rec.size() < in.size())
    {
        std::printf("recording holds %zu samples, fewer than the %zu of the input\n", rec.size(), in.size());
        return 1;
    }
    ref::Waveguide w;
    long subnormals = 0, nans = 0;
    for (size_t i = 0; i < rec.size(); i++)
    {
        const float want = w.next(i < in.size() ? in[i] : 0.0f);
        if (!ref::same(want, rec[i]))
            return fail((long)i, "differs from the independent model", want, rec[i]);
        if (std::fpclassify(want) == FP_SUBNORMAL)
            subnormals++;
        if (want != want)
            nans++;
        if (nan_from >= 0 && (long)i > nan_from + 1)
        {
            const bool odd = ((long)i - nan_from) % 2 != 0;
            if (odd ? ref::bits(rec[i]) != 0 && ref::bits(rec[i]) != 0x80000000u : rec[i] == rec[i])
                return fail((long)i, odd ? "odd offset from the non-finite input must be 0" : "even offset must be NaN",
                            odd ? 0.0f : std::nanf(""), rec[i]);
        }
    }
    if (want_subnormals && subnormals == 0)
    {
        std::printf("the output holds no subnormal value: the case proves nothing\n");
        return 1;
    }
    if (nan_from >= 0 && nans == 0)
    {
        std::printf("the output holds no NaN\n");
        return 1;
    }
    std::printf("%zu samples equal (%ld subnormal, %ld NaN)\n", rec.size(), subnormals, nans);
    return 0;
}

int constant(const std::vector<float> &in, const std::vector<float> &rec, float v, float out)
{
    size_t b = 0;
    while (b < in.size() && in[b] == 0.0f)
        b++;
    for (size_t i = b; i < in.size(); i++)
        if (!ref::same(in[i], v))
            return fail((long)i, "input should be the constant", v, in[i]);
    if (b == in.size() || rec.size() < b + DELAY + 64)
    {
        std::printf("the constant arrived at sample %zu, too late for a recording of %zu\n", b, rec.size());
        return 1;
    }
    for (size_t i = 0; i < rec.size(); i++)
    {
        const float want = i < b + DELAY ? 0.0f : out;
        if (ref::bits(rec[i]) != ref::bits(want))
            return fail((long)i, i < b + DELAY ? "silent for 200 samples from the float's block" : "constant answer",
                        want, rec[i]);
    }
    std::printf("float arrived at sample %zu; 0 until %zu, then %zu samples of %.9g\n", b, b + DELAY,
                rec.size() - b - DELAY, (double)out);
    return 0;
}

int usage()
{
    std::fprintf(stderr, "usage: pdcheck gen KIND N FILE | compare INPUT RECORDING [--nan-from M] [--subnormals]"
                         " | constant INPUT RECORDING V OUT\n");
    return 2;
}

} // namespace

int main(int argc, char **argv)
{
    if (argc == 5 && !std::strcmp(argv[1], "gen"))
    {
        save(argv[4], generate(argv[2], std::atol(argv[3])));
        return 0;
    }
    if (argc >= 4 && !std::strcmp(argv[1], "compare"))
    {
        long nan_from = -1;
        bool subnormals = false;
        for (int i = 4; i < argc; i++)
        {
            if (!std::strcmp(argv[i], "--nan-from") && i + 1 < argc)
                nan_from = std::atol(argv[++i]);
            else if (!std::strcmp(argv[i], "--subnormals"))
                subnormals = true;
            else
                return usage();
        }
        return compare(load(argv[2]), load(argv[3]), nan_from, subnormals);
    }
    if (argc == 6 && !std::strcmp(argv[1], "constant"))
        return constant(load(argv[2]), load(argv[3]), std::strtof(argv[4], nullptr), std::strtof(argv[5], nullptr));
    return usage();
}
