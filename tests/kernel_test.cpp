/* The block kernels against the per-sample step.  Every path (portable,
   SSE2, AVX2, NEON, AVX-512, and the one chosen at load) must leave the output vector and
   the whole record exactly as bryl_tilde_step called once per sample does,
   at the end of every block: any block length, any split of a stream into
   blocks, any start record, any input, whatever floating-point mode the host
   had set.  And the SIMD step agrees with the step written as plain loops. */

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <fstream>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "bryl_model.h"
#include "golden/sum_ways.h"
#include "host/fpmode.h"
#include "records.h"
#include "reference.h"

namespace
{

namespace fpmode = fake_pd::fpmode;

/* Output positions a block must not touch hold this. */
constexpr std::uint32_t UNTOUCHED = 0x7FA5A5A5; /* a NaN no arithmetic produces */

std::vector<float> noise(std::mt19937 &rng, int len)
{
    std::uniform_real_distribution<float> full(-1.0f, 1.0f);
    std::vector<float> in(len);
    for (float &s : in)
        s = full(rng);
    return in;
}

std::vector<float> spread_input(std::mt19937 &rng, int len)
{
    std::vector<float> in(len);
    for (float &s : in)
        s = records::spread(rng);
    return in;
}

/* One path's block, or the module's own choice (BRYL_PATH_AUTO). */
t_bryl_block block_of(int path)
{
    return path == BRYL_PATH_AUTO ? bryl_tilde_run : bryl_tilde_block_for(path);
}

/* Feeds `in` to the block in pieces of the given lengths and to the step one
   sample at a time, from the same start record; after every block the
   outputs so far and the two records must agree in every bit (NaN matches
   NaN: their sign and payload are free).  The block runs in the model's
   mode, entered from `host_mode`, as perform does; the step in IEEE mode. */
void expect_same_as_step(t_bryl_block block, const t_bryl_model &start, const std::vector<float> &in,
                         const std::vector<int> &lengths, const std::string &what, bool in_place = false,
                         std::uint64_t host_mode = fpmode::IEEE)
{
    t_bryl_model fast = start, slow = start;
    std::size_t pos = 0;
    for (std::size_t b = 0; b < lengths.size() && pos <= in.size(); b++)
    {
        const int n = (int)std::min<std::size_t>(lengths[b], in.size() - pos);
        std::vector<float> out(n + 8, ref::from_bits(UNTOUCHED));
        if (in_place)
            std::copy(in.begin() + pos, in.begin() + pos + n, out.begin());
        const float *src = in_place ? out.data() : in.data() + pos;

        const std::uint64_t saved = fpmode::get();
        fpmode::set(host_mode);
        const t_bryl_fpmode host = bryl_tilde_fpmode_enter();
        block(&fast, src, out.data(), n);
        bryl_tilde_fpmode_leave(host);
        const std::uint64_t after = fpmode::get();
        fpmode::set(saved);
        ASSERT_EQ(after, host_mode) << what << ": host mode not restored";

        for (int i = 0; i < n; i++)
        {
            const float want = bryl_tilde_step(&slow, in[pos + i]);
            ASSERT_TRUE(ref::same(out[i], want))
                << what << ": block " << b << " (length " << n << "), sample " << pos + i << ": got "
                << out[i] << " want " << want;
        }
        for (int i = n; i < n + 8; i++)
            ASSERT_EQ(ref::bits(out[i]), UNTOUCHED) << what << ": block of " << n << " wrote position " << i;
        const int f = ref::first_difference(fast, slow);
        ASSERT_EQ(f, -1) << what << ": field " << f << " after block " << b << " (length " << n << ", "
                         << pos + n << " samples)";
        pos += n;
    }
}

t_bryl_model fresh()
{
    t_bryl_model m;
    std::memset(&m, 0x5A, sizeof m);
    bryl_tilde_init(&m);
    return m;
}

t_bryl_model random_start(std::mt19937 &rng)
{
    t_bryl_model m;
    records::random_record(m, rng);
    return m;
}

/* ---- every node's sum, pinned ----

   For each node k, start records in which the node's next update is a sum
   that every other way of doing it (tests/golden/sum_ways.h) gets wrong in
   one record or another: L or R far below the other's last place, or L + R
   exact in binary64 but not in binary32, each way round.  All else is zero,
   and R and z2 (or L and z2) are a unit pulse leaving node k, so that the
   difference a wrong way makes is not lost in later sums: it shows in the
   record after one step and after blocks of 8 and 64 samples (checked
   below, on the independent model with the wrong way at node k alone).
   Nodes 0 and 98 read the port node and the junction. */
struct SumCase
{
    float below, above, older;
    const char *what;
};
constexpr SumCase SUM_CASES[] = {
    {0x1p-60f, 1.0f, 1.0f, "L far below R's last place"},
    {1.0f, 0x1p-60f, 1.0f, "R far below L's last place"},
    {1.0f, 0x1p-30f, 1.0f, "L + R exact in binary64, not in binary32"},
    {0x1p-30f, 1.0f, 1.0f, "R + L exact in binary64, not in binary32"},
};
constexpr int SUM_RUNS[] = {1, 8, 64}; /* a step, the shortest block through the medium, a long one */

t_bryl_model sum_record(int k, const SumCase &c)
{
    t_bryl_model m;
    std::memset(&m, 0, sizeof m);
    bryl_tilde_init(&m);
    (k == 0 ? m.x_port_u : m.x_node[k - 1].u) = c.below;
    (k == BRYL_NODES - 1 ? m.x_term_u : m.x_node[k + 1].u) = c.above;
    m.x_node[k].z1 = c.older;
    return m;
}

/* n samples of silence from a record: the outputs and the record after. */
struct SumRun
{
    std::vector<float> out;
    t_bryl_model end;
};

SumRun reference_run(const t_bryl_model &start, int n, ref::NodeSum sum = ref::node_sum, int at = -1)
{
    ref::Waveguide w = ref::Waveguide::from_record(start);
    SumRun r;
    for (int i = 0; i < n; i++)
        r.out.push_back(w.next(0.0f, sum, at));
    w.to_record(&r.end);
    return r;
}

/* Where two runs first differ ("" if nowhere). */
std::string run_difference(const SumRun &got, const SumRun &want)
{
    for (std::size_t i = 0; i < want.out.size(); i++)
        if (!ref::same(got.out[i], want.out[i]))
            return "output " + std::to_string(i);
    const int f = ref::first_difference(got.end, want.end);
    return f < 0 ? "" : "field " + std::to_string(f);
}

/* The records' power: with each wrong way at node k alone, some record
   gives other bits, after every run length the paths are checked with; the
   right ways give the same bits on all of them. */
TEST(SumOrders, EveryNodesRecordsTellEveryWayApart)
{
    for (const sum_ways::Way &way : sum_ways::ways)
        for (int n : SUM_RUNS)
            for (int k = 0; k < BRYL_NODES; k++)
            {
                bool told = false;
                for (const SumCase &c : SUM_CASES)
                {
                    const t_bryl_model start = sum_record(k, c);
                    const std::string d = run_difference(reference_run(start, n, way.sum, k), reference_run(start, n));
                    if (way.right)
                    {
                        EXPECT_EQ(d, "") << way.name << " differs at node " << k << ", " << c.what << ", " << n
                                         << " samples";
                    }
                    told = told || !d.empty();
                }
                if (!way.right)
                {
                    EXPECT_TRUE(told) << way.name << " at node " << k << " alone gives the same bits on every record, "
                                      << n << " samples";
                }
            }
}

struct Kernel : ::testing::TestWithParam<int>
{
    t_bryl_block block = nullptr;
    std::string name;
    void SetUp() override
    {
        block = block_of(GetParam());
        name = bryl_tilde_path_name(GetParam());
        if (!block)
            GTEST_SKIP() << name << " is not available on this CPU or build";
    }
};

} // namespace

