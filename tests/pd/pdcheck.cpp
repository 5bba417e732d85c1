/* pdcheck - inputs and verdicts for the real-host tests (tests/pd/run).

     pdcheck [--float64] gen KIND N FILE
         writes N raw samples: impulses, noise (full scale), subnormal
         (mostly subnormal values, some tiny normals), nan or inf (zero
         apart from one non-finite sample at NONFINITE_AT), and with
         --float64 also narrowing (binary64 values with bits below
         binary32: see narrowing() below).
     pdcheck [--float64] compare INPUT RECORDING [--nan-from M] [--subnormals] [--roundings]
         runs the independent model over INPUT (zeros after its end, for as
         long as the recording) and compares with what bryl~ wrote, bit for
         bit, NaN matching any NaN.  --nan-from M also asks for NaN at M+2,
         M+4, ... and 0 at M+1, M+3, ...; --subnormals asks that the output
         holds subnormal values (else the case proves nothing about the
         floating-point mode); --roundings asks that every wrong way of
         narrowing the input to binary32 (ties away from zero, ties toward
         zero, toward zero, binary32 subnormals flushed) gives an output
         other than the recording (else the case proves nothing about the
         rounding).
     pdcheck [--float64] constant INPUT RECORDING V OUT
         INPUT must be 0 and then V from some sample b on (the block in
         which the float arrived); RECORDING must be 0 before b+200 and then
         exactly OUT on every sample.

   Files hold raw samples, little-endian on every machine: binary32, or with
   --float64 binary64, the t_sample of a double-precision Pd (which the test
   objects rawsrc~ and rawsink~ copy when built for one).  In a binary64
   file every input sample is rounded to binary32 (to nearest, ties to
   even) before the model takes it, as the module does, and each expected
   output is the model's binary32 value widened exactly; the kinds that
   exist in binary32 are written widened exactly.  The rounding is done
   here on the bits, and must agree with this machine's own conversion.

   Exit status 0 when every check holds; the first failure is reported with
   its sample index and both values in hex. */

#include <algorithm>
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

constexpr int DELAY = 200;
constexpr long NONFINITE_AT = 1000;

/* binary64 files (a double-precision Pd's samples) instead of binary32 */
bool float64 = false;

std::uint64_t bits64(double d)
{
    std::uint64_t b;
    std::memcpy(&b, &d, 8);
    return b;
}

/* Sample files are little-endian on every machine, as the test objects
   write and read them (rawfile.h): a file holds the same bytes whichever
   CPU's Pd it was made for.  On a big-endian machine each sample's bytes
   are reversed on the way in and out. */
template <typename T> T little_endian(T v)
{
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
    unsigned char b[sizeof(T)];
    std::memcpy(b, &v, sizeof(T));
    std::reverse(b, b + sizeof(T));
    std::memcpy(&v, b, sizeof(T));
#endif
    return v;
}

/* A file's samples, widened exactly to binary64 when the file holds
   binary32 (widening keeps every value, subnormals and the sign of zero
   included). */
std::vector<double> load(const char *path)
{
    std::vector<double> v;
    FILE *f = std::fopen(path, "rb");
    if (!f)
    {
        std::fprintf(stderr, "pdcheck: can't open %s\n", path);
        std::exit(2);
    }
    if (float64)
    {
        double buf[4096];
        size_t n;
        while ((n = std::fread(buf, sizeof(double), 4096, f)) > 0)
            for (size_t i = 0; i < n; i++)
                v.push_back(little_endian(buf[i]));
    }
    else
    {
        float buf[4096];
        size_t n;
        while ((n = std::fread(buf, sizeof(float), 4096, f)) > 0)
            for (size_t i = 0; i < n; i++)
                v.push_back(little_endian(buf[i]));
    }
    std::fclose(f);
    return v;
}

void save(const char *path, const std::vector<double> &v)
{
    FILE *f = std::fopen(path, "wb");
    bool ok = f != nullptr;
    for (size_t i = 0; ok && i < v.size(); i++)
    {
        if (float64)
        {
            const double d = little_endian(v[i]);
            ok = std::fwrite(&d, sizeof(double), 1, f) == 1;
        }
        else
        {
            const float s = little_endian((float)v[i]);
            ok = std::fwrite(&s, sizeof(float), 1, f) == 1;
        }
    }
    if (!ok || std::fclose(f) != 0)
    {
        std::fprintf(stderr, "pdcheck: can't write %s\n", path);
        std::exit(2);
    }
}

