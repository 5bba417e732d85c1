/* model_run - the model's paths in a WebAssembly build, under node
   (tests/web/run builds it against libbryl~.a twice: with -msimd128 and
   without).

     model_run [--flushing] PATH CASE.txt...

   PATH is the path this build must choose ("simd128" with SIMD, "scalar"
   without): the chosen block and step must be it.  Then, for every path the
   build offers (the portable one and, with SIMD, the SIMD one), in its
   own form and in its exact form (the one for threads that flush
   subnormals), and for the module's own choice per call (bryl_tilde_run):

   - every golden vector of binary32 input, from its start record, in blocks
     of 64, of 1, and of mixed lengths in place: every output sample and the
     final record as the file says (any NaN matches any NaN);
   - every block length from 1 to 20 (the block driver hands blocks shorter
     than 8 to the per-sample step, and keeps its last rows for the record),
     and 63, 64, 65, 1024: from a fresh record and from random ones, on
     spread input (every exponent, subnormals, both signs), the outputs and
     the record after each block the same as the portable step's, one
     sample at a time.

   --flushing: the thread runs with subnormals flushed to zero and read as
   zero (tests/web/run starts node, or this program built natively, so:
   tests/web/flush.c), which the program checks first.  Then the exact forms and the module's choice must still
   give every golden bit, block lengths against the exact portable step,
   while the own form of each path must lose some (else the
   thread did not flush, and the run proves nothing).

   Prints "ok"/"FAIL" lines and finally "model: N passed, M failed". */

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "bryl_model.h"
#include "golden/golden.h"
#include "records.h"
#include "reference.h"

namespace
{

int passed = 0, failed = 0;

void check(bool ok, const std::string &what)
{
    (ok ? passed : failed)++;
    std::printf("%s%s\n", ok ? "ok    " : "FAIL  ", what.c_str());
}

std::uint32_t bits(float f)
{
    return ref::bits(f);
}

/* The first field of two records that differs (NaN matches NaN), or -1. */
int record_difference(const t_bryl_model &a, const t_bryl_model &b)
{
    const float *p = ref::fields(a), *q = ref::fields(b);
    for (int i = 0; i < (int)BRYL_FIELDS; i++)
        if (!golden::same32(bits(p[i]), bits(q[i])))
            return i;
    return -1;
}

struct Blocking
{
    const char *name;
    std::vector<int> sizes;
    bool in_place;
};

const Blocking blockings[] = {
    {"blocks of 64", {64}, false},
    {"blocks of 1", {1}, false},
    {"mixed blocks, in place", {0, 1, 7, 64, 3, 128, 0, 31, 1024, 2, 200}, true},
};

/* One golden case through one path's block in one blocking. */
std::string run_golden(t_bryl_block block, const golden::Case &c, const Blocking &b)
{
    t_bryl_model m;
    bryl_tilde_init(&m);
    if (c.has_start)
        std::memcpy(&m, c.start.data(), sizeof m);
    const std::size_t n = c.in.size();
    std::vector<float> in(n + 1), out(n + 1);
    for (std::size_t i = 0; i < n; i++)
        in[i] = ref::from_bits((std::uint32_t)c.in[i]);
    float *dst = b.in_place ? in.data() : out.data();
    std::size_t pos = 0;
    for (std::size_t k = 0; pos < n || k == 0; k++)
    {
        const int len = (int)std::min<std::size_t>((std::size_t)b.sizes[k % b.sizes.size()], n - pos);
        block(&m, in.data() + pos, dst + pos, len);
        pos += len;
        if (n == 0)
            break;
    }
    for (std::size_t i = 0; i < n; i++)
        if (!golden::same32(bits(dst[i]), c.out[i]))
            return "sample " + std::to_string(i) + ": expected " + golden::hex(c.out[i], 8) + ", got " +
                   golden::hex(bits(dst[i]), 8);
    const float *end = ref::fields(m);
    for (int i = 0; i < golden::RECORD_FIELDS; i++)
        if (!golden::same32(bits(end[i]), c.end[i]))
            return "record field " + std::to_string(i) + ": expected " + golden::hex(c.end[i], 8) + ", got " +
                   golden::hex(bits(end[i]), 8);
    return "";
}

/* Blocks of len, repeated with an empty one among them, against the
   reference step sample by sample; "" if all agree. */
std::string run_lengths(t_bryl_block block, t_bryl_step reference, const t_bryl_model &start,
                        const std::vector<float> &in, int len)
{
    t_bryl_model m = start, s = start;
    std::vector<float> out(in.size());
    const std::vector<int> blocks = {len, len, 0, len, len};
    std::size_t pos = 0;
    for (int b : blocks)
    {
        block(&m, in.data() + pos, out.data() + pos, b);
        for (int i = 0; i < b; i++)
        {
            const float want = reference(&s, in[pos + i]);
            if (!golden::same32(bits(out[pos + i]), bits(want)))
                return "sample " + std::to_string(pos + i) + ": step " + golden::hex(bits(want), 8) + ", block " +
                       golden::hex(bits(out[pos + i]), 8);
        }
        pos += b;
        const int field = record_difference(m, s);
        if (field >= 0)
            return "record field " + std::to_string(field) + " after " + std::to_string(pos) + " samples";
    }
    return "";
}


/* Whether this thread flushes subnormals: the smallest one, widened, is
   zero (read through a volatile, so that the compiler cannot fold it). */
volatile float smallest_subnormal = 0x1p-149f;
bool thread_flushes()
{
    return (double)smallest_subnormal == 0.0;
}

/* One block (and the per-sample step it hands short blocks to) against the
   golden vectors in every blocking: the number of cases that differ, and
   the first one's name and why. */
int golden_differences(t_bryl_block block, const std::vector<golden::Case> &cases, const Blocking &b,
                       std::string *first)
{
    int bad = 0;
    for (const golden::Case &c : cases)
    {
        const std::string why = run_golden(block, c, b);
        if (!why.empty() && bad++ == 0)
            *first = c.name + ", " + why;
    }
    return bad;
}

void check_golden(const std::string &name, t_bryl_block block, const std::vector<golden::Case> &cases)
{
    for (const Blocking &b : blockings)
    {
        std::string first;
        const int bad = golden_differences(block, cases, b, &first);
        check(bad == 0, name + ", golden vectors, " + b.name +
                            (bad ? ": " + std::to_string(bad) + " cases differ, first " + first
                                 : ": " + std::to_string(cases.size()) + " cases bit for bit"));
    }
}

void check_lengths(const std::string &name, t_bryl_block block, t_bryl_step reference)
{
    std::vector<int> lengths;
    for (int len = 1; len <= 20; len++)
        lengths.push_back(len);
    for (int len : {63, 64, 65, 1024})
        lengths.push_back(len);
    std::mt19937 rng(11);
    std::string first;
    int bad = 0, runs = 0;
    for (int len : lengths)
        for (int r = 0; r < 4; r++)
        {
            t_bryl_model start;
            if (r == 0)
                bryl_tilde_init(&start);
            else
                records::random_record(start, rng);
            std::vector<float> in(4 * len);
            for (float &x : in)
                x = records::spread(rng);
            const std::string why = run_lengths(block, reference, start, in, len);
            runs++;
            if (!why.empty() && bad++ == 0)
                first = "blocks of " + std::to_string(len) + (r ? ", random record" : ", fresh") + ", " + why;
        }
    check(bad == 0, name + ", block lengths 1-20, 63-65, 1024 against the portable step: " +
                        (bad ? std::to_string(bad) + " of " + std::to_string(runs) + " runs differ, first " + first
                             : std::to_string(runs) + " runs bit for bit"));
}

} // namespace

