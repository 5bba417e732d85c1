/* bryl~ model: the SSE2 path (every x86-64 CPU, and 32-bit x86, whose
   build needs SSE2 anyway).  The per-sample step two
   nodes at a time, and the block medium in two binary64 lanes.  Part of the
   model's unit (bryl_model.cpp), which includes it. */

#include <emmintrin.h>

namespace
{

/* ---- the same step with SSE2, two nodes at a time ----

   A node record {z1, z2, u, negz2} is one 128-bit vector.  The nodes' phase
   1 and phase 2 are done together, from the low nodes up: a pair's new
   values need the old u of its neighbours.  Each neighbour pair, widened
   once, serves as R of one pair of nodes and as L of the next.  A pair's
   new values are formed two pairs before the pair is written back, so that
   the chains of neighbouring pairs (load, widen, add, subtract, narrow)
   overlap (docs/performance.md).  The pair of nodes k, k+1 reads nodes up to
   k + 2; the pairs written back by then end at node k - 3. */

/* Nodes K0 .. 98 (K0 even), in pairs and node 98 alone; left holds
   {u_{K0-1}, u_K0} widened. */
template <int K0>
static inline __attribute__((always_inline)) void bryl_step_pairs_from(t_bryl_model *m, __m128d left)
{
    static_assert(K0 % 2 == 0 && K0 < BRYL_NODES - 1, "pairs k, k+1 from an even node, node 98 alone");
    constexpr int PAIRS = (BRYL_NODES - 1 - K0) / 2, AHEAD = 2;
    t_bryl_node *node = m->x_node;
    const __m128 sign = _mm_set1_ps(-0.0f);
    __m128 hi[PAIRS]; /* {u'_k, -z1_k, u'_{k+1}, -z1_{k+1}} of each pair */
#pragma GCC unroll 51
    for (int g = 0; g < PAIRS + AHEAD; g++)
    {
        if (g < PAIRS)
        {
            const int k = K0 + 2 * g;
            const __m128 b = _mm_loadu_ps(&node[k].z1);     /* old node k */
            const __m128 c = _mm_loadu_ps(&node[k + 1].z1); /* old node k+1 */
            const __m128 d = _mm_loadu_ps(&node[k + 2].z1); /* old node k+2 */
            const __m128d right = _mm_cvtps_pd(_mm_unpackhi_ps(c, d)); /* {u_{k+1}, u_{k+2}} */
            const __m128 z1 = _mm_unpacklo_ps(b, c);                    /* {z1_k, z1_{k+1}, ..} */
            /* u = -z2 + (L + R), written (L + R) - z2: the same bits */
            const __m128 f = _mm_cvtpd_ps(_mm_sub_pd(_mm_add_pd(left, right), _mm_cvtps_pd(z1)));
            hi[g] = _mm_unpacklo_ps(f, _mm_xor_ps(z1, sign));
            left = right;
        }
        if (g >= AHEAD)
        {
            const int k = K0 + 2 * (g - AHEAD);
            /* new node: {z1 = old u, z2 = old z1, u, negz2 = -old z1} */
            const __m128 b = _mm_loadu_ps(&node[k].z1), c = _mm_loadu_ps(&node[k + 1].z1);
            _mm_storeu_ps(&node[k].z1, _mm_shuffle_ps(b, hi[g - AHEAD], _MM_SHUFFLE(1, 0, 0, 2)));
            _mm_storeu_ps(&node[k + 1].z1, _mm_shuffle_ps(c, hi[g - AHEAD], _MM_SHUFFLE(3, 2, 0, 2)));
        }
    }
    /* node 98 alone: above it the junction a(n-1) */
    t_bryl_node &n98 = node[BRYL_NODES - 1];
    const float below = node[BRYL_NODES - 2].z1; /* written above: old u_97 */
    n98.z2 = n98.z1;
    n98.z1 = n98.u;
    n98.negz2 = -n98.z2;
    n98.u = bryl_node_update(n98.negz2, below, m->x_term_z1);
}

static float bryl_step_sse2(t_bryl_model *m, float in)
{
    bryl_step_before_nodes(m, in);
    /* below node 0 the port node c(n-1) */
    const __m128d left = _mm_cvtps_pd(_mm_unpacklo_ps(_mm_set_ss(m->x_port_z1), _mm_set_ss(m->x_node[0].u)));
    bryl_step_pairs_from<0>(m, left);
    bryl_step_junction(m);
    return m->x_wave_out;
}


/* Two lanes: vector i holds positions i and i + 50. */
struct t_bryl_medium_sse2
{
    static constexpr int LANES = 2;
    static constexpr int V = POSITIONS / LANES;
    static constexpr bool NARROW = false; /* no binary32 rows */
    static BRYL_INLINE __m128d update(__m128d left, __m128d right, const double *older)
    {
        const __m128d v = _mm_sub_pd(_mm_add_pd(left, right), _mm_load_pd(older));
        return _mm_cvtps_pd(_mm_cvtpd_ps(v));
    }
    template <bool KEEP>
    static BRYL_INLINE void run(const double *prev, const double *older, const t_bryl_rowset &to, double c,
                                double a)
    {
        double *now = to.wide;
        /* When now is older, the compiler would load all of older ahead of
           the stores and spill it to the stack: with 16 registers that is a
           copy of the row per sample.  Hiding where now points keeps each
           load next to its store. */
        __asm__("" : "+r"(now));
        const __m128d first = _mm_load_pd(prev), last = _mm_load_pd(prev + 2 * (V - 1));
        /* below position 0 the port node, below position 50 position 49 */
        const __m128d below = _mm_unpacklo_pd(_mm_load_sd(prev + PORT_SLOT), last);
        /* above position 49 position 50; above 99 (the junction) nothing */
        const __m128d above = _mm_unpackhi_pd(first, first);
        _mm_store_pd(now, update(below, _mm_load_pd(prev + 2), older));
#pragma GCC unroll 48
        for (int i = 1; i < V - 1; i++)
            _mm_store_pd(now + 2 * i, update(_mm_load_pd(prev + 2 * (i - 1)), _mm_load_pd(prev + 2 * (i + 1)),
                                             older + 2 * i));
        const __m128d top = update(_mm_load_pd(prev + 2 * (V - 2)), above, older + 2 * (V - 1));
        _mm_store_pd(now + 2 * (V - 1), _mm_move_sd(_mm_set1_pd(a), top)); /* a at position 99 */
        now[PORT_SLOT] = c;
    }
    /* u and z1 of the nodes i and i + 50 from their two records {z1, z2, u,
       negz2}: the z1s and the us side by side, widened. */
    static BRYL_INLINE void load_pair(__m128 r0, __m128 r1, double *prev, double *older)
    {
        _mm_store_pd(prev, _mm_cvtps_pd(_mm_unpackhi_ps(r0, r1)));
        _mm_store_pd(older, _mm_cvtps_pd(_mm_unpacklo_ps(r0, r1)));
    }
    static BRYL_INLINE void load(const t_bryl_model *m, double *prev, double *older)
    {
        const t_bryl_node *node = m->x_node;
#pragma GCC unroll 49
        for (int i = 0; i < V - 1; i++)
            load_pair(_mm_loadu_ps(&node[i].z1), _mm_loadu_ps(&node[i + V].z1), prev + 2 * i, older + 2 * i);
        /* the junction's {term_sum, u, z1, z2} put in a node's places: z1 first, u third */
        const __m128 term = _mm_loadu_ps(&m->x_term_sum);
        load_pair(_mm_loadu_ps(&node[V - 1].z1), _mm_shuffle_ps(term, term, _MM_SHUFFLE(3, 1, 0, 2)),
                  prev + 2 * (V - 1), older + 2 * (V - 1));
    }
    static BRYL_INLINE void store(t_bryl_model *m, const t_bryl_rowset &now_, const t_bryl_rowset &prev_,
                                  const t_bryl_rowset &older_)
    {
        const double *now = now_.wide, *prev = prev_.wide, *older = older_.wide;
        t_bryl_node *node = m->x_node;
        const __m128 sign = _mm_set1_ps(-0.0f);
#pragma GCC unroll 50
        for (int i = 0; i < V; i++)
        {
            const __m128 z1 = _mm_cvtpd_ps(_mm_load_pd(prev + 2 * i));
            const __m128 z2 = _mm_cvtpd_ps(_mm_load_pd(older + 2 * i));
            const __m128 u = _mm_cvtpd_ps(_mm_load_pd(now + 2 * i));
            const __m128 lo = _mm_unpacklo_ps(z1, z2);                  /* {z1, z2} of i, of i + 50 */
            const __m128 hi = _mm_unpacklo_ps(u, _mm_xor_ps(z2, sign)); /* {u, negz2} of i, of i + 50 */
            _mm_storeu_ps(&node[i].z1, _mm_movelh_ps(lo, hi));
            if (i < V - 1) /* position 99 is the junction, stored on its own */
                _mm_storeu_ps(&node[i + V].z1, _mm_movehl_ps(hi, lo));
        }
    }
};
static_assert(bryl_at<2>(JUNCTION) == 2 * (POSITIONS / 2 - 1) + 1, "the junction is the last lane of the last vector");

void bryl_block_sse2(t_bryl_model *m, const float *in, float *out, int n)
{
    bryl_block<t_bryl_medium_sse2, bryl_step_sse2>(m, in, out, n);
}

} // namespace
