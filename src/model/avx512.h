/* bryl~ model: the AVX-512 path.  The block medium in eight binary64 lanes
   (one 512-bit vector), and the AVX2 per-sample step for blocks shorter
   than the block driver's threshold.  Part of the model's unit
   (bryl_model.cpp), which includes it.

   Written with the compiler's generic vector types, not intrinsics, so that
   the very same code also builds for any target: compiled for AVX-512 (the
   target attribute below) an eight-lane vector is one ZMM register; in a
   build with BRYL_AVX512_GENERIC set, the attribute is left out and the
   compiler lowers each vector to what the target has (four SSE2 operations
   on x86-64, NEON pairs on AArch64).  The tests run that build on every
   machine, so that the path's layout, seams and record moves are tested
   where no AVX-512 CPU is at hand (tests/Makefile, kernel_test_generic).

   The operations are the ones every path does: binary64 addition and
   subtraction of widened binary32 values, one rounding to binary32, the
   exact widening back, lane moves and sign flips.  Each is one IEEE
   operation in every lowering, so every build gives the same bits. */

namespace
{

/* Every function in this file is compiled for the set of every AVX-512
   CPU but the Xeon Phi: F, and VL, DQ, BW, which let the compiler use EVEX
   forms of the 256-bit and 128-bit moves too.  The CPU decision (cpu.h)
   asks for all four.  An attribute on each function, not a target pragma
   around them: clang ignores gcc's pragma, and both honour the attribute. */
#if BRYL_AVX512_GENERIC
#define BRYL_AVX512_TARGET
#else
#define BRYL_AVX512_TARGET __attribute__((target("avx512f,avx512vl,avx512dq,avx512bw")))
#endif

typedef double t_bryl_v8d __attribute__((vector_size(64)));
typedef float t_bryl_v8f __attribute__((vector_size(32)));
typedef float t_bryl_v16f __attribute__((vector_size(64)));
typedef float t_bryl_v4f __attribute__((vector_size(16)));

/* Every function that takes or returns these vectors is inlined: no
   calling convention applies to them. */
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wpsabi"

/* Widening eight binary32 values, exact.  gcc 12 lowers the generic
   conversion to two 256-bit ones and a merge; with AVX-512 it is one
   instruction, written so. */
BRYL_INLINE BRYL_AVX512_TARGET t_bryl_v8d bryl_widen8(t_bryl_v8f f)
{
#if BRYL_AVX512_GENERIC
    return __builtin_convertvector(f, t_bryl_v8d);
#else
    return (t_bryl_v8d)_mm512_maskz_cvtps_pd(0xff, (__m256)f); /* all lanes: _mm512_cvtps_pd draws a false warning */
#endif
}

/* Loads and stores through memcpy: no alignment is assumed (MinGW keeps the
   stack at 16 bytes), and unaligned moves cost nothing on aligned data. */
template <class V, class T>
BRYL_INLINE BRYL_AVX512_TARGET V bryl_vload(const T *p)
{
    V v;
    __builtin_memcpy(&v, p, sizeof v);
    return v;
}

template <class V, class T>
BRYL_INLINE BRYL_AVX512_TARGET void bryl_vstore(T *p, V v)
{
    __builtin_memcpy(p, &v, sizeof v);
}

/* Eight lanes of thirteen positions: lane l holds positions 13l .. 13l + 12,
   vector i position i of every lane.  100 positions do not fill 104 places:
   the last lane has nodes 91 .. 98, the junction a at vector 8, and four
   places above it (vectors 9 .. 12) that no node reads.  The junction is
   set to a after every update, so those four only follow it (their own
   sums, which no node reads and the record never stores).
   The members the driver calls are inline, not always_inline: the driver
   is compiled for any CPU, and they are inlined into it only where the
   whole is flattened into bryl_block_avx512, compiled for AVX-512. */
struct t_bryl_medium_avx512
{
    static constexpr int LANES = 8;
    static constexpr int V = bryl_lane_length(LANES); /* 13 */
    static constexpr int JV = JUNCTION % V;           /* the junction's vector: 8 */
    static constexpr bool NARROW = true;              /* binary32 rows of the last three samples */
    static_assert(bryl_at<LANES>(JUNCTION) == LANES * JV + LANES - 1, "the junction is in the last lane");