/* Blocks of one length, repeated, with an empty block among them; from a
   fresh record and from random ones, on noise and on inputs of every size.
   Every length from 1 to 20: the block driver hands blocks shorter than 8
   to the per-sample step, and a path keeps its last rows for the record, so
   the lengths around that hand-over are each run, not left to chance. */
TEST_P(Kernel, EveryBlockLengthMatchesTheStep)
{
    std::vector<int> lengths = {0};
    for (int len = 1; len <= 20; len++)
        lengths.push_back(len);
    for (int len : {63, 64, 65, 1024})
        lengths.push_back(len);
    std::mt19937 rng(11);
    for (int len : lengths)
    {
        const std::vector<int> blocks = {len, len, 0, len, len};
        const int total = 4 * len;
        const std::string what = name + ", blocks of " + std::to_string(len);
        expect_same_as_step(block, fresh(), noise(rng, total), blocks, what + ", noise from creation");
        expect_same_as_step(block, fresh(), spread_input(rng, total), blocks, what + ", spread input");
        for (int r = 0; r < 4; r++)
            expect_same_as_step(block, random_start(rng), r % 2 ? spread_input(rng, total) : noise(rng, total),
                                blocks, what + ", random start record " + std::to_string(r));
        if (HasFatalFailure())
            return;
    }
}

