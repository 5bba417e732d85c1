/* libpd_run - bryl~ in a program that embeds Pd through libpd (tests/libpd/run).

     libpd_run search DIR WORK   bryl~ from DIR, the only folder on libpd's search path
     libpd_run linked WORK       bryl~ linked into this program (built with -DBRYL_LINKED):
                                 bryl_tilde_setup() after libpd_init(), an empty search path
     libpd_run missing WORK      an empty search path and nothing linked: [bryl~] must not
                                 create (shows that the two above find bryl~ where they say)

   The program writes a patch into WORK (a folder that holds nothing else, since
   Pd looks for externals beside the patch too) and opens it:

     [adc~ 1 2 3 4]
      |    \     \      \
     [bryl~] |   [snake~ in 2]
      |      |    |
      |      |   [bryl~]            (one signal of two channels)
      |      |    |
      |      |   [snake~ out 2]
      |      |    |      \
     [dac~ 1 2 3 4]

   then feeds four input channels through libpd_process_float in calls of
   varying numbers of ticks and compares every output sample with the
   independent model: channel 1 through the one-channel bryl~, channel 2
   straight through (it shows that libpd's output lines up with its input,
   sample for sample), channels 3 and 4 through the two-channel bryl~, each
   with an input of its own.  Everything Pd prints goes to the print hook and
   is checked for errors.

   Prints "ok NAME: ..." or "FAIL NAME: ..." per check; exit status 0 when
   every check holds. */

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <unistd.h>
#include <vector>

#include "z_libpd.h"

#include "libpd_common.h"

#if defined(__x86_64__)
#include <xmmintrin.h>
#endif

#ifdef BRYL_LINKED
extern "C" void bryl_tilde_setup(void);
#endif

namespace
{

constexpr int IN = 4, OUT = 4;
constexpr int RATE = 44100;
/* 625 ticks of 64 samples: the 200-sample delay passed 200 times */
constexpr int TICKS = 625;

using libpd_test::fail;
using libpd_test::failed;
using libpd_test::pass;
using libpd_test::passed;

using libpd_test::print_hook;
using libpd_test::printed;

using libpd_test::file_of;
using libpd_test::has;

using libpd_test::PATCH;

unsigned host_fpmode()
{
#if defined(__x86_64__)
    return _mm_getcsr();
#else
    return 0;
#endif
}

/* Compare one output channel with what it should be, every sample. */
void compare(const std::string &name, const std::vector<float> &out, int chan, const std::vector<float> &in,
             bool through_bryl)
{
    ref::Waveguide w;
    const long n = (long)in.size();
    long subnormals = 0, nonzero = 0;
    for (long i = 0; i < n; i++)
    {
        const float want = through_bryl ? w.next(in[i]) : in[i];
        const float got = out[i * OUT + chan];
        if (!ref::same(want, got))
        {
            char msg[200];
            std::snprintf(msg, sizeof msg,
                          "sample %ld of output %d: expected 0x%08x (%.9g), got 0x%08x (%.9g)", i, chan + 1,
                          (unsigned)ref::bits(want), (double)want, (unsigned)ref::bits(got), (double)got);
            fail(name, msg);
            return;
        }
        subnormals += std::fpclassify(want) == FP_SUBNORMAL;
        nonzero += want != 0;
    }
    /* a silent or flushed channel would prove nothing */
    if (nonzero < n / 2 || subnormals == 0)
    {
        fail(name,
             "the expected output has too few non-zero or no subnormal samples: the case proves nothing");
        return;
    }
    char msg[160];
    std::snprintf(msg, sizeof msg, "%ld samples bit for bit (%ld subnormal)", n, subnormals);
    pass(name, msg);
}

int usage()
{
    std::fprintf(stderr, "usage: libpd_run search DIR WORK | linked WORK | missing WORK\n");
    return 2;
}

} // namespace

