/* bryl~ waveguide model: the state of one object and the step that advances it.

   A lossless 99-node wave medium (explicit finite-difference recursion, one
   node per sample of travel) between a reflection-free wave port and a
   resistive far-end junction.  Every field is binary32; every value the step
   computes is formed in binary64 from binary32 operands and rounded once to
   binary32 when it is stored.  Subnormals take part like any other value.

   This header knows nothing of the host: it is plain C++ and can be used by
   any program that wants to run the model. */

#ifndef BRYL_MODEL_H
#define BRYL_MODEL_H

#include <cfloat>
#include <cstddef>
#include <cstdint>

/* The model's rounding is part of its output.  Refuse to build it in a way
   that would change a single bit. */
#if defined(__FAST_MATH__)
#error "bryl~ must not be built with -ffast-math: the model's rounding is part of its output"
#endif
static_assert(FLT_EVAL_METHOD == 0,
              "binary32/binary64 arithmetic must not be evaluated in a wider format "
              "(on 32-bit x86 build with -msse2 -mfpmath=sse)");
static_assert(sizeof(float) == 4 && sizeof(double) == 8, "binary32 and binary64 are required");

constexpr int BRYL_NODES = 99;

/* One node of the medium. */
struct t_bryl_node
{
    float z1;    /* value one sample ago */
    float z2;    /* value two samples ago */
    float u;     /* current value */
    float negz2; /* minus the value two samples ago */
};

struct t_bryl_model
{
    t_bryl_node x_node[BRYL_NODES]; /* node 0 next to the port, node 98 next to the junction */

    /* far-end junction and its resistive load */
    float x_term_sum;        /* what arrives: node 98 one sample ago plus the load term */
    float x_term_u;          /* junction value */
    float x_term_z1;         /* junction value one sample ago */
    float x_term_z2;         /* junction value two samples ago */
    float x_load_in;         /* load term: admittance times junction two samples ago */
    float x_load_admittance; /* load admittance Y (constant) */
    float x_term_scaled;     /* junction gain times what arrives */
    float x_term_gain;       /* junction gain J = 2/(1+Y) as binary32 (constant) */
    float x_load_z2;         /* junction value two samples ago, as seen by the load */

    /* wave port: input and output end */
    float x_wave_z1;  /* incoming wave one sample ago */
    float x_wave_z2;  /* incoming wave two samples ago */
    float x_port_z1;  /* port node one sample ago */
    float x_port_u;   /* port node value */
    float x_wave_out; /* outgoing wave: the output sample */
    float x_wave_in;  /* incoming wave: input gain times input sample */
    float x_in_gain;  /* input gain G (constant) */
    float x_in_sample;/* input sample */
};

/* The record is a flat array of binary32 fields at fixed places: no padding,
   no pointers, nothing to allocate or free. */
constexpr std::size_t BRYL_FIELDS = 4 * BRYL_NODES + 9 + 8;
static_assert(BRYL_FIELDS == 413, "413 fields");
static_assert(sizeof(t_bryl_node) == 4 * sizeof(float), "node record is four binary32 fields");
static_assert(sizeof(t_bryl_model) == BRYL_FIELDS * sizeof(float), "model record has no padding");
static_assert(offsetof(t_bryl_model, x_term_sum) == 4 * BRYL_NODES * sizeof(float), "junction follows the nodes");
static_assert(offsetof(t_bryl_model, x_load_z2) == (4 * BRYL_NODES + 8) * sizeof(float), "junction field order");
static_assert(offsetof(t_bryl_model, x_wave_z1) == (4 * BRYL_NODES + 9) * sizeof(float), "port follows the junction");
static_assert(offsetof(t_bryl_model, x_in_sample) == (BRYL_FIELDS - 1) * sizeof(float), "input sample is last");

/* The three constants, as stored. */
constexpr float BRYL_LOAD_ADMITTANCE = 0.5f;
constexpr float BRYL_TERM_GAIN = 4.0f / 3.0f; /* rounds to 0x3FAAAAAB, about 4e-8 above 4/3 */
constexpr float BRYL_IN_GAIN = 1.0f;

/* Set every field to its value at creation: all history zero, constants set. */
void bryl_tilde_init(t_bryl_model *m);

/* Advance the model by one sample: take one input sample, return one output. */
float bryl_tilde_step(t_bryl_model *m, float in);