/* A long stream cut into blocks of random lengths (0 among them) gives what
   the step gives; so does the same with input and output one vector. */
TEST_P(Kernel, RandomSplitsOfALongStream)
{
    std::mt19937 rng(12);
    for (int trial = 0; trial < 6; trial++)
    {
        std::vector<int> lengths;
        int total = 0;
        while (total < 6000)
        {
            const int n = rng() % 5 == 0 ? (int)(rng() % 4) : (int)(rng() % 300);
            lengths.push_back(n);
            total += n;
        }
        const t_bryl_model start = trial == 0 ? fresh() : random_start(rng);
        const std::vector<float> in = trial % 2 ? noise(rng, total) : spread_input(rng, total);
        const bool in_place = trial >= 3;
        expect_same_as_step(block, start, in, lengths,
                            name + ", split " + std::to_string(trial) + (in_place ? ", in place" : ""), in_place);
        if (HasFatalFailure())
            return;
    }
}

/* Many start records with spread exponents, subnormals and neighbours that
   cancel, each advanced by short blocks: the kernel's binary64 scratch must
   round exactly where the step rounds. */
TEST_P(Kernel, RandomStartRecords)
{
    std::mt19937 rng(13);
    for (int trial = 0; trial < 300; trial++)
    {
        const std::vector<int> lengths = {1 + (int)(rng() % 3), 64, 5};
        const std::vector<float> in = trial % 3 == 0 ? std::vector<float>(70, 0.0f) : spread_input(rng, 70);
        expect_same_as_step(block, random_start(rng), in, lengths, name + ", start record " + std::to_string(trial));
        if (HasFatalFailure())
            return;
    }
}

/* Infinities and NaN go through the same arithmetic and stay in the record. */
TEST_P(Kernel, NonFiniteInput)
{
    const float inf = std::numeric_limits<float>::infinity();
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const struct
    {
        float value;
        int at;
        const char *what;
    } cases[] = {{inf, 0, "+inf first"}, {-inf, 70, "-inf"}, {nan, 130, "NaN"}, {inf, 63, "+inf at a block's end"}};
    std::mt19937 rng(14);
    for (const auto &c : cases)
    {
        std::vector<float> in(700, 0.0f);
        in[c.at] = c.value;
        expect_same_as_step(block, fresh(), in, {64, 64, 1, 65, 506}, name + ", " + c.what);
        std::vector<float> noisy = noise(rng, 700);
        noisy[c.at] = c.value;
        expect_same_as_step(block, random_start(rng), noisy, {3, 64, 633}, name + ", " + c.what + " in noise");
    }
}

