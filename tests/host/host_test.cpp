/* bryl~ at its host boundary: the built module, loaded into the stand-in
   host, as Pd would load it.  What it registers, what its constructor
   creates, what its dsp method schedules, and what the scheduled perform
   routine computes -- in any blocking, in place or not, for several objects
   at once and under the host's floating-point mode -- compared bit for bit
   with the independent formulation in reference.h.

   Usage: host_test [MODULE]; MODULE defaults to the bryl~.pd_linux two
   folders above this program (the top of the tree, where `make` builds it). */

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "fake_pd.h"
#include "fpmode.h"
#include "loader.h"

#include "bryl_channels.h"
#include "bryl_model.h"
#include "reference.h"

using ref::bits;
using ref::from_bits;

namespace
{

std::string module_path;
void *module_handle;

/* The object record as the module must lay it out: the host's header, the
   main inlet's scalar, the model record (channel 0), then the other
   channels' bookkeeping. */
struct t_expected_object
{
    t_object x_obj;
    t_float x_f;
    t_bryl_model x_model;
    t_bryl_channels x_channels;
};

t_bryl_model &model_of(t_object *obj)
{
    return *(t_bryl_model *)((char *)obj + offsetof(t_expected_object, x_model));
}

t_float &scalar_of(t_object *obj)
{
    return *(t_float *)((char *)obj + offsetof(t_expected_object, x_f));
}

t_class *bryl_class()
{
    return fake_pd::find_class("bryl~");
}

/* Objects made for one test, freed after it; pd_new's fill back to the host's
   zero fill. */
struct Host : ::testing::Test
{
    std::vector<t_object *> objects;
    t_object *make()
    {
        t_object *obj = fake_pd::create(bryl_class());
        objects.push_back(obj);
        return obj;
    }
    void SetUp() override
    {
        ASSERT_NE(bryl_class(), nullptr) << "module not loaded";
        fake_pd::reset();
    }
    void TearDown() override
    {
        for (t_object *obj : objects)
            fake_pd::destroy(obj);
        EXPECT_EQ(fake_pd::bytes_in_use(), 0u) << "objects freed, memory still held";
        fake_pd::set_alloc_limit(SIZE_MAX);
        fake_pd::set_fill(0);
        fpmode_restore();
        EXPECT_TRUE(fake_pd::record().errors.empty()) << fake_pd::record().errors.front();
    }
    static void fpmode_restore()
    {
        fake_pd::fpmode::set(fake_pd::fpmode::IEEE);
    }
};

/* ---- inputs and start records ---- */

float random_bits(std::mt19937 &rng, std::uint32_t exponent_lo, std::uint32_t exponent_hi)
{
    const std::uint32_t e = exponent_lo + rng() % (exponent_hi - exponent_lo + 1);
    return from_bits((rng() & 0x807FFFFFu) | (e << 23));
}

enum class Input
{
    noise,     /* full-scale uniform noise */
    impulses,  /* silence with impulses of many sizes, either sign */
    subnormal, /* subnormals, zeros of either sign and the smallest normals */
    spread,    /* random values with exponents across most of the range */
};

std::vector<float> make_input(Input kind, int length, std::mt19937 &rng)
{
    std::vector<float> in((std::size_t)length, 0.0f);
    std::uniform_real_distribution<float> full(-1.0f, 1.0f);
    for (float &s : in)
        switch (kind)
        {
        case Input::noise:
            s = full(rng);
            break;
        case Input::impulses:
            if (rng() % 97 == 0)
                s = random_bits(rng, 1, 254);
            break;
        case Input::subnormal:
            s = rng() % 4 ? random_bits(rng, 0, 0) : random_bits(rng, 1, 3);
            break;
        case Input::spread:
            s = random_bits(rng, 0, 200);
            break;
        }
    return in;
}

enum class Start
{
    fresh,     /* as the constructor leaves it */
    spread,    /* random signals, exponents far apart, neighbours that cancel */
    subnormal, /* random signals, most of them subnormal */
};

/* A start record as the model leaves one between two samples, made from
   random signals through the reference, so that it is consistent. */
void start_record(t_bryl_model &m, Start kind, std::mt19937 &rng)
{
    if (kind == Start::fresh)
        return;
    auto value = [&]() {
        if (kind == Start::subnormal)
            return rng() % 5 ? random_bits(rng, 0, 0) : random_bits(rng, 1, 2);
        return rng() % 6 ? random_bits(rng, 1, 190) : random_bits(rng, 0, 0);
    };
    ref::Waveguide w = ref::Waveguide::from_record(m);
    for (int t = 0; t < 3; t++)
    {
        for (int k = 0; k < ref::N; k++)
            w.u[t][k] = value();
        /* exact cancellation: node k+1's two neighbours sum to zero */
        for (int k = 0; k + 2 < ref::N; k += 2 + (int)(rng() % 3))
            w.u[t][k + 2] = -w.u[t][k];
        w.c[t] = value();
        w.a[t] = value();
        w.g[t] = value();
    }
    w.x = w.g[0];
    w.y = value();
    w.to_record(&m);
}

/* ---- running the object through the host ---- */

/* One block: the host builds the chain for it (calling "dsp" again, as it
   does whenever the chain is rebuilt) and runs the one perform routine. */
void run_block(t_object *obj, t_sample *in, t_sample *out, int n, t_float sr = 44100)
{
    std::vector<fake_pd::DspCall> calls = fake_pd::dsp(obj, in, out, n, sr);
    ASSERT_EQ(calls.size(), 1u);
    ASSERT_EQ(fake_pd::perform(calls[0]), calls[0].end());
}

/* The reference over a stream, from a record; returns the outputs. */
std::vector<float> reference_run(ref::Waveguide &w, const float *in, int n)
{
    std::vector<float> out((std::size_t)n);
    for (int i = 0; i < n; i++)
        out[(std::size_t)i] = w.next(in[i]);
    return out;
}

::testing::AssertionResult record_is(const t_bryl_model &got, const ref::Waveguide &w)
{
    t_bryl_model want;
    w.to_record(&want);
    const int d = ref::first_difference(got, want);
    if (d < 0)
        return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "record field " << d << " is 0x" << std::hex
                                         << bits(ref::fields(got)[d]) << ", reference 0x" << bits(ref::fields(want)[d]);
}

/* The host's samples (binary32, or binary64 in a double-precision host)
   against the reference's binary32 values. */
using Samples = std::vector<t_sample>;

Samples to_samples(const std::vector<float> &v)
{
    return Samples(v.begin(), v.end());
}

/* Same bits as the binary32 value widened; any NaN equals any NaN. */
template <class T> bool same_sample(T got, float want)
{
    const T w = want;
    return (got != got && w != w) || std::memcmp(&got, &w, sizeof got) == 0;
}

template <class T> ::testing::AssertionResult samples_are(const T *got, const float *want, int n)
{
    for (int i = 0; i < n; i++)
        if (!same_sample(got[i], want[i]))
            return ::testing::AssertionFailure() << "sample " << i << " is " << std::hexfloat << got[i]
                                                 << ", reference " << want[i] << " (0x" << std::hex << bits(want[i])
                                                 << ")";
    return ::testing::AssertionSuccess();
}

/* A NaN that no arithmetic here produces, to see what perform writes. */
t_sample canary()
{
    const std::uint64_t pattern = sizeof(t_sample) == 4 ? 0x7FC0DEADu : 0x7FF8DEADDEADDEADu;
    t_sample c;
    std::memcpy(&c, &pattern, sizeof c); /* little-endian: the low bytes are the binary32 pattern */
    return c;
}

bool is_canary(t_sample v)
{
    const t_sample c = canary();
    return std::memcmp(&v, &c, sizeof v) == 0;
}

/* Random block sizes 0..300 covering length samples, with empty and very
   short blocks more often than chance would give them (a block routine's
   remainder paths). */
std::vector<int> random_split(int length, std::mt19937 &rng)
{
    std::vector<int> sizes;
    for (int done = 0; done < length;)
    {
        const unsigned kind = rng() % 8;
        const int want = kind == 0 ? 0 : kind == 1 ? 1 + (int)(rng() % 8) : (int)(rng() % 301);
        const int n = std::min(want, length - done);
        sizes.push_back(n);
        done += n;
    }
    return sizes;
}

/* The record at creation: every field +0 but the three constants. */
::testing::AssertionResult is_initial(const t_bryl_model &m)
{
    for (std::size_t i = 0; i < BRYL_FIELDS; i++)
    {
        const float *p = ref::fields(m) + i;
        const float want = p == &m.x_load_admittance ? BRYL_LOAD_ADMITTANCE
                           : p == &m.x_term_gain     ? BRYL_TERM_GAIN
                           : p == &m.x_in_gain       ? BRYL_IN_GAIN
                                                     : 0.0f;
        if (bits(*p) != bits(want))
            return ::testing::AssertionFailure() << "model field " << i << " is 0x" << std::hex << bits(*p)
                                                 << " at creation, not 0x" << bits(want);
    }
    return ::testing::AssertionSuccess();
}


} // namespace