    /* The new vector, rounded once; with KEEP its binary32 values go into
       the narrow row as well, for the record at the end of the block. */
    template <bool KEEP>
    static BRYL_INLINE BRYL_AVX512_TARGET t_bryl_v8d update(t_bryl_v8d left, t_bryl_v8d right, const double *older,
                                                            float *narrow)
    {
        const t_bryl_v8d v = (left + right) - bryl_vload<t_bryl_v8d>(older);
        const t_bryl_v8f f = __builtin_convertvector(v, t_bryl_v8f);
        if (KEEP)
            bryl_vstore(narrow, f);
        return bryl_widen8(f);
    }
    template <bool KEEP>
    static inline BRYL_AVX512_TARGET void run(const double *prev, const double *older, const t_bryl_rowset &to,
                                              double c, double a)
    {
        double *now = to.wide;
        float *narrow = to.narrow;
        const t_bryl_v8d first = bryl_vload<t_bryl_v8d>(prev);
        const t_bryl_v8d last = bryl_vload<t_bryl_v8d>(prev + LANES * (V - 1));
        const double c1 = prev[PORT_SLOT]; /* c(n-1) */
        const t_bryl_v8d cv = {c1, c1, c1, c1, c1, c1, c1, c1}, av = {a, a, a, a, a, a, a, a};
        /* below positions 0, 13, .., 91: the port node, 12, .., 90 */
        const t_bryl_v8d below = __builtin_shufflevector(last, cv, 8, 0, 1, 2, 3, 4, 5, 6);
        /* above positions 12, .., 90: 13, .., 91 (the last lane's is a
           place above the junction) */
        const t_bryl_v8d above = __builtin_shufflevector(first, first, 1, 2, 3, 4, 5, 6, 7, 0);
        bryl_vstore(now, update<KEEP>(below, bryl_vload<t_bryl_v8d>(prev + LANES), older, narrow));
#pragma GCC unroll 11
        for (int i = 1; i < V - 1; i++)
        {
            t_bryl_v8d u = update<KEEP>(bryl_vload<t_bryl_v8d>(prev + LANES * (i - 1)),
                                        bryl_vload<t_bryl_v8d>(prev + LANES * (i + 1)), older + LANES * i,
                                        narrow + LANES * i);
            if (i == JV)
                u = __builtin_shufflevector(u, av, 0, 1, 2, 3, 4, 5, 6, 8); /* a at position 99 */
            bryl_vstore(now + LANES * i, u);
        }
        bryl_vstore(now + LANES * (V - 1), update<KEEP>(bryl_vload<t_bryl_v8d>(prev + LANES * (V - 2)), above,
                                                        older + LANES * (V - 1), narrow + LANES * (V - 1)));
        now[PORT_SLOT] = c;
    }

