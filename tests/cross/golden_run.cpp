/* Runs the golden vectors through a built module, in the stand-in host.

     golden_run [--out FILE] [--path NAME] [--multichannel yes|no] MODULE CASE.txt...

   Loads MODULE by its file name as the host's loader does (dlopen, or
   LoadLibrary from a stand-in pd.dll's host), calls bryl_tilde_setup,
   and for every case and every blocking below creates a fresh object
   (writing the case's start record into it where there is one), schedules
   it with "dsp" and runs the input through it block by block.  Before every
   perform call the host's floating-point mode is set the way a host built
   with fast-math sets it (x86: MXCSR 0x9fe0, flush-to-zero and
   denormals-are-zero; aarch64: FPCR.FZ; 32-bit ARM: FPSCR.FZ; RISC-V, which
   has no flush-to-zero: fcsr with rounding toward zero and the inexact flag),
   and after it the mode must be back exactly.  Every output sample and the final record must match the case
   bit for bit (any NaN matches any NaN).

   In a host with multichannel signals (Pd 0.54 and later, with
   signal_setmultiout) the class is registered with CLASS_MULTICHANNEL and
   nothing else (or, built against an older m_pd.h, with no flag: then it
   is the one-channel object there too), and with the flag every case runs
   once more on one object fed a signal of several channels (3 channels in
   blocks of 64, 5 in mixed blocks): channel 0 carries the case (its start
   record written into the object's own model), channel k the input of
   another case that starts from the initial record, in turn, cut or
   padded with zeros to the length of channel 0's.  Each channel's output
   must be that case's golden output, sample for sample, as far as the case
   goes, and channel 0's record must end as the case's.  Once more with no
   memory for the other channels: the Pd window must say so at every
   "dsp", channel 0 run on and the others put out +0.  In a host without
   them the class flags must be 0 and the object the one-channel object:
   one perform routine of four arguments, no call of signal_setmultiout.  --multichannel yes says
   that the host must have multichannel signals and the class the flag
   (the module was built against an m_pd.h with them), --multichannel no
   that the host must not have them; a host that is not what the caller
   built is a failure.

   In a double-precision host (PD_FLOATSIZE=64) samples are binary64: the
   binary32 cases go in widened, the binary64 case goes in as it is, and
   every output sample must be a binary32 value widened exactly.

   With --path, MODULE is a test build (tests/path/force.cpp) that exports
   which path its block and its step run; both must be NAME ("scalar",
   "sse2", "avx2"), so that a forced build that quietly ran another path, or
   a CPU check that chose wrongly, fails here.

   Prints one line per failure and finally "golden: N passed, M failed"
   (also written to FILE, only once everything has run, so that a crash
   leaves no file); the exit code is 0 only if nothing failed.  Plain C++
   on purpose: it cross-builds for every target. */

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#if defined(_WIN32)
#include <windows.h>
#endif

#include "fake_pd.h"
#include "fpmode.h"
#include "golden.h"
#include "loader.h"