/* ---- registration ---- */

TEST_F(Host, RegistersOneClassAsPdExpects)
{
    ASSERT_EQ(fake_pd::record().classes.size(), 1u);
    const t_class *c = bryl_class();
    EXPECT_EQ(c->c_name, gensym("bryl~")) << "name is the host's interned symbol";
    EXPECT_NE(c->c_new, nullptr);
    EXPECT_NE(c->c_free, nullptr) << "frees the other channels' models";
    /* multichannel only where the host has it, the plain class elsewhere */
#if defined(CLASS_MULTICHANNEL)
    EXPECT_EQ(c->c_flags, fake_pd::multichannel() ? CLASS_MULTICHANNEL : CLASS_DEFAULT);
#else
    EXPECT_EQ(c->c_flags, CLASS_DEFAULT);
#endif
    EXPECT_EQ(c->c_floatsize, PD_FLOATSIZE);
    EXPECT_TRUE(c->c_args.empty()) << "no creation arguments";

    /* the host's header, its float, the model record, the channels */
    EXPECT_EQ(c->c_size, sizeof(t_expected_object));
    EXPECT_EQ(sizeof(t_bryl_model), BRYL_FIELDS * 4);

    EXPECT_EQ(c->c_signalin_calls, 1);
    EXPECT_EQ(c->c_signalin_onset, (int)sizeof(t_object)) << "main signal inlet's scalar right after the header";
    EXPECT_EQ(c->c_signalin_onset, (int)offsetof(t_expected_object, x_f));

    ASSERT_EQ(c->c_methods.size(), 1u) << "only the dsp method";
    EXPECT_EQ(c->c_methods[0].sel, gensym("dsp"));
    EXPECT_EQ(c->c_methods[0].args, std::vector<t_atomtype>{A_CANT}) << "callable by the host only";
    EXPECT_NE(c->c_methods[0].fn, nullptr);
}