int main(int argc, char **argv)
{
    if (argc < 3)
        return usage();
    const std::string mode = argv[1];
    std::string dir, work;
    if (mode == "search" && argc == 4)
        dir = argv[2], work = argv[3];
    else if ((mode == "linked" || mode == "missing") && argc == 3)
        work = argv[2];
    else
        return usage();
#ifdef BRYL_LINKED
    if (mode != "linked")
        return usage();
#else
    if (mode == "linked")
        return usage();
#endif
    const std::string tag = mode + ": ";

    const std::string patch = work + "/bryl-libpd.pd";
    FILE *f = std::fopen(patch.c_str(), "w");
    if (!f || std::fputs(PATCH, f) < 0 || std::fclose(f) != 0)
    {
        std::fprintf(stderr, "libpd_run: can't write %s\n", patch.c_str());
        return 2;
    }

    libpd_set_printhook(print_hook);
    libpd_init();
    /* verbose: the loader names every file it tries */
    libpd_set_verbose(1);
    libpd_clear_search_path();
    if (mode == "search")
        libpd_add_to_search_path(dir.c_str());
#ifdef BRYL_LINKED
    bryl_tilde_setup();
#endif
    libpd_init_audio(IN, OUT, RATE);
    libpd_start_message(1);
    libpd_add_float(1);
    libpd_finish_message("pd", "dsp");
    void *handle = libpd_openfile("bryl-libpd.pd", work.c_str());

    /* Where the object box's creator lives: the module's file, or this
       program for the linked copy.  Pd registers the class's new method as
       the creator of "bryl~". */
    const std::string creator = file_of((void *)zgetfn(&pd_objectmaker, gensym("bryl~")));
    int tried = 0;
    std::string tried_ok;
    for (const auto &line : printed.lines)
        if (has(line, "tried") && has(line, "bryl~"))
        {
            tried++;
            if (has(line, "succeeded"))
                tried_ok = line;
        }

    if (mode == "missing")
    {
        /* Pd names the object on one line and says "... couldn't create"
           on the next. */
        bool refused = false;
        for (std::size_t i = 1; i < printed.lines.size(); i++)
            refused = refused || (has(printed.lines[i - 1], "bryl~") && has(printed.lines[i], "couldn't create"));
        if (refused && creator.empty())
            pass(tag + "load", "with an empty search path and nothing linked, [bryl~] does not create");
        else
            fail(tag + "load", "[bryl~] was found with nothing to find it in (creator in '" + creator + "')");
        std::printf("%s: %d passed, %d failed\n", mode.c_str(), passed, failed);
        return failed != 0;
    }

    if (!handle)
        fail(tag + "open", "libpd_openfile could not open the patch");
    if (mode == "search")
    {
        const std::string module = dir + "/bryl~.pd_linux";
        if (!tried_ok.empty() && has(tried_ok, module.c_str()) && creator == module)
            pass(tag + "load", "loaded from the search path: " + module);
        else
            fail(tag + "load", "expected bryl~ from " + module + "; loader said '" + tried_ok +
                                   "', creator in '" + creator + "'");
    }
    else
    {
        char self[4096];
        const ssize_t len = readlink("/proc/self/exe", self, sizeof self - 1);
        self[len > 0 ? len : 0] = 0;
        if (tried == 0 && creator == self)
            pass(tag + "load", "the linked copy: no file tried for bryl~, its creator is in this program");
        else
            fail(tag + "load",
                 std::to_string(tried) + " files tried for bryl~; creator in '" + creator + "', not " + self);
    }

    /* Four input channels, each its own stream; calls of 1 to 64 ticks. */
    const long n = (long)TICKS * libpd_blocksize();
    std::vector<float> ins[IN];
    const std::vector<float> inbuf = libpd_test::inputs<float>(ins, n);
    std::vector<float> outbuf(n * OUT, -7.0f);
    const int calls[] = {1, 3, 7, 2, 16, 5, 64, 11, 1, 29};
    int done = 0, call = 0, modes_changed = 0, errors = 0;
    const unsigned mode_before = host_fpmode();
    while (done < TICKS)
    {
        int ticks = calls[call++ % 10];
        if (ticks > TICKS - done)
            ticks = TICKS - done;
        const long at = (long)done * libpd_blocksize();
        errors += libpd_process_float(ticks, &inbuf[at * IN], &outbuf[at * OUT]) != 0;
        modes_changed += host_fpmode() != mode_before;
        done += ticks;
    }
    if (errors == 0 && modes_changed == 0)
    {
        char msg[160];
        std::snprintf(msg, sizeof msg,
                      "%d ticks in %d calls of 1 to 64 ticks; the host's MXCSR 0x%04x unchanged", TICKS, call,
                      mode_before);
        pass(tag + "process", msg);
    }
    else
        fail(tag + "process", std::to_string(errors) + " calls failed, " + std::to_string(modes_changed) +
                                  " left the floating-point mode changed");

    compare(tag + "one channel", outbuf, 0, ins[0], true);
    compare(tag + "through", outbuf, 1, ins[1], false);
    compare(tag + "two channels, 1st", outbuf, 2, ins[2], true);
    compare(tag + "two channels, 2nd", outbuf, 3, ins[3], true);

    if (handle)
        libpd_closefile(handle);
    printed.flush();
    const std::vector<std::string> bad = libpd_test::complaints(printed.lines);
    if (bad.empty())
        pass(tag + "printed", std::to_string(printed.lines.size()) + " lines from Pd, no error among them");
    else
    {
        std::string all;
        for (const auto &line : bad)
            all += "\n      | " + line;
        fail(tag + "printed", std::to_string(bad.size()) + " error lines:" + all);
    }
    std::printf("%s: %d passed, %d failed\n", mode.c_str(), passed, failed);
    return failed != 0;
}