namespace
{

namespace fp = fake_pd::fpmode;
using std::uint32_t;
using std::uint64_t;

int passed = 0, failed = 0;

void fail(const std::string &what)
{
    failed++;
    std::printf("FAIL  %s\n", what.c_str());
}

std::string hex(uint64_t v, int digits)
{
    return golden::hex(v, digits);
}

/* ---- samples at the host's precision ---- */

constexpr bool DOUBLE_HOST = sizeof(t_sample) == 8;

t_sample to_sample(uint64_t bits, int width)
{
    if (width == 64)
    {
        double d;
        std::memcpy(&d, &bits, 8);
        return (t_sample)d;
    }
    float f;
    const uint32_t b = (uint32_t)bits;
    std::memcpy(&f, &b, 4);
    return (t_sample)f; /* exact in a double host */
}

/* The end of a run on one object: what the host refused or did not expect
   fails the run; the object goes. */
bool done_with(t_object *obj, const std::string &where, bool ok)
{
    for (const std::string &e : fake_pd::record().errors)
    {
        fail(where + ": host: " + e);
        ok = false;
    }
    fake_pd::destroy(obj);
    return ok;
}
/* Does a host sample hold exactly the expected binary32 output? */
bool holds(t_sample s, uint32_t expected, std::string *got)
{
    if (DOUBLE_HOST)
    {
        uint64_t b;
        std::memcpy(&b, &s, 8);
        *got = hex(b, 16);
        const bool nan = s != s;
        if (golden::is_nan32(expected))
            return nan;
        float f;
        std::memcpy(&f, &expected, 4);
        const double wide = f; /* exact: binary32 -> binary64 */
        uint64_t w;
        std::memcpy(&w, &wide, 8);
        return b == w;
    }
    uint32_t b;
    std::memcpy(&b, &s, 4);
    *got = hex(b, 8);
    return golden::same32(b, expected);
}

/* The model record inside an object: right after the main inlet's scalar. */
float *model_of(t_object *obj)
{
    return (float *)((char *)fake_pd::main_inlet_scalar(obj) + sizeof(t_float));
}

/* ---- blockings ---- */

struct Blocking
{
    const char *name;
    std::vector<int> sizes; /* repeated until the input is used up */
    bool in_place;          /* the host hands the same buffer as input and output */
};

const Blocking blockings[] = {
    {"blocks of 64", {64}, false},
    {"blocks of 1", {1}, false},
    {"mixed blocks, in place", {0, 1, 7, 64, 3, 128, 0, 31, 1024, 2, 200}, true},
};

/* One case through one fresh object in one blocking; true if it matched. */
bool run_case(t_class *cls, const golden::Case &c, const Blocking &b)
{
    const std::string where = c.name + ", " + b.name;
    fake_pd::reset();
    t_object *obj = fake_pd::create(cls);
    if (!obj)
    {
        fail(where + ": the constructor returned no object");
        return false;
    }
    if (c.has_start)
        std::memcpy(model_of(obj), c.start.data(), c.start.size() * 4);

    const std::size_t n = c.in.size();
    std::vector<t_sample> in(n + 1), out(n + 1, (t_sample)0);
    for (std::size_t i = 0; i < n; i++)
        in[i] = to_sample(c.in[i], c.width);
    t_sample *src = in.data(), *dst = b.in_place ? in.data() : out.data();

    bool ok = true;
    std::size_t pos = 0;
    for (std::size_t k = 0; pos < n || k == 0; k++)
    {
        const int len = (int)std::min<std::size_t>((std::size_t)b.sizes[k % b.sizes.size()], n - pos);
        std::vector<fake_pd::DspCall> calls = fake_pd::dsp(obj, src + pos, dst + pos, len);
        if (calls.size() != 1 || calls[0].nargs != 4)
        {
            fail(where + ": \"dsp\" scheduled " + std::to_string(calls.size()) + " routines" +
                 (calls.empty() ? "" : " (the first of " + std::to_string(calls[0].nargs) + " arguments)") +
                 ", not one of four");
            ok = false;
            break;
        }
        fp::set(fp::PD_HOST);
        t_int *ret = fake_pd::perform(calls[0]);
        const uint64_t mode = fp::get();
        fp::set(fp::IEEE);
        if (ret != calls[0].end())
        {
            fail(where + ": perform did not return just past its arguments");
            ok = false;
            break;
        }
        if (mode != fp::PD_HOST)
        {
            fail(where + ": the host's floating-point mode " + hex(fp::PD_HOST, 8) + " came back as " +
                 hex(mode, 8));
            ok = false;
            break;
        }
        pos += (std::size_t)len;
    }

    for (std::size_t i = 0; ok && i < n; i++)
    {
        std::string got;
        if (!holds(dst[i], c.out[i], &got))
        {
            fail(where + ": sample " + std::to_string(i) + " is " + got + ", expected " + hex(c.out[i], 8));
            ok = false;
        }
    }
    const uint32_t *rec = (const uint32_t *)(const void *)model_of(obj);
    for (int f = 0; ok && f < golden::RECORD_FIELDS; f++)
    {
        uint32_t w;
        std::memcpy(&w, rec + f, 4);
        if (!golden::same32(w, c.end[(std::size_t)f]))
        {
            fail(where + ": record field " + std::to_string(f) + " is " + hex(w, 8) + " after the last sample, expected " +
                 hex(c.end[(std::size_t)f], 8));
            ok = false;
        }
    }
    if (ok && dst == out.data() && out[n] != 0)
    {
        fail(where + ": wrote past the end of the block");
        ok = false;
    }
    if (!fake_pd::multichannel() && fake_pd::record().setmultiout_calls != 0)
    {
        fail(where + ": signal_setmultiout called in a host without multichannel signals");
        ok = false;
    }
    return done_with(obj, where, ok);
}

/* ---- several channels through one object ---- */

struct Channels
{
    const char *name;
    int nchans;
    const Blocking *blocking;
    bool starved; /* the host's allocator has no memory for the other channels */
};

const Channels channel_runs[] = {
    {"3 channels, blocks of 64", 3, &blockings[0], false},
    {"5 channels, mixed blocks", 5, &blockings[2], false},
};

/* Without memory for channels 1 and 2 the Pd window says so, naming the
   object, at every "dsp" (pd_error: variadic, which on Apple's arm64 goes
   through the Mach-O loader's bridge, and on Windows across pd.dll);
   channel 0 runs on, the others are silent. */
const Channels starved_run = {"3 channels, no memory for channels 1 and 2", 3, &blockings[0], true};
const char *const STARVED_POST = "bryl~: no memory for 3 channels: the first 1 run, the others are silent";

/* Case c on channel 0 and the cases others[(turn + k) % others.size()] on
   channels k = 1 to nchans - 1, through one fresh object; true if every
   channel matched. */
bool run_channels(t_class *cls, const golden::Case &c, const std::vector<const golden::Case *> &others,
                  std::size_t turn, const Channels &r)
{
    const std::string where = c.name + ", " + r.name;
    const int nchans = r.nchans;
    const std::size_t n = c.in.size();
    fake_pd::reset();
    t_object *obj = fake_pd::create(cls);
    if (!obj)
    {
        fail(where + ": the constructor returned no object");
        return false;
    }
    if (c.has_start)
        std::memcpy(model_of(obj), c.start.data(), c.start.size() * 4);
    const std::size_t limit = fake_pd::set_alloc_limit(r.starved ? 0 : SIZE_MAX);

    /* Each channel's case, its input (n samples) and its output. */
    std::vector<const golden::Case *> cases((std::size_t)nchans);
    std::vector<std::vector<t_sample>> in((std::size_t)nchans), out((std::size_t)nchans);
    for (std::size_t k = 0; k < cases.size(); k++)
    {
        cases[k] = k == 0 ? &c : others[(turn + k) % others.size()];
        in[k].assign(n, (t_sample)0);
        out[k].assign(n, (t_sample)0);
        for (std::size_t i = 0; i < n && i < cases[k]->in.size(); i++)
            in[k][i] = to_sample(cases[k]->in[i], cases[k]->width);
    }

    bool ok = true;
    std::vector<t_sample> block;
    std::size_t pos = 0, dsp_calls = 0;
    const std::vector<int> &sizes = r.blocking->sizes;
    for (std::size_t b = 0; ok && (pos < n || b == 0); b++, dsp_calls++)
    {
        const int len = (int)std::min<std::size_t>((std::size_t)sizes[b % sizes.size()], n - pos);
        /* the host's multichannel signal: channel after channel, len samples each */
        block.assign((std::size_t)(nchans * len) + 1, (t_sample)0);
        for (int k = 0; k < nchans; k++)
            std::copy(in[(std::size_t)k].begin() + (std::ptrdiff_t)pos,
                      in[(std::size_t)k].begin() + (std::ptrdiff_t)pos + len, block.begin() + k * len);
        fake_pd::Chain chain = fake_pd::dsp_channels(obj, block.data(), len, nchans);
        if (chain.calls.size() != 1 || chain.calls[0].nargs != 6 || chain.nchans != nchans || !chain.out)
        {
            const std::string args =
                chain.calls.empty() ? "" : " (the first of " + std::to_string(chain.calls[0].nargs) + " arguments)";
            fail(where + ": \"dsp\" scheduled " + std::to_string(chain.calls.size()) + " routines" + args +
                 " and made an output of " + std::to_string(chain.nchans) +
                 " channels, not one routine of six and " + std::to_string(nchans) + " channels");
            ok = false;
            break;
        }
        fp::set(fp::PD_HOST);
        t_int *ret = fake_pd::perform(chain.calls[0]);
        const uint64_t mode = fp::get();
        fp::set(fp::IEEE);
        if (ret != chain.calls[0].end())
        {
            fail(where + ": perform did not return just past its arguments");
            ok = false;
        }
        else if (mode != fp::PD_HOST)
        {
            fail(where + ": the host's floating-point mode " + hex(fp::PD_HOST, 8) + " came back as " + hex(mode, 8));
            ok = false;
        }
        for (int k = 0; k < nchans; k++)
            std::copy(chain.out + k * len, chain.out + (k + 1) * len,
                      out[(std::size_t)k].begin() + (std::ptrdiff_t)pos);
        pos += (std::size_t)len;
    }

    fake_pd::set_alloc_limit(limit);

    for (std::size_t k = 0; ok && k < cases.size(); k++)
    {
        const golden::Case &ck = *cases[k];
        for (std::size_t i = 0; i < n && i < ck.in.size(); i++)
        {
            std::string got;
            if (r.starved && k > 0)
            {
                if (out[k][i] != 0 || std::signbit(out[k][i]))
                {
                    holds(out[k][i], 0, &got);
                    fail(where + ": channel " + std::to_string(k) + " has no model, but its sample " +
                         std::to_string(i) + " is " + got + ", not +0");
                    ok = false;
                    break;
                }
            }
            else if (!holds(out[k][i], ck.out[i], &got))
            {
                fail(where + ": channel " + std::to_string(k) + " (" + ck.name + "): sample " + std::to_string(i) +
                     " is " + got + ", expected " + hex(ck.out[i], 8));
                ok = false;
                break;
            }
        }
    }
    const uint32_t *rec = (const uint32_t *)(const void *)model_of(obj);
    for (int f = 0; ok && f < golden::RECORD_FIELDS; f++)
    {
        uint32_t w;
        std::memcpy(&w, rec + f, 4);
        if (!golden::same32(w, c.end[(std::size_t)f]))
        {
            fail(where + ": channel 0's record field " + std::to_string(f) + " is " + hex(w, 8) +
                 " after the last sample, expected " + hex(c.end[(std::size_t)f], 8));
            ok = false;
        }
    }
    const std::vector<std::string> &posts = fake_pd::record().posts;
    const std::size_t want_posts = r.starved ? dsp_calls : 0;
    for (const std::string &p : posts)
        if (!r.starved || p != STARVED_POST)
        {
            fail(where + ": the Pd window says \"" + p + "\"");
            ok = false;
            break;
        }
    if (ok && posts.size() != want_posts)
    {
        fail(where + ": the Pd window has " + std::to_string(posts.size()) + " lines, expected " +
             std::to_string(want_posts) + " (\"" + STARVED_POST + "\" at every \"dsp\")");
        ok = false;
    }
    return done_with(obj, where, ok);
}

/* The class flags the module registered, for the host it finds itself in;
   must_have: the module must know multichannel signals. */
bool class_flags_fit(const t_class *cls, bool must_have)
{
#if defined(CLASS_MULTICHANNEL)
    const int want = fake_pd::multichannel() ? CLASS_MULTICHANNEL : 0;
    if (!must_have && cls->c_flags == 0)
        return true; /* a module built against an older m_pd.h: one channel everywhere */
#else
    const int want = 0; /* an older m_pd.h: there are no multichannel signals */
    (void)must_have;
#endif
    if (cls->c_flags == want)
        return true;
    fail("class flags " + hex((uint64_t)(unsigned)cls->c_flags, 2) + " in a host " +
         (fake_pd::multichannel() ? "with" : "without") + " multichannel signals, expected " +
         hex((uint64_t)(unsigned)want, 2));
    return false;
}

/* Does the test build in handle run path on both its block and its step? */
bool runs_path(void *handle, const std::string &path)
{
    bool ok = true;
    for (const char *part : {"block", "step"})
    {
        const std::string symbol = std::string("bryl_tilde_test_") + part + "_path";
        auto report = (const char *(*)(void))fake_pd::module_symbol(handle, symbol);
        if (!report)
            fail("path: the module exports no " + symbol + " (not a test build?)");
        else if (report() != path)
            fail(std::string("path: the ") + part + " runs " + report() + ", expected " + path);
        else
            continue;
        ok = false;
    }
    return ok;
}

#if defined(_WIN32)
/* Wine may exit 0 after a crash; make sure a crash never looks like success. */
LONG WINAPI crashed(EXCEPTION_POINTERS *e)
{
    std::fprintf(stderr, "golden: crashed, exception 0x%08lx\n", (unsigned long)e->ExceptionRecord->ExceptionCode);
    std::fflush(stderr);
    ExitProcess(70);
    return EXCEPTION_EXECUTE_HANDLER;
}
#endif

} // namespace