TEST_F(Host, ExportsOnlyTheSetupFunction)
{
    EXPECT_NE(fake_pd::module_symbol(module_handle, "bryl_tilde_setup"), nullptr);
    const char *hidden[] = {
        "bryl_tilde_new", "bryl_tilde_dsp", "bryl_tilde_perform", "bryl_tilde_class", "bryl_tilde_init",
        "bryl_tilde_step", "bryl_tilde_fpmode_enter", "bryl_tilde_fpmode_leave",
        /* the model's functions under their C++ names */
        "_Z15bryl_tilde_initP12t_bryl_model", "_Z15bryl_tilde_stepP12t_bryl_modelf",
        "_Z23bryl_tilde_fpmode_enterv", "_Z23bryl_tilde_fpmode_leavem", "_Z23bryl_tilde_fpmode_leavey",
    };
    for (const char *name : hidden)
        EXPECT_EQ(fake_pd::module_symbol(module_handle, name), nullptr) << name << " is exported";
}

/* ---- constructor ---- */

TEST_F(Host, ConstructorMakesOneSignalOutletAndTheInitialRecord)
{
    /* The host zero-fills; over other fills the constructor must still set
       every model field and leave the inlet's scalar alone. */
    for (int fill : {0x00, 0xA5, 0xFF})
    {
        SCOPED_TRACE("pd_new fill 0x" + std::to_string(fill));
        fake_pd::set_fill(fill);
        t_object *obj = make();
        ASSERT_NE(obj, nullptr);
        EXPECT_EQ(obj->te_g.g_pd, bryl_class());

        std::vector<t_outlet *> outs = fake_pd::outlets_of(obj);
        ASSERT_EQ(outs.size(), 1u);
        EXPECT_EQ(outs[0]->o_type, &s_signal);

        t_float expect_f;
        std::memset(&expect_f, fill, sizeof expect_f);
        EXPECT_EQ(std::memcmp(&scalar_of(obj), &expect_f, sizeof expect_f), 0) << "x_f touched";
        EXPECT_EQ(fake_pd::main_inlet_scalar(obj), &scalar_of(obj));

        EXPECT_TRUE(is_initial(model_of(obj)));
    }
    EXPECT_EQ(fake_pd::record().outlets.size(), 3u) << "one outlet per object, nothing else";
}

/* ---- dsp ---- */

