/* bryl~ model: which paths this CPU has, and the choice of one, made once
   when the module is loaded.  Part of the model's unit (bryl_model.cpp),
   which includes it after every path.

   The CPU is asked with our own CPUID and XGETBV, not the compiler
   runtime's helpers: some targets have no such runtime to link, and the
   question is small.

   WebAssembly (__EMSCRIPTEN__, or any wasm32 tool chain) has no CPU to ask:
   a module built with -msimd128 only instantiates in an engine that has
   SIMD (the engine validates every instruction when it compiles the
   module, and refuses the whole module otherwise), so the SIMD path, when
   it is compiled in, is offered without a check.  A page for an engine
   without SIMD loads the build without -msimd128, which has the portable
   path alone. */

/* Whether a CPU can run the AVX2 path, from what it reports: a pure
   function of the four words, so that every answer a CPU can give is
   tested (tests/kernel_test.cpp), not only this machine's.  Compiled on
   every target; only x86-64 asks its CPU.

   AVX2 needs both the instructions (CPUID leaf 7, EBX bit 5; AVX, leaf 1
   ECX bit 28) and an operating system that saves the 256-bit registers on
   a context switch: OSXSAVE (leaf 1 ECX bit 27), then XCR0 read with
   XGETBV must have the SSE and AVX state bits (1 and 2).  A CPU that has
   the instructions under a system that does not save the upper halves
   would corrupt them between threads.  Leaf 7 means something only if the
   CPU has it (leaf 0's EAX, the highest leaf, at least 7): asked for a
   leaf past its highest, a CPU answers with another leaf's words. */
bool bryl_tilde_cpu_avx2(const t_bryl_cpu_report &r)
{
    const unsigned osxsave = 1u << 27, avx = 1u << 28;
    const unsigned sse_state = 1u << 1, avx_state = 1u << 2;
    const unsigned avx2 = 1u << 5;
    return r.max_leaf >= 7 && (r.leaf1_ecx & (osxsave | avx)) == (osxsave | avx) &&
           (r.xcr0_lo & (sse_state | avx_state)) == (sse_state | avx_state) && (r.leaf7_ebx & avx2) != 0;
}

/* Whether it can run the AVX-512 path.  The path's code is built for
   AVX-512 F, DQ, BW and VL (CPUID leaf 7 EBX bits 16, 17, 30, 31: every
   AVX-512 CPU but the Xeon Phi has all four), and its short blocks run the
   AVX2 step.  The system must save the AVX-512 state as well: in XCR0 the
   opmask registers (bit 5), the upper halves of ZMM0-15 (bit 6) and
   ZMM16-31 (bit 7), beside the SSE and AVX state the AVX2 check reads. */
bool bryl_tilde_cpu_avx512(const t_bryl_cpu_report &r)
{
    const unsigned f = 1u << 16, dq = 1u << 17, bw = 1u << 30, vl = 1u << 31;
    const unsigned zmm_state = (1u << 5) | (1u << 6) | (1u << 7);
    return bryl_tilde_cpu_avx2(r) && (r.leaf7_ebx & (f | dq | bw | vl)) == (f | dq | bw | vl) &&
           (r.xcr0_lo & zmm_state) == zmm_state;
}