/* The host may run perform with flush-to-zero and denormals-are-zero set
   (Debian's Pd does); the model's mode must be in force for the whole block
   and the host's must come back.  Subnormal-heavy input and start records. */
TEST_P(Kernel, HostFlushToZeroModeChangesNothing)
{
    if (!fpmode::available)
        GTEST_SKIP() << "no floating-point mode to set here";
    std::mt19937 rng(15);
    for (int trial = 0; trial < 8; trial++)
    {
        std::vector<float> in = spread_input(rng, 2000);
        for (float &s : in)
            if (rng() % 2)
                s = ref::from_bits(ref::bits(s) & 0x807FFFFFu); /* subnormal */
        expect_same_as_step(block, trial ? random_start(rng) : fresh(), in, {1, 64, 1024, 63, 848},
                            name + ", FTZ+DAZ host, trial " + std::to_string(trial), false, fpmode::PD_HOST);
        if (HasFatalFailure())
            return;
    }
}

/* Every node's sum, on the block: one sample (through the step), the
   shortest block through the medium and a long one. */
TEST_P(Kernel, EveryNodesSumOrder)
{
    for (int k = 0; k < BRYL_NODES; k++)
        for (const SumCase &c : SUM_CASES)
            for (int n : SUM_RUNS)
            {
                SumRun got{std::vector<float>(n), sum_record(k, c)};
                const std::vector<float> silence(n, 0.0f);
                const t_bryl_fpmode host = bryl_tilde_fpmode_enter();
                block(&got.end, silence.data(), got.out.data(), n);
                bryl_tilde_fpmode_leave(host);
                const std::string d = run_difference(got, reference_run(sum_record(k, c), n));
                ASSERT_EQ(d, "") << name << ", node " << k << ", " << c.what << ", block of " << n;
            }
}

INSTANTIATE_TEST_SUITE_P(Paths, Kernel,
                         ::testing::Values(BRYL_PATH_AUTO, BRYL_PATH_SCALAR, BRYL_PATH_SSE2, BRYL_PATH_AVX2,
                                           BRYL_PATH_NEON, BRYL_PATH_AVX512),
                         [](const ::testing::TestParamInfo<int> &p) { return std::string(bryl_tilde_path_name(p.param)); });

/* What this CPU really has: the operating system's own answer, the flags
   line of /proc/cpuinfo (the kernel lists avx2 only where it saves the
   256-bit registers, the AVX-512 flags only where it saves the opmask and
   ZMM state), with a space at either end; "" where there is none. */
std::string cpu_flags()
{
    std::ifstream info("/proc/cpuinfo");
    for (std::string line; std::getline(info, line);)
        if (line.rfind("flags", 0) == 0)
            return " " + line + " ";
    return "";
}

/* qemu passes the host's /proc/cpuinfo through to an emulated CPU, so a
   run on one sets BRYL_TEST_CPU_AVX2 to what it emulates. */
bool cpu_has_avx2()
{
    if (const char *said = std::getenv("BRYL_TEST_CPU_AVX2"))
        return std::string(said) == "1";
    return cpu_flags().find(" avx2 ") != std::string::npos;
}

/* AVX-512 F, DQ, BW and VL; BRYL_TEST_CPU_AVX512 likewise, and an emulated
   CPU (BRYL_TEST_CPU_AVX2 set) has none of it unless that says so. */
bool cpu_has_avx512()
{
    if (const char *said = std::getenv("BRYL_TEST_CPU_AVX512"))
        return std::string(said) == "1";
    if (std::getenv("BRYL_TEST_CPU_AVX2"))
        return false;
    const std::string flags = cpu_flags();
    for (const char *f : {" avx512f ", " avx512dq ", " avx512bw ", " avx512vl "})
        if (flags.find(f) == std::string::npos)
            return false;
    return true;
}