TEST_F(Host, DspSchedulesOnePerformWithObjectVectorsAndLength)
{
    struct Case
    {
        int n;
        bool in_place;
    };
    const Case cases[] = {{1, false}, {64, false}, {64, true}, {1024, false}, {0, false}};
    t_object *obj = make();
    scalar_of(obj) = 3; /* as a float at the left inlet leaves it */
    std::vector<unsigned char> before((unsigned char *)obj, (unsigned char *)obj + bryl_class()->c_size);
    for (const Case &c : cases)
    {
        SCOPED_TRACE("n " + std::to_string(c.n) + (c.in_place ? " in place" : ""));
        Samples in((std::size_t)c.n + 1, 0.25f), out((std::size_t)c.n + 1, canary());
        t_sample *outp = c.in_place ? in.data() : out.data();
        std::vector<fake_pd::DspCall> calls = fake_pd::dsp(obj, in.data(), outp, c.n);
        ASSERT_EQ(calls.size(), 1u);
        EXPECT_EQ(calls[0].nargs, 4);
        EXPECT_EQ(calls[0].arg(0), (t_int)obj);
        EXPECT_EQ(calls[0].arg(1), (t_int)in.data());
        EXPECT_EQ(calls[0].arg(2), (t_int)outp);
        EXPECT_EQ(calls[0].arg(3), (t_int)c.n);
        /* building the chain computes nothing and resets nothing */
        EXPECT_EQ(std::memcmp(obj, before.data(), before.size()), 0);
        EXPECT_TRUE(is_canary(out[0]));
    }
}

/* ---- perform ---- */

TEST_F(Host, PerformReturnsPastItsArgumentsAndAnEmptyBlockDoesNothing)
{
    for (int n : {0, 1, 64, 300})
    {
        SCOPED_TRACE("n " + std::to_string(n));
        t_object *obj = make();
        std::mt19937 rng(n);
        start_record(model_of(obj), Start::spread, rng);
        const t_bryl_model start = model_of(obj);
        Samples in = to_samples(make_input(Input::noise, n + 1, rng)), out((std::size_t)n + 1, canary());
        std::vector<fake_pd::DspCall> calls = fake_pd::dsp(obj, in.data(), out.data(), n);
        ASSERT_EQ(calls.size(), 1u);
        EXPECT_EQ(fake_pd::perform(calls[0]), calls[0].w.data() + 5);
        EXPECT_TRUE(is_canary(out[(std::size_t)n])) << "wrote past the block";
        if (n == 0)
        {
            EXPECT_EQ(ref::first_difference(model_of(obj), start), -1) << "an empty block changed the record";
        }
    }
}

/* Any split of a stream into blocks, in place or not, gives what one long
   block gives and what the reference gives, sample for sample and field for
   field; and perform touches nothing outside its output block and the model
   record. */
TEST_F(Host, AnyBlockingEqualsOneRunEqualsTheReference)
{
    struct Case
    {
        const char *name;
        unsigned seed;
        Start start;
        Input input;
        int length;
        bool in_place;
    };
    const Case cases[] = {
        {"noise from creation", 1, Start::fresh, Input::noise, 30000, false},
        {"noise from creation, in place", 2, Start::fresh, Input::noise, 30000, true},
        {"impulses from creation", 3, Start::fresh, Input::impulses, 20000, false},
        {"spread input from a spread record", 4, Start::spread, Input::spread, 8000, false},
        {"spread input from a spread record, in place", 5, Start::spread, Input::spread, 8000, true},
        {"silence from a spread record", 6, Start::spread, Input::impulses, 8000, false},
        {"subnormal input from a subnormal record", 7, Start::subnormal, Input::subnormal, 8000, false},
        {"subnormal input from a subnormal record, in place", 8, Start::subnormal, Input::subnormal, 8000, true},
    };
    for (const Case &c : cases)
    {
        SCOPED_TRACE(c.name);
        std::mt19937 rng(c.seed);
        t_object *split = make(), *whole = make();
        start_record(model_of(split), c.start, rng);
        model_of(whole) = model_of(split);
        ref::Waveguide w = ref::Waveguide::from_record(model_of(split));
        const t_bryl_model start = model_of(split);
        const std::size_t header = offsetof(t_expected_object, x_model);
        const std::vector<unsigned char> head((unsigned char *)split, (unsigned char *)split + header);

        const std::vector<float> in = make_input(c.input, c.length, rng);
        const std::vector<float> want = reference_run(w, in.data(), c.length);

        /* one long block */
        Samples whole_in = to_samples(in), whole_out((std::size_t)c.length);
        run_block(whole, whole_in.data(), whole_out.data(), c.length);
        ASSERT_TRUE(samples_are(whole_out.data(), want.data(), c.length)) << "one long block";
        ASSERT_TRUE(record_is(model_of(whole), w)) << "one long block";

        /* random blocks, checked against the reference after each */
        ref::Waveguide step = ref::Waveguide::from_record(start);
        Samples src = to_samples(in), dst((std::size_t)c.length + 8, canary());
        if (c.in_place)
            std::copy(in.begin(), in.end(), dst.begin());
        int pos = 0;
        for (int n : random_split(c.length, rng))
        {
            t_sample *out = dst.data() + pos;
            run_block(split, c.in_place ? out : src.data() + pos, out, n);
            reference_run(step, in.data() + pos, n);
            pos += n;
            ASSERT_TRUE(c.in_place || is_canary(dst[(std::size_t)pos])) << "wrote past a block at " << pos;
            if (pos > 0)
                ASSERT_TRUE(record_is(model_of(split), step)) << "after " << pos << " samples";
            else
                ASSERT_EQ(ref::first_difference(model_of(split), start), -1);
        }
        EXPECT_TRUE(samples_are(dst.data(), want.data(), c.length)) << "split into blocks";
        EXPECT_TRUE(is_canary(dst[(std::size_t)c.length]));
        EXPECT_TRUE(c.in_place || samples_are(src.data(), in.data(), c.length)) << "input changed";
        EXPECT_EQ(std::memcmp(split, head.data(), header), 0) << "header or x_f changed";
    }
}