/* ---- binary64 to binary32, on the bits ----------------------------------- */

/* Ways of rounding a binary64 value to binary32: the right one, and wrong
   ones a module could fall into (another tie rule, truncation, a host's
   flush-to-zero mode applied to the conversion). */
enum class Narrow
{
    nearest_even,
    ties_away,
    ties_toward_zero,
    toward_zero,
    flush_subnormals,
};

/* The binary32 value nearest to d (or next to it, for the wrong ways),
   worked out from the bits alone: the binary64 significand m (53 bits,
   implicit bit included) with its last bit worth 2^(e-1075) is cut to the
   binary32 grid, which has 24 bits for a normal result and a fixed step of
   2^-149 below 2^-126. */
float narrow(double d, Narrow how)
{
    const std::uint64_t b = bits64(d);
    const std::uint32_t sign = (std::uint32_t)(b >> 32) & 0x80000000u;
    const int e = (int)(b >> 52 & 0x7ff);
    std::uint64_t m = b & 0xfffffffffffffull;
    if (e == 0x7ff) /* infinity, or NaN kept quiet with its payload's top bits */
        return ref::from_bits(sign | 0x7f800000u | (m ? 0x400000u | (std::uint32_t)(m >> 29) : 0));
    if (e != 0)
        m |= 1ull << 52;
    /* bits of m below the binary32 grid: 29 for a normal result, more below
       2^-126 (binary64 subnormals have e == 0 but the step of e == 1) */
    const int shift = std::max(29, 926 - std::max(e, 1));
    std::uint64_t q, rest, half;
    if (shift >= 64)
        q = 0, rest = m, half = ~0ull; /* far below 2^-150: never a tie, never half */
    else
        q = m >> shift, rest = m & ((1ull << shift) - 1), half = 1ull << (shift - 1);
    bool up = false;
    switch (how)
    {
    case Narrow::nearest_even:
    case Narrow::flush_subnormals:
        up = rest > half || (rest == half && (q & 1));
        break;
    case Narrow::ties_away:
        up = rest >= half;
        break;
    case Narrow::ties_toward_zero:
        up = rest > half;
        break;
    case Narrow::toward_zero:
        break;
    }
    q += up;
    /* A normal result: q holds the implicit bit, and adding it to the
       exponent field one below carries into the exponent when rounding
       overflows the significand.  A subnormal result: q is the field. */
    std::uint64_t field = shift == 29 ? ((std::uint64_t)(e - 1023 + 126) << 23) + q : q;
    if (field >= 0x7f800000u) /* past the largest finite value */
        field = how == Narrow::toward_zero ? 0x7f7fffffu : 0x7f800000u;
    if (how == Narrow::flush_subnormals && field < 0x800000u)
        field = 0;
    return ref::from_bits(sign | (std::uint32_t)field);
}

/* ---- inputs -------------------------------------------------------------- */

std::vector<double> generate(const std::string &kind, long n)
{
    std::vector<double> v(n, 0.0);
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
    else if (kind == "narrowing" && float64)
    {
        /* Binary64 values between binary32 neighbours, in two halves.  The
           first, from silence, is all in or below binary32's subnormal
           range (steps of 2^-149): exact ties (k + 1/2) 2^-149 for even and
           odd k, the tie at 2^-150 between 0 and the smallest subnormal,
           the tie just below 2^-126 that rounds up to the smallest normal,
           values a little off a tie either way, and values far below
           2^-150, binary64 subnormals among them (which round to zero).
           The second half is at full scale, where tiny values would be lost
           in the sums: exact ties between random binary32 neighbours (the
           even one above or below), values one binary64 step off a tie
           either way, and random binary64 values.  Signs are random. */
        const double step = std::ldexp(1.0, -149);
        for (long i = 0; i < n; i++)
        {
            const std::uint32_t r = rng.next();
            const double sign = r & 1 ? -1.0 : 1.0;
            const std::uint32_t k = rng.next() & 0x7fffff;
            double x;
            if (i < n / 2)
            {
                switch (r >> 1 & 7)
                {
                case 0:
                case 1:
                case 2:
                    x = (k + 0.5) * step;
                    break;
                case 3:
                    x = (k + 0.5 + (r & 16 ? 1 : -1) * std::ldexp(1.0, -(int)(r >> 5 & 15) - 2)) * step;
                    break;
                case 4:
                    x = r & 16 ? std::ldexp(1.0, -150) : (0x7fffff + 0.5) * step;
                    break;
                case 5:
                    x = std::ldexp(1.0 + k * 0x1p-23, -151 - (int)(r >> 4 & 1023) % 925);
                    break;
                default: /* a binary32 subnormal itself */
                    x = k * step;
                    break;
                }
            }
            else
            {
                const std::uint32_t pick = r >> 1 & 3;
                /* a random binary32 of magnitude 2^-20 to 1, and the next
                   one up */
                const float f = ref::from_bits((std::uint32_t)(107 + (r >> 3) % 20) << 23 | k);
                const double lo = f, hi = std::nextafter(f, 2.0f), tie = lo + (hi - lo) / 2;
                if (pick == 0 || pick == 1)
                    x = tie;
                else if (pick == 2)
                    x = std::nextafter(tie, r & 8 ? 2.0 : 0.0);
                else
                {
                    const std::uint64_t high = rng.next(), low = rng.next();
                    x = std::ldexp((double)(high << 21 ^ low), -53);
                }
            }
            v[i] = sign * x;
        }
    }
    else
    {
        std::fprintf(stderr, "pdcheck: unknown input kind %s%s\n", kind.c_str(),
                     kind == "narrowing" ? " (it needs --float64)" : "");
        std::exit(2);
    }
    return v;
}

