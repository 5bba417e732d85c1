/* instances - bryl~ in several Pd instances of one process, each on its own
   thread at the same time (tests/libpd/instances).  Built on a libpd made
   with PDINSTANCE and PDTHREADS (Debian's libpd0 / libpd64-0 0.57.1), with
   -DPDINSTANCE so that z_libpd.h declares the multi-instance API; the module
   itself is built without it, as it ships.

     instances search DIR WORK THREADS  bryl~ from DIR, on each instance's search path
     instances race DIR WORK THREADS    the same, but the first instance to open its patch
                                        on its thread loads the module (no step 1)
     instances linked WORK THREADS      bryl~ linked into this program (-DBRYL_LINKED)

   What it does, in order, printing "ok NAME: ..." or "FAIL NAME: ..." per
   check:

   1. The class comes into the process once.  libpd_init(), then one more
      instance ("early"); then, in the main instance, the class is made:
      search: a patch with [bryl~] is opened, and the module is loaded from
      DIR; linked: bryl_tilde_setup() is called.  Then another instance
      ("late").  The creator of "bryl~" must be known in all three: Pd adds
      a new class to every instance there is, and a new instance takes over
      every class there is.  class_new is counted (this program defines it
      and passes every call on to libpd's; the module's call binds to it).

   2. THREADS instances (early, late, and more), each on a thread of its own:
      each sets its instance, print hook, search path, audio and DSP, calls
      bryl_tilde_setup() again as an app that sets up every instance would
      (the linked copy; the loaded module's own function, from the module's
      file, for search), and opens a patch

        [adc~ 1 2 3]
         |      \   \
        [bryl~] [snake~ in 2]
         |       |
         |      [bryl~]           (one signal of two channels)
         |       |
         |      [snake~ out 2]
         |       |    \
        [dac~ 1 2 3]

      All start together on a barrier, run half their ticks through
      libpd_process_float (libpd_process_double in double precision) in
      calls of 1 to 64 ticks, meet again, and run the other half; except
      one, which frees its instance there with its objects in its patch,
      while the others run on.  Each instance has inputs of its own (its own
      seeds); every output sample is compared with the independent model fed
      that input alone.

   3. After the threads: class_new was called once for "bryl~" in all (the
      calls to bryl_tilde_setup() after the first change nothing), every
      instance created [bryl~] with one creator, none loaded the module
      again, and nothing Pd printed is an error or a warning ("class
      overwritten" among them).

   Exit status 0 when every check holds. */

#include <atomic>
#include <cmath>
#include <condition_variable>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <dlfcn.h>
#include <mutex>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

#include "z_libpd.h"

#include "libpd_common.h"

#ifndef PDINSTANCE
#error "build with -DPDINSTANCE: the multi-instance API of z_libpd.h"
#endif

#ifdef BRYL_LINKED
extern "C" void bryl_tilde_setup(void);
#endif

using libpd_test::has;

namespace
{

constexpr int CHANNELS = 3;
constexpr int RATE = 48000;
/* 626 ticks of 64 samples: the 200-sample delay passed 200 times */
constexpr int TICKS = 626;

std::atomic<int> passed{0}, failed{0};
std::mutex print_lock;

void report(bool ok, const std::string &name, const std::string &detail)
{
    (ok ? passed : failed)++;
    std::lock_guard<std::mutex> hold(print_lock);
    std::printf("%s  %s: %s\n", ok ? "ok  " : "FAIL", name.c_str(), detail.c_str());
    std::fflush(stdout);
}

/* ---- class_new, counted ----
   Defined here and exported (-Wl,--export-dynamic-symbol), so that the
   module's call binds to it, as does the linked copy's; each call goes on to
   libpd's own.  In double precision m_pd.h names it class_new64. */
std::atomic<int> bryl_classes{0};

#define BRYL_STR2(x) #x
#define BRYL_STR(x) BRYL_STR2(x)

} // namespace