TEST_F(Host, ObjectsKeepTheirOwnState)
{
    struct Case
    {
        Input input;
        Start start;
        t_float sr; /* the chain's sample rate, which the module must not read */
    };
    const Case cases[] = {{Input::noise, Start::fresh, 44100},
                          {Input::subnormal, Start::subnormal, 48000},
                          {Input::impulses, Start::spread, 96000}};
    struct Voice
    {
        Case c;
        t_object *obj;
        ref::Waveguide w;
        std::vector<float> want;
        Samples in, got;
        std::size_t pos;
    };
    std::mt19937 rng(11);
    std::vector<Voice> voices;
    for (const Case &c : cases)
    {
        voices.push_back(Voice{c, make(), {}, {}, {}, {}, 0});
        Voice &v = voices.back();
        start_record(model_of(v.obj), c.start, rng);
        v.w = ref::Waveguide::from_record(model_of(v.obj));
        const std::vector<float> in = make_input(c.input, 6000, rng);
        v.want = reference_run(v.w, in.data(), (int)in.size());
        v.in = to_samples(in);
        v.got.assign(v.in.size(), 0.0f);
    }
    /* interleaved, each with blocks of its own sizes, as a patch with
       several objects in different subpatches would run them */
    for (bool busy = true; busy;)
    {
        busy = false;
        for (Voice &v : voices)
        {
            const int n = std::min((int)(rng() % 301), (int)(v.in.size() - v.pos));
            run_block(v.obj, v.in.data() + v.pos, v.got.data() + v.pos, n, v.c.sr);
            v.pos += (std::size_t)n;
            busy = busy || v.pos < v.in.size();
        }
    }
    for (Voice &v : voices)
    {
        EXPECT_TRUE(samples_are(v.got.data(), v.want.data(), (int)v.want.size()));
        EXPECT_TRUE(record_is(model_of(v.obj), v.w));
    }
    /* a newcomer starts from nothing, whatever the others did */
    EXPECT_TRUE(is_initial(model_of(make())));
}

/* ---- floating-point mode ---- */

/* Whatever mode the host runs perform in, the model computes in IEEE mode,
   subnormals included, and the host gets its own mode back bit for bit --
   sticky exception flags, rounding and masks too. */
