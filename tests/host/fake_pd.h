/* A stand-in for the Pd host, for tests of a module's host boundary.

   It defines, with C linkage and the signatures of m_pd.h, the host functions
   a signal external calls -- class_new (class_new64 at double precision),
   gensym, class_domainsignalin, class_addmethod, pd_new, outlet_new, dsp_add,
   sys_getversion, getbytes, resizebytes, freebytes, pd_error and, built
   against an m_pd.h with multichannel signals (Pd 0.54 and later),
   signal_setmultiout -- and the symbol s_signal.

   Which Pd it stands in for: version 0.55.2 with multichannel signals when
   built against such an m_pd.h, 0.53.1 without otherwise.  The environment
   variable FAKE_PD_VERSION (e.g. "0.53.1") makes it report another version
   (an older one has no multichannel signals, and the place of s_nchans in a
   signal descriptor holds another field's value, as in Pd 0.53); built with
   -DFAKE_PD_NO_SETMULTIOUT it has no signal_setmultiout at all, as a
   Windows pd.dll of an older Pd.  It records everything the module asks of it,
   and gives the test the host's side: create an object through the
   registered constructor, build its part of the signal chain by calling its
   "dsp" method, run the perform routines that method scheduled.

   Only standard C++ here, so that the same sources build into a test
   executable (POSIX: linked with -rdynamic, so that a dlopen'ed module
   resolves its host symbols here) or into a Windows pd.dll (MinGW, with
   -DPD_INTERNAL so that m_pd.h exports them), at either float size.
   Loading the module itself is in loader.h.

   A single-threaded, single-instance host: one global record of calls. */

#ifndef FAKE_PD_H
#define FAKE_PD_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "m_pd.h"

/* On Windows the stand-in is a DLL (pd.dll) that exports this C++ API beside
   the host functions; it follows m_pd.h's convention: exported when built
   with PD_INTERNAL, imported otherwise. */
#if defined(_WIN32)
#if defined(PD_INTERNAL)
#define FAKE_PD_API __declspec(dllexport)
#else
#define FAKE_PD_API __declspec(dllimport)
#endif
#else
#define FAKE_PD_API
#endif

namespace fake_pd
{

/* A method as registered with class_addmethod: selector and argument types,
   the terminating A_NULL not included. */
struct Method
{
    t_symbol *sel;
    t_method fn;
    std::vector<t_atomtype> args;
};

} // namespace fake_pd

/* The host's class record: what class_new and friends were told. */
struct _class
{
    t_symbol *c_name;
    t_newmethod c_new;
    t_method c_free;
    std::size_t c_size;
    int c_flags;
    int c_floatsize;                  /* 32 if registered through class_new, 64 through class_new64 */
    std::vector<t_atomtype> c_args;   /* creation arguments, without the A_NULL */
    int c_signalin_calls;             /* how often class_domainsignalin was called */
    int c_signalin_onset;             /* its last onset; -1 if never called */
    std::vector<fake_pd::Method> c_methods;
};

/* One outlet, linked into its owner's header (te_outlet) as the host does. */
struct _outlet
{
    t_object *o_owner;
    t_symbol *o_type; /* &s_signal for a signal outlet, 0 for a control outlet */
    struct _outlet *o_next;
};