int main(int argc, char **argv)
{
#if defined(_WIN32)
    SetErrorMode(SEM_FAILCRITICALERRORS | SEM_NOGPFAULTERRORBOX);
    SetUnhandledExceptionFilter(crashed);
#endif
    std::string out_file, path, multi;
    int a = 1;
    for (; a + 1 < argc; a += 2)
    {
        if (std::strcmp(argv[a], "--out") == 0)
            out_file = argv[a + 1];
        else if (std::strcmp(argv[a], "--path") == 0)
            path = argv[a + 1];
        else if (std::strcmp(argv[a], "--multichannel") == 0)
            multi = argv[a + 1];
        else
            break;
    }
    if (argc - a < 2 || (multi != "" && multi != "yes" && multi != "no"))
    {
        std::fprintf(stderr,
                     "usage: golden_run [--out FILE] [--path NAME] [--multichannel yes|no] MODULE CASE.txt...\n");
        return 2;
    }
    fp::set(fp::IEEE);
    const bool channels = fake_pd::multichannel();
    int major, minor, bugfix;
    fake_pd::version(&major, &minor, &bugfix);
    std::printf("host: Pd %d.%d.%d, %s multichannel signals\n", major, minor, bugfix, channels ? "with" : "without");
    if (multi != "" && (multi == "yes") != channels)
        fail(std::string("host: built to be a host ") + (multi == "yes" ? "with" : "without") +
             " multichannel signals, and it is not");

    std::string error;
    const std::string module = argv[a++];
    t_class *cls = 0;
    void *handle = fake_pd::load_module(module, fake_pd::setup_name("bryl~"), &error);
    if (!handle)
        fail("load: " + error);
    else if (!(cls = fake_pd::find_class("bryl~")))
        fail("load: " + module + " registered no class bryl~");
    else if (!fake_pd::record().errors.empty())
        fail("load: host: " + fake_pd::record().errors[0]);
    else
        passed++;
    if (handle && !path.empty() && runs_path(handle, path))
        passed++;
    if (cls && class_flags_fit(cls, multi == "yes"))
        passed++;
#if defined(CLASS_MULTICHANNEL)
    /* the runs on several channels, for an object that takes them */
    const bool channels_run = channels && cls && (cls->c_flags & CLASS_MULTICHANNEL);
#else
    const bool channels_run = false;
#endif
    if (channels && cls && !channels_run)
        std::printf("the class takes no multichannel signals (built against an older m_pd.h): one channel only\n");

    int skipped = 0;
    std::vector<golden::Case> cases;
    for (; cls && a < argc; a++)
    {
        golden::Case c;
        if (!golden::read_case(argv[a], &c, &error))
        {
            fail(error);
            continue;
        }
        if (c.width == 64 && !DOUBLE_HOST)
        {
            skipped++; /* binary64 input exists only in double-precision hosts */
            continue;
        }
        for (const Blocking &b : blockings)
            run_case(cls, c, b) ? passed++ : 0;
        cases.push_back(c);
    }
    /* The other channels carry the cases that start from the initial
       record: a channel's model starts so. */
    std::vector<const golden::Case *> fresh;
    for (const golden::Case &c : cases)
        if (!c.has_start)
            fresh.push_back(&c);
    if (channels_run && fresh.empty())
        fail("no case from the initial record for the other channels");
    for (std::size_t i = 0; channels_run && !fresh.empty() && i < cases.size(); i++)
        for (const Channels &r : channel_runs)
            run_channels(cls, cases[i], fresh, i, r) ? passed++ : 0;
    if (channels_run && !fresh.empty())
        run_channels(cls, *fresh[0], fresh, 0, starved_run) ? passed++ : 0;

    char line[80];
    std::snprintf(line, sizeof line, "golden: %d passed, %d failed", passed, failed);
    std::printf("%d binary64 case(s) skipped in this %d-bit host\n%s\n", skipped, DOUBLE_HOST ? 64 : 32, line);
    std::fflush(stdout);
    if (!out_file.empty())
    {
        FILE *f = std::fopen(out_file.c_str(), "w");
        if (!f || std::fprintf(f, "%s\n", line) < 0 || std::fclose(f) != 0)
            return 1;
    }
    return failed == 0 && passed > 1 ? 0 : 1;
}