int main(int argc, char **argv)
{
    const bool flushing = argc > 1 && std::string(argv[1]) == "--flushing";
    if (argc < 3 + flushing)
    {
        std::fprintf(stderr, "usage: model_run [--flushing] PATH CASE.txt...\n");
        return 2;
    }
    /* ("-": the native test build, which chooses what this CPU has) */
    const std::string want = argv[1 + flushing];
    const std::string chosen = bryl_tilde_path_name(bryl_tilde_path());
    check((chosen == want || want == "-") && bryl_tilde_path_name(bryl_tilde_step_path()) == chosen,
          "the build chooses " + chosen + " (block " + chosen + ", step " +
              bryl_tilde_path_name(bryl_tilde_step_path()) + ")");
    check(thread_flushes() == flushing, std::string("the thread ") + (thread_flushes() ? "flushes" : "keeps") +
                                            " subnormals, as it should here");

    std::vector<golden::Case> cases;
    for (int a = 2 + flushing; a < argc; a++)
    {
        golden::Case c;
        std::string error;
        if (!golden::read_case(argv[a], &c, &error))
            check(false, std::string(argv[a]) + ": " + error);
        else if (c.width == 32) /* binary64 inputs are for double-precision hosts */
            cases.push_back(c);
    }
    check(cases.size() >= 10, std::to_string(cases.size()) + " golden cases of binary32 input read");

    /* The reference for block lengths: the portable step in the form that is
       exact on this thread (the golden vectors vouch for it). */
    const t_bryl_step reference =
        flushing ? bryl_tilde_step_exact_for(BRYL_PATH_SCALAR) : bryl_tilde_step_portable;
    std::vector<t_bryl_block> exact_tested;
    for (int path = BRYL_PATH_SCALAR; path <= BRYL_PATH_LAST; path++)
    {
        const t_bryl_block block = bryl_tilde_block_for(path), exact = bryl_tilde_block_exact_for(path);
        if (!block)
            continue;
        const std::string name = bryl_tilde_path_name(path);
        check(exact != nullptr, name + ": an exact form");
        /* (natively every path's exact form is the portable path's: once) */
        if (exact && std::find(exact_tested.begin(), exact_tested.end(), exact) == exact_tested.end())
        {
            exact_tested.push_back(exact);
            check_golden(name + ", exact form", exact, cases);
            check_lengths(name + ", exact form", exact, reference);
        }
        if (!flushing)
        {
            check_golden(name, block, cases);
            check_lengths(name, block, reference);
            continue;
        }
        /* The path's own form on this thread: some case must come out
           otherwise, the proof that the thread flushes what the exact
           form keeps. */
        std::string first;
        const int bad = golden_differences(block, cases, blockings[0], &first);
        check(bad > 0, name + ", its own form, flushing: " + std::to_string(bad) + " of " +
                           std::to_string(cases.size()) + " golden cases differ" + (bad ? ", first " + first : ""));
    }
    /* What the module runs: its choice at each call. */
    check_golden("the module's choice (bryl_tilde_run)", bryl_tilde_run, cases);
    check_lengths("the module's choice (bryl_tilde_run)", bryl_tilde_run, reference);
    std::printf("model: %d passed, %d failed\n", passed, failed);
    return failed != 0;
}