/* The module offers a path only where the CPU has it, and picks the best
   one at load; the per-sample step follows the same choice.  A build with
   BRYL_AVX512_GENERIC (the AVX-512 path's code for any CPU, a test build)
   offers that path everywhere, and picks it. */
TEST(Dispatch, PathsFollowWhatTheCpuHas)
{
    int want = BRYL_PATH_SCALAR;
#if defined(__x86_64__)
    const bool avx2 = cpu_has_avx2();
#if BRYL_AVX512_GENERIC
    const bool avx512 = true;
#else
    const bool avx512 = cpu_has_avx512();
#endif
    EXPECT_EQ(bryl_tilde_block_for(BRYL_PATH_AVX512) != nullptr, avx512)
        << "AVX-512 block offered " << (avx512 ? "not " : "") << "on a CPU with" << (avx512 ? "" : "out")
        << " AVX-512";
    EXPECT_EQ(bryl_tilde_step_for(BRYL_PATH_AVX512) != nullptr, avx512) << "AVX-512 step offered against the CPU";
    EXPECT_NE(bryl_tilde_block_for(BRYL_PATH_SSE2), nullptr) << "every x86-64 CPU has SSE2";
    EXPECT_NE(bryl_tilde_step_for(BRYL_PATH_SSE2), nullptr);
    EXPECT_EQ(bryl_tilde_block_for(BRYL_PATH_AVX2) != nullptr, avx2) << "AVX2 block offered " << (avx2 ? "not " : "") << "on a CPU with" << (avx2 ? "" : "out") << " AVX2";
    EXPECT_EQ(bryl_tilde_step_for(BRYL_PATH_AVX2) != nullptr, avx2) << "AVX2 step offered against the CPU";
    want = avx512 ? BRYL_PATH_AVX512 : avx2 ? BRYL_PATH_AVX2 : BRYL_PATH_SSE2;
    EXPECT_EQ(bryl_tilde_block_for(BRYL_PATH_NEON), nullptr) << "NEON offered on x86";
#elif defined(__aarch64__)
    EXPECT_NE(bryl_tilde_step_for(BRYL_PATH_NEON), nullptr) << "every AArch64 CPU has NEON";
    for (int p : {BRYL_PATH_SSE2, BRYL_PATH_AVX2})
        EXPECT_EQ(bryl_tilde_block_for(p), nullptr) << bryl_tilde_path_name(p) << " offered on ARM";
#if BRYL_AVX512_GENERIC
    want = BRYL_PATH_AVX512;
#else
    EXPECT_EQ(bryl_tilde_block_for(BRYL_PATH_AVX512), nullptr) << "AVX-512 offered on ARM";
    want = BRYL_PATH_NEON;
#endif
#else
    /* RISC-V and the rest: the portable path only (or, in a test build, the
       AVX-512 path's code for any CPU) */
    for (int p : {BRYL_PATH_SSE2, BRYL_PATH_AVX2, BRYL_PATH_NEON})
        EXPECT_EQ(bryl_tilde_block_for(p), nullptr) << bryl_tilde_path_name(p) << " offered on this CPU";
#if BRYL_AVX512_GENERIC
    want = BRYL_PATH_AVX512;
#else
    EXPECT_EQ(bryl_tilde_block_for(BRYL_PATH_AVX512), nullptr) << "AVX-512 offered on this CPU";
#endif
#endif
    EXPECT_NE(bryl_tilde_block_for(BRYL_PATH_SCALAR), nullptr);
    EXPECT_NE(bryl_tilde_step_for(BRYL_PATH_SCALAR), nullptr);
    EXPECT_EQ(bryl_tilde_path(), want) << "chose " << bryl_tilde_path_name(bryl_tilde_path());
    EXPECT_EQ(bryl_tilde_step_path(), bryl_tilde_path())
        << "the step runs " << bryl_tilde_path_name(bryl_tilde_step_path()) << ", the block "
        << bryl_tilde_path_name(bryl_tilde_path());
    EXPECT_EQ(bryl_tilde_block_for(BRYL_PATH_AUTO), nullptr);
    EXPECT_EQ(bryl_tilde_step_for(BRYL_PATH_AUTO), nullptr);
}