namespace
{

#if BRYL_HAVE_AVX2

/* CPUID leaf and subleaf: {eax, ebx, ecx, edx}.  (Naming ebx as an output
   is right even where it holds the GOT pointer, 32-bit x86 with -fPIC: gcc
   since version 5 then keeps the GOT elsewhere and saves ebx around the asm;
   measured with gcc 12 -m32 -fPIC.  Compiled on x86-64 only, for now.) */
inline void bryl_cpuid(unsigned leaf, unsigned subleaf, unsigned r[4])
{
    __asm__ __volatile__("cpuid" : "=a"(r[0]), "=b"(r[1]), "=c"(r[2]), "=d"(r[3]) : "a"(leaf), "c"(subleaf));
}

/* What this CPU reports, the only place that asks it.  CPUID answers any
   leaf; XGETBV is an illegal instruction unless the operating system has
   enabled it (OSXSAVE), so XCR0 is read only then, and left 0 else. */
t_bryl_cpu_report bryl_cpu_report(void)
{
    t_bryl_cpu_report c = {0, 0, 0, 0};
    unsigned r[4];
    bryl_cpuid(0, 0, r);
    c.max_leaf = r[0];
    bryl_cpuid(1, 0, r);
    c.leaf1_ecx = r[2];
    bryl_cpuid(7, 0, r);
    c.leaf7_ebx = r[1];
    if (c.leaf1_ecx & (1u << 27))
    {
        unsigned xcr0_lo, xcr0_hi;
        __asm__ __volatile__("xgetbv" : "=a"(xcr0_lo), "=d"(xcr0_hi) : "c"(0));
        (void)xcr0_hi;
        c.xcr0_lo = xcr0_lo;
    }
    return c;
}

/* Asked once, at load. */
const t_bryl_cpu_report bryl_cpu = bryl_cpu_report();
const bool bryl_cpu_avx2 = bryl_tilde_cpu_avx2(bryl_cpu);
const bool bryl_cpu_avx512 = bryl_tilde_cpu_avx512(bryl_cpu);

#endif

/* A path: its block and its per-sample step, or nulls if this build or this
   CPU does not have it. */
struct t_bryl_kernel
{
    t_bryl_block block;
    t_bryl_step step;
};

t_bryl_kernel bryl_kernel_of(int path)
{
    switch (path)
    {
    case BRYL_PATH_SCALAR:
        return {bryl_block_scalar, bryl_tilde_step_portable};
#if BRYL_X86
    case BRYL_PATH_SSE2: /* part of x86-64; the 32-bit build needs it throughout: no check */
        return {bryl_block_sse2, bryl_step_sse2};
#if BRYL_HAVE_AVX2
    case BRYL_PATH_AVX2:
        if (bryl_cpu_avx2)
            return {bryl_block_avx2, bryl_step_avx2};
        return {nullptr, nullptr};
#endif
#endif
#if BRYL_ARM64
    case BRYL_PATH_NEON: /* part of AArch64: no check */
        return {bryl_block_neon, bryl_step_neon};
#endif
#if BRYL_WASM_SIMD
    case BRYL_PATH_WASM: /* validated with the module by the engine: no check (above) */
        return {bryl_block_wasm, bryl_step_wasm};
#endif
#if BRYL_AVX512_GENERIC
    case BRYL_PATH_AVX512: /* the test build, for what every CPU of the target has: no check */
        return {bryl_block_avx512, bryl_step_avx512};
#elif BRYL_HAVE_AVX512
    case BRYL_PATH_AVX512:
        if (bryl_cpu_avx512)
            return {bryl_block_avx512, bryl_step_avx512};
        return {nullptr, nullptr};
#endif
    default:
        return {nullptr, nullptr};
    }
}

int bryl_choose_path(void)
{
    const int forced = bryl_tilde_path_forced();
    if (forced != BRYL_PATH_AUTO)
        return bryl_kernel_of(forced).block ? forced : BRYL_PATH_SCALAR;
    for (int p = BRYL_PATH_LAST; p > BRYL_PATH_SCALAR; p--)
        if (bryl_kernel_of(p).block)
            return p;
    return BRYL_PATH_SCALAR;
}

/* Chosen once, when the module is loaded (static initialisation, in the
   order written: the CPU first).  The step follows the block's path. */
const int bryl_path = bryl_choose_path();
const t_bryl_kernel bryl_chosen = bryl_kernel_of(bryl_path);

#if BRYL_HAVE_EXACT

/* The exact form of a path (exact.h); a path the build has without one of
   its own (only in a native test build) takes the portable path's; nulls
   for a path the build or the CPU does not have. */
t_bryl_kernel bryl_exact_kernel_of(int path)
{
    switch (path)
    {
#if BRYL_WASM_SIMD
    case BRYL_PATH_WASM:
        return {bryl_block_wasm_exact, bryl_step_wasm_exact};
#endif
    default:
        if (!bryl_kernel_of(path).block)
            return {nullptr, nullptr};
        return {bryl_block_scalar_exact, bryl_step_scalar_exact};
    }
}

const t_bryl_kernel bryl_chosen_exact = bryl_exact_kernel_of(bryl_path);

/* Whether the thread that calls now flushes subnormals: the smallest
   binary32 subnormal widened, and the smallest one rounded from binary64,
   both come out zero where it does (denormals-are-zero, flush-to-zero).
   The thread's mode can be anything and can change between calls (an
   engine may run one audio thread flushing and another not, or the same
   code on its main thread), so it is asked at each call, through values
   the compiler cannot fold: two loads and two conversions, nothing beside
   a block of the model. */
volatile float bryl_probe32 = 0x1p-149f;
volatile double bryl_probe64 = 0x1p-149;

inline bool bryl_thread_flushes(void)
{
    return (double)bryl_probe32 == 0.0 || (float)bryl_probe64 == 0.0f;
}

/* The kernel for this call: the path's own, or its exact form where the
   thread flushes. */
inline const t_bryl_kernel &bryl_kernel_now(void)
{
    return bryl_thread_flushes() ? bryl_chosen_exact : bryl_chosen;
}

#else

inline const t_bryl_kernel &bryl_kernel_now(void)
{
    return bryl_chosen;
}

#endif

} // namespace

/* Weak on every target: a test build's strong definition in one more object
   takes its place (MinGW's linker resolves COFF weak externals so too). */
extern "C" __attribute__((weak)) int bryl_tilde_path_forced(void)
{
    return BRYL_PATH_AUTO;
}

float bryl_tilde_step(t_bryl_model *m, float in)
{
    return bryl_kernel_now().step(m, in);
}

void bryl_tilde_run(t_bryl_model *m, const float *in, float *out, int n)
{
    bryl_kernel_now().block(m, in, out, n);
}

int bryl_tilde_path(void)
{
    return bryl_path;
}

t_bryl_block bryl_tilde_block_for(int path)
{
    return bryl_kernel_of(path).block;
}

t_bryl_step bryl_tilde_step_for(int path)
{
    return bryl_kernel_of(path).step;
}

#if BRYL_HAVE_EXACT
t_bryl_block bryl_tilde_block_exact_for(int path)
{
    return bryl_exact_kernel_of(path).block;
}

t_bryl_step bryl_tilde_step_exact_for(int path)
{
    return bryl_exact_kernel_of(path).step;
}
#endif

int bryl_tilde_step_path(void)
{
    for (int p = BRYL_PATH_SCALAR; p <= BRYL_PATH_LAST; p++)
        if (bryl_kernel_of(p).step == bryl_chosen.step)
            return p;
    return BRYL_PATH_AUTO;
}

const char *bryl_tilde_path_name(int path)
{
    switch (path)
    {
    case BRYL_PATH_SCALAR:
        return "scalar";
    case BRYL_PATH_SSE2:
        return "sse2";
    case BRYL_PATH_AVX2:
        return "avx2";
    case BRYL_PATH_NEON:
        return "neon";
    case BRYL_PATH_AVX512:
        return "avx512";
    case BRYL_PATH_WASM:
        return "simd128";
    default:
        return "auto";
    }
}