namespace fake_pd
{

/* One dsp_add call.  w is the perform argument vector as the host builds it:
   w[0] belongs to the host (it holds the routine), w[1..nargs] are the
   arguments in order, and one element of end marker follows.  A perform
   routine that takes nargs arguments must return &w[nargs + 1]. */
struct DspCall
{
    t_perfroutine fn;
    int nargs;
    std::vector<t_int> w;
    t_int arg(int i) const { return w[i + 1]; } /* i-th argument, from 0 */
    t_int *end() { return w.data() + nargs + 1; }
};

/* class_new (class_new64 for floatsize 64), class_addmethod and dsp_add
   with their variable arguments in memory, one 64-bit word each (an int in
   the word's low 32 bits), for a loader that bridges a calling convention
   which passes them so: Apple's arm64 puts every variable argument in its
   own 8-byte stack slot, where the host functions' va_arg looks in
   registers.  Otherwise the same as the host functions. */
FAKE_PD_API t_class *class_new_words(int floatsize, t_symbol *name, t_newmethod newmethod, t_method freemethod,
                                     size_t size, int flags, t_atomtype arg1, const std::uint64_t *words);
FAKE_PD_API void class_addmethod_words(t_class *c, t_method fn, t_symbol *sel, t_atomtype arg1,
                                       const std::uint64_t *words);
FAKE_PD_API void dsp_add_words(t_perfroutine f, int n, const std::uint64_t *words);

/* Everything the module has done since the host started (or since reset()). */
struct Record
{
    std::vector<t_class *> classes;  /* in the order of registration */
    std::vector<t_outlet *> outlets; /* every outlet created, in order */
    std::vector<DspCall> dsp_calls;  /* every dsp_add call, in order */
    std::vector<std::string> errors; /* calls the host refused or did not expect */
    std::vector<std::string> posts;  /* what pd_error printed to the Pd window, formatted */
    int setmultiout_calls = 0;       /* signal_setmultiout calls */
};
FAKE_PD_API Record &record();

/* Forget outlets, dsp calls, errors and posts (classes stay registered, as a
   loaded module's do). */
FAKE_PD_API void reset();

/* Byte that pd_new fills the fields of new objects with (everything after
   the header, which is zeroed and gets the class pointer).  The real host
   zero-fills; anything else is for tests that a constructor sets what it
   must.  Returns the previous value. */
FAKE_PD_API int set_fill(int byte);

/* The registered class of that name, or 0. */
FAKE_PD_API t_class *find_class(const char *name);
/* The method registered under that selector, or 0. */
FAKE_PD_API const Method *find_method(const t_class *c, const char *selector);

/* Create an object through the class's constructor (classes without
   creation arguments only); 0 if the constructor returns 0. */
FAKE_PD_API t_object *create(t_class *c);
/* Free an object: its class's free method if it has one, then its outlets
   and its memory. */
FAKE_PD_API void destroy(t_object *obj);
/* The outlets created for this object, in order. */
FAKE_PD_API std::vector<t_outlet *> outlets_of(const t_object *obj);
/* The scalar of the main signal inlet (at the class's signal-inlet onset),
   where the host stores a float that arrives at the left inlet; 0 if the
   class has no main signal inlet. */
FAKE_PD_API t_float *main_inlet_scalar(t_object *obj);

/* Build the object's part of the signal chain as the host does: fill an input
   and an output signal descriptor (s_n = n, s_vec, sample rate sr) and call
   the class's "dsp" method with {input, output}.  Returns the dsp_add calls
   that this made (they are in record().dsp_calls too). */
FAKE_PD_API std::vector<DspCall> dsp(t_object *obj, t_sample *in, t_sample *out, int n, t_float sr = 44100);

/* Whether this host has multichannel signals (version 0.54 or later and
   signal_setmultiout). */
FAKE_PD_API bool multichannel();

/* The version sys_getversion reports. */
FAKE_PD_API void version(int *major, int *minor, int *bugfix);

/* getbytes and resizebytes fail (return 0, as the host's do when memory
   runs out) for blocks larger than this many bytes; returns the previous
   limit (no limit: SIZE_MAX). */
FAKE_PD_API std::size_t set_alloc_limit(std::size_t bytes);
/* Bytes handed out by getbytes and resizebytes and not yet freed. */
FAKE_PD_API std::size_t bytes_in_use();

/* The signal chain for a multichannel signal: the input has nchans channels
   of n samples, one after another in `in`; the output is what the dsp
   method makes with signal_setmultiout, in a vector the host owns (valid
   until the next reset()).  As Pd: a class without CLASS_MULTICHANNEL gets
   no dsp call for a multichannel input (an error is recorded), and a host
   without multichannel signals has no such input. */
struct Chain
{
    std::vector<DspCall> calls;
    t_sample *out = 0; /* the output vector */
    int nchans = 0;    /* the output's channel count */
};
FAKE_PD_API Chain dsp_channels(t_object *obj, t_sample *in, int n, int nchans, t_float sr = 44100);

/* pd_error with its variable arguments as words (see class_new_words):
   %d takes an int, %s a string, %% is a percent sign. */
FAKE_PD_API void pd_error_words(const void *object, const char *fmt, const std::uint64_t *words);

/* Run one scheduled perform routine once, as the host does each block, on
   the vectors it was scheduled with.  Returns what the routine returned. */
FAKE_PD_API t_int *perform(DspCall &call);

/* dsp() then perform() on each call: one block of n samples through the
   object.  True if every routine returned just past its arguments. */
FAKE_PD_API bool run_block(t_object *obj, t_sample *in, t_sample *out, int n);

} // namespace fake_pd

#endif
