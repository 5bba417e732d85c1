/* The stand-in host: the host functions a signal external calls, written from
   m_pd.h, and the host's side of object creation and the signal chain.
   Standard C++ only (see fake_pd.h). */

#include "fake_pd.h"

#include <cstdarg>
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

std::vector<DspCall> dsp(t_object *obj, t_sample *in, t_sample *out, int n, t_float sr)
{
    const Method *m = find_method(obj->te_g.g_pd, "dsp");
    if (!m)
    {
        error("dsp: class has no dsp method");
        return {};
    }
    t_signal sig[2];
    std::memset(sig, 0, sizeof sig);
    sig[0].s_n = sig[1].s_n = n;
    sig[0].s_vecsize = sig[1].s_vecsize = n;
    sig[0].s_sr = sig[1].s_sr = sr;
    sig[0].s_vec = in;
    sig[1].s_vec = out;
    t_signal *sp[2] = {&sig[0], &sig[1]};

    std::vector<DspCall> &all = state().rec.dsp_calls;
    const std::size_t before = all.size();
    ((void (*)(t_object *, t_signal **))m->fn)(obj, sp);
    return std::vector<DspCall>(all.begin() + (std::ptrdiff_t)before, all.end());
}

#if defined(_WIN32) && defined(__i386__)
/* 32-bit Windows promises a callee only 4-byte stack alignment, and a host
   built without gcc's 16-byte convention gives no more.  This host calls
   each perform routine with the stack pointer off a 16-byte boundary by
   `off` bytes at the call, so that code which takes a 16-byte aligned stack
   for granted (aligned SSE spills, aligned local arrays) faults here as it
   would in such a host. */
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
#if defined(_WIN32) && defined(__i386__)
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
