/* The stand-in host: the host functions a signal external calls, written from
   m_pd.h, and the host's side of object creation and the signal chain.
   Standard C++ only (see fake_pd.h). */

#include "fake_pd.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>

/* At double precision m_pd.h renames class_new to class_new64; the host
   provides both names, and notes which one a module called. */
#ifdef class_new
#undef class_new
extern "C" {
EXTERN t_class *class_new(t_symbol *name, t_newmethod newmethod, t_method freemethod, size_t size, int flags,
                          t_atomtype arg1, ...);
}
#endif

/* An m_pd.h of Pd 0.54 or later: signals have channels. */
#if defined(CLASS_MULTICHANNEL)
#define FAKE_PD_CHANNELS 1
#endif

namespace fake_pd
{
namespace
{

/* Argument lists end at A_NULL; a list this long means the caller forgot it. */
constexpr int MAX_ARGS = 16;

struct State
{
    Record rec;
    int fill = 0;
    std::map<std::string, t_symbol *> symbols;
    std::vector<std::unique_ptr<t_class>> class_store;
    std::vector<void *> objects;
    int version[3] = {-1, 0, 0};                     /* read on first use */
    std::size_t alloc_limit = SIZE_MAX;              /* getbytes fails above it */
    std::map<void *, std::size_t> blocks;            /* getbytes' blocks and their sizes */
    std::vector<std::unique_ptr<t_signal>> signals;  /* made by signal_setmultiout */
    std::vector<std::unique_ptr<t_sample[]>> vectors; /* their samples */
    t_sample *out_wanted = 0;                        /* where the next output goes, if the caller says */
};

State &state()
{
    static State s;
    return s;
}

void error(const std::string &what)
{
    state().rec.errors.push_back(what);
}

/* The argument types that follow arg1, up to A_NULL; next() gives the next
   variable argument as an int (va_arg in the host functions themselves). */
template <class Next>
std::vector<t_atomtype> arg_list(t_atomtype first, Next next, const char *who)
{
    std::vector<t_atomtype> args;
    for (t_atomtype a = first; a != A_NULL; a = (t_atomtype)next())
    {
        if ((int)args.size() == MAX_ARGS)
        {
            error(std::string(who) + ": argument list not terminated by A_NULL");
            break;
        }
        args.push_back(a);
    }
    return args;
}

t_class *new_class(int floatsize, t_symbol *name, t_newmethod newmethod, t_method freemethod, size_t size,
                   int flags, std::vector<t_atomtype> args)
{
    State &s = state();
    s.class_store.emplace_back(new struct _class());
    t_class *c = s.class_store.back().get();
    c->c_name = name;
    c->c_new = newmethod;
    c->c_free = freemethod;
    c->c_size = size;
    c->c_flags = flags;
    c->c_floatsize = floatsize;
    c->c_args = std::move(args);
    c->c_signalin_calls = 0;
    c->c_signalin_onset = -1;
    s.rec.classes.push_back(c);
    if (size < sizeof(t_object))
        error("class_new: size smaller than the object header");
    if (floatsize != PD_FLOATSIZE)
        error("class_new: module registered at float size " + std::to_string(floatsize) + ", host is " +
              std::to_string(PD_FLOATSIZE));
    return c;
}

bool known_class(const t_class *c)
{
    for (const t_class *k : state().rec.classes)
        if (k == c)
            return true;
    return false;
}

void add_method(t_class *c, t_method fn, t_symbol *sel, std::vector<t_atomtype> args)
{
    if (!known_class(c))
    {
        error("class_addmethod: unknown class");
        return;
    }
    c->c_methods.push_back(Method{sel, fn, std::move(args)});
}

/* dsp_add's record; next() gives the next argument as a t_int. */
template <class Next>
void add_dsp(t_perfroutine f, int n, Next next)
{
    DspCall call;
    call.fn = f;
    call.nargs = n;
    call.w.assign((std::size_t)n + 2, 0);
    std::memcpy(&call.w[0], &f, sizeof f < sizeof(t_int) ? sizeof f : sizeof(t_int));
    for (int i = 0; i < n; i++)
        call.w[i + 1] = next();
    state().rec.dsp_calls.push_back(std::move(call));
}

/* The version this host stands in for (see fake_pd.h). */
const int *host_version()
{
    State &s = state();
    if (s.version[0] < 0)
    {
#if FAKE_PD_CHANNELS
        int v[3] = {0, 55, 2};
#else
        int v[3] = {0, 53, 1};
#endif
        if (const char *env = std::getenv("FAKE_PD_VERSION"))
            std::sscanf(env, "%d.%d.%d", &v[0], &v[1], &v[2]);
        std::memcpy(s.version, v, sizeof v);
    }
    return s.version;
}

/* An allocation of the host's allocator, or 0 past the limit. */
void *allocate(std::size_t bytes)
{
    State &s = state();
    if (bytes > s.alloc_limit)
        return 0;
    void *p = std::calloc(bytes ? bytes : 1, 1);
    if (p)
        s.blocks[p] = bytes;
    return p;
}

/* The block p of `bytes` bytes, as the module says; false (and an error)
   if the host handed out no such block. */
bool known_block(void *p, std::size_t bytes, const char *who)
{
    std::map<void *, std::size_t>::iterator b = state().blocks.find(p);
    if (b == state().blocks.end())
    {
        error(std::string(who) + ": not a block from getbytes");
        return false;
    }
    if (b->second != bytes)
        error(std::string(who) + ": block of " + std::to_string(b->second) + " bytes given as " +
              std::to_string(bytes));
    return true;
}

} // namespace
} // namespace fake_pd

