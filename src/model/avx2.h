/* bryl~ model: the AVX2 path.  The per-sample step four nodes at a time,
   and the block medium in four binary64 lanes.  Every function here is
   compiled for AVX2 on its own (target attributes); the rest of the module
   runs on any x86-64, and this code only runs once the CPU check has found
   AVX2 (cpu.h).  Builds on the SSE2 step for the last nodes.  Part of the
   model's unit (bryl_model.cpp), which includes it. */

#include <immintrin.h>

namespace
{

/* ---- the same step with AVX2, four nodes at a time ----

   Nodes k .. k+3 (k = 0, 4, .., 92) in four binary64 lanes, in the order k,
   k+2, k+1, k+3.  In that order every move but the narrowing stays inside
   the 128-bit halves, which costs half as much as a move across them on
   the CPUs measured (docs/performance.md):
   - in: two shuffles of 16-byte loads that start at u fields give {u_k-1,
     z1_k, u_k, z1_k+1} and {u_k+1, z1_k+2, u_k+2, z1_k+3}; widened, their
     even and odd lanes are L and the nodes' z1, and R is L beside the next
     group's L, one lane on.  Each value is widened once.
   - out: one shuffle of the old records gives {old u, old z1} of all four
     nodes; the new u values, spread to one per 64 bits, and -old z1 fill in
     the rest, and one shuffle per two nodes puts each record together.
   A group's new u values are formed a few groups before the group is
   written back: forming them is a chain of some 30 cycles (load, shuffle,
   widen, add, subtract, narrow, spread), and a group written back as soon as
   it is formed leaves the out-of-order window full of such chains waiting
   on each other.  Formed AHEAD groups early, the chains of several groups
   overlap (docs/performance.md).  Every group is formed from the old
   records, all read before any of them is written: group g reads nodes up
   to 4g + 7, and the groups written by then end at node 4(g - AHEAD) + 3.
   Nodes 96 .. 98 go through the two-node code above. */

/* {u_i, z1_i+1, u_i+1, z1_i+2}: from two loads that start at u fields. */
__attribute__((target("avx2"))) static inline __m128 bryl_quad_half(const t_bryl_node *node, int i)
{
    return _mm_shuffle_ps(_mm_loadu_ps(&node[i].u), _mm_loadu_ps(&node[i + 1].u), _MM_SHUFFLE(2, 0, 2, 0));
}

/* L = {u_k-1, u_k+1, u_k, u_k+2} and z1 = {z1_k, z1_k+2, z1_k+1, z1_k+3}
   from {u_k-1, z1_k, u_k, z1_k+1} and {u_k+1, z1_k+2, u_k+2, z1_k+3}. */
__attribute__((target("avx2"))) static inline void bryl_quad_in(__m128 s0, __m128 s1, __m256d *left, __m256d *z1)
{
    const __m256d x = _mm256_cvtps_pd(s0);
    const __m256d y = _mm256_cvtps_pd(s1);
    *left = _mm256_unpacklo_pd(x, y);
    *z1 = _mm256_unpackhi_pd(x, y);
}

__attribute__((target("avx2"), flatten)) static float bryl_step_avx2(t_bryl_model *m, float in)
{
    bryl_step_before_nodes(m, in);
    t_bryl_node *node = m->x_node;
    const __m256 sign = _mm256_set1_ps(-0.0f);
    /* below node 0 the port node c(n-1) */
    const __m128 port = _mm_unpacklo_ps(_mm_set_ss(m->x_port_z1), _mm_set_ss(node[0].z1));
    const __m128 first = _mm_shuffle_ps(port, _mm_loadu_ps(&node[0].u), _MM_SHUFFLE(2, 0, 1, 0));
    __m256d left, z1;
    bryl_quad_in(first, bryl_quad_half(node, 1), &left, &z1);
    constexpr int GROUPS = 24, AHEAD = 3;
    __m256 f2[GROUPS]; /* each group's new u values, {f_k, 0, f_k+2, 0 | f_k+1, 0, f_k+3, 0} */
#pragma GCC unroll 27
    for (int g = 0; g < GROUPS + AHEAD; g++)
    {
        if (g < GROUPS)
        {
            const int k = 4 * g;
            __m256d next_left, next_z1;
            bryl_quad_in(bryl_quad_half(node, k + 3), bryl_quad_half(node, k + 5), &next_left, &next_z1);
            const __m256d right = _mm256_shuffle_pd(left, next_left, 0x5); /* {u_k+1, u_k+3, u_k+2, u_k+4} */
            /* u = -z2 + (L + R), written (L + R) - z2: the same bits */
            const __m128 f = _mm256_cvtpd_ps(_mm256_sub_pd(_mm256_add_pd(left, right), z1));
            f2[g] = _mm256_castsi256_ps(_mm256_cvtepu32_epi64(_mm_castps_si128(f)));
            left = next_left;
            z1 = next_z1;
        }
        if (g >= AHEAD)
        {
            const int k = 4 * (g - AHEAD);
            /* the old records, read again just before they are overwritten */
            const __m256 r01 = _mm256_loadu_ps(&node[k].z1), r23 = _mm256_loadu_ps(&node[k + 2].z1);
            /* {u_k, z1_k, u_k+2, z1_k+2 | u_k+1, z1_k+1, u_k+3, z1_k+3} */
            const __m256 uz = _mm256_shuffle_ps(r01, r23, _MM_SHUFFLE(0, 2, 0, 2));
            /* {f, -z1} of each node */
            const __m256 fz = _mm256_blend_ps(f2[g - AHEAD], _mm256_xor_ps(uz, sign), 0xaa);
            /* new node: {z1 = old u, z2 = old z1, u, negz2 = -old z1} */
            _mm256_storeu_ps(&node[k].z1, _mm256_shuffle_ps(uz, fz, _MM_SHUFFLE(1, 0, 1, 0)));
            _mm256_storeu_ps(&node[k + 2].z1, _mm256_shuffle_ps(uz, fz, _MM_SHUFFLE(3, 2, 3, 2)));
        }
    }
    const __m128d u95_96 = _mm_unpacklo_pd(_mm256_castpd256_pd128(left), _mm256_extractf128_pd(left, 1));
    bryl_step_pairs_from<96>(m, u95_96);
    bryl_step_junction(m);
    return m->x_wave_out;
}

/* The AVX2 path is compiled for AVX2 on its own; the rest of the module runs
   on any x86-64.  Four lanes: vector i holds positions i, i + 25, i + 50,
   i + 75. */
struct t_bryl_medium_avx2
{
    static constexpr int LANES = 4;
    static constexpr int V = POSITIONS / LANES;
    static constexpr bool NARROW = true; /* binary32 rows of the last three samples */
    /* The new vector i, rounded once.  In the last three samples of a block
       its binary32 values are kept in the narrow row as well, so that the
       record's values need no conversion at the end of the block (the
       conversions share two pipes with the arithmetic). */
    template <bool KEEP>
    static __attribute__((target("avx2"))) inline __m256d update(__m256d left, __m256d right,
                                                                 const double *older, float *narrow)
    {
        const __m256d v = _mm256_sub_pd(_mm256_add_pd(left, right), _mm256_load_pd(older));
        const __m128 f = _mm256_cvtpd_ps(v);
        if (KEEP)
            _mm_store_ps(narrow, f);
        return _mm256_cvtps_pd(f);
    }
    template <bool KEEP>
    static __attribute__((target("avx2"))) inline void run(const double *prev, const double *older,
                                                           const t_bryl_rowset &to, double c, double a)
    {
        double *now = to.wide;
        float *narrow = to.narrow;
        const __m256d first = _mm256_load_pd(prev), last = _mm256_load_pd(prev + 4 * (V - 1));
        /* below positions 0, 25, 50, 75: the port node, 24, 49, 74 */
        const __m256d below = _mm256_blend_pd(_mm256_permute4x64_pd(last, _MM_SHUFFLE(2, 1, 0, 3)),
                                              _mm256_broadcast_sd(prev + PORT_SLOT), 1);
        /* above positions 24, 49, 74: 25, 50, 75; above 99 (the junction)
           nothing */
        const __m256d above = _mm256_permute4x64_pd(first, _MM_SHUFFLE(0, 3, 2, 1));
        _mm256_store_pd(now, update<KEEP>(below, _mm256_load_pd(prev + 4), older, narrow));
#pragma GCC unroll 23
        for (int i = 1; i < V - 1; i++)
            _mm256_store_pd(now + 4 * i,
                            update<KEEP>(_mm256_load_pd(prev + 4 * (i - 1)),
                                         _mm256_load_pd(prev + 4 * (i + 1)), older + 4 * i, narrow + 4 * i));
        const __m256d top = update<KEEP>(_mm256_load_pd(prev + 4 * (V - 2)), above, older + 4 * (V - 1),
                                         narrow + 4 * (V - 1));
        _mm256_store_pd(now + 4 * (V - 1), _mm256_blend_pd(top, _mm256_set1_pd(a), 8)); /* a at position 99 */
        now[PORT_SLOT] = c;
    }
    /* u and z1 of the nodes i, i + 25, i + 50, i + 75 from their four
       records {z1, z2, u, negz2}: the z1s and the us side by side, widened. */
    static __attribute__((target("avx2"))) inline void load_four(__m128 r0, __m128 r1, __m128 r2, __m128 r3,
                                                                 double *prev, double *older)
    {
        /* {z1, z1, z2, z2} and {u, u, negz2, negz2} of two nodes each */
        const __m128 lo01 = _mm_unpacklo_ps(r0, r1), lo23 = _mm_unpacklo_ps(r2, r3);
        const __m128 hi01 = _mm_unpackhi_ps(r0, r1), hi23 = _mm_unpackhi_ps(r2, r3);
        _mm256_store_pd(prev, _mm256_cvtps_pd(_mm_movelh_ps(hi01, hi23)));
        _mm256_store_pd(older, _mm256_cvtps_pd(_mm_movelh_ps(lo01, lo23)));
    }
    static __attribute__((target("avx2"))) inline void load(const t_bryl_model *m, double *prev,
                                                            double *older)
    {
        const t_bryl_node *node = m->x_node;
        /* vectors i and i + 1 at once: 256-bit loads of the adjacent records
           of nodes i and i + 1 (and i + 25 and i + 26, ...), the shuffles
           inside the 128-bit halves */
#pragma GCC unroll 12
        for (int i = 0; i < V - 1; i += 2)
        {
            const __m256 r0 = _mm256_loadu_ps(&node[i].z1), r1 = _mm256_loadu_ps(&node[i + V].z1);
            const __m256 r2 = _mm256_loadu_ps(&node[i + 2 * V].z1), r3 = _mm256_loadu_ps(&node[i + 3 * V].z1);
            const __m256 lo01 = _mm256_unpacklo_ps(r0, r1), lo23 = _mm256_unpacklo_ps(r2, r3);
            const __m256 hi01 = _mm256_unpackhi_ps(r0, r1), hi23 = _mm256_unpackhi_ps(r2, r3);
            const __m256 z1 = _mm256_shuffle_ps(lo01, lo23, _MM_SHUFFLE(1, 0, 1, 0)); /* {vector i | i + 1} */
            const __m256 u = _mm256_shuffle_ps(hi01, hi23, _MM_SHUFFLE(1, 0, 1, 0));
            _mm256_store_pd(prev + 4 * i, _mm256_cvtps_pd(_mm256_castps256_ps128(u)));
            _mm256_store_pd(prev + 4 * i + 4, _mm256_cvtps_pd(_mm256_extractf128_ps(u, 1)));
            _mm256_store_pd(older + 4 * i, _mm256_cvtps_pd(_mm256_castps256_ps128(z1)));
            _mm256_store_pd(older + 4 * i + 4, _mm256_cvtps_pd(_mm256_extractf128_ps(z1, 1)));
        }
        static_assert(V % 2 == 1, "the last vector, with the junction, on its own");
        /* the junction's {term_sum, u, z1, z2} put in a node's places: z1 first, u third */
        const __m128 term = _mm_loadu_ps(&m->x_term_sum);
        load_four(_mm_loadu_ps(&node[V - 1].z1), _mm_loadu_ps(&node[2 * V - 1].z1),
                  _mm_loadu_ps(&node[3 * V - 1].z1), _mm_shuffle_ps(term, term, _MM_SHUFFLE(3, 1, 0, 2)),
                  prev + 4 * (V - 1), older + 4 * (V - 1));
    }
    static __attribute__((target("avx2"))) inline void
    store(t_bryl_model *m, const t_bryl_rowset &now, const t_bryl_rowset &prev, const t_bryl_rowset &older)
    {
        t_bryl_node *node = m->x_node;
        /* vectors i and i + 1 at once, into 256-bit stores of the records of
           nodes i and i + 1 (and i + 25 and i + 26, ...) */
        const __m256 sign8 = _mm256_set1_ps(-0.0f);
#pragma GCC unroll 12
        for (int i = 0; i < V - 1; i += 2)
        {
            const __m256 z1 = _mm256_load_ps(prev.narrow + 4 * i), z2 = _mm256_load_ps(older.narrow + 4 * i);
            const __m256 u = _mm256_load_ps(now.narrow + 4 * i);
            const __m256 negz2 = _mm256_xor_ps(z2, sign8);
            const __m256 t0 = _mm256_unpacklo_ps(z1, z2), t1 = _mm256_unpackhi_ps(z1, z2);
            const __m256 t2 = _mm256_unpacklo_ps(u, negz2), t3 = _mm256_unpackhi_ps(u, negz2);
            _mm256_storeu_ps(&node[i].z1, _mm256_shuffle_ps(t0, t2, _MM_SHUFFLE(1, 0, 1, 0)));
            _mm256_storeu_ps(&node[i + V].z1, _mm256_shuffle_ps(t0, t2, _MM_SHUFFLE(3, 2, 3, 2)));
            _mm256_storeu_ps(&node[i + 2 * V].z1, _mm256_shuffle_ps(t1, t3, _MM_SHUFFLE(1, 0, 1, 0)));
            _mm256_storeu_ps(&node[i + 3 * V].z1, _mm256_shuffle_ps(t1, t3, _MM_SHUFFLE(3, 2, 3, 2)));
        }
        /* the last vector: nodes 24, 49, 74 and the junction, stored on its own */
        constexpr int L = V - 1;
        __m128 z1 = _mm_load_ps(prev.narrow + 4 * L);
        __m128 z2 = _mm_load_ps(older.narrow + 4 * L);
        __m128 u = _mm_load_ps(now.narrow + 4 * L);
        __m128 negz2 = _mm_xor_ps(z2, _mm_set1_ps(-0.0f));
        _MM_TRANSPOSE4_PS(z1, z2, u, negz2); /* now the records of 24, 49, 74 */
        _mm_storeu_ps(&node[L].z1, z1);
        _mm_storeu_ps(&node[L + V].z1, z2);
        _mm_storeu_ps(&node[L + 2 * V].z1, u);
    }
};
static_assert(bryl_at<4>(JUNCTION) == 4 * (POSITIONS / 4 - 1) + 3, "the junction is the last lane of the last vector");

/* flatten: the driver and the medium are inlined here and compiled for AVX2 */
__attribute__((target("avx2"), flatten)) void bryl_block_avx2(t_bryl_model *m, const float *in, float *out, int n)
{
    bryl_block<t_bryl_medium_avx2, bryl_step_avx2>(m, in, out, n);
}

} // namespace