/* The AVX2 decision on what a CPU and its operating system may report.
   Each row changes one answer from a CPU that has it all; a check that
   reads another bit of leaf 7, skips XGETBV's answer or OSXSAVE, or reads
   leaf 7 past the highest leaf, gets a row wrong. */
TEST(Dispatch, Avx2DecisionOnWhatTheCpuReports)
{
    constexpr unsigned OSXSAVE = 1u << 27, AVX = 1u << 28, SSE_STATE = 1u << 1, AVX_STATE = 1u << 2;
    constexpr unsigned AVX2 = 1u << 5, BMI1 = 1u << 3, BMI2 = 1u << 8;
    constexpr unsigned X87 = 1u, SSE_AVX = X87 | SSE_STATE | AVX_STATE;
    /* leaf 1 ECX and leaf 7 EBX as an AVX2 CPU (Haswell under qemu) reports them */
    constexpr unsigned ECX = 0xfed83203u, EBX = 0x000003a9u;
    static_assert((ECX & (OSXSAVE | AVX)) == (OSXSAVE | AVX) && (EBX & (AVX2 | BMI1 | BMI2)) == (AVX2 | BMI1 | BMI2),
                  "the full row has everything");
    const struct
    {
        t_bryl_cpu_report report;
        bool avx2;
        const char *what;
    } cases[] = {
        {{0xd, ECX, EBX, SSE_AVX}, true, "AVX2 CPU, system saves the 256-bit state"},
        {{0xd, ECX, AVX2, SSE_AVX}, true, "leaf 7 with only the AVX2 bit"},
        {{0xd, OSXSAVE | AVX, EBX, SSE_AVX}, true, "leaf 1 with only OSXSAVE and AVX"},
        {{0xd, ECX, EBX, SSE_AVX | 0xe0}, true, "XCR0 with AVX-512 state besides"},
        {{7, ECX, EBX, SSE_AVX}, true, "highest leaf 7"},
        {{0xd, ECX, EBX & ~AVX2, SSE_AVX}, false, "no AVX2 (Haswell,-avx2: AVX, BMI1, BMI2)"},
        {{0xd, ECX, ~AVX2, SSE_AVX}, false, "every leaf-7 bit but AVX2"},
        {{0xd, ECX & ~AVX, EBX, SSE_AVX}, false, "no AVX"},
        {{0xd, ~AVX, EBX, SSE_AVX}, false, "every leaf-1 bit but AVX"},
        {{0xd, ECX & ~OSXSAVE, EBX, SSE_AVX}, false, "no OSXSAVE: the system has not enabled XGETBV"},
        {{0xd, ~OSXSAVE, EBX, SSE_AVX}, false, "every leaf-1 bit but OSXSAVE"},
        {{0xd, ECX, EBX, X87 | SSE_STATE}, false, "system saves no AVX state (XCR0 bit 2 clear)"},
        {{0xd, ECX, EBX, X87 | AVX_STATE}, false, "system saves no SSE state (XCR0 bit 1 clear)"},
        {{0xd, ECX, EBX, X87}, false, "XCR0 with x87 state only"},
        {{0xd, ECX, EBX, 0}, false, "XCR0 0"},
        {{6, ECX, EBX, SSE_AVX}, false, "highest leaf 6: leaf 7's words are another leaf's"},
        {{1, ECX, ~0u, SSE_AVX}, false, "highest leaf 1"},
        {{0, 0, 0, 0}, false, "nothing reported"},
    };
    for (const auto &c : cases)
        EXPECT_EQ(bryl_tilde_cpu_avx2(c.report), c.avx2)
            << c.what << ": highest leaf " << c.report.max_leaf << std::hex << ", leaf 1 ECX 0x"
            << c.report.leaf1_ecx << ", leaf 7 EBX 0x" << c.report.leaf7_ebx << ", XCR0 0x"
            << c.report.xcr0_lo;
}