TEST_F(Host, PerformIsImmuneToTheHostsFloatingPointModeAndRestoresIt)
{
    if (!fake_pd::fpmode::available)
        GTEST_SKIP() << "no floating-point mode to set on this machine";
    struct Mode
    {
        const char *name;
        std::uint64_t mode;
        bool changes_results; /* whether plain arithmetic in this mode gives other results */
    };
#if defined(__x86_64__) || defined(_M_X64) || defined(__i386__)
    const Mode modes[] = {
        {"Debian's Pd: FTZ and DAZ", 0x9fe0, true},
        {"IEEE", 0x1f80, false},
        {"FTZ only", 0x9f80, true},
        {"DAZ only", 0x1fc0, true},
        {"FTZ, DAZ and every sticky flag", 0x9fff, true},
        {"round toward zero, FTZ and DAZ", 0xffe0, true},
        {"round up, inexact flag set", 0x5fa0, true},
        {"underflow and denormal traps unmasked, FTZ and DAZ", 0x96e0, true},
    };
#elif defined(__aarch64__) || (defined(__arm__) && defined(__ARM_FP))
    /* FPCR on aarch64, FPSCR on 32-bit ARM: the same bits for these */
    const Mode modes[] = {
        {"Pd on ARM: FZ", 1u << 24, true},
        {"IEEE", 0, false},
        {"FZ and default NaN", 3u << 24, true},
        {"round toward zero, FZ", (1u << 24) | (3u << 22), true},
        {"round toward minus infinity", 2u << 22, true},
    };
#endif
    for (const Mode &mode : modes)
    {
        SCOPED_TRACE(mode.name);
        std::mt19937 rng((unsigned)mode.mode);
        t_object *obj = make();
        start_record(model_of(obj), Start::subnormal, rng);
        ref::Waveguide w = ref::Waveguide::from_record(model_of(obj));
        const int length = 4000;
        const std::vector<float> in = make_input(Input::subnormal, length, rng);
        const std::vector<float> want = reference_run(w, in.data(), length);
        /* The same arithmetic in the host's mode must give another answer,
           or this case could not tell a module that ignores the mode. */
        ref::Waveguide in_host_mode = ref::Waveguide::from_record(model_of(obj));
        fake_pd::fpmode::set(fake_pd::fpmode::without_traps(mode.mode));
        const std::vector<float> host_answer = reference_run(in_host_mode, in.data(), length);
        fpmode_restore();
        ASSERT_EQ(!samples_are(host_answer.data(), want.data(), length), mode.changes_results);

        Samples src = to_samples(in), out((std::size_t)length);
        int pos = 0;
        std::vector<int> sizes = random_split(length, rng);
        sizes.insert(sizes.begin(), 0); /* an empty block restores the mode too */
        for (int n : sizes)
        {
            std::vector<fake_pd::DspCall> calls = fake_pd::dsp(obj, src.data() + pos, out.data() + pos, n);
            ASSERT_EQ(calls.size(), 1u);
            fake_pd::fpmode::set(mode.mode);
            t_int *next = fake_pd::perform(calls[0]);
            const std::uint64_t after = fake_pd::fpmode::get();
            fpmode_restore();
            ASSERT_EQ(after, mode.mode) << "host's mode not restored after a block of " << n;
            ASSERT_EQ(next, calls[0].end());
            pos += n;
        }
        EXPECT_TRUE(samples_are(out.data(), want.data(), length));
        EXPECT_TRUE(record_is(model_of(obj), w));
        /* the modes with traps come last: a module that kept the host's
           mode would die of them before reporting anything */
        if (HasFailure())
            return;
    }
}

/* ---- multichannel signals ---- */

namespace
{

t_bryl_channels &channels_of(t_object *obj)
{
    return *(t_bryl_channels *)((char *)obj + offsetof(t_expected_object, x_channels));
}

/* One block of an nchans-channel signal (in: the channels one after
   another): the host builds the chain and runs its one perform routine.
   Returns the output channels, one after another. */
Samples run_channels(t_object *obj, const Samples &in, int n, int nchans)
{
    Samples input = in;
    fake_pd::Chain chain = fake_pd::dsp_channels(obj, input.data(), n, nchans);
    EXPECT_EQ(chain.calls.size(), 1u);
    EXPECT_EQ(chain.nchans, nchans) << "output as wide as the input";
    if (chain.calls.size() != 1 || !chain.out)
        return Samples();
    fake_pd::DspCall &call = chain.calls[0];
    EXPECT_EQ(call.nargs, nchans == 1 ? 4 : 6) << "one channel: the one-channel perform routine";
    const std::size_t count = (std::size_t)n * (std::size_t)nchans;
    chain.out[count] = canary();
    EXPECT_EQ(fake_pd::perform(call), call.end());
    EXPECT_TRUE(is_canary(chain.out[count])) << "wrote past the last channel";
    EXPECT_TRUE(std::equal(input.begin(), input.end(), in.begin())) << "input changed";
    return Samples(chain.out, chain.out + count);
}

/* Channels of one object against one reference model each. */
struct Channels
{
    std::vector<ref::Waveguide> models;
    std::mt19937 rng{7};

