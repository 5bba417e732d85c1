/* Runs the golden vectors through a built module, in the stand-in host.

     golden_run [--out FILE] [--path NAME] MODULE CASE.txt...

   Loads MODULE by its file name as the host's loader does (dlopen, or
   LoadLibrary from a stand-in pd.dll's host), calls bryl_tilde_setup,
   and for every case and every blocking below creates a fresh object
   (writing the case's start record into it where there is one), schedules
   it with "dsp" and runs the input through it block by block.  Before every
   perform call the host's floating-point mode is set the way a host built
   with fast-math sets it (x86: MXCSR 0x9fe0, flush-to-zero and
   denormals-are-zero; aarch64: FPCR.FZ; 32-bit ARM: FPSCR.FZ), and after it
   the mode must be back
   exactly.  Every output sample and the final record must match the case
   bit for bit (any NaN matches any NaN).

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
        if (calls.size() != 1)
        {
            fail(where + ": \"dsp\" scheduled " + std::to_string(calls.size()) + " routines, not one");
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
    for (const std::string &e : fake_pd::record().errors)
    {
        fail(where + ": host: " + e);
        ok = false;
    }
    fake_pd::destroy(obj);
    return ok;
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
    std::string out_file, path;
    int a = 1;
    for (; a + 1 < argc; a += 2)
    {
        if (std::strcmp(argv[a], "--out") == 0)
            out_file = argv[a + 1];
        else if (std::strcmp(argv[a], "--path") == 0)
            path = argv[a + 1];
        else
            break;
    }
    if (argc - a < 2)
    {
        std::fprintf(stderr, "usage: golden_run [--out FILE] [--path NAME] MODULE CASE.txt...\n");
        return 2;
    }
    fp::set(fp::IEEE);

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

    int skipped = 0;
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
    }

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