/* ---- verdicts ------------------------------------------------------------ */

/* A sample as its file holds it: binary32 or binary64 bits. */
std::string hex(double v)
{
    char buf[64];
    if (float64)
        std::snprintf(buf, sizeof buf, "0x%016llx (%.17g)", (unsigned long long)bits64(v), v);
    else
        std::snprintf(buf, sizeof buf, "0x%08x (%.9g)", (unsigned)ref::bits((float)v), v);
    return buf;
}

int fail(long i, const char *what, double want, double got)
{
    std::printf("sample %ld: %s: expected %s, got %s\n", i, what, hex(want).c_str(), hex(got).c_str());
    return 1;
}

/* Same value and same sign, any NaN matching any NaN. */
bool same(double a, double b)
{
    return (a != a && b != b) || bits64(a) == bits64(b);
}

/* The model's input: each sample rounded to binary32 (exact for a binary32
   file), zeros after the input's end, for as long as the recording. */
std::vector<float> model_input(const std::vector<double> &in, size_t length, Narrow how)
{
    std::vector<float> x(length, 0.0f);
    for (size_t i = 0; i < in.size() && i < length; i++)
        x[i] = narrow(in[i], how);
    return x;
}

std::vector<float> model_output(const std::vector<float> &x)
{
    ref::Waveguide w;
    std::vector<float> y(x.size());
    for (size_t i = 0; i < x.size(); i++)
        y[i] = w.next(x[i]);
    return y;
}

