/* bryl_app - bryl~ linked into a program on libpd through the CMake target
   bryl_tilde_static, in a host project whose global flags are fast-math and
   link-time optimisation (tests/cmake/host/CMakeLists.txt, run by
   tests/cmake/run).

     bryl_app WORK      WORK: an empty folder for the patch

   bryl_tilde_setup() after libpd_init(), nothing on the search path, then
   the patch of tests/libpd/libpd_run.cpp: [adc~ 1 2 3 4], channel 1 through
   a one-channel bryl~, channel 2 straight through, channels 3 and 4 through
   a two-channel bryl~ ([snake~]), into [dac~ 1 2 3 4].  Four input streams
   go through libpd_process_float (libpd_process_double in a libpd64) in
   calls of 1 to 64 ticks; every output sample is compared with the
   independent model.  t_sample's size is the one the library gave the
   app (PD_FLOATSIZE, a PUBLIC definition of bryl_tilde_static).

   Prints "ok NAME: ..." or "FAIL NAME: ..." per check and "app: N passed,
   M failed"; exit status 0 when every check holds. */

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unistd.h>
#include <vector>

#include "z_libpd.h"

#include "libpd/libpd_common.h"

#if defined(__x86_64__)
#include <xmmintrin.h>
#endif

extern "C" void bryl_tilde_setup(void);

namespace
{

constexpr int IN = 4, OUT = 4;
constexpr int TICKS = 625;

using libpd_test::fail;
using libpd_test::failed;
using libpd_test::pass;
using libpd_test::passed;

using libpd_test::print_hook;
using libpd_test::printed;

using libpd_test::PATCH;

/* The control bits of the host's mode (rounding, flush-to-zero,
   denormals-are-zero, exception masks), without the sticky flags: libpd's
   own objects raise the denormal flag on the subnormal samples they copy. */
unsigned host_mode()
{
#if defined(__x86_64__)
    return _mm_getcsr() & ~0x3fu;
#else
    return 0;
#endif
}

int process(int ticks, const t_sample *in, t_sample *out)
{
    if constexpr (sizeof(t_sample) == sizeof(double))
        return libpd_process_double(ticks, (const double *)in, (double *)out);
    else
        return libpd_process_float(ticks, (const float *)in, (float *)out);
}

bool same_sample(t_sample want, t_sample got)
{
    if (want != want && got != got)
        return true;
    return std::memcmp(&want, &got, sizeof want) == 0;
}

/* One output channel against what it should be, every sample. */
void compare(const std::string &name, const std::vector<t_sample> &out, int chan, const std::vector<float> &in,
             bool through_bryl)
{
    ref::Waveguide w;
    long subnormals = 0;
    for (long i = 0; i < (long)in.size(); i++)
    {
        const float want = through_bryl ? w.next(in[i]) : in[i];
        const t_sample got = out[i * OUT + chan];
        if (!same_sample((t_sample)want, got))
        {
            fail(name, "sample " + std::to_string(i) + ": expected " + std::to_string(want) + ", got " +
                           std::to_string((double)got));
            return;
        }
        subnormals += std::fpclassify(want) == FP_SUBNORMAL;
    }
    if (subnormals == 0)
    {
        fail(name, "no subnormal sample expected: the case proves nothing");
        return;
    }
    pass(name, std::to_string(in.size()) + " samples bit for bit (" + std::to_string(subnormals) + " subnormal)");
}

} // namespace

int main(int argc, char **argv)
{
    if (argc != 2)
    {
        std::fprintf(stderr, "usage: bryl_app WORK\n");
        return 2;
    }
    const std::string work = argv[1];
    FILE *f = std::fopen((work + "/bryl-app.pd").c_str(), "w");
    if (!f || std::fputs(PATCH, f) < 0 || std::fclose(f) != 0)
    {
        std::fprintf(stderr, "bryl_app: can't write the patch into %s\n", work.c_str());
        return 2;
    }

    if (8 * sizeof(t_sample) == BRYL_APP_FLOATSIZE)
        pass("floatsize", std::to_string(BRYL_APP_FLOATSIZE) + "-bit t_sample, as the library was built");
    else
        fail("floatsize", std::to_string(8 * sizeof(t_sample)) + "-bit t_sample in the app, the library is " +
                              std::to_string(BRYL_APP_FLOATSIZE));

    libpd_init();
    libpd_set_printhook(print_hook);
    libpd_set_verbose(1);
    libpd_clear_search_path();
    bryl_tilde_setup();
    libpd_init_audio(IN, OUT, 44100);
    libpd_start_message(1);
    libpd_add_float(1);
    libpd_finish_message("pd", "dsp");
    void *handle = libpd_openfile("bryl-app.pd", work.c_str());

    /* [bryl~]'s creator is in this program, and no file was tried for it */
    std::string creator = libpd_test::file_of((void *)zgetfn(&pd_objectmaker, gensym("bryl~")));
    char self[4096], path[4096];
    const ssize_t len = readlink("/proc/self/exe", self, sizeof self - 1);
    self[len > 0 ? len : 0] = 0;
    if (!creator.empty() && realpath(creator.c_str(), path)) /* (the loader names it as it was started) */
        creator = path;
    int tried = 0;
    for (const auto &line : printed.lines)
        tried += libpd_test::has(line, "tried") && libpd_test::has(line, "bryl~");
    if (handle && tried == 0 && creator == self)
        pass("load", "the linked copy: no file tried for bryl~, its creator is in this program");
    else
        fail("load", std::string(handle ? "" : "the patch did not open; ") + std::to_string(tried) +
                         " files tried for bryl~; creator in '" + creator + "', not " + self);

    const long n = (long)TICKS * libpd_blocksize();
    std::vector<float> ins[IN];
    const std::vector<t_sample> inbuf = libpd_test::inputs<t_sample>(ins, n);
    std::vector<t_sample> outbuf(n * OUT, -7);
    const int calls[] = {1, 3, 7, 2, 16, 5, 64, 11, 1, 29};
    int done = 0, call = 0, changed = 0, errors = 0;
    const unsigned before = host_mode();
    while (done < TICKS)
    {
        const int ticks = std::min(calls[call++ % 10], TICKS - done);
        const long at = (long)done * libpd_blocksize();
        errors += process(ticks, &inbuf[at * IN], &outbuf[at * OUT]) != 0;
        changed += host_mode() != before;
        done += ticks;
    }
    if (errors == 0 && changed == 0)
        pass("process", std::to_string(TICKS) + " ticks in " + std::to_string(call) +
                            " calls; the host's mode unchanged");
    else
        fail("process", std::to_string(errors) + " calls failed, " + std::to_string(changed) +
                            " left the floating-point mode changed");

    compare("one channel", outbuf, 0, ins[0], true);
    compare("through", outbuf, 1, ins[1], false);
    compare("two channels, 1st", outbuf, 2, ins[2], true);
    compare("two channels, 2nd", outbuf, 3, ins[3], true);

    if (handle)
        libpd_closefile(handle);
    printed.flush();
    const std::vector<std::string> bad = libpd_test::complaints(printed.lines);
    if (bad.empty())
        pass("printed", std::to_string(printed.lines.size()) + " lines from Pd, no error among them");
    else
        fail("printed", std::to_string(bad.size()) + " error lines, the first: " + bad[0]);
    std::printf("app: %d passed, %d failed\n", passed, failed);
    return failed != 0;
}