    /* The next block: input for every channel, the object's output checked
       channel by channel (silent ones: every sample +0). */
    ::testing::AssertionResult block(t_object *obj, int n, int silent_from = 1 << 30)
    {
        const int nchans = (int)models.size();
        std::vector<std::vector<float>> in((std::size_t)nchans);
        Samples all;
        for (int k = 0; k < nchans; k++)
        {
            in[(std::size_t)k] = make_input(k % 3 == 2 ? Input::impulses : k % 3 ? Input::subnormal : Input::noise, n, rng);
            all.insert(all.end(), in[(std::size_t)k].begin(), in[(std::size_t)k].end());
        }
        const Samples out = run_channels(obj, all, n, nchans);
        if (out.size() != all.size())
            return ::testing::AssertionFailure() << "no output";
        for (int k = 0; k < nchans; k++)
        {
            const t_sample *got = out.data() + (std::size_t)k * (std::size_t)n;
            const std::vector<float> want =
                k < silent_from ? reference_run(models[(std::size_t)k], in[(std::size_t)k].data(), n)
                                : std::vector<float>((std::size_t)n, 0.0f);
            ::testing::AssertionResult same = samples_are(got, want.data(), n);
            if (!same)
                return same << " (channel " << k << " of " << nchans << ")";
        }
        return ::testing::AssertionSuccess();
    }

    /* The chain rebuilt with another count: the channels that remain keep
       their models, new ones start from the initial record. */
    void resize(int nchans)
    {
        /* the record at creation: all history zero, the constants set */
        t_bryl_model initial;
        std::memset(&initial, 0, sizeof initial);
        initial.x_load_admittance = BRYL_LOAD_ADMITTANCE;
        initial.x_term_gain = BRYL_TERM_GAIN;
        initial.x_in_gain = BRYL_IN_GAIN;
        models.resize((std::size_t)nchans, ref::Waveguide::from_record(initial));
    }
};

/* Channel 0 is x_model, channel k the k-th extra model. */
::testing::AssertionResult records_are(t_object *obj, Channels &ch, int nmodels)
{
    for (int k = 0; k < nmodels; k++)
    {
        const t_bryl_model &m = k ? *bryl_channels_model(&channels_of(obj), k) : model_of(obj);
        ::testing::AssertionResult same = record_is(m, ch.models[(std::size_t)k]);
        if (!same)
            return same << " (channel " << k << ")";
    }
    return ::testing::AssertionSuccess();
}

} // namespace

/* Every channel is, bit for bit, what a one-channel object fed that
   channel alone puts out: its own model, nothing shared.  Every remainder
   of the vector paths' widths, blocks of 1, 64 and 1024. */
TEST_F(Host, EachChannelIsItsOwnObject)
{
    if (!fake_pd::multichannel())
        GTEST_SKIP() << "this host has no multichannel signals";
    for (int nchans : {1, 2, 3, 5, 8, 17})
        for (int n : {1, 64, 1024})
        {
            SCOPED_TRACE(std::to_string(nchans) + " channels, blocks of " + std::to_string(n));
            t_object *obj = make();
            Channels ch;
            ch.resize(nchans);
            for (int done = 0; done < 2500; done += n)
                ASSERT_TRUE(ch.block(obj, n)) << "at sample " << done;
            EXPECT_TRUE(records_are(obj, ch, nchans));
        }
    EXPECT_TRUE(fake_pd::record().posts.empty()) << fake_pd::record().posts.front();
}

/* Rebuilding the chain with another channel count, as a patch edit does:
   the channels that remain go on where they were, new ones (also one that
   a wider chain before the last one had) start from the initial record. */
TEST_F(Host, ChannelCountChangesKeepTheChannelsThatRemain)
{
    if (!fake_pd::multichannel())
        GTEST_SKIP() << "this host has no multichannel signals";
    t_object *obj = make();
    Channels ch;
    for (int nchans : {3, 5, 2, 4, 1, 3, 17, 6})
    {
        SCOPED_TRACE(std::to_string(nchans) + " channels");
        ch.resize(nchans);
        for (int block = 0; block < 8; block++)
            ASSERT_TRUE(ch.block(obj, 64));
        ASSERT_TRUE(records_are(obj, ch, nchans));
    }
    EXPECT_EQ(fake_pd::bytes_in_use(), 16 * sizeof(t_bryl_model)) << "the widest chain's models, nothing else";
    EXPECT_TRUE(fake_pd::record().posts.empty()) << fake_pd::record().posts.front();
}

/* Pd rebuilds the chain after every edit: rewiring an input (disconnect,
   then connect, in one message) makes a chain in between that never runs,
   with the inlet unconnected.  It does not count: the channels that remain
   go on.  A chain that did run without a channel makes it new. */
