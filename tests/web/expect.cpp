/* web_expect - the input and the expected output of the patch the web
   tests run through libpd for wasm (tests/web/libpd under node,
   tests/web/browser in an AudioWorklet), from the independent model.

     web_expect write DIR        DIR/in.f32 and DIR/expect.f32
     web_expect compare DIR OUT  OUT (what the patch put out) against DIR/expect.f32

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

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "libpd/libpd_common.h"
#include "reference.h"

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

} // namespace

int main(int argc, char **argv)
{
    const std::string mode = argc > 2 ? argv[1] : "";
    if (!(mode == "write" && argc == 3) && !(mode == "compare" && argc == 4))
    {
        std::fprintf(stderr, "usage: web_expect write DIR | compare DIR OUT\n");
        return 2;
    }
    const std::string dir = argv[2];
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
