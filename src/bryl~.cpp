/* ---- bryl~ - a 99-node waveguide: the input, 200 samples later, a third as loud ---- */

#include <cstddef>

#include "m_pd.h"

#include "bryl_channels.h"
#include "bryl_model.h"

/* The host finds the module by this one symbol; everything else stays hidden
   (built with -fvisibility=hidden) so that no other library's symbols can
   stand in for ours, nor ours for theirs. */
#if defined(_WIN32)
#define BRYL_EXPORT extern "C" __declspec(dllexport)
#else
#define BRYL_EXPORT extern "C" __attribute__((visibility("default")))
#endif

static t_class *bryl_tilde_class;

struct t_bryl_tilde
{
    t_object x_obj;              /* host's object header */
    t_float x_f;                 /* main inlet's scalar while no signal is connected */
    t_bryl_model x_model;        /* the whole state of the waveguide: channel 0 */
    t_bryl_channels x_channels;  /* channels 1 and up of a multichannel signal */
};

/* Each field right after the one before it, with no more room between them
   than its type's alignment asks: 32-bit ARM aligns a double-precision
   Pd's t_float to 8 bytes after a 28-byte header. */
static constexpr std::size_t bryl_after(std::size_t end, std::size_t align)
{
    return (end + align - 1) / align * align;
}
static_assert(offsetof(t_bryl_tilde, x_obj) == 0, "object header comes first");
static_assert(offsetof(t_bryl_tilde, x_f) == bryl_after(sizeof(t_object), alignof(t_float)),
              "inlet scalar follows the header");
static_assert(offsetof(t_bryl_tilde, x_model) ==
                  bryl_after(offsetof(t_bryl_tilde, x_f) + sizeof(t_float), alignof(t_bryl_model)),
              "model record follows the inlet scalar");

static void *bryl_tilde_new(void)
{
    t_bryl_tilde *x = (t_bryl_tilde *)pd_new(bryl_tilde_class);
    bryl_tilde_init(&x->x_model);
    x->x_channels = t_bryl_channels{0, 0, 0, 0, 0}; /* no other channel yet */
    /* The symbol is looked up, not taken from the host's data: a Pd built for
       several instances in one process keeps one "signal" symbol in each
       instance and exports no s_signal at all. */
    outlet_new(&x->x_obj, gensym("signal"));
    return x;
}

/* The whole block through the model at once: each input sample is read
   before the output at its position is written, so in and out may be one
   vector. */
static inline void bryl_tilde_perform_block(t_bryl_model *m, const t_sample *in, t_sample *out, int n)
{
    if constexpr (sizeof(t_sample) == sizeof(float))
        bryl_tilde_run(m, (const float *)in, (float *)out, n);
    else
    {
        /* A double-precision host: the model takes and gives binary32, so a
           stretch of samples goes through a small buffer, read in full
           before the same stretch of the output is written. */
        float buf[64];
        for (int i = 0; i < n; i += 64)
        {
            const int len = n - i < 64 ? n - i : 64;
            for (int j = 0; j < len; j++)
                buf[j] = (float)in[i + j];
            bryl_tilde_run(m, buf, buf, len);
            for (int j = 0; j < len; j++)
                out[i + j] = buf[j];
        }
    }
}

static t_int *bryl_tilde_perform(t_int *w)
{
    t_bryl_tilde *x = (t_bryl_tilde *)(w[1]);
    const t_sample *in = (const t_sample *)(w[2]);
    t_sample *out = (t_sample *)(w[3]);
    const int n = (int)(w[4]);
    t_bryl_model *m = &x->x_model;

    x->x_channels.x_ran = 1; /* this chain's channels now hold the state */
    /* The model keeps its subnormals; the host's mode comes back unchanged. */
    const t_bryl_fpmode host = bryl_tilde_fpmode_enter();
    bryl_tilde_perform_block(m, in, out, n);
    bryl_tilde_fpmode_leave(host);
    return w + 5;
}

/* A multichannel signal: nchans channels of n samples each, one after
   another in both vectors, each channel through its own model as a
   one-channel object would run it.  Channels from nmodels on have no model
   (no memory could be had for them) and are silent. */
static t_int *bryl_tilde_perform_channels(t_int *w)
{
    t_bryl_tilde *x = (t_bryl_tilde *)(w[1]);
    const t_sample *in = (const t_sample *)(w[2]);
    t_sample *out = (t_sample *)(w[3]);
    const int n = (int)(w[4]);
    const int nchans = (int)(w[5]);
    const int nmodels = (int)(w[6]);

    x->x_channels.x_ran = 1;
    const t_bryl_fpmode host = bryl_tilde_fpmode_enter();
    bryl_tilde_perform_block(&x->x_model, in, out, n);
    for (int k = 1; k < nmodels; k++)
        bryl_tilde_perform_block(bryl_channels_model(&x->x_channels, k), in + k * n, out + k * n, n);
    bryl_tilde_fpmode_leave(host);
    for (int i = nmodels * n; i < nchans * n; i++)
        out[i] = 0;
    return w + 7;
}

