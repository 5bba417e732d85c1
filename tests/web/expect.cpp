/* web_expect - the input and the expected output of the patch the web
   tests run through libpd for wasm (tests/web/libpd under node,
   tests/web/browser in an AudioWorklet), from the independent model.

     web_expect write DIR        DIR/in.f32 and DIR/expect.f32
     web_expect compare DIR OUT  OUT (what the patch put out) against DIR/expect.f32
     web_expect cases DIR        DIR/cases-in.f32, DIR/cases-expect.f32 and DIR/cases.txt:
                                 the browser engines' cases (tests/web/engines.pd)

   The patch is web/bryl-web.pd: four channels, channel 1 through a
   one-channel bryl~, channel 2 straight through (libpd's output lined up
   with its input, sample for sample), channels 3 and 4 through one bryl~
   on a two-channel signal (snake~).  The files are binary32 samples,
   frames of four channels one after another, in this machine's byte order
   (little-endian, as WebAssembly's).  Each input channel is one of the
   streams of tests/libpd (subnormals, full-scale noise, impulses of every
   size, then silence in which the residue rings on into subnormals), each
   with its own seed.

   compare prints one "ok"/"FAIL" line per channel: every sample's bits
   the same (the sign of zero included); an expected channel without
   subnormals or mostly silent would prove nothing, and fails. */

/* cases: eight channels of CASE_FRAMES (a whole number of render quanta of
   128), one case each, read by bryl~'s output through a tap of the test's
   own (web/tap.c), not through [dac~]: the four streams above (channel 1
   through bryl~, channel 2 the input straight to a tap, 3 and 4 through
   one bryl~ on a two-channel signal), then input spread over every
   exponent down to the subnormals, impulses of every size (subnormal ones
   among them), tiny input (subnormal noise), and a burst, then a long
   silence in which the residue rings on (one near the bottom of the
   normal range, whose residue is subnormal, then a full-scale one).  cases.txt: one
   line a channel, "NAME<TAB>SUBNORMAL-OUTPUTS<TAB>NONZERO-OUTPUTS" of the
   expected output; every case but the straight one must put out
   subnormals, or it would not show a flushing engine's fault. */

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include <random>

#include "libpd/libpd_common.h"
#include "records.h"
#include "reference.h"
#include "rng.h"

namespace
{

constexpr int CHANNELS = 4;
constexpr long FRAMES = 625L * 64; /* the 200-sample delay passed 200 times */

bool write_file(const std::string &path, const std::vector<float> &v)
{
    FILE *f = std::fopen(path.c_str(), "wb");
    const bool ok = f && std::fwrite(v.data(), 4, v.size(), f) == v.size();
    return f && std::fclose(f) == 0 && ok;
}

bool read_file(const std::string &path, std::vector<float> *v)
{
    FILE *f = std::fopen(path.c_str(), "rb");
    if (!f)
        return false;
    v->assign(FRAMES * CHANNELS, 0.0f);
    const bool ok = std::fread(v->data(), 4, v->size(), f) == v->size() && std::fgetc(f) == EOF;
    std::fclose(f);
    return ok;
}

constexpr int CASES = 8;
constexpr long CASE_FRAMES = 320L * 128;

std::vector<float> impulses(long n)
{
    const std::uint32_t sizes[] = {0x3f800000u, 0x80000001u, 0x00000001u, 0x3a83126fu, 0xc0000000u,
                                   0x007fffffu, 0x80400000u, 0x40400000u, 0x0d800000u, 0xbf000000u};
    std::vector<float> v(n, 0.0f);
    for (long i = 0; i < n; i += 1001)
        v[i] = ref::from_bits(sizes[(i / 1001) % 10]);
    return v;
}

std::vector<float> bursts(long n)
{
    Rng rng{0x51ed270bu};
    std::vector<float> v(n, 0.0f);
    /* the tiny one first: a full-scale burst leaves a residue of normal
       size that would hide it */
    for (long i = 0; i < 2000; i++)
        v[i] = rng.full_scale() * 4e-38f;
    for (long i = n / 2; i < n / 2 + 2000; i++)
        v[i] = rng.full_scale();
    return v;
}

/* The live case: about a second of a noise burst, impulses and a tone on
   channel 1 (the others silent), whose output has no subnormal: it is also
   recorded from the sound device, and every engine flushes on the way
   there. */
constexpr long LIVE_FRAMES = 344L * 128;

bool write_live(const std::string &dir)
{
    Rng rng{0x6a09e667u};
    ref::Waveguide w;
    std::vector<float> in(LIVE_FRAMES * CASES, 0.0f), expect(LIVE_FRAMES * CASES, 0.0f);
    long nonzero = 0;
    for (long i = 0; i < LIVE_FRAMES; i++)
    {
        float x = (float)(0.6 * std::sin(2 * M_PI * 441.0 * i / 44100.0));
        if (i < 12000)
            x = 0.5f * rng.full_scale();
        else if (i % 2000 == 0)
            x = 1.0f;
        in[i * CASES] = x;
        const float y = w.next(x);
        expect[i * CASES] = y;
        if (std::fpclassify(y) == FP_SUBNORMAL || std::fpclassify(x) == FP_SUBNORMAL)
        {
            std::fprintf(stderr, "web_expect: the live case has a subnormal at sample %ld\n", i);
            return false;
        }
        nonzero += y != 0;
    }
    return nonzero > LIVE_FRAMES / 2 && write_file(dir + "/live-in.f32", in) &&
           write_file(dir + "/live-expect.f32", expect);
}

bool write_cases(const std::string &dir)
{
    const std::uint32_t seeds[4] = {0x9e3779b9u, 0x2545f491u, 0x6c8e9cf5u, 0xb5297a4du};
    const char *names[CASES] = {"one channel", "straight through", "two channels, 1st", "two channels, 2nd",
                                "spread exponents", "impulses", "tiny input", "bursts and silence"};
    std::vector<float> ch[CASES];
    for (int c = 0; c < 4; c++)
        ch[c] = libpd_test::stream(seeds[c], CASE_FRAMES);
    std::mt19937 rng(29);
    ch[4].resize(CASE_FRAMES);
    for (float &x : ch[4])
        x = records::spread(rng);
    ch[5] = impulses(CASE_FRAMES);
    Rng tiny{0x2b992ddfu};
    ch[6].resize(CASE_FRAMES);
    for (float &x : ch[6])
        x = ref::from_bits(tiny.next() & 0x807fffffu);
    ch[7] = bursts(CASE_FRAMES);
    std::vector<float> in(CASE_FRAMES * CASES), expect(CASE_FRAMES * CASES);
    FILE *list = std::fopen((dir + "/cases.txt").c_str(), "w");
    bool ok = list != nullptr;
    for (int c = 0; c < CASES && ok; c++)
    {
        ref::Waveguide w;
        long subnormals = 0, nonzero = 0;
        for (long i = 0; i < CASE_FRAMES; i++)
        {
            const float y = c == 1 ? ch[c][i] : w.next(ch[c][i]);
            in[i * CASES + c] = ch[c][i];
            expect[i * CASES + c] = y;
            subnormals += std::fpclassify(y) == FP_SUBNORMAL;
            nonzero += y != 0;
        }
        if (subnormals == 0)
        {
            std::fprintf(stderr, "web_expect: case %s puts out no subnormal\n", names[c]);
            ok = false;
        }
        ok = ok && std::fprintf(list, "%s\t%ld\t%ld\n", names[c], subnormals, nonzero) > 0;
    }
    ok = list && std::fclose(list) == 0 && ok;
    return ok && write_file(dir + "/cases-in.f32", in) && write_file(dir + "/cases-expect.f32", expect) &&
           write_live(dir);
}

} // namespace