using namespace fake_pd;

/* ---- the host functions, with the signatures of m_pd.h ---- */

extern "C" {

t_symbol s_signal = {"signal", 0, 0};

t_symbol *gensym(const char *name)
{
    std::map<std::string, t_symbol *> &symbols = state().symbols;
    if (symbols.empty())
        symbols[s_signal.s_name] = &s_signal;
    t_symbol *&sym = symbols[name];
    if (!sym)
    {
        /* symbols live as long as the process, as the host's do */
        char *copy = new char[std::strlen(name) + 1];
        std::strcpy(copy, name);
        sym = new t_symbol{copy, 0, 0};
    }
    return sym;
}

t_class *class_new(t_symbol *name, t_newmethod newmethod, t_method freemethod, size_t size, int flags,
                   t_atomtype arg1, ...)
{
    va_list ap;
    va_start(ap, arg1);
    std::vector<t_atomtype> args = arg_list(arg1, [&] { return va_arg(ap, int); }, "class_new");
    va_end(ap);
    return new_class(32, name, newmethod, freemethod, size, flags, std::move(args));
}

t_class *class_new64(t_symbol *name, t_newmethod newmethod, t_method freemethod, size_t size, int flags,
                     t_atomtype arg1, ...)
{
    va_list ap;
    va_start(ap, arg1);
    std::vector<t_atomtype> args = arg_list(arg1, [&] { return va_arg(ap, int); }, "class_new64");
    va_end(ap);
    return new_class(64, name, newmethod, freemethod, size, flags, std::move(args));
}

void class_domainsignalin(t_class *c, int onset)
{
    if (!known_class(c))
    {
        error("class_domainsignalin: unknown class");
        return;
    }
    c->c_signalin_calls++;
    c->c_signalin_onset = onset;
}

void class_addmethod(t_class *c, t_method fn, t_symbol *sel, t_atomtype arg1, ...)
{
    va_list ap;
    va_start(ap, arg1);
    std::vector<t_atomtype> args = arg_list(arg1, [&] { return va_arg(ap, int); }, "class_addmethod");
    va_end(ap);
    add_method(c, fn, sel, std::move(args));
}

t_pd *pd_new(t_class *cls)
{
    if (!known_class(cls))
    {
        error("pd_new: unknown class");
        return 0;
    }
    void *mem = std::malloc(cls->c_size);
    if (!mem)
        std::abort();
    /* the header is the host's: zeroed, then the class pointer */
    std::memset(mem, 0, sizeof(t_object));
    std::memset((char *)mem + sizeof(t_object), state().fill, cls->c_size - sizeof(t_object));
    t_pd *x = (t_pd *)mem;
    *x = cls;
    state().objects.push_back(mem);
    return x;
}

t_outlet *outlet_new(t_object *owner, t_symbol *s)
{
    t_outlet *o = new struct _outlet;
    o->o_owner = owner;
    o->o_type = s;
    o->o_next = 0;
    t_outlet **tail = &owner->te_outlet;
    while (*tail)
        tail = &(*tail)->o_next;
    *tail = o;
    state().rec.outlets.push_back(o);
    return o;
}

void dsp_add(t_perfroutine f, int n, ...)
{
    va_list ap;
    va_start(ap, n);
    add_dsp(f, n, [&] { return va_arg(ap, t_int); });
    va_end(ap);
}

/* m_pd.h of 0.55 wraps sys_getversion in an inline of its own; the host
   function is the plain one. */
#ifdef sys_getversion
#undef sys_getversion
EXTERN unsigned int sys_getversion(int *major, int *minor, int *bugfix);
#endif
#if FAKE_PD_CHANNELS
unsigned int sys_getversion(int *major, int *minor, int *bugfix)
#else
void sys_getversion(int *major, int *minor, int *bugfix)
#endif
{
    const int *v = host_version();
    *major = v[0];
    *minor = v[1];
    *bugfix = v[2];
#if FAKE_PD_CHANNELS
    return (unsigned)PD_VERSION(v[0], v[1], v[2]);
#endif
}

void *getbytes(size_t nbytes)
{
    return allocate(nbytes);
}

void *resizebytes(void *old, size_t oldsize, size_t newsize)
{
    if (!known_block(old, oldsize, "resizebytes"))
        return 0;
    /* as the host's realloc: on failure the old block stays as it was */
    void *p = allocate(newsize);
    if (!p)
        return 0;
    std::memcpy(p, old, oldsize < newsize ? oldsize : newsize);
    state().blocks.erase(old);
    std::free(old);
    return p;
}

void freebytes(void *x, size_t nbytes)
{
    if (!known_block(x, nbytes, "freebytes"))
        return;
    state().blocks.erase(x);
    std::free(x);
}

void pd_error(const void *object, const char *fmt, ...)
{
    char line[1000];
    va_list ap;
    va_start(ap, fmt);
    std::vsnprintf(line, sizeof line, fmt, ap);
    va_end(ap);
    if (!object)
        error("pd_error: no object named");
    state().rec.posts.push_back(line);
}

#if FAKE_PD_CHANNELS && !defined(FAKE_PD_NO_SETMULTIOUT)
/* As the host: a new signal of nchans channels for the output, in place of
   the one the dsp method was given. */
void signal_setmultiout(t_signal **sig, int nchans)
{
    State &s = state();
    s.rec.setmultiout_calls++;
    if (!fake_pd::multichannel())
        error("signal_setmultiout called in a host of version " + std::to_string(host_version()[1]));
    if (nchans < 1)
    {
        error("signal_setmultiout: " + std::to_string(nchans) + " channels");
        nchans = 1;
    }
    s.signals.emplace_back(new t_signal(**sig));
    t_signal *out = s.signals.back().get();
    out->s_nchans = nchans;
    if (s.out_wanted)
        out->s_vec = s.out_wanted;
    else
    {
        const std::size_t count = (std::size_t)out->s_length * (std::size_t)nchans;
        s.vectors.emplace_back(new t_sample[count + 1]);
        out->s_vec = s.vectors.back().get();
    }
    s.out_wanted = 0;
    *sig = out;
}
#endif

} // extern "C"