static void bryl_tilde_dsp(t_bryl_tilde *x, t_signal **sp)
{
    const int nchans = bryl_channels_count(sp);
    if (nchans == 1)
    {
        dsp_add(bryl_tilde_perform, 4, x, sp[0]->s_vec, sp[1]->s_vec, (t_int)sp[0]->s_n);
        bryl_channels_prepare(&x->x_channels, 1, x);
        return;
    }
    const int nmodels = bryl_channels_prepare(&x->x_channels, nchans, x);
    dsp_add(bryl_tilde_perform_channels, 6, x, sp[0]->s_vec, sp[1]->s_vec, (t_int)sp[0]->s_n, (t_int)nchans,
            (t_int)nmodels);
}

static void bryl_tilde_free(t_bryl_tilde *x)
{
    bryl_channels_free(&x->x_channels);
}

/* The module's process-wide state (the class here, the host's
   signal_setmultiout in bryl_channels.cpp) is written by the first call of
   bryl_tilde_setup and only read after it.  (The code path, src/model/cpu.h,
   is chosen by static initialisation, when the module is loaded.)  A Pd
   built for several instances in one process calls setup once in the
   process, when the first instance loads the module: class_new gives the
   class to every instance there is, and every instance made later takes it
   over.  But instances that open patches at once, before the module is
   loaded, may each run the loader (libpd 0.57.1 lets go of its lock while
   making an object), and an app that links the module in may call setup
   once per instance, on each instance's thread, at the same time: the
   first call makes the class, the others wait until it is made and change
   nothing.
   (Measured in libpd 0.57.1: a second class_new makes a second class, Pd
   warns in every instance that class 'bryl~' was overwritten, and
   bryl_tilde_class changes under the objects being made on other threads;
   two at once corrupt the host's method tables, and the allocator aborts.)
   No lock of the host's is used: Pd's are not for externals, and not in
   every Pd.  The compiler's atomic built-ins (GCC's and clang's), not
   <atomic>: the macOS build has no C++ library headers. */
static int bryl_tilde_setup_state = 0; /* 0 not yet, 1 being made, 2 made; atomic access only */

/* The class where the model can run. */
static void bryl_tilde_make_class(void)
{
    /* CLASS_MULTICHANNEL only where the running Pd has multichannel signals;
       elsewhere the class is the plain one-channel signal class. */
    const int flags = CLASS_DEFAULT | bryl_channels_setup();
    bryl_tilde_class = class_new(gensym("bryl~"), (t_newmethod)bryl_tilde_new, (t_method)bryl_tilde_free,
                                 sizeof(t_bryl_tilde), flags, A_NULL);
    /* The left inlet is the main signal inlet, with x_f as its scalar.  This
       is what CLASS_MAINSIGNALIN computes, written with offsetof: the macro
       takes the address of a field through a null pointer, which is
       undefined behaviour that sanitizers rightly report. */
    class_domainsignalin(bryl_tilde_class, (int)offsetof(t_bryl_tilde, x_f));
    class_addmethod(bryl_tilde_class, (t_method)bryl_tilde_dsp, gensym("dsp"), A_CANT, A_NULL);
}

/* 32-bit x86 (Linux and Windows): the model computes with SSE2 (the x87
   unit would round to its own precision), but Debian's i386 and 32-bit
   Windows also run on CPUs without it (Pentium II and III, Athlon XP),
   where the first SSE2 instruction would kill Pd with everything open.
   There setup asks the CPU first, and registers a class that refuses every
   object and says why: Pd prints the message and "couldn't create", and
   the patch goes on.  What runs before the answer (the loader's
   initialisers, setup, the question) is built without SSE: tests/cross/run
   follows its calls and checks every instruction. */
#if defined(__i386__)
#define BRYL_NO_SSE __attribute__((target("no-sse,fpmath=387")))

/* CPUID leaf 1, EDX bit 26.  Every CPU that Debian's i386 or 32-bit Windows
   runs on has CPUID and its leaf 1. */
static BRYL_NO_SSE bool bryl_tilde_cpu_has_sse2(void)
{
    unsigned eax, ebx, ecx, edx;
    __asm__ __volatile__("cpuid" : "=a"(eax), "=b"(ebx), "=c"(ecx), "=d"(edx) : "a"(1), "c"(0));
    return (edx & (1u << 26)) != 0;
}

static BRYL_NO_SSE void *bryl_tilde_new_refused(void)
{
    pd_error(nullptr, "bryl~: this CPU has no SSE2, which bryl~'s exact arithmetic needs "
                      "(a Pentium 4, an Athlon 64 or any later x86 CPU has it)");
    return nullptr;
}
#else
#define BRYL_NO_SSE
#endif

BRYL_EXPORT BRYL_NO_SSE void bryl_tilde_setup(void)
{
    int expected = 0;
    if (!__atomic_compare_exchange_n(&bryl_tilde_setup_state, &expected, 1, false, __ATOMIC_ACQUIRE,
                                     __ATOMIC_ACQUIRE))
    {
        /* The acquire pairs with the release below: this thread then sees
           the class and everything the first call set. */
        while (__atomic_load_n(&bryl_tilde_setup_state, __ATOMIC_ACQUIRE) != 2)
        {
        }
        return;
    }
#if defined(__i386__)
    if (!bryl_tilde_cpu_has_sse2())
        bryl_tilde_class = class_new(gensym("bryl~"), (t_newmethod)bryl_tilde_new_refused, 0, sizeof(t_object),
                                     CLASS_NOINLET, A_NULL);
    else
#endif
        bryl_tilde_make_class();
    __atomic_store_n(&bryl_tilde_setup_state, 2, __ATOMIC_RELEASE);
}