int main(int argc, char **argv)
{
    const std::string mode = argc > 2 ? argv[1] : "";
    if (!((mode == "write" || mode == "cases") && argc == 3) && !(mode == "compare" && argc == 4))
    {
        std::fprintf(stderr, "usage: web_expect write DIR | compare DIR OUT | cases DIR\n");
        return 2;
    }
    const std::string dir = argv[2];
    if (mode == "cases")
        return write_cases(dir) ? 0 : 2;
    if (mode == "write")
    {
        const std::uint32_t seeds[CHANNELS] = {0x9e3779b9u, 0x2545f491u, 0x6c8e9cf5u, 0xb5297a4du};
        std::vector<float> in(FRAMES * CHANNELS), expect(FRAMES * CHANNELS);
        for (int c = 0; c < CHANNELS; c++)
        {
            const std::vector<float> s = libpd_test::stream(seeds[c], FRAMES);
            ref::Waveguide w;
            for (long i = 0; i < FRAMES; i++)
            {
                in[i * CHANNELS + c] = s[i];
                expect[i * CHANNELS + c] = c == 1 ? s[i] : w.next(s[i]);
            }
        }
        if (!write_file(dir + "/in.f32", in) || !write_file(dir + "/expect.f32", expect))
        {
            std::fprintf(stderr, "web_expect: can't write into %s\n", dir.c_str());
            return 2;
        }
        return 0;
    }
    std::vector<float> expect, out;
    if (!read_file(dir + "/expect.f32", &expect) || !read_file(argv[3], &out))
    {
        std::printf("FAIL  output: %s is not %ld frames of %d channels\n", argv[3], FRAMES, CHANNELS);
        return 1;
    }
    const char *names[CHANNELS] = {"one channel", "through", "two channels, 1st", "two channels, 2nd"};
    int failed = 0;
    for (int c = 0; c < CHANNELS; c++)
    {
        long subnormals = 0, nonzero = 0, bad = -1;
        for (long i = 0; i < FRAMES && bad < 0; i++)
        {
            const float want = expect[i * CHANNELS + c], got = out[i * CHANNELS + c];
            if (!ref::same(want, got))
                bad = i;
            subnormals += std::fpclassify(want) == FP_SUBNORMAL;
            nonzero += want != 0;
        }
        if (bad >= 0)
            std::printf("FAIL  %s: sample %ld of output %d: expected 0x%08x, got 0x%08x\n", names[c], bad, c + 1,
                        (unsigned)ref::bits(expect[bad * CHANNELS + c]), (unsigned)ref::bits(out[bad * CHANNELS + c]));
        else if (nonzero < FRAMES / 2 || subnormals == 0)
            std::printf("FAIL  %s: the expected output has too few non-zero or no subnormal samples\n", names[c]);
        else
        {
            std::printf("ok    %s: %ld samples bit for bit (%ld subnormal)\n", names[c], FRAMES, subnormals);
            continue;
        }
        failed++;
    }
    return failed != 0;
}