/* ---- the host's side ---- */

namespace fake_pd
{

/* The same host functions, their variable arguments given as words. */
t_class *class_new_words(int floatsize, t_symbol *name, t_newmethod newmethod, t_method freemethod, size_t size,
                         int flags, t_atomtype arg1, const std::uint64_t *words)
{
    std::size_t i = 0;
    std::vector<t_atomtype> args = arg_list(arg1, [&] { return (int)(std::uint32_t)words[i++]; },
                                            floatsize == 64 ? "class_new64" : "class_new");
    return new_class(floatsize, name, newmethod, freemethod, size, flags, std::move(args));
}

void class_addmethod_words(t_class *c, t_method fn, t_symbol *sel, t_atomtype arg1, const std::uint64_t *words)
{
    std::size_t i = 0;
    add_method(c, fn, sel, arg_list(arg1, [&] { return (int)(std::uint32_t)words[i++]; }, "class_addmethod"));
}

void dsp_add_words(t_perfroutine f, int n, const std::uint64_t *words)
{
    std::size_t i = 0;
    add_dsp(f, n, [&] { return (t_int)words[i++]; });
}

Record &record()
{
    return state().rec;
}

void reset()
{
    Record &r = state().rec;
    r.outlets.clear();
    r.dsp_calls.clear();
    r.errors.clear();
    r.posts.clear();
    r.setmultiout_calls = 0;
    state().signals.clear();
    state().vectors.clear();
}

bool multichannel()
{
#if FAKE_PD_CHANNELS && !defined(FAKE_PD_NO_SETMULTIOUT)
    const int *v = host_version();
    return v[0] > 0 || v[1] >= 54;
#else
    return false;
#endif
}

void version(int *major, int *minor, int *bugfix)
{
    const int *v = host_version();
    *major = v[0];
    *minor = v[1];
    *bugfix = v[2];
}

std::size_t set_alloc_limit(std::size_t bytes)
{
    const std::size_t was = state().alloc_limit;
    state().alloc_limit = bytes;
    return was;
}

std::size_t bytes_in_use()
{
    std::size_t sum = 0;
    for (const auto &b : state().blocks)
        sum += b.second;
    return sum;
}

void pd_error_words(const void *object, const char *fmt, const std::uint64_t *words)
{
    std::string line;
    std::size_t i = 0;
    for (const char *p = fmt; *p; p++)
    {
        if (*p != '%' || !p[1])
            line += *p;
        else if (*++p == 'd')
            line += std::to_string((int)(std::uint32_t)words[i++]);
        else if (*p == 's')
            line += (const char *)(std::uintptr_t)words[i++];
        else
            line += *p;
    }
    pd_error(object, "%s", line.c_str());
}

int set_fill(int byte)
{
    const int was = state().fill;
    state().fill = byte;
    return was;
}

t_class *find_class(const char *name)
{
    for (t_class *c : state().rec.classes)
        if (c->c_name && std::strcmp(c->c_name->s_name, name) == 0)
            return c;
    return 0;
}

const Method *find_method(const t_class *c, const char *selector)
{
    for (const Method &m : c->c_methods)
        if (m.sel && std::strcmp(m.sel->s_name, selector) == 0)
            return &m;
    return 0;
}

t_object *create(t_class *c)
{
    if (!c->c_new)
        return 0;
    if (!c->c_args.empty())
        error("create: class takes creation arguments, which this host does not pass");
    return (t_object *)c->c_new();
}

void destroy(t_object *obj)
{
    if (!obj)
        return;
    t_class *c = obj->te_g.g_pd;
    if (c->c_free)
        ((void (*)(t_object *))c->c_free)(obj);
    for (t_outlet *o = obj->te_outlet; o;)
    {
        t_outlet *next = o->o_next;
        std::vector<t_outlet *> &all = state().rec.outlets;
        for (std::size_t i = 0; i < all.size(); i++)
            if (all[i] == o)
                all.erase(all.begin() + (std::ptrdiff_t)i--);
        delete o;
        o = next;
    }
    std::vector<void *> &objs = state().objects;
    for (std::size_t i = 0; i < objs.size(); i++)
        if (objs[i] == obj)
            objs.erase(objs.begin() + (std::ptrdiff_t)i--);
    std::free(obj);
}

std::vector<t_outlet *> outlets_of(const t_object *obj)
{
    std::vector<t_outlet *> mine;
    for (t_outlet *o : state().rec.outlets)
        if (o->o_owner == obj)
            mine.push_back(o);
    return mine;
}

t_float *main_inlet_scalar(t_object *obj)
{
    const t_class *c = obj->te_g.g_pd;
    if (c->c_signalin_onset < 0)
        return 0;
    return (t_float *)((char *)obj + c->c_signalin_onset);
}

/* The object's part of the chain for an input of nchans channels; the
   output goes to `out` if it is given (the host may choose any place,
   the input's included). */
static Chain build_chain(t_object *obj, t_sample *in, t_sample *out, int n, int nchans, t_float sr)
{
    Chain chain;
    const t_class *c = obj->te_g.g_pd;
    const Method *m = find_method(c, "dsp");
    if (!m)
    {
        error("dsp: class has no dsp method");
        return chain;
    }
    t_signal sig[2];
    std::memset(sig, 0, sizeof sig);
    sig[0].s_n = sig[1].s_n = n;
#if FAKE_PD_CHANNELS
    sig[0].s_nalloc = n * nchans;
    sig[1].s_nalloc = n;
#else
    sig[0].s_vecsize = sig[1].s_vecsize = n;
#endif
    sig[0].s_sr = sig[1].s_sr = sr;
    sig[0].s_vec = in;
    sig[1].s_vec = out;
#if FAKE_PD_CHANNELS
    /* A multichannel class gets no output until it asks for one.  In an
       older host the place of s_nchans holds another field (s_refcount in
       Pd 0.53): a module must not take it for a channel count there. */
    const bool wide = multichannel() && (c->c_flags & CLASS_MULTICHANNEL);
    if (nchans > 1 && !multichannel())
    {
        error("dsp_channels: a host without multichannel signals has no multichannel input");
        return chain;
    }
    if (nchans > 1 && !wide)
    {
        error(std::string("object ") + c->c_name->s_name + " can't take multichannel inputs");
        return chain;
    }
    sig[0].s_nchans = multichannel() ? nchans : 3;
    sig[1].s_nchans = multichannel() ? 1 : 3;
    if (wide)
    {
        sig[1].s_vec = 0;
        sig[1].s_nchans = 0;
        state().out_wanted = out;
    }
#else
    if (nchans > 1)
    {
        error("dsp_channels: a host without multichannel signals has no multichannel input");
        return chain;
    }
#endif
    t_signal *sp[2] = {&sig[0], &sig[1]};

    std::vector<DspCall> &all = state().rec.dsp_calls;
    const std::size_t before = all.size();
    ((void (*)(t_object *, t_signal **))m->fn)(obj, sp);
    state().out_wanted = 0;
    chain.calls.assign(all.begin() + (std::ptrdiff_t)before, all.end());
    chain.out = sp[1]->s_vec;
    chain.nchans = 1;
#if FAKE_PD_CHANNELS
    if (wide)
        chain.nchans = sp[1]->s_nchans;
#endif
    if (!chain.out)
        error("dsp: the output has no vector (a multichannel class must call signal_setmultiout)");
    return chain;
}

std::vector<DspCall> dsp(t_object *obj, t_sample *in, t_sample *out, int n, t_float sr)
{
    return build_chain(obj, in, out, n, 1, sr).calls;
}

Chain dsp_channels(t_object *obj, t_sample *in, int n, int nchans, t_float sr)
{
    return build_chain(obj, in, 0, n, nchans, sr);
}

#if defined(__i386__)
/* 32-bit Windows promises a callee only 4-byte stack alignment, and a host
   built without gcc's 16-byte convention gives no more.  This host calls
   each perform routine with the stack pointer off a 16-byte boundary by
   `off` bytes at the call, so that code which takes a 16-byte aligned stack
   for granted (aligned SSE spills, aligned local arrays) faults here as it
   would in such a host.  The 32-bit Linux module is built the same way (the
   Makefile's flags for every i?86 target), and is held to it here too. */
static t_int *call_off_alignment(t_perfroutine fn, t_int *w, unsigned off)
{
    const unsigned pad = (12 - off) & 15; /* and $-16, sub pad, push w: esp = off (mod 16) at the call */
    t_int *r;
    __asm__ __volatile__("mov %%esp, %%esi\n\t"
                         "and $-16, %%esp\n\t"
                         "sub %[pad], %%esp\n\t"
                         "push %[w]\n\t"
                         "call *%[fn]\n\t"
                         "mov %%esi, %%esp"
                         : "=a"(r)
                         : [fn] "r"(fn), [w] "r"(w), [pad] "r"(pad)
                         : "esi", "ecx", "edx", "memory", "cc", "xmm0", "xmm1", "xmm2", "xmm3", "xmm4", "xmm5",
                           "xmm6", "xmm7");
    return r;
}
#endif

t_int *perform(DspCall &call)
{
#if defined(__i386__)
    static unsigned calls = 0; /* 4, 8, 12 bytes off in turn */
    return call_off_alignment(call.fn, call.w.data(), 4 * (1 + calls++ % 3));
#else
    return call.fn(call.w.data());
#endif
}

bool run_block(t_object *obj, t_sample *in, t_sample *out, int n)
{
    std::vector<DspCall> calls = dsp(obj, in, out, n);
    bool ok = !calls.empty();
    for (DspCall &c : calls)
        ok = perform(c) == c.end() && ok;
    return ok;
}

} // namespace fake_pd