/* ---- the same steps over a whole block ----

   bryl_tilde_run advances the model over n samples (n >= 0): afterwards the
   output vector and the whole record are exactly what n calls of
   bryl_tilde_step would have produced, bit for bit.  Each input sample is
   read before the output at the same position is written, so in and out may
   be the same vector.  Between the first and the last sample the medium's
   history lives in scratch on the stack, widened to binary64; the record is
   written back once, at the end.  No allocation, no branch on sample values.

   There are six implementations of the block (paths): portable C++, SSE2
   (every x86-64 CPU), AVX2, AVX-512, NEON (every 64-bit ARM CPU), and
   WebAssembly SIMD (wasm32 built with -msimd128).  The best one the build
   and the CPU have is chosen once, when the module is loaded. */

typedef void (*t_bryl_block)(t_bryl_model *m, const float *in, float *out, int n);

enum t_bryl_path
{
    BRYL_PATH_AUTO = 0, /* the best the CPU has */
    BRYL_PATH_SCALAR = 1,
    BRYL_PATH_SSE2 = 2,
    BRYL_PATH_AVX2 = 3,
    BRYL_PATH_NEON = 4,                /* 64-bit ARM only */
    BRYL_PATH_AVX512 = 5,              /* x86-64 Linux and Windows */
    BRYL_PATH_WASM = 6,                /* WebAssembly built with SIMD (simd128) */
    BRYL_PATH_LAST = BRYL_PATH_WASM,   /* tried first, down to the first one this build has */
};

void bryl_tilde_run(t_bryl_model *m, const float *in, float *out, int n);

/* The path chosen at load time. */
int bryl_tilde_path(void);
/* The block of one path, or 0 if this build or CPU does not have it. */
t_bryl_block bryl_tilde_block_for(int path);
/* The per-sample step of one path, or 0 likewise.  bryl_tilde_step runs the
   step of the chosen path, whose number bryl_tilde_step_path gives. */
typedef float (*t_bryl_step)(t_bryl_model *m, float in);
t_bryl_step bryl_tilde_step_for(int path);
int bryl_tilde_step_path(void);
/* "scalar", "sse2", "avx2", "neon", "avx512", "simd128" */
const char *bryl_tilde_path_name(int path);

/* WebAssembly only (and a native test build): the exact form of a path's
   block and step, which keeps every subnormal on a thread that flushes
   them (some engines run an AudioWorklet so), or 0 where the build or the
   CPU has no such path.  bryl_tilde_run and bryl_tilde_step take it by themselves on such
   a thread, asking at each call. */
t_bryl_block bryl_tilde_block_exact_for(int path);
t_bryl_step bryl_tilde_step_exact_for(int path);

/* What an x86 CPU and its operating system report, as far as the choice
   of the AVX2 and AVX-512 paths reads it: CPUID leaf 0's EAX (the highest leaf), leaf
   1's ECX, leaf 7's EBX (subleaf 0), and the low word of XCR0 (XGETBV 0;
   0 where OSXSAVE says the system has not enabled it). */
struct t_bryl_cpu_report
{
    unsigned max_leaf, leaf1_ecx, leaf7_ebx, xcr0_lo;
};
/* Whether a CPU that reports r may run the AVX2 path.  The x86-64 module
   asks it once, at load, of what its CPU reports. */
bool bryl_tilde_cpu_avx2(const t_bryl_cpu_report &r);
/* Whether it may run the AVX-512 path: AVX-512 F, DQ, BW and VL, the
   system saving the opmask and ZMM state, and the AVX2 path's needs. */
bool bryl_tilde_cpu_avx512(const t_bryl_cpu_report &r);

/* Which path the module uses: BRYL_PATH_AUTO here (a weak definition).  The
   shipped module has no setting of its own; a test build links one more
   object that defines this function strongly to force one path, and is
   otherwise the very same object files. */
extern "C" int bryl_tilde_path_forced(void);

/* The per-sample step written with plain loops over the nodes, for every
   architecture: the step of the portable path. */
float bryl_tilde_step_portable(t_bryl_model *m, float in);

/* The floating-point mode the model needs (round to nearest, subnormals kept,
   exceptions masked) for the time of one call, and the host's mode back
   afterwards, bit for bit.  Hosts differ: Pd built with fast-math runs with
   flush-to-zero and denormals-are-zero set, which would silently change the
   model's subnormal values. */
typedef std::uint64_t t_bryl_fpmode;
t_bryl_fpmode bryl_tilde_fpmode_enter(void);
void bryl_tilde_fpmode_leave(t_bryl_fpmode saved);

#endif