TEST_F(Host, AChainThatNeverRanDoesNotCount)
{
    if (!fake_pd::multichannel())
        GTEST_SKIP() << "this host has no multichannel signals";
    t_object *obj = make();
    Channels ch;
    Samples idle(64 * 2, 0.0f);
    struct Step
    {
        int nchans;
        std::vector<int> unrun; /* chains built, never run, before this one */
        int kept;               /* channels that go on from before */
    };
    const Step steps[] = {
        {3, {}, 1},     /* the first chain: channel 0 is the object's own */
        {5, {1}, 3},    /* 3 -> (1, never run) -> 5: channels 0 to 2 go on */
        {4, {2, 1}, 4}, /* 5 -> (2) -> (1) -> 4 */
        {1, {}, 1},     /* runs without channels 1 to 3 ... */
        {4, {}, 1},     /* ... so they are new here */
    };
    for (const Step &s : steps)
    {
        SCOPED_TRACE(std::to_string(s.nchans) + " channels");
        for (int n : s.unrun)
            ASSERT_EQ(fake_pd::dsp_channels(obj, idle.data(), 64, n).calls.size(), 1u);
        ch.resize(s.kept);
        ch.resize(s.nchans);
        for (int block = 0; block < 6; block++)
            ASSERT_TRUE(ch.block(obj, 64));
        ASSERT_TRUE(records_are(obj, ch, s.nchans));
    }
}

/* No memory for the other channels: the Pd window says so, naming the
   object; the channels with a model run on, the others are silent, and
   nothing is written out of bounds.  Once there is memory again, the chain
   gets its channels at the next rebuild. */
TEST_F(Host, NoMemoryForChannelsSilencesThemAndSaysSo)
{
    if (!fake_pd::multichannel())
        GTEST_SKIP() << "this host has no multichannel signals";
    struct Step
    {
        int nchans;
        std::size_t limit_models; /* getbytes gives at most this many models' worth */
        int running;              /* channels with a model */
        const char *post;         /* what the Pd window shows, or 0 */
    };
    const Step steps[] = {
        {3, 0, 1, "bryl~: no memory for 3 channels: the first 1 run, the others are silent"},
        {2, 1, 2, 0},
        {5, 2, 2, "bryl~: no memory for 5 channels: the first 2 run, the others are silent"},
        {3, 2, 3, 0}, /* the silent channel is new when it gets its model */
        {5, SIZE_MAX, 5, 0},
    };
    t_object *obj = make();
    Channels ch;
    int had = 1;
    for (const Step &s : steps)
    {
        SCOPED_TRACE(std::to_string(s.nchans) + " channels");
        fake_pd::reset();
        fake_pd::set_alloc_limit(s.limit_models == SIZE_MAX ? SIZE_MAX : s.limit_models * sizeof(t_bryl_model));
        /* channels without a model are new when they get one */
        ch.resize(std::min(had, s.running));
        ch.resize(s.nchans);
        for (int block = 0; block < 6; block++)
            ASSERT_TRUE(ch.block(obj, 64, s.running));
        ASSERT_TRUE(records_are(obj, ch, s.running));
        const std::vector<std::string> &posts = fake_pd::record().posts;
        if (s.post)
        {
            ASSERT_FALSE(posts.empty());
            EXPECT_EQ(posts[0], s.post);
        }
        else
            EXPECT_TRUE(posts.empty()) << posts.front();
        had = s.running;
    }
}

/* Where the host has no multichannel signals (an older Pd, or a pd.dll
   without signal_setmultiout), the class is the plain one-channel class,
   the dsp method reads no channel count (the field's place holds another
   value there) and asks for no multichannel output. */
TEST_F(Host, WithoutMultichannelSignalsTheObjectIsTheOneChannelObject)
{
    if (fake_pd::multichannel())
        GTEST_SKIP() << "this host has multichannel signals";
    EXPECT_EQ(bryl_class()->c_flags, CLASS_DEFAULT);
    t_object *obj = make();
    Samples in(64, 0.5f), out(64);
    std::vector<fake_pd::DspCall> calls = fake_pd::dsp(obj, in.data(), out.data(), 64);
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].nargs, 4);
    EXPECT_EQ(fake_pd::record().setmultiout_calls, 0);
    EXPECT_EQ(fake_pd::bytes_in_use(), 0u);
}

int main(int argc, char **argv)
{
    ::testing::InitGoogleTest(&argc, argv);
    if (argc > 1)
        module_path = argv[1];
    else
    {
        std::string self = argv[0];
        const std::size_t slash = self.find_last_of("/\\");
        module_path = (slash == std::string::npos ? std::string(".") : self.substr(0, slash)) + "/../../bryl~.pd_linux";
    }
    std::string error;
    module_handle = fake_pd::load_module(module_path, fake_pd::setup_name("bryl~"), &error);
    if (!module_handle)
    {
        std::fprintf(stderr, "host_test: cannot load %s: %s\n", module_path.c_str(), error.c_str());
        return 1;
    }
    return RUN_ALL_TESTS();
}
