/* Writes the golden vectors: each case's input, and the output and final
   record that the independent model (tests/reference.h) gives for it.

     generate DIR        writes DIR/NAME.txt for every case

   The inputs come from a fixed-seed generator of our own (splitmix64), so
   the files are the same on every machine and every run; tests/golden/check
   regenerates them and compares with the committed ones, so that the golden
   vectors and the independent model can never drift apart.

   Every build of the module must reproduce these files bit for bit (see
   tests/cross/golden_run.cpp). */

#include <cstdint>
#include <cstring>
#include <fstream>
#include <functional>
#include <iostream>
#include <string>
#include <vector>

#include "golden.h"
#include "reference.h"

namespace
{

using golden::Case;
using std::uint32_t;
using std::uint64_t;

/* ---- a random source that is the same everywhere ---- */

struct Rng
{
    uint64_t s;
    explicit Rng(uint64_t seed) : s(seed) {}
    uint64_t next()
    {
        uint64_t z = (s += 0x9E3779B97F4A7C15ull);
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
        return z ^ (z >> 31);
    }
    uint32_t below(uint32_t n) { return (uint32_t)(next() % n); }
};

float f32(uint32_t b)
{
    return ref::from_bits(b);
}

/* Random sign and mantissa, biased exponent field in [lo, hi]; 0 gives a
   subnormal (or zero). */
float with_exponent(Rng &r, uint32_t lo, uint32_t hi)
{
    const uint32_t e = lo + r.below(hi - lo + 1);
    return f32((uint32_t)(r.next() & 0x807FFFFFu) | (e << 23));
}

/* Full-scale noise: uniform in [-1, 1), 24 bits. */
float full(Rng &r)
{
    return (float)((int32_t)(r.next() >> 40) - (1 << 23)) / (float)(1 << 23);
}

/* Values whose exponents spread over 2^-40 .. 2^10, with exact zeros,
   subnormals and the negation of the previous value mixed in. */
float spread(Rng &r, float prev)
{
    switch (r.below(16))
    {
    case 0:
        return r.below(2) ? 0.0f : -0.0f;
    case 1:
        return with_exponent(r, 0, 0);
    case 2:
    case 3:
        return -prev;
    default:
        return with_exponent(r, 127 - 40, 127 + 10);
    }
}

/* Tiny input: subnormals, the smallest normals, zeros of both signs. */
float tiny(Rng &r)
{
    switch (r.below(8))
    {
    case 0:
        return r.below(2) ? 0.0f : -0.0f;
    case 1:
    case 2:
    case 3:
        return with_exponent(r, 0, 0);
    case 4:
        return f32(r.below(2) ? 0x00000001u : 0x80000001u); /* 2^-149 */
    default:
        return with_exponent(r, 1, 24);
    }
}

/* ---- cases ---- */

struct Recipe
{
    std::string name;
    std::string about;
    std::function<void(Case &, Rng &)> make; /* fills c.in (and c.start) */
};

/* binary32 input from a function of the sample index */
void inputs(Case &c, int n, const std::function<float(int)> &x)
{
    for (int i = 0; i < n; i++)
        c.in.push_back(ref::bits(x(i)));
}

std::vector<uint32_t> record_words(const t_bryl_model &m)
{
    std::vector<uint32_t> w(BRYL_FIELDS);
    std::memcpy(w.data(), &m, sizeof m);
    return w;
}

/* The record of a fresh object, as a starting point for the random ones. */
t_bryl_model fresh()
{
    t_bryl_model m;
    ref::Waveguide().to_record(&m);
    return m;
}

/* Fields that the step overwrites before it reads them: whatever they hold
   at the start must not matter. */
void garbage_in_written_fields(t_bryl_model &m, Rng &r)
{
    auto junk = [&r]() {
        switch (r.below(4))
        {
        case 0:
            return f32(0x7FC00000u | r.below(0x400000u)); /* quiet NaN */
        case 1:
            return f32(r.below(2) ? 0x7F800000u : 0xFF800000u); /* infinity */
        default:
            return f32((uint32_t)r.next());
        }
    };
    for (t_bryl_node &n : m.x_node)
        n.z2 = junk(), n.negz2 = junk();
    m.x_term_sum = junk(), m.x_term_z2 = junk(), m.x_load_in = junk();
    m.x_term_scaled = junk(), m.x_load_z2 = junk();
    m.x_wave_z2 = junk(), m.x_port_z1 = junk(), m.x_wave_out = junk(), m.x_in_sample = junk();
}

/* A start record: the fields the next sample depends on (node u and z1, the
   port node, the junction's last two values, the incoming wave's last two)
   drawn from value(); the others as a fresh record would have them after the
   sample before, or junk. */
t_bryl_model random_record(const std::function<float()> &value)
{
    t_bryl_model m = fresh();
    for (t_bryl_node &n : m.x_node)
    {
        n.u = value();
        n.z1 = value();
        n.z2 = value();
        n.negz2 = -n.z2;
    }
    m.x_port_u = value();
    m.x_term_u = value();
    m.x_term_z1 = value();
    m.x_wave_in = value();
    m.x_wave_z1 = value();
    return m;
}

/* Plant exact cancellations in the three-term node sums: a node whose
   neighbours are B and s and whose own older value is B gives
   -B + (B + s) = s only if B + s is formed in binary64 (B is 2^20..2^30
   times s).  Also neighbours that cancel each other exactly. */
void plant_cancellations(t_bryl_model &m, Rng &r)
{
    for (int k = 1; k + 1 < BRYL_NODES; k += 2 + (int)r.below(3))
    {
        const float s = with_exponent(r, 100, 120);
        const float big = ref::from_bits((ref::bits(s) & 0x807FFFFFu) |
                                         ((((ref::bits(s) >> 23) & 0xFF) + 20 + r.below(11)) << 23));
        const bool flip = r.below(2);
        if (r.below(3) == 0)
        {
            m.x_node[k - 1].u = big;
            m.x_node[k + 1].u = -big; /* L + R = 0 exactly */
        }
        else
        {
            m.x_node[k - 1].u = flip ? s : big;
            m.x_node[k + 1].u = flip ? big : s;
            m.x_node[k].z1 = big; /* -z2 cancels the big neighbour */
        }
    }
}

/* ---- waves that tell the orders of the node update's sum apart ----

   The node update -u_k(n-2) + (u_{k-1}(n-1) + u_{k+1}(n-1)) cancels exactly
   in a wave that travels one way: in a wave towards the port, u_k(n) =
   G(k + n), the older value cancels the lower neighbour, in a wave towards
   the junction, u_k(n) = F(k - n), the upper one, and what is left is the
   other neighbour.  Where that neighbour is 2^30 .. 2^45 times smaller than
   the one cancelled, the model's order rounds it (the binary64 sum of the
   two neighbours keeps 53 bits counted from the big one's top), while the
   sum in another order, in binary32, wider or exact gives another value.
   Noise almost never comes near this: its sums are exact in binary64 in
   every order. */

/* The wave's values in the order they travel: every second pair, from the
   third on, 2^30 .. 2^45 times smaller than the pair before (phase 0: the
   third and fourth value are small, phase 2: the fifth and sixth);
   exponents of the others spread over 2^-20 .. 2^20, three in four of them
   powers of two.  Beside a power of two the sum's exponent depends on the
   sign of the small term, so the neighbours' binary64 sum is rounded one
   bit further up or down than -z2 plus the small neighbour: that tells the
   two binary64 orders that start with -z2 from the model's. */
float wave_value(Rng &r, const std::vector<float> &before, int phase)
{
    const std::size_t t = before.size();
    if (t < 2 || (t + phase) % 4 < 2)
    {
        const float big = with_exponent(r, 127 - 20, 127 + 20);
        return r.below(4) == 0 ? big : f32(ref::bits(big) & 0xFF800000u);
    }
    const uint32_t e = (ref::bits(before[t - 2]) >> 23) & 0xFF;
    return f32((uint32_t)(r.next() & 0x807FFFFFu) | ((e - 30 - r.below(16)) << 23));
}

std::vector<float> wave(Rng &r, int n, int phase)
{
    std::vector<float> w;
    while ((int)w.size() < n)
        w.push_back(wave_value(r, w, phase));
    return w;
}

/* A start record holding only a wave towards the port: u_k(n) = G(k + n)
   with G(j) = g[j + 1], the port node c(0) = G(-1) and the junction a(0) =
   G(99), so that node 0 and node 98 cancel too; no input wave.  G(99) is
   small: node 98 has a small upper neighbour as well. */
t_bryl_model wave_to_port(Rng &r)
{
    t_bryl_model m = random_record([&]() { return with_exponent(r, 127 - 20, 127 + 20); });
    const std::vector<float> g = wave(r, BRYL_NODES + 2, 2);
    for (int k = 0; k < BRYL_NODES; k++)
        m.x_node[k].u = g[k + 1], m.x_node[k].z1 = g[k];
    m.x_port_u = g[0];
    m.x_term_u = g[BRYL_NODES + 1];
    m.x_wave_in = m.x_wave_z1 = 0;
    return m;
}

/* A start record holding only a wave towards the junction, u_k(n) =
   F(k - n) with F(99 - t) = f[t] and a(0) = F(99), and input that keeps the
   wave going at the port: each sample's input makes the port node c(n) =
   F(-1 - n) the wave's next value (c(n - 1) is what enters node 0 beside
   its older value and upper neighbour, which cancel). */
t_bryl_model wave_to_junction(Case &c, Rng &r, int samples)
{
    t_bryl_model m = random_record([&]() { return with_exponent(r, 127 - 20, 127 + 20); });
    std::vector<float> f = wave(r, BRYL_NODES + 2, 0); /* F(97) small: node 98 has a small lower neighbour */
    for (int k = 0; k < BRYL_NODES; k++)
        m.x_node[k].u = f[BRYL_NODES - k], m.x_node[k].z1 = f[BRYL_NODES - 1 - k];
    m.x_term_u = f[0];
    m.x_port_u = f[BRYL_NODES + 1];
    /* The input wave as if the port had fed the wave: g(0) = c(0), g(-1) =
       c(-1) = u_0(0).  Then the port sends nothing out, y(n) = u_0(n-1) -
       g(n-2) = 0, c(n) = x(n), and the input sets the wave's next value. */
    m.x_wave_in = f[BRYL_NODES + 1];
    m.x_wave_z1 = f[BRYL_NODES];
    ref::Waveguide w = ref::Waveguide::from_record(m);
    for (int n = 0; n < samples; n++)
    {
        f.push_back(wave_value(r, f, 0));
        ref::Waveguide probe = w;
        const float y = probe.next(0.0f); /* the port's output does not depend on this sample's input */
        const float x = f.back() - y;     /* so that c = y + x is f.back(), or near */
        c.in.push_back(ref::bits(x));
        w.next(x);
    }
    return m;
}

/* ---- double-precision input: rounding to binary32 by hand ---- */

uint64_t bits64(double d)
{
    uint64_t b;
    std::memcpy(&b, &d, 8);
    return b;
}

uint64_t widen(uint32_t f)
{
    double d = (double)f32(f); /* exact */
    return bits64(d);
}

/* binary64 bits -> binary32 bits, round to nearest, ties to even, written
   out on the bits so that it does not lean on the conversion under test. */
uint32_t round_to_binary32(uint64_t d)
{
    const uint32_t sign = (uint32_t)(d >> 63) << 31;
    const int exp = (int)((d >> 52) & 0x7FF);
    const uint64_t frac = d & ((1ull << 52) - 1);
    if (exp == 0x7FF)
        return frac ? sign | 0x7FC00000u | (uint32_t)(frac >> 29) : sign | 0x7F800000u;
    if (exp == 0)
        return sign; /* below 2^-1022: far under half the smallest binary32 */
    const uint64_t sig = (1ull << 52) | frac;
    const int e = exp - 1023;
    /* keep 24 bits for a normal result, fewer below 2^-126 */
    const int shift = e >= -126 ? 29 : 29 + (-126 - e);
    if (shift >= 54)
        return sign; /* at most half of 2^-149, and a tie goes to even (zero) */
    uint64_t q = sig >> shift;
    const uint64_t rem = sig & ((1ull << shift) - 1), half = 1ull << (shift - 1);
    if (rem > half || (rem == half && (q & 1)))
        q++;
    if (e < -126)
        return sign | (uint32_t)q; /* subnormal; q == 2^23 is the smallest normal */
    int be = e + 127;
    if (q == (1ull << 24))
        q >>= 1, be++;
    if (be >= 255)
        return sign | 0x7F800000u;
    return sign | ((uint32_t)be << 23) | (uint32_t)(q & 0x7FFFFFu);
}

/* A binary32 value's binary64 bits with the 29 bits below its last place
   set to low: low < 2^28 rounds down, 2^28 is a tie, above rounds up. */
uint64_t between(float f, uint64_t low)
{
    return widen(ref::bits(f)) | low;
}

void double_inputs(Case &c, Rng &r)
{
    const uint64_t tie = 1ull << 28;
    auto low = [&r]() { return r.next() & ((1ull << 29) - 1); };
    for (int i = 0; i < 2000; i++)
    {
        const float f = with_exponent(r, 127 - 30, 127 + 4);
        uint64_t d;
        switch (r.below(8))
        {
        case 0: /* already a binary32 value */
            d = widen(ref::bits(f));
            break;
        case 1:
        case 2: /* between two binary32 values */
            d = between(f, low());
            break;
        case 3: /* exact ties, to even: both parities of the last place */
            d = between(f32(ref::bits(f) ^ (r.below(2))), tie);
            break;
        case 4: /* into the binary32 subnormal range, 2^-152 .. 2^-127 */
            d = ((r.next() & 0x800FFFFFFFFFFFFFull) | ((uint64_t)(1023 - 152 + r.below(26)) << 52));
            break;
        case 5: { /* a tie in the subnormal range, both parities */
            const double t = (double)f32(1 + r.below(0x7FFFFF)) + 0x1p-150;
            d = bits64(r.below(2) ? t : -t);
            break;
        }
        case 6: /* binary64 far below binary32: to zero of the same sign */
            d = (r.next() & 0x800FFFFFFFFFFFFFull) | ((uint64_t)r.below(1023 - 151) << 52);
            break;
        default: /* just above and at half the smallest subnormal */
            d = bits64(r.below(2) ? 0x1p-150 : -(0x1p-150 + 0x1p-170));
            break;
        }
        c.in.push_back(d);
    }
    /* The overflow boundary, where the port makes the difference visible two
       samples later: FLT_MAX cancels at the port, infinity gives NaN. */
    const uint64_t maxf = widen(0x7F7FFFFFu);
    const uint64_t boundary[] = {
        maxf | (tie - 1),                 /* rounds down to FLT_MAX */
        bits64(-(double)f32(0x7F7FFFFFu)) | (tie - 1),
        maxf | tie,                       /* a tie: the odd last place rounds up, to infinity */
        bits64(1e300),                    /* infinity */
        0x7FF0000000000001ull,            /* a NaN */
    };
    for (uint64_t d : boundary)
        for (int k = 0; k < 6; k++)
            c.in.push_back(k == 0 ? d : 0);
    while (c.in.size() < 2048)
        c.in.push_back(0);
}

/* ---- the list ---- */

std::vector<Recipe> cases()
{
    std::vector<Recipe> list;
    auto add = [&list](std::string name, std::string about, std::function<void(Case &, Rng &)> make) {
        list.push_back(Recipe{std::move(name), std::move(about), std::move(make)});
    };

    add("impulse", "A unit impulse: silent for 200 samples, then 0x3eaaaaac, then zeros;\n"
                   "the record ends as fresh, with -0 in every negz2.",
        [](Case &c, Rng &) { inputs(c, 600, [](int i) { return i == 0 ? 1.0f : 0.0f; }); });

    add("impulse-sizes", "Impulses of 3, 0.5, -2, 1e-30, the smallest normal and the smallest\n"
                         "subnormal, 400 samples apart, each meeting the residue of the one before.",
        [](Case &c, Rng &) {
            const float sizes[] = {3.0f, 0.5f, -2.0f, 1e-30f, f32(0x00800000u), f32(0x00000001u)};
            inputs(c, 2600, [&](int i) { return i % 400 == 0 && i / 400 < 6 ? sizes[i / 400] : 0.0f; });
        });

    add("residue", "An impulse of 0.001, then silence: a residue of 2^-33 on every\n"
                   "second sample that never dies out.",
        [](Case &c, Rng &) { inputs(c, 1500, [](int i) { return i == 0 ? 0.001f : 0.0f; }); });

    add("constant", "3.0 from creation on: 0 for 200 samples, then exactly 1.0.",
        [](Case &c, Rng &) { inputs(c, 500, [](int) { return 3.0f; }); });

    add("alternating", "+1, -1, +1, ...: from sample 200 on +-0x3eaaaaac, starting with +.",
        [](Case &c, Rng &) { inputs(c, 500, [](int i) { return i % 2 ? -1.0f : 1.0f; }); });

    add("noise", "Full-scale uniform noise.",
        [](Case &c, Rng &r) { inputs(c, 4096, [&](int) { return full(r); }); });

    add("noise-spread", "Noise whose exponents spread over 2^-40 .. 2^10, with zeros, subnormals\n"
                        "and exact negations of the sample before.",
        [](Case &c, Rng &r) {
            float prev = 0;
            inputs(c, 2048, [&](int) { return prev = spread(r, prev); });
        });

    add("tiny", "Subnormal and tiny input: nothing may be flushed to zero.",
        [](Case &c, Rng &r) { inputs(c, 2048, [&](int) { return tiny(r); }); });

    add("large", "Input near the top of the binary32 range: the junction overflows to\n"
                 "infinity and the record turns NaN.",
        [](Case &c, Rng &r) {
            inputs(c, 600, [&](int i) { return i < 50 ? with_exponent(r, 250, 254) : 0.0f; });
        });

    add("nan-single", "Silence with one NaN at sample 3: NaN at 5, 7, 9, ..., 0 in between.",
        [](Case &c, Rng &) {
            inputs(c, 600, [](int i) { return i == 3 ? f32(0x7FC00001u) : 0.0f; });
        });

    add("infinities", "Noise with +inf at 100 and -inf at 101: the port's cancellation fails.",
        [](Case &c, Rng &r) {
            inputs(c, 600, [&](int i) {
                const float x = full(r);
                return i == 100 ? f32(0x7F800000u) : i == 101 ? f32(0xFF800000u) : x;
            });
        });

    add("start-spread", "From a record of values with exponents over 2^-60 .. 2^20 (zeros and\n"
                        "subnormals among them), then silence.",
        [](Case &c, Rng &r) {
            float prev = 0;
            t_bryl_model m = random_record([&]() {
                return prev = r.below(8) == 0 ? -prev : r.below(8) == 0 ? with_exponent(r, 0, 0)
                                                                         : with_exponent(r, 127 - 60, 127 + 20);
            });
            c.has_start = true, c.start = record_words(m);
            inputs(c, 1024, [](int) { return 0.0f; });
        });

    add("start-subnormal", "From a record of subnormals and the smallest normals, with tiny input.",
        [](Case &c, Rng &r) {
            t_bryl_model m = random_record([&]() { return tiny(r); });
            c.has_start = true, c.start = record_words(m);
            inputs(c, 1024, [&](int) { return tiny(r); });
        });

    add("start-cancel", "From a record with exact cancellations between neighbours, and between\n"
                        "a large neighbour and a node's older value, with spread input.",
        [](Case &c, Rng &r) {
            t_bryl_model m = random_record([&]() { return with_exponent(r, 127 - 30, 127 + 5); });
            plant_cancellations(m, r);
            c.has_start = true, c.start = record_words(m);
            float prev = 0;
            inputs(c, 1024, [&](int) { return prev = spread(r, prev); });
        });

    add("start-junk", "From a record whose fields that the step writes before it reads them\n"
                      "hold NaN, infinities and random bits; full-scale noise.",
        [](Case &c, Rng &r) {
            t_bryl_model m = random_record([&]() { return full(r); });
            garbage_in_written_fields(m, r);
            c.has_start = true, c.start = record_words(m);
            inputs(c, 1024, [&](int) { return full(r); });
        });

    add("double-rounding",
        "For double-precision hosts: binary64 input, most of it not binary32 values.\n"
        "Each sample is rounded to binary32, to nearest with ties to even, before the\n"
        "model sees it: between two values, exact ties, into the subnormal range, far\n"
        "below it, and at the overflow boundary (FLT_MAX, a tie up to infinity).",
        [](Case &c, Rng &r) {
            c.width = 64;
            double_inputs(c, r);
        });

    add("start-wave-to-port",
        "From a record holding only a wave towards the port whose values, two\n"
        "apart, are a big one and one 2^30 .. 2^45 times smaller: the node update's\n"
        "older value cancels its lower neighbour exactly, and only the model's\n"
        "order of the sum rounds the small upper one as it does; then silence, and\n"
        "the wave comes out at the port.",
        [](Case &c, Rng &r) {
            const t_bryl_model m = wave_to_port(r);
            c.has_start = true, c.start = record_words(m);
            inputs(c, 128, [](int) { return 0.0f; });
        });

    add("start-wave-to-junction",
        "From a record holding only a wave towards the junction, like the one\n"
        "towards the port but with the upper neighbour cancelled, and input that\n"
        "keeps feeding such values into the wave at the port until the junction's\n"
        "reflection reaches the port.",
        [](Case &c, Rng &r) {
            const t_bryl_model m = wave_to_junction(c, r, 96);
            c.has_start = true, c.start = record_words(m);
        });

    return list;
}

Case run(const Recipe &s, uint64_t seed)
{
    Case c;
    c.name = s.name;
    Rng r(seed);
    s.make(c, r);

    ref::Waveguide w;
    if (c.has_start)
    {
        t_bryl_model m;
        std::memcpy(&m, c.start.data(), sizeof m);
        w = ref::Waveguide::from_record(m);
    }
    for (uint64_t in : c.in)
    {
        const uint32_t x = c.width == 64 ? round_to_binary32(in) : (uint32_t)in;
        c.out.push_back(ref::bits(w.next(f32(x))));
    }
    t_bryl_model end;
    w.to_record(&end);
    c.end = record_words(end);
    return c;
}

} // namespace

int main(int argc, char **argv)
{
    if (argc != 2)
    {
        std::cerr << "usage: generate DIR\n";
        return 2;
    }
    uint64_t seed = 1;
    for (const Recipe &s : cases())
    {
        const Case c = run(s, seed++);
        const std::string path = std::string(argv[1]) + "/" + c.name + ".txt";
        std::ofstream f(path);
        golden::write_case(f, c, s.about);
        if (!f.flush())
        {
            std::cerr << path << ": cannot write\n";
            return 1;
        }
    }
    return 0;
}