int compare(const std::vector<double> &in, const std::vector<double> &rec, long nan_from,
            bool want_subnormals, bool want_roundings)
{
    if (rec.size() < in.size())
    {
        std::printf("recording holds %zu samples, fewer than the %zu of the input\n", rec.size(), in.size());
        return 1;
    }
    /* The rounding worked out on the bits must be this machine's own. */
    for (size_t i = 0; i < in.size(); i++)
        if (!ref::same(narrow(in[i], Narrow::nearest_even), (float)in[i]))
        {
            std::printf("input sample %zu (%s): pdcheck rounds it to 0x%08x, this machine to 0x%08x\n", i,
                        hex(in[i]).c_str(), (unsigned)ref::bits(narrow(in[i], Narrow::nearest_even)),
                        (unsigned)ref::bits((float)in[i]));
            return 2;
        }
    const std::vector<float> want = model_output(model_input(in, rec.size(), Narrow::nearest_even));
    long subnormals = 0, nans = 0;
    for (size_t i = 0; i < rec.size(); i++)
    {
        if (!same(want[i], rec[i]))
            return fail((long)i, "differs from the independent model", want[i], rec[i]);
        if (std::fpclassify(want[i]) == FP_SUBNORMAL)
            subnormals++;
        if (want[i] != want[i])
            nans++;
        if (nan_from >= 0 && (long)i > nan_from + 1)
        {
            const bool odd = ((long)i - nan_from) % 2 != 0;
            if (odd ? rec[i] != 0.0 : rec[i] == rec[i])
                return fail((long)i,
                            odd ? "odd offset from the non-finite input must be 0"
                                : "even offset must be NaN",
                            odd ? 0.0 : std::nan(""), rec[i]);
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
    std::string told;
    if (want_roundings)
    {
        /* Each wrong way on its own, in one half of the input at a time
           (the other half narrowed right): the subnormal half and the
           full-scale half of narrowing's input must each show it, but for
           flushing, which only the subnormal half can show. */
        const struct
        {
            Narrow how;
            const char *name;
            bool full_scale;
        } wrong[] = {{Narrow::ties_away, "ties away from zero", true},
                     {Narrow::ties_toward_zero, "ties toward zero", true},
                     {Narrow::toward_zero, "toward zero", true},
                     {Narrow::flush_subnormals, "binary32 subnormals flushed", false}};
        const size_t half = in.size() / 2;
        for (const auto &w : wrong)
            for (int part = 0; part < (w.full_scale ? 2 : 1); part++)
            {
                std::vector<float> x = model_input(in, rec.size(), Narrow::nearest_even);
                const size_t from = part == 0 ? 0 : half, to = part == 0 ? half : in.size();
                for (size_t i = from; i < to; i++)
                    x[i] = narrow(in[i], w.how);
                const std::vector<float> other = model_output(x);
                size_t differ = 0;
                for (size_t i = 0; i < rec.size(); i++)
                    differ += !same(other[i], rec[i]);
                const char *where = part == 0 ? "first half" : "second half";
                if (differ == 0)
                {
                    std::printf(
                        "narrowing the %s of the input %s gives the same output: the case proves nothing\n",
                        where, w.name);
                    return 1;
                }
                told += std::string(told.empty() ? "; wrong roundings change " : ", ") +
                        std::to_string(differ) + " samples (" + w.name + ", " + where + ")";
            }
    }
    std::printf("%zu samples equal (%ld subnormal, %ld NaN)%s\n", rec.size(), subnormals, nans, told.c_str());
    return 0;
}

int constant(const std::vector<double> &in, const std::vector<double> &rec, double v, double out)
{
    size_t b = 0;
    while (b < in.size() && in[b] == 0.0)
        b++;
    for (size_t i = b; i < in.size(); i++)
        if (!same(in[i], v))
            return fail((long)i, "input should be the constant", v, in[i]);
    if (b == in.size() || rec.size() < b + DELAY + 64)
    {
        std::printf("the constant arrived at sample %zu, too late for a recording of %zu\n", b, rec.size());
        return 1;
    }
    for (size_t i = 0; i < rec.size(); i++)
    {
        const double want = i < b + DELAY ? 0.0 : out;
        if (bits64(rec[i]) != bits64(want))
            return fail((long)i,
                        i < b + DELAY ? "silent for 200 samples from the float's block" : "constant answer",
                        want, rec[i]);
    }
    std::printf("float arrived at sample %zu; 0 until %zu, then %zu samples of %.9g\n", b, b + DELAY,
                rec.size() - b - DELAY, out);
    return 0;
}

int usage()
{
    std::fprintf(stderr, "usage: pdcheck [--float64] gen KIND N FILE"
                         " | compare INPUT RECORDING [--nan-from M] [--subnormals] [--roundings]"
                         " | constant INPUT RECORDING V OUT\n");
    return 2;
}

} // namespace

int main(int argc, char **argv)
{
    if (argc >= 2 && !std::strcmp(argv[1], "--float64"))
    {
        float64 = true;
        argc--, argv++;
    }
    if (argc == 5 && !std::strcmp(argv[1], "gen"))
    {
        save(argv[4], generate(argv[2], std::atol(argv[3])));
        return 0;
    }
    if (argc >= 4 && !std::strcmp(argv[1], "compare"))
    {
        long nan_from = -1;
        bool subnormals = false, roundings = false;
        for (int i = 4; i < argc; i++)
        {
            if (!std::strcmp(argv[i], "--nan-from") && i + 1 < argc)
                nan_from = std::atol(argv[++i]);
            else if (!std::strcmp(argv[i], "--subnormals"))
                subnormals = true;
            else if (!std::strcmp(argv[i], "--roundings"))
                roundings = true;
            else
                return usage();
        }
        return compare(load(argv[2]), load(argv[3]), nan_from, subnormals, roundings);
    }
    if (argc == 6 && !std::strcmp(argv[1], "constant"))
        return constant(load(argv[2]), load(argv[3]), std::strtod(argv[4], nullptr),
                        std::strtod(argv[5], nullptr));
    return usage();
}
