/* The long-run growth of the residue, pinned at a scale a test can afford.

   The junction gain is stored one rounding step above 4/3 (by a third of a
   unit in the last place).  That makes the junction very slightly active
   for the medium's constant and half-sample-rate components, and under
   sustained input the residue they hold grows exponentially; the soak run
   (bench/soak.sh) measures a doubling time of about 2.4e7 samples with the
   stored gain, over 1e9 samples.  Here the same built module, in the stand-in
   host, runs with the gain set k units in the last place higher in its
   record (the perform routine reads the gain from the record), where the
   growth is fast enough to measure in 1e5-1e6 samples.  Checked:

   - the module's output equals the independent model's (reference.h, run
     with the same gain) bit for bit in every sample, growth included;
   - the doubling time is inversely proportional to the gain's excess over
     4/3, and extrapolated to the stored gain gives 2.0e7-2.7e7 samples;
   - with the gain below 4/3 the same input leaves the residue bounded.

   Usage: growth_test [MODULE]  (default: bryl~.pd_linux at the top) */

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "fake_pd.h"
#include "fpmode.h"
#include "loader.h"

#include "bryl_model.h"
#include "soak/noise.h"
#include "reference.h"

namespace
{

std::string module_path;

struct t_object_layout
{
    t_object x_obj;
    t_float x_f;
    t_bryl_model x_model;
};

constexpr std::uint32_t GAIN_BITS = 0x3FAAAAAB; /* as stored: 4/3 + ulp/3 */

struct Stream
{
    std::vector<double> max_dev; /* max |y(n) - x(n-200)/3| per window */
    long mismatches = 0;
    long first_mismatch = -1;
};

/* N samples of the fixed noise through a fresh object whose gain has these
   bits, in 64-sample blocks, compared with the independent model. */
Stream run(std::uint32_t gain_bits, long samples, int windows)
{
    Stream r;
    t_object *obj = fake_pd::create(fake_pd::find_class("bryl~"));
    t_bryl_model &m = ((t_object_layout *)obj)->x_model;
    std::memcpy(&m.x_term_gain, &gain_bits, 4);
    ref::Waveguide w = ref::Waveguide::from_record(m);

    const int n = 64;
    std::vector<t_sample> in(n), out(n);
    fake_pd::DspCall call = fake_pd::dsp(obj, in.data(), out.data(), n).at(0);
    float hist[512] = {};
    t_soak_noise noise;
    const long per_window = samples / windows;
    double mx = 0;
    for (long t0 = 0; t0 < samples; t0 += n)
    {
        for (int i = 0; i < n; i++)
            hist[(t0 + i) & 511] = in[i] = noise.next();
        fake_pd::fpmode::set(fake_pd::fpmode::PD_HOST);
        fake_pd::perform(call);
        fake_pd::fpmode::set(fake_pd::fpmode::IEEE);
        for (int i = 0; i < n; i++)
        {
            const long t = t0 + i;
            if (!ref::same((float)out[i], w.next((float)in[i])) && r.mismatches++ == 0)
                r.first_mismatch = t;
            if (t >= 200)
                mx = std::fmax(mx, std::fabs((double)out[i] - (double)hist[(t - 200) & 511] / 3.0));
            if ((t + 1) % per_window == 0)
            {
                r.max_dev.push_back(mx);
                mx = 0;
            }
        }
    }
    fake_pd::destroy(obj);
    return r;
}

/* Least-squares doubling time, in samples, over the windows where the
   residue has left rounding level and is still far from overflow. */
double doubling_time(const Stream &r, long per_window, int *used)
{
    double st = 0, sl = 0, stt = 0, stl = 0, k = 0;
    for (std::size_t i = 0; i < r.max_dev.size(); i++)
    {
        const double d = r.max_dev[i];
        if (!(d > 1e-3 && d < 1e3))
            continue;
        const double t = (double)(i + 1) * (double)per_window, l = std::log2(d);
        st += t, sl += l, stt += t * t, stl += t * l, k++;
    }
    *used = (int)k;
    if (k < 3)
        return NAN;
    return (k * stt - st * st) / (k * stl - st * sl);
}

TEST(Growth, DoublingTimeScalesWithTheGainsExcessAndMatchesTheSoak)
{
    /* k ulps above the stored gain; samples to run; the excess over 4/3 is k + 1/3 ulps */
    struct Case
    {
        int k;
        long samples;
    };
    const Case cases[] = {{64, 1600000}, {256, 400000}, {1024, 100000}};
    std::vector<double> c; /* doubling time times excess, in samples x ulps */
    for (const Case &cs : cases)
    {
        const int windows = 40;
        const Stream r = run(GAIN_BITS + (std::uint32_t)cs.k, cs.samples, windows);
        EXPECT_EQ(r.mismatches, 0) << "gain +" << cs.k << " ulp: first mismatch at sample " << r.first_mismatch;
        int used = 0;
        const double t2 = doubling_time(r, cs.samples / windows, &used);
        ASSERT_GE(used, 10) << "gain +" << cs.k << " ulp: too few windows in the fit range";
        const double excess = cs.k + 1.0 / 3.0;
        std::printf("gain %+5d ulp: doubling time %9.4g samples (fit over %d windows), x excess = %.4g\n", cs.k, t2,
                    used, t2 * excess);
        c.push_back(t2 * excess);
    }
    double mean = 0;
    for (double v : c)
        mean += v / (double)c.size();
    for (double v : c)
        EXPECT_NEAR(v / mean, 1.0, 0.08) << "doubling time not inversely proportional to the gain's excess";
    const double stored = mean / (1.0 / 3.0);
    std::printf("extrapolated to the stored gain (excess 1/3 ulp): %.3g samples = %.1f min at 48 kHz\n", stored,
                stored / 48000 / 60);
    EXPECT_GT(stored, 2.0e7);
    EXPECT_LT(stored, 2.7e7);
}

TEST(Growth, GainBelowFourThirdsDoesNotGrow)
{
    /* The same input and length for gains below 4/3 (0x3FAAAAAA is the step
       below, 2/3 ulp under 4/3) and, for contrast, for the mirror image above
       it: the residue stays near rounding level below and explodes above. */
    struct Case
    {
        int steps; /* ulps from the stored gain */
        double lo, hi; /* bounds on the largest deviation over the run */
    };
    const Case cases[] = {
        {-1, 0, 1e-3},
        {-257, 0, 5e-2},
        {-1025, 0, 5e-2},
        {+256, 10, INFINITY},
    };
    for (const Case &cs : cases)
    {
        const std::uint32_t bits = (std::uint32_t)((std::int64_t)GAIN_BITS + cs.steps);
        const Stream r = run(bits, 400000, 10);
        EXPECT_EQ(r.mismatches, 0) << "first mismatch at sample " << r.first_mismatch;
        double worst = 0;
        for (double d : r.max_dev)
            worst = std::fmax(worst, d);
        std::printf("gain %+5d ulp (0x%08x): largest deviation over 4e5 samples %.3g\n", cs.steps, (unsigned)bits,
                    worst);
        EXPECT_GE(worst, cs.lo) << "gain bits 0x" << std::hex << bits;
        EXPECT_LT(worst, cs.hi) << "gain bits 0x" << std::hex << bits;
    }
}

} // namespace

int main(int argc, char **argv)
{
    ::testing::InitGoogleTest(&argc, argv);
    if (argc > 1)
        module_path = argv[1];
    else
    {
        const std::string self = argv[0];
        const std::size_t slash = self.find_last_of('/');
        module_path = (slash == std::string::npos ? std::string(".") : self.substr(0, slash)) + "/../../../bryl~.pd_linux";
    }
    std::string err;
    if (!fake_pd::load_module(module_path, fake_pd::setup_name("bryl~"), &err))
    {
        std::fprintf(stderr, "growth_test: %s\n", err.c_str());
        return 2;
    }
    return RUN_ALL_TESTS();
}