extern "C" t_class *class_new(t_symbol *name, t_newmethod newmethod, t_method freemethod, size_t size, int flags,
                              t_atomtype arg1, ...)
{
    typedef t_class *(*t_real)(t_symbol *, t_newmethod, t_method, size_t, int, t_atomtype, ...);
    static const t_real real = (t_real)dlsym(RTLD_NEXT, BRYL_STR(class_new));
    /* the argument types, up to Pd's six, then A_NULL */
    t_atomtype a[7] = {arg1, A_NULL, A_NULL, A_NULL, A_NULL, A_NULL, A_NULL};
    va_list ap;
    va_start(ap, arg1);
    for (int k = 1; k < 7 && a[k - 1] != A_NULL; k++)
        a[k] = (t_atomtype)va_arg(ap, int);
    va_end(ap);
    if (name && std::strcmp(name->s_name, "bryl~") == 0)
    {
        bryl_classes++;
        std::lock_guard<std::mutex> hold(print_lock);
        std::printf("# class_new for bryl~ in instance %d\n", pd_this->pd_instanceno);
    }
    return real(name, newmethod, freemethod, size, flags, a[0], a[1], a[2], a[3], a[4], a[5], a[6], A_NULL);
}

namespace
{

/* One instance: its Pd, what it printed, its inputs and outputs. */
struct Instance
{
    std::string name;
    t_pdinstance *pd = nullptr;
    std::uint32_t seed = 0;
    bool freed_midway = false;
    libpd_test::Printed printed;
    std::vector<float> in[CHANNELS];
    std::vector<t_sample> inbuf, outbuf;
    void *patch = nullptr;
    t_gotfn creator = nullptr;
    int calls = 0, errors = 0, ticks_done = 0;
};

/* Every instance prints on the thread that runs it. */
thread_local Instance *current = nullptr;

void print_hook(const char *s)
{
    if (current)
        current->printed.add(s);
}

/* The instance this thread now runs: libpd's current instance, and the
   print hook, which is the instance's own. */
void enter(Instance &x)
{
    libpd_set_instance(x.pd);
    current = &x;
    libpd_set_printhook(print_hook);
    libpd_set_verbose(1); /* the loader names every file it tries */
}

t_gotfn creator_here()
{
    return zgetfn(&pd_objectmaker, gensym("bryl~"));
}

/* A simple barrier: every thread waits here until all have come. */
struct Barrier
{
    std::mutex m;
    std::condition_variable cv;
    int count, waiting = 0, round = 0;
    explicit Barrier(int n) : count(n) {}
    void arrive()
    {
        std::unique_lock<std::mutex> hold(m);
        const int r = round;
        if (++waiting == count)
        {
            waiting = 0;
            round++;
            cv.notify_all();
        }
        else
            cv.wait(hold, [&] { return round != r; });
    }
};

const char *PATCH = "#N canvas 0 0 450 300 12;\n"
                    "#X obj 10 10 adc~ 1 2 3;\n"
                    "#X obj 10 60 bryl~;\n"
                    "#X obj 10 210 dac~ 1 2 3;\n"
                    "#X obj 150 60 snake~ in 2;\n"
                    "#X obj 150 100 bryl~;\n"
                    "#X obj 150 140 snake~ out 2;\n"
                    "#X connect 0 0 1 0;\n"
                    "#X connect 1 0 2 0;\n"
                    "#X connect 0 1 3 0;\n"
                    "#X connect 0 2 3 1;\n"
                    "#X connect 3 0 4 0;\n"
                    "#X connect 4 0 5 0;\n"
                    "#X connect 5 0 2 1;\n"
                    "#X connect 5 1 2 2;\n";
const char *PROBE = "#N canvas 0 0 450 300 12;\n"
                    "#X obj 10 10 bryl~;\n";

bool write_file(const std::string &path, const char *text)
{
    FILE *f = std::fopen(path.c_str(), "w");
    return f && std::fputs(text, f) >= 0 && std::fclose(f) == 0;
}

void dsp_on()
{
    libpd_start_message(1);
    libpd_add_float(1);
    libpd_finish_message("pd", "dsp");
}

/* Ticks from..to through the instance's patch, in calls of 1 to 64. */
void process(Instance &x, int from, int to)
{
    static const int sizes[] = {1, 3, 7, 2, 16, 5, 64, 11, 1, 29};
    const int n = libpd_blocksize();
    for (int done = from; done < to;)
    {
        int ticks = sizes[x.calls++ % 10];
        if (ticks > to - done)
            ticks = to - done;
        const long at = (long)done * n * CHANNELS;
#if PD_FLOATSIZE == 64
        x.errors += libpd_process_double(ticks, &x.inbuf[at], &x.outbuf[at]) != 0;
#else
        x.errors += libpd_process_float(ticks, &x.inbuf[at], &x.outbuf[at]) != 0;
#endif
        done += ticks;
    }
    x.ticks_done = to;
}

/* Compare the first `ticks` ticks of every output with the model fed that
   channel's input alone, one check per instance.  In double precision
   every output must be a binary32 value widened exactly. */
void compare(const Instance &x, int ticks)
{
    const long n = (long)ticks * libpd_blocksize();
    long subnormals = 0, nonzero = 0;
    for (int chan = 0; chan < CHANNELS; chan++)
    {
        ref::Waveguide w;
        for (long i = 0; i < n; i++)
        {
            const float want = w.next(x.in[chan][i]);
            const t_sample got = x.outbuf[i * CHANNELS + chan];
            if ((double)(float)got != (double)got || !ref::same(want, (float)got))
            {
                char msg[200];
                std::snprintf(msg, sizeof msg, "sample %ld of output %d: expected 0x%08x (%.9g), got %.17g", i,
                              chan + 1, (unsigned)ref::bits(want), (double)want, (double)got);
                report(false, x.name, msg);
                return;
            }
            subnormals += std::fpclassify(want) == FP_SUBNORMAL;
            nonzero += want != 0;
        }
    }
    /* a silent or flushed output would prove nothing */
    if (nonzero < CHANNELS * n / 4 || subnormals < CHANNELS)
    {
        report(false, x.name, "the expected output has too few non-zero or no subnormal samples");
        return;
    }
    char msg[160];
    std::snprintf(msg, sizeof msg, "%d outputs of %ld samples bit for bit (%ld subnormal)%s", CHANNELS, n,
                  subnormals, x.freed_midway ? ", then freed" : "");
    report(true, x.name, msg);
}

/* The lines in which the loader tried a file for bryl~. */
int tried_files(const Instance &x, std::string *succeeded)
{
    int tried = 0;
    for (const auto &line : x.printed.lines)
        if (has(line, "tried") && has(line, "bryl~"))
        {
            tried++;
            if (succeeded && has(line, "succeeded"))
                *succeeded = line;
        }
    return tried;
}

int usage()
{
    std::fprintf(stderr, "usage: instances search|race DIR WORK THREADS | linked WORK THREADS\n");
    return 2;
}

} // namespace

