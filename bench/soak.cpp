/* Soak run: a long stream of full-scale noise through the built module,
   loaded into the stand-in host as Pd would load it, with the deviation of
   the output from the ideal x(n-200)/3 reported over time.

   The junction gain is stored as the binary32 value nearest to 4/3, one
   rounding step above it.  That makes the far-end junction very slightly
   active for the medium's constant and half-sample-rate components, so under
   sustained input the rounding residue they hold grows exponentially.  This
   program measures how fast: it prints one table row per stretch of the run
   (largest deviation, and the deviation's mean and half-sample-rate parts in
   that stretch) and fits the doubling time to the rows where the residue is
   clearly above rounding level and still well below full scale.

   Not a test: it takes minutes.  Usage:
     soak [-n SAMPLES] [-rows R] [-seed S] [-gain-below] [MODULE]
   -gain-below stores the gain one rounding step below 4/3 in the object's
   record instead (0x3FAAAAAA), for comparison: that run stays bounded. */

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "fake_pd.h"
#include "loader.h"

#include "bryl_model.h"
#include "soak/noise.h"

namespace
{

struct t_object_layout
{
    t_object x_obj;
    t_float x_f;
    t_bryl_model x_model;
};

std::string default_module(const char *argv0)
{
    std::string p(argv0);
    const std::size_t slash = p.find_last_of('/');
    std::string dir = slash == std::string::npos ? "." : p.substr(0, slash);
    return dir + "/../bryl~.pd_linux";
}

} // namespace

int main(int argc, char **argv)
{
    double total = 1e9;
    int rows = 50;
    std::uint64_t seed = 0x5eed5eed12345678ull;
    bool below = false;
    std::string module;
    for (int i = 1; i < argc; i++)
    {
        const std::string a = argv[i];
        if (a == "-n" && i + 1 < argc)
            total = std::atof(argv[++i]);
        else if (a == "-rows" && i + 1 < argc)
            rows = std::atoi(argv[++i]);
        else if (a == "-seed" && i + 1 < argc)
            seed = std::strtoull(argv[++i], 0, 0);
        else if (a == "-gain-below")
            below = true;
        else
            module = a;
    }
    if (module.empty())
        module = default_module(argv[0]);

    std::string err;
    if (!fake_pd::load_module(module, fake_pd::setup_name("bryl~"), &err))
    {
        std::fprintf(stderr, "soak: %s\n", err.c_str());
        return 2;
    }
    t_object *obj = fake_pd::create(fake_pd::find_class("bryl~"));
    t_bryl_model &m = ((t_object_layout *)obj)->x_model;
    if (below)
    {
        const std::uint32_t b = 0x3FAAAAAA;
        std::memcpy(&m.x_term_gain, &b, 4);
    }

    const int n = 64;
    std::vector<t_sample> in(n), out(n);
    fake_pd::DspCall call = fake_pd::dsp(obj, in.data(), out.data(), n).at(0);

    const std::uint64_t blocks = (std::uint64_t)(total / n);
    const std::uint64_t per_row = blocks / (std::uint64_t)rows ? blocks / (std::uint64_t)rows : 1;

    /* the last 512 inputs (a block ahead of x(n-200)), for x(n-200) */
    float hist[512] = {};
    std::uint64_t t = 0;
    t_soak_noise noise;
    noise.s = seed;

    std::printf("# soak: %.3g samples of full-scale uniform noise, 64-sample blocks, gain %s\n", (double)blocks * n,
                below ? "0x3FAAAAAA (one step below 4/3)" : "0x3FAAAAAB (as shipped)");
    std::printf("# deviation d(n) = y(n) - x(n-200)/3; per stretch: max |d|, mean of d, mean of (-1)^n d\n");
    std::printf("%14s %10s %12s %12s %12s\n", "samples", "minutes48k", "max|d|", "mean d", "nyquist d");

    std::vector<double> fit_t, fit_l;
    std::uint64_t first_nonfinite = 0;
    const double level[3] = {1e-3, 1.0, 1e6};
    std::uint64_t crossed[3] = {};
    for (std::uint64_t row = 0; row < (std::uint64_t)rows; row++)
    {
        double maxd = 0, sum = 0, alt = 0;
        std::uint64_t count = 0;
        for (std::uint64_t b = 0; b < per_row; b++)
        {
            for (int i = 0; i < n; i++)
                in[i] = noise.next();
            for (int i = 0; i < n; i++)
                hist[(t + i) & 511] = in[i];
            fake_pd::perform(call);
            for (int i = 0; i < n; i++, t++)
            {
                if (t < 200)
                    continue;
                const double d = (double)out[i] - (double)hist[(t - 200) & 511] / 3.0;
                if (!std::isfinite(d))
                {
                    if (!first_nonfinite)
                        first_nonfinite = t;
                    maxd = INFINITY;
                    continue;
                }
                maxd = std::fmax(maxd, std::fabs(d));
                sum += d;
                alt += (t & 1) ? -d : d;
                count++;
            }
        }
        const double mean = count ? sum / (double)count : NAN;
        const double nyq = count ? alt / (double)count : NAN;
        std::printf("%14llu %10.1f %12.4g %12.4g %12.4g\n", (unsigned long long)t, (double)t / 48000.0 / 60.0, maxd,
                    mean, nyq);
        std::fflush(stdout);
        for (int e = 0; e < 3; e++)
            if (!crossed[e] && maxd > level[e])
                crossed[e] = t;
        /* fit where the residue has left rounding level and is not yet saturated */
        if (std::isfinite(maxd) && maxd > 1e-3 && maxd < 1e3)
        {
            fit_t.push_back((double)t);
            fit_l.push_back(std::log2(maxd));
        }
    }

    for (int e = 0; e < 3; e++)
        if (crossed[e])
            std::printf("# max|d| first above %g in the stretch ending at sample %llu (%.1f min at 48 kHz)\n", level[e],
                        (unsigned long long)crossed[e], (double)crossed[e] / 48000.0 / 60.0);
    if (first_nonfinite)
        std::printf("# first non-finite output at sample %llu (%.1f min at 48 kHz)\n",
                    (unsigned long long)first_nonfinite, (double)first_nonfinite / 48000.0 / 60.0);
    if (fit_t.size() >= 3)
    {
        /* least squares: log2 max|d| = a + t / T2 */
        double st = 0, sl = 0, stt = 0, stl = 0;
        const double k = (double)fit_t.size();
        for (std::size_t i = 0; i < fit_t.size(); i++)
        {
            st += fit_t[i], sl += fit_l[i];
            stt += fit_t[i] * fit_t[i], stl += fit_t[i] * fit_l[i];
        }
        const double slope = (k * stl - st * sl) / (k * stt - st * st);
        std::printf("# doubling time (fit over %d rows with 1e-3 < max|d| < 1e3): %.3g samples = %.1f min at 48 kHz\n",
                    (int)fit_t.size(), 1.0 / slope, 1.0 / slope / 48000.0 / 60.0);
    }
    if (!first_nonfinite)
        std::printf("# no non-finite output\n");
    if (fit_t.size() < 3)
        std::printf("# doubling time: no exponential growth in range (fewer than 3 rows with 1e-3 < max|d| < 1e3)\n");
    fake_pd::destroy(obj);
    return 0;
}