/* The AVX-512 decision likewise, from what this machine's AMD Zen 5 under
   Linux reports: each instruction-set bit the path is built for, each bit
   of the AVX-512 state, and what the AVX2 path needs, taken away in turn;
   and the other AVX-512 bits without the four (a Xeon Phi has F and CD but
   not DQ, BW, VL).  A check that reads one bit too few, or takes the CPU's
   word without the system's, gets a row wrong. */
TEST(Dispatch, Avx512DecisionOnWhatTheCpuReports)
{
    constexpr unsigned OSXSAVE = 1u << 27, AVX = 1u << 28;
    constexpr unsigned AVX2 = 1u << 5, F = 1u << 16, DQ = 1u << 17, BW = 1u << 30, VL = 1u << 31;
    constexpr unsigned X87 = 1u, SSE_STATE = 1u << 1, AVX_STATE = 1u << 2;
    constexpr unsigned OPMASK = 1u << 5, ZMM_HI256 = 1u << 6, HI16_ZMM = 1u << 7;
    constexpr unsigned SSE_AVX = X87 | SSE_STATE | AVX_STATE, ALL_STATE = SSE_AVX | OPMASK | ZMM_HI256 | HI16_ZMM;
    /* highest leaf, leaf 1 ECX, leaf 7 EBX and XCR0 as this AMD EPYC family 26 (Zen 5, a virtual machine) reports them under Linux */
    constexpr unsigned MAX = 0x1c, ECX = 0xfffa3203u, EBX = 0xf1bf07abu, XCR0 = 0xe7u;
    static_assert((ECX & (OSXSAVE | AVX)) == (OSXSAVE | AVX) && (EBX & (AVX2 | F | DQ | BW | VL)) == (AVX2 | F | DQ | BW | VL) &&
                      (XCR0 & ALL_STATE) == ALL_STATE,
                  "the full row has everything");
    const struct
    {
        t_bryl_cpu_report report;
        bool avx512;
        const char *what;
    } cases[] = {
        {{MAX, ECX, EBX, XCR0}, true, "Zen 5 under Linux"},
        {{0xd, OSXSAVE | AVX, AVX2 | F | DQ | BW | VL, ALL_STATE}, true, "only the bits the path needs"},
        {{7, ECX, EBX, XCR0}, true, "highest leaf 7"},
        {{MAX, ECX, EBX & ~F, XCR0}, false, "no AVX-512F"},
        {{MAX, ECX, EBX & ~DQ, XCR0}, false, "no AVX-512DQ"},
        {{MAX, ECX, EBX & ~BW, XCR0}, false, "no AVX-512BW"},
        {{MAX, ECX, EBX & ~VL, XCR0}, false, "no AVX-512VL"},
        {{MAX, ECX, ~(DQ | BW | VL), XCR0}, false, "AVX-512 F and CD, no DQ, BW, VL (Xeon Phi)"},
        {{MAX, ECX, EBX & ~(F | DQ | BW | VL), XCR0}, false, "AVX2 CPU without AVX-512 (Zen 3)"},
        {{MAX, ECX, EBX & ~AVX2, XCR0}, false, "no AVX2, whose step the short blocks run"},
        {{MAX, ECX & ~AVX, EBX, XCR0}, false, "no AVX"},
        {{MAX, ECX & ~OSXSAVE, EBX, XCR0}, false, "no OSXSAVE: the system has not enabled XGETBV"},
        {{MAX, ECX, EBX, XCR0 & ~OPMASK}, false, "system saves no opmask registers (XCR0 bit 5 clear)"},
        {{MAX, ECX, EBX, XCR0 & ~ZMM_HI256}, false, "system saves no upper halves of ZMM0-15 (bit 6 clear)"},
        {{MAX, ECX, EBX, XCR0 & ~HI16_ZMM}, false, "system saves no ZMM16-31 (bit 7 clear)"},
        {{MAX, ECX, EBX, SSE_AVX}, false, "XCR0 with AVX but not the AVX-512 state (macOS before first use)"},
        {{MAX, ECX, EBX, XCR0 & ~AVX_STATE}, false, "AVX-512 state without the AVX state (bit 2 clear)"},
        {{MAX, ECX, EBX, XCR0 & ~SSE_STATE}, false, "AVX-512 state without the SSE state (bit 1 clear)"},
        {{6, ECX, EBX, XCR0}, false, "highest leaf 6: leaf 7's words are another leaf's"},
        {{0, 0, 0, 0}, false, "nothing reported"},
    };
    for (const auto &c : cases)
    {
        EXPECT_EQ(bryl_tilde_cpu_avx512(c.report), c.avx512)
            << c.what << ": highest leaf " << c.report.max_leaf << std::hex << ", leaf 1 ECX 0x"
            << c.report.leaf1_ecx << ", leaf 7 EBX 0x" << c.report.leaf7_ebx << ", XCR0 0x"
            << c.report.xcr0_lo;
        if (c.avx512)
        {
            EXPECT_TRUE(bryl_tilde_cpu_avx2(c.report)) << c.what << ": AVX-512 without AVX2";
        }
    }
}

