/* bryl~ multichannel signals: what the running Pd offers, and the models of
   channels 1 to C-1 (see bryl_channels.h). */

#include "bryl_channels.h"

#include <cstddef>

#if defined(_WIN32)
#include <windows.h>
#endif

/* Multichannel signals came with Pd 0.54: its m_pd.h has the channel count
   in t_signal and declares signal_setmultiout.  A module built against an
   older m_pd.h (a user's build on a system with Pd 0.53) is the one-channel
   object, in every Pd. */
#if defined(CLASS_MULTICHANNEL)
#define BRYL_MULTICHANNEL 1

typedef void (*t_bryl_setmultiout)(t_signal **sig, int nchans);

/* The running Pd's signal_setmultiout, or 0 where it has none: the one
   answer the rest of this file reads.  Written once, in the first call of
   bryl_tilde_setup, which publishes it to every thread (src/bryl~.cpp). */
static t_bryl_setmultiout bryl_setmultiout;

/* The function is looked up in the host that is running, never imported:
   a module that imported it would not load in Pd 0.53, nor in a Windows Pd
   whose pd.dll lacks it.  On Windows the host's functions live in whichever
   DLL gave us gensym (pd.dll, pd64.dll, or an app's libpd).  Elsewhere the
   reference is weak: the loader binds it to the running host's function, or
   to null where the host has none, and the module loads either way.  (dlsym
   would do the same, but would tie the module to the C library it was
   built with: glibc 2.34 moved it and gave it a new symbol version.) */
#if defined(_WIN32)
static t_bryl_setmultiout bryl_find_setmultiout(void)
{
    HMODULE host = 0;
    if (!GetModuleHandleExA(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                            (LPCSTR)(void *)&gensym, &host))
        return 0;
    return (t_bryl_setmultiout)(void *)GetProcAddress(host, "signal_setmultiout");
}
#else
extern "C" __attribute__((weak)) void signal_setmultiout(t_signal **sig, int nchans);
static t_bryl_setmultiout bryl_find_setmultiout(void)
{
    return &signal_setmultiout;
}
#endif
#endif

int bryl_channels_setup(void)
{
#if BRYL_MULTICHANNEL
    /* Before 0.54, t_signal has no s_nchans (the same place holds another
       field) and the flag means nothing: ask the version first. */
    int major = 0, minor = 0, bugfix = 0;
    sys_getversion(&major, &minor, &bugfix);
    if (major > 0 || minor >= 54)
        bryl_setmultiout = bryl_find_setmultiout();
    return bryl_setmultiout ? CLASS_MULTICHANNEL : 0;
#else
    return 0;
#endif
}

int bryl_channels_count(t_signal **sp)
{
#if BRYL_MULTICHANNEL
    if (bryl_setmultiout)
    {
        const int nchans = sp[0]->s_nchans > 1 ? sp[0]->s_nchans : 1;
        bryl_setmultiout(&sp[1], nchans);
        return nchans;
    }
#else
    (void)sp;
#endif
    return 1;
}

int bryl_channels_prepare(t_bryl_channels *c, int nchans, void *owner)
{
    const int want = nchans - 1;
    if (want > c->x_alloc)
    {
        /* The host's allocator grows the block and keeps what it held, or
           leaves the old block as it was, still in use, if there is no
           memory for a bigger one. */
        const std::size_t had = (std::size_t)c->x_alloc * sizeof(t_bryl_model);
        const std::size_t size = (std::size_t)want * sizeof(t_bryl_model);
        t_bryl_model *grown =
            (t_bryl_model *)(c->x_extra ? resizebytes(c->x_extra, had, size) : getbytes(size));
        if (grown)
        {
            c->x_extra = grown;
            c->x_alloc = want;
        }
        else
            pd_error(owner, "bryl~: no memory for %d channels: the first %d run, the others are silent", nchans,
                     c->x_alloc + 1);
    }
    const int have = want < c->x_alloc ? want : c->x_alloc;
    /* The chain before this one ran: its channels are the ones that hold
       the state.  Channels it did not have start from the initial record,
       also where an earlier, wider chain left a model behind. */
    if (c->x_ran)
        c->x_used = c->x_sched;
    for (int k = c->x_used; k < have; k++)
        bryl_tilde_init(&c->x_extra[k]);
    c->x_sched = have;
    c->x_ran = 0;
    return have + 1;
}

void bryl_channels_free(t_bryl_channels *c)
{
    if (c->x_extra)
        freebytes(c->x_extra, (size_t)c->x_alloc * sizeof(t_bryl_model));
    c->x_extra = 0;
    c->x_alloc = c->x_used = c->x_sched = c->x_ran = 0;
}