    /* The record of the node at position p ({z1, z2, u, negz2}); the
       junction's {term_sum, u, z1, z2} put in a node's places, z1 first and
       u third; zeros above the junction. */
    static BRYL_INLINE BRYL_AVX512_TARGET t_bryl_v4f record(const t_bryl_model *m, int p)
    {
        if (p < BRYL_NODES)
            return bryl_vload<t_bryl_v4f>(&m->x_node[p].z1);
        if (p == JUNCTION)
        {
            const t_bryl_v4f t = bryl_vload<t_bryl_v4f>(&m->x_term_sum);
            return __builtin_shufflevector(t, t, 2, 3, 1, 0);
        }
        return t_bryl_v4f{0.0f, 0.0f, 0.0f, 0.0f};
    }
    static inline BRYL_AVX512_TARGET void load(const t_bryl_model *m, double *prev, double *older)
    {
#pragma GCC unroll 13
        for (int i = 0; i < V; i++)
        {
            /* the records of positions i, i + 13, .., i + 91, four to a vector */
            const t_bryl_v8f r01 = __builtin_shufflevector(record(m, i), record(m, i + V), 0, 1, 2, 3, 4, 5, 6, 7);
            const t_bryl_v8f r23 =
                __builtin_shufflevector(record(m, i + 2 * V), record(m, i + 3 * V), 0, 1, 2, 3, 4, 5, 6, 7);
            const t_bryl_v8f r45 =
                __builtin_shufflevector(record(m, i + 4 * V), record(m, i + 5 * V), 0, 1, 2, 3, 4, 5, 6, 7);
            const t_bryl_v8f r67 =
                __builtin_shufflevector(record(m, i + 6 * V), record(m, i + 7 * V), 0, 1, 2, 3, 4, 5, 6, 7);
            const t_bryl_v16f lo = __builtin_shufflevector(r01, r23, 0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13,
                                                           14, 15);
            const t_bryl_v16f hi = __builtin_shufflevector(r45, r67, 0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13,
                                                           14, 15);
            const t_bryl_v8f z1 = __builtin_shufflevector(lo, hi, 0, 4, 8, 12, 16, 20, 24, 28);
            const t_bryl_v8f u = __builtin_shufflevector(lo, hi, 2, 6, 10, 14, 18, 22, 26, 30);
            bryl_vstore(prev + LANES * i, bryl_widen8(u));
            bryl_vstore(older + LANES * i, bryl_widen8(z1));
        }
    }
    static inline BRYL_AVX512_TARGET void store(t_bryl_model *m, const t_bryl_rowset &now,
                                                const t_bryl_rowset &prev, const t_bryl_rowset &older)
    {
        t_bryl_node *node = m->x_node;
#pragma GCC unroll 13
        for (int i = 0; i < V; i++)
        {
            const t_bryl_v8f z1 = bryl_vload<t_bryl_v8f>(prev.narrow + LANES * i);
            const t_bryl_v8f z2 = bryl_vload<t_bryl_v8f>(older.narrow + LANES * i);
            const t_bryl_v8f u = bryl_vload<t_bryl_v8f>(now.narrow + LANES * i);
            const t_bryl_v8f negz2 = -z2; /* sign flip: exact, and -(+0) is -0 */
            const t_bryl_v16f zz = __builtin_shufflevector(z1, z2, 0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13,
                                                           14, 15);
            const t_bryl_v16f un = __builtin_shufflevector(u, negz2, 0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13,
                                                           14, 15);
            /* the records {z1, z2, u, negz2} of lanes 0 .. 3, and 4 .. 7 */
            const t_bryl_v16f r03 =
                __builtin_shufflevector(zz, un, 0, 8, 16, 24, 1, 9, 17, 25, 2, 10, 18, 26, 3, 11, 19, 27);
            const t_bryl_v16f r47 =
                __builtin_shufflevector(zz, un, 4, 12, 20, 28, 5, 13, 21, 29, 6, 14, 22, 30, 7, 15, 23, 31);
            const float *rec[2] = {(const float *)&r03, (const float *)&r47};
            for (int l = 0; l < LANES; l++)
                if (i + l * V < BRYL_NODES) /* the junction and the places above it are not nodes */
                    __builtin_memcpy(&node[i + l * V].z1, rec[l / 4] + 4 * (l % 4), sizeof(t_bryl_node));
        }
    }
};

/* The per-sample step of the path (blocks shorter than the driver's
   threshold, and bryl_tilde_step): the AVX2 step's code, which every CPU
   the decision lets in can run, inlined here and compiled for AVX-512 (the
   compiler may use its 32 registers).  The generic build, which runs on
   any CPU, takes its architecture's own step. */
#if !BRYL_AVX512_GENERIC
#define BRYL_STEP_AVX512_CODE bryl_step_avx2
#elif BRYL_X86
#define BRYL_STEP_AVX512_CODE bryl_step_sse2
#elif BRYL_ARM64
#define BRYL_STEP_AVX512_CODE bryl_step_neon
#else
#define BRYL_STEP_AVX512_CODE bryl_tilde_step_portable
#endif

BRYL_AVX512_TARGET __attribute__((flatten)) float bryl_step_avx512(t_bryl_model *m, float in)
{
    return BRYL_STEP_AVX512_CODE(m, in);
}

/* flatten: the driver, the medium and the step are inlined here and
   compiled for AVX-512 */
BRYL_AVX512_TARGET __attribute__((flatten)) void bryl_block_avx512(t_bryl_model *m, const float *in, float *out,
                                                                   int n)
{
    bryl_block<t_bryl_medium_avx512, bryl_step_avx512>(m, in, out, n);
}

#if !BRYL_AVX512_GENERIC
#pragma GCC diagnostic pop
#endif /* (the generic test build is left without the warning: its templates are instantiated at the unit's end) */

} // namespace