/* Each path's per-sample step (SIMD inside one sample on x86 and ARM)
   against the step written as plain loops over the nodes, record after
   every sample. */
struct Step : ::testing::TestWithParam<int>
{
};

TEST_P(Step, AgreesWithThePlainLoops)
{
    const t_bryl_step step = GetParam() == BRYL_PATH_AUTO ? bryl_tilde_step : bryl_tilde_step_for(GetParam());
    if (!step)
        GTEST_SKIP() << bryl_tilde_path_name(GetParam()) << " is not available on this CPU or build";
    std::mt19937 rng(16);
    for (int trial = 0; trial < 300; trial++)
    {
        t_bryl_model a = trial == 0 ? fresh() : random_start(rng);
        t_bryl_model b = a;
        for (int n = 0; n < 40; n++)
        {
            const float x = trial % 2 ? records::spread(rng) : 0.0f;
            const float got = step(&a, x);
            const float want = bryl_tilde_step_portable(&b, x);
            ASSERT_TRUE(ref::same(got, want)) << "start record " << trial << ", sample " << n;
            const int f = ref::first_difference(a, b);
            ASSERT_EQ(f, -1) << "field " << f << ", start record " << trial << ", sample " << n;
        }
    }
}

/* Every node's sum, on each path's step: one step from each record. */
TEST_P(Step, EveryNodesSumOrder)
{
    const t_bryl_step step = GetParam() == BRYL_PATH_AUTO ? bryl_tilde_step : bryl_tilde_step_for(GetParam());
    if (!step)
        GTEST_SKIP() << bryl_tilde_path_name(GetParam()) << " is not available on this CPU or build";
    for (int k = 0; k < BRYL_NODES; k++)
        for (const SumCase &c : SUM_CASES)
        {
            SumRun got{{0.0f}, sum_record(k, c)};
            const t_bryl_fpmode host = bryl_tilde_fpmode_enter();
            got.out[0] = step(&got.end, 0.0f);
            bryl_tilde_fpmode_leave(host);
            const std::string d = run_difference(got, reference_run(sum_record(k, c), 1));
            ASSERT_EQ(d, "") << bryl_tilde_path_name(GetParam()) << " step, node " << k << ", " << c.what;
        }
}

INSTANTIATE_TEST_SUITE_P(Paths, Step,
                         ::testing::Values(BRYL_PATH_AUTO, BRYL_PATH_SSE2, BRYL_PATH_AVX2, BRYL_PATH_NEON,
                                           BRYL_PATH_AVX512),
                         [](const ::testing::TestParamInfo<int> &p) { return std::string(bryl_tilde_path_name(p.param)); });
