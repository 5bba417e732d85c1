/* bryl~ waveguide model: initial record and the per-sample step. */

#include "bryl_model.h"

#include <utility>

/* ---- initial record: all history zero, the three constants set ---- */

void bryl_tilde_init(t_bryl_model *m)
{
    for (t_bryl_node &n : m->x_node)
    {
        n.z1 = 0.0f;
        n.z2 = 0.0f;
        n.u = 0.0f;
        n.negz2 = 0.0f;
    }

    m->x_term_sum = 0.0f;
    m->x_term_u = 0.0f;
    m->x_term_z1 = 0.0f;
    m->x_term_z2 = 0.0f;
    m->x_load_in = 0.0f;
    m->x_load_admittance = BRYL_LOAD_ADMITTANCE;
    m->x_term_scaled = 0.0f;
    m->x_term_gain = BRYL_TERM_GAIN;
    m->x_load_z2 = 0.0f;

    m->x_wave_z1 = 0.0f;
    m->x_wave_z2 = 0.0f;
    m->x_port_z1 = 0.0f;
    m->x_port_u = 0.0f;
    m->x_wave_out = 0.0f;
    m->x_wave_in = 0.0f;
    m->x_in_gain = BRYL_IN_GAIN;
    m->x_in_sample = 0.0f;
}

/* ---- one sample ---- */

/* The binary32 operations of the step, and the conversions between binary32
   and binary64, as the processor does them: exact wherever the model runs
   in its own floating-point mode (fpmode.h).  WebAssembly has no mode to
   set, and some engines run it with subnormals flushed; its build also has
   t_bryl_exact (model/exact.h), the same operations done so that no
   subnormal ever reaches the processor.  Every step and block below is
   written once over one of the two. */
struct t_bryl_ieee
{
    static inline double widen(float f)
    {
        return (double)f;
    }
    static inline float narrow(double d)
    {
        return (float)d;
    }
    /* rounded to binary32 and widened back */
    static inline double round32(double d)
    {
        return (double)(float)d;
    }
    static inline float mul(float a, float b)
    {
        return a * b;
    }
    static inline float add(float a, float b)
    {
        return a + b;
    }
    static inline float sub(float a, float b)
    {
        return a - b;
    }
    /* The block driver's scalars (block.h) are binary32 values kept as
       value: here binary32 itself, whose operations round as the model's. */
    typedef float value;
    static inline float in(float f)
    {
        return f;
    }
    static inline float out(float v)
    {
        return v;
    }
    static inline double wide(float v)
    {
        return (double)v;
    }
    /* a binary64 sum or difference of two binary32 values, rounded (mul,
       add and sub above serve the values as they are) */
    static inline float vround(double d)
    {
        return (float)d;
    }
};

/* Sums and products of two binary32 values are rounded the same whether or
   not they pass through binary64 (53 >= 2*24 + 2), so they are written in
   binary32.  The node update is a sum of three terms and is not: L + R is
   rounded to binary64 first, then -z2 is added in binary64, and only that
   result is rounded to binary32. */
template <class F = t_bryl_ieee>
static inline float bryl_node_update(float negz2, float left, float right)
{
    const double lr = F::widen(left) + F::widen(right);
    return F::narrow(F::widen(negz2) + lr);
}

/* Phase 1 without the nodes: take the input, move the port's and the
   junction's delays on, form the load term. */
template <class F = t_bryl_ieee>
static inline void bryl_step_delays(t_bryl_model *m, float in)
{
    m->x_in_sample = in;
    m->x_port_z1 = m->x_port_u;
    m->x_wave_z2 = m->x_wave_z1;
    m->x_wave_z1 = m->x_wave_in;
    m->x_load_z2 = m->x_term_z1;
    m->x_load_in = F::mul(m->x_load_admittance, m->x_load_z2);
    m->x_term_z2 = m->x_term_z1;
    m->x_term_z1 = m->x_term_u;
}

/* Phase 2 before the nodes: the port, and what arrives at the junction.
   u0 and u98 are nodes 0 and 98 one sample ago (their z1 once phase 1 has
   moved the nodes on, their u before). */
template <class F = t_bryl_ieee>
static inline void bryl_step_port(t_bryl_model *m, float u0, float u98)
{
    m->x_wave_in = F::mul(m->x_in_gain, m->x_in_sample);
    m->x_wave_out = F::sub(u0, m->x_wave_z2); /* what the medium sends out, less what went in */
    m->x_port_u = F::add(m->x_wave_out, m->x_in_sample);
    m->x_term_sum = F::add(u98, m->x_load_in);
}