int main(int argc, char **argv)
{
    if (argc < 2)
        return usage();
    const std::string mode = argv[1];
    std::string dir, work;
    int threads = 0;
#ifdef BRYL_LINKED
    if (mode != "linked" || argc != 4)
        return usage();
    work = argv[2], threads = std::atoi(argv[3]);
#else
    if ((mode != "search" && mode != "race") || argc != 5)
        return usage();
    dir = argv[2], work = argv[3], threads = std::atoi(argv[4]);
#endif
    if (threads < 3)
        return usage();
    const std::string tag = mode + ": ";
    const bool race = mode == "race";
    if (!write_file(work + "/bryl-instances.pd", PATCH) || !write_file(work + "/bryl-probe.pd", PROBE))
    {
        std::fprintf(stderr, "instances: can't write into %s\n", work.c_str());
        return 2;
    }
#if PD_FLOATSIZE == 64
    const std::string module_file = dir + "/bryl~.linux-amd64-64.so";
#else
    const std::string module_file = dir + "/bryl~.pd_linux";
#endif

    /* ---- 1. the class, once, where every instance finds it ---- */
    std::vector<Instance> inst(threads + 1);
    Instance &main_x = inst[0];
    main_x.name = "main";
    libpd_init();
    main_x.pd = libpd_main_instance();
    enter(main_x);
    libpd_clear_search_path();
    inst[1].name = "early";
    inst[1].pd = libpd_new_instance();
    enter(inst[1]);
    const bool early_had = creator_here() != nullptr;
    enter(main_x);
#ifdef BRYL_LINKED
    bryl_tilde_setup();
#else
    if (!race)
    {
        libpd_add_to_search_path(dir.c_str());
        main_x.patch = libpd_openfile("bryl-probe.pd", work.c_str());
    }
#endif
    t_gotfn creator = creator_here();
    std::string loaded;
    tried_files(main_x, &loaded);
    char self[4096];
    const ssize_t len = readlink("/proc/self/exe", self, sizeof self - 1);
    self[len > 0 ? len : 0] = 0;
#ifdef BRYL_LINKED
    const std::string creator_file = self;
#else
    const std::string creator_file = module_file;
#endif
    const bool where = libpd_test::file_of((void *)creator) == creator_file &&
#ifdef BRYL_LINKED
                       loaded.empty();
#else
                       has(loaded, module_file.c_str());
#endif
    if (!race)
        report(where, tag + "load",
           "[bryl~]'s creator in " + libpd_test::file_of((void *)creator) + " (expected " + creator_file +
               "); loader said '" + loaded + "'");
    enter(inst[1]);
    const t_gotfn early_creator = creator_here();
    inst[2].name = "late";
    inst[2].pd = libpd_new_instance();
    enter(inst[2]);
    const t_gotfn late_creator = creator_here();
    if (!race)
        report(!early_had && early_creator == creator && late_creator == creator && bryl_classes == 1,
           tag + "one class for every instance",
           "class_new called " + std::to_string(bryl_classes.load()) +
               " time(s) for bryl~; its creator known in the instance made before it: " +
               (early_creator == creator ? "yes" : "no") + " (before: " + (early_had ? "yes" : "no") +
               "), in the one made after it: " + (late_creator == creator ? "yes" : "no"));

    /* ---- 2. every instance on a thread of its own ---- */
    for (int k = 3; k <= threads; k++)
    {
        inst[k].name = "instance " + std::to_string(k);
        inst[k].pd = libpd_new_instance();
    }
    for (int k = 1; k <= threads; k++)
    {
        Instance &x = inst[k];
        if (k > 2)
            x.name = "instance " + std::to_string(k);
        x.seed = 0x9e3779b9u * (std::uint32_t)k + 0x7f4a7c15u;
        const long n = (long)TICKS * libpd_blocksize();
        for (int c = 0; c < CHANNELS; c++)
            x.in[c] = libpd_test::stream(x.seed + 0x1000193u * (std::uint32_t)c, n);
        x.inbuf.resize(n * CHANNELS);
        x.outbuf.assign(n * CHANNELS, (t_sample)-7);
        for (long i = 0; i < n; i++)
            for (int c = 0; c < CHANNELS; c++)
                x.inbuf[i * CHANNELS + c] = x.in[c][i];
    }
    /* every input its own: the noise of each pair of channels differs */
    int same_inputs = 0;
    for (int j = 1; j <= threads * CHANNELS; j++)
        for (int k = 1; k < j; k++)
            same_inputs += inst[(j - 1) / CHANNELS + 1].in[(j - 1) % CHANNELS] ==
                           inst[(k - 1) / CHANNELS + 1].in[(k - 1) % CHANNELS];
    report(same_inputs == 0, tag + "inputs",
           std::to_string(threads * CHANNELS) + " input channels, " + std::to_string(same_inputs) +
               " pairs of them alike");
    /* the one freed midway: not the first nor the last made */
    inst[threads / 2 + 1].freed_midway = true;

    /* The setup function each thread calls again: the linked copy, or the
       loaded module's own (its file opened again, which loads nothing). */
    void (*setup)(void) = nullptr;
#ifdef BRYL_LINKED
    setup = bryl_tilde_setup;
#else
    void *handle = dlopen(module_file.c_str(), RTLD_NOW | RTLD_NOLOAD);
    if (handle)
        setup = (void (*)(void))dlsym(handle, "bryl_tilde_setup");
#endif
    if (!race) /* there the module is not loaded yet */
        report(setup != nullptr, tag + "setup function",
               setup ? "found" : "the module's bryl_tilde_setup not found");

    Barrier opened(threads), halfway(threads);
    std::vector<std::thread> pool;
    for (int k = 1; k <= threads; k++)
        pool.emplace_back([&, k] {
            Instance &x = inst[k];
            enter(x);
            libpd_clear_search_path();
#ifndef BRYL_LINKED
            libpd_add_to_search_path(dir.c_str());
#endif
            libpd_init_audio(CHANNELS, CHANNELS, RATE);
            dsp_on();
            opened.arrive(); /* all set up: now the setup calls and the patches, together */
            if (setup)
                setup();
            x.patch = libpd_openfile("bryl-instances.pd", work.c_str());
            x.creator = creator_here();
            opened.arrive();
            process(x, 0, TICKS / 2);
            halfway.arrive();
            if (x.freed_midway)
            {
                /* objects and all, while the others run on */
                libpd_free_instance(x.pd);
                x.pd = nullptr;
                current = nullptr;
                return;
            }
            process(x, TICKS / 2, TICKS);
        });
    for (auto &t : pool)
        t.join();

    /* ---- 3. what each instance did ---- */
    int no_patch = 0, other_creator = 0, trying = 0, loaders = 0, errors = 0;
    std::string bad;
    if (race) /* whichever came first loaded the module */
        creator = inst[1].creator;
    for (int k = 1; k <= threads; k++)
    {
        Instance &x = inst[k];
        x.printed.flush();
        no_patch += x.patch == nullptr;
        other_creator += x.creator != creator;
        std::string ok;
        if (tried_files(x, &ok) > 0)
        {
            trying++;
            std::printf("# %s tried files for bryl~: %s\n", x.name.c_str(), ok.c_str());
        }
        loaders += has(ok, module_file.c_str());
        errors += x.errors;
        for (const auto &line : libpd_test::complaints(x.printed.lines))
            bad += "\n      | " + x.name + ": " + line;
        compare(x, x.ticks_done);
    }
    if (race)
        report(loaders >= 1 && loaders == trying && libpd_test::file_of((void *)creator) == module_file,
               tag + "load",
               std::to_string(loaders) + " of the instances loaded " + module_file + ", " +
                   std::to_string(trying) + " tried files for bryl~; creator in " +
                   libpd_test::file_of((void *)creator));
    main_x.printed.flush();
    for (const auto &line : libpd_test::complaints(main_x.printed.lines))
        bad += "\n      | main: " + line;
    report(no_patch == 0 && other_creator == 0 && errors == 0, tag + "patches",
           std::to_string(threads) + " instances on " + std::to_string(threads) +
               " threads opened the patch, found the one creator and processed (" + std::to_string(no_patch) +
               " not opened, " + std::to_string(other_creator) + " another creator, " + std::to_string(errors) +
               " calls failed); instance " + std::to_string(threads / 2 + 1) + " freed halfway");
    /* Where the instances race to load the module, more than one may run
       the loader: libpd 0.57.1 lets go of its global lock for a moment
       while it makes an object box, and another instance's patch can then
       look for [bryl~] before its class is made.  The module's setup makes
       the class once all the same. */
    report(bryl_classes == 1 && (race ? trying >= 1 : trying == 0), tag + "setup once",
           "class_new called " + std::to_string(bryl_classes.load()) + " time(s) for bryl~" +
               (setup ? " after " + std::to_string(threads) + " more calls of bryl_tilde_setup" : std::string()) +
               "; " + std::to_string(trying) + " of the " + std::to_string(threads) +
               " instances tried files for bryl~");
    report(bad.empty(), tag + "printed", bad.empty() ? "no error or warning from any instance" : bad);

    for (int k = 1; k <= threads; k++)
        if (inst[k].pd)
        {
            enter(inst[k]);
            if (inst[k].patch)
                libpd_closefile(inst[k].patch);
            libpd_free_instance(inst[k].pd);
        }
    std::printf("%s: %d passed, %d failed\n", mode.c_str(), passed.load(), failed.load());
    return failed != 0;
}