/* Phase 1 and the port, before the nodes, for the steps that move each
   node on and update it in one go (the SIMD ones).  The port and what
   arrives at the junction read node 0's and node 98's z1 as phase 1 would
   leave it: their old u. */
template <class F = t_bryl_ieee>
[[maybe_unused]] /* (a build with the portable path alone has no SIMD step) */
static inline __attribute__((always_inline)) void bryl_step_before_nodes(t_bryl_model *m, float in)
{
    bryl_step_delays<F>(m, in);
    bryl_step_port<F>(m, m->x_node[0].u, m->x_node[BRYL_NODES - 1].u);
}

/* Phase 2 after the nodes: the junction. */
template <class F = t_bryl_ieee>
static inline void bryl_step_junction(t_bryl_model *m)
{
    m->x_term_scaled = F::mul(m->x_term_gain, m->x_term_sum);
    m->x_term_u = F::sub(m->x_term_scaled, m->x_term_z2);
}

/* ---- the paths, the choice among them, the floating-point mode ----

   Each instruction set's step and block medium is a file of its own,
   included here so that the model stays one unit beside the host binding:
   the block driver they share, the portable path, SSE2, AVX2 and AVX-512
   on x86-64, NEON on 64-bit ARM, WebAssembly SIMD, then the CPU check that
   chooses among them at load, and the mode the model runs in. */

#if defined(__x86_64__) || defined(_M_X64)
#define BRYL_X86 1
/* On 64-bit Windows too: MinGW aligns the stack to 16 bytes only, so the
   Makefile has the assembler write every aligned vector move unaligned, and
   tests/cross/run checks the DLL has no aligned 256-bit move left. */
#define BRYL_HAVE_AVX2 1
#elif defined(__i386__) && defined(__SSE2__)
/* 32-bit x86 (the 32-bit Windows DLL): the SSE2 path, not AVX2.  SSE2 is
   not part of that architecture, but the whole module is built for SSE2
   arithmetic (-msse2 -mfpmath=sse), the portable path included, so a CPU
   without it could not run any path: there is nothing to check for. */
#define BRYL_X86 1
#endif
#if defined(__aarch64__)
#define BRYL_ARM64 1
#endif
/* WebAssembly: the SIMD path where the module is built with -msimd128 (a
   build without it, for engines that lack SIMD, has the portable path). */
#if defined(__wasm_simd128__)
#define BRYL_WASM_SIMD 1
#endif
/* WebAssembly, with SIMD or without: the exact operations beside the
   processor's, chosen per block by what the thread does with a subnormal
   (cpu.h).  BRYL_EXACT_NATIVE, a test build: the same on any target (its
   other paths take the portable path's exact form), to be run with the
   processor's flushing modes on (tests/web/run). */
#if defined(__EMSCRIPTEN__) || defined(__wasm__) || BRYL_EXACT_NATIVE
#define BRYL_HAVE_EXACT 1
#endif
/* AVX-512 on x86-64 Linux and Windows, whose systems enable the state at
   start (the CPU check reads XCR0).  Not on macOS: it turns the state on
   for a thread at its first AVX-512 instruction, so XCR0 read at load says
   nothing about the audio thread, and the Intel slice stays on AVX2
   (docs/platforms.md).  BRYL_AVX512_GENERIC, a test build: the same medium
   on every target, for whatever that target has, offered without a check. */
#if BRYL_HAVE_AVX2 && !defined(__APPLE__)
#define BRYL_HAVE_AVX512 1
#endif
#if BRYL_AVX512_GENERIC
#undef BRYL_HAVE_AVX512
#define BRYL_HAVE_AVX512 1
#endif

#if BRYL_HAVE_EXACT
#include "model/exact.h"
#endif
#include "model/block.h"
#include "model/portable.h"
#if BRYL_X86
#include "model/sse2.h"
#endif
#if BRYL_HAVE_AVX2
#include "model/avx2.h"
#endif
#if BRYL_ARM64
#include "model/neon.h"
#endif
#if BRYL_HAVE_AVX512
#include "model/avx512.h"
#endif
#if BRYL_WASM_SIMD
#include "model/wasm.h"
#endif
#include "model/cpu.h"
#include "model/fpmode.h"
