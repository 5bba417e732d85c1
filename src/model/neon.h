/* bryl~ model: the NEON path (every 64-bit ARM CPU: Advanced SIMD is part
   of AArch64).  The per-sample step four nodes at a time, and the block
   medium in two binary64 lanes.  Part of the model's unit (bryl_model.cpp),
   which includes it. */

#include <arm_neon.h>

namespace
{

/* ---- the same step with NEON, four nodes at a time ----

   One structure load (LD4) of four node records {z1, z2, u, negz2} gives
   the four fields of nodes k .. k+3 each in a vector of its own, and one
   structure store (ST4) writes the four new records back.  The us are
   widened once, two at a time: {u_k, u_k+1} and {u_k+2, u_k+3}.  L of the
   low pair {u_k-1, u_k} joins the high pair of the group below to the low
   pair of this one; R of the low pair {u_k+1, u_k+2} is L of the high pair;
   R of the high pair {u_k+3, u_k+4} reaches into the group above, which is
   loaded before this group is written back.  Nodes 96 .. 98 one at a
   time. */

/* The new u values of nodes k .. k+3: round32((L + R) - z2), in binary64
   with L + R rounded first, z2 being the old z1. */
static inline __attribute__((always_inline)) float32x4_t bryl_neon_quad(float64x2_t below, float64x2_t lo,
                                                                      float64x2_t hi, float64x2_t above,
                                                                      float32x4_t z2)
{
    const float64x2_t mid = vextq_f64(lo, hi, 1); /* {u_k+1, u_k+2}: R of the low pair, L of the high */
    const float64x2_t sum_lo = vaddq_f64(vextq_f64(below, lo, 1), mid);
    const float64x2_t sum_hi = vaddq_f64(mid, vextq_f64(hi, above, 1));
    const float32x2_t f_lo = vcvt_f32_f64(vsubq_f64(sum_lo, vcvt_f64_f32(vget_low_f32(z2))));
    return vcvt_high_f32_f64(f_lo, vsubq_f64(sum_hi, vcvt_high_f64_f32(z2)));
}

static float bryl_step_neon(t_bryl_model *m, float in)
{
    bryl_step_before_nodes(m, in);
    t_bryl_node *node = m->x_node;
    constexpr int GROUPS = (BRYL_NODES - 3) / 4, TAIL = 4 * GROUPS;
    /* below node 0 the port node c(n-1), in the high lane */
    float64x2_t below = vdupq_n_f64(m->x_port_z1);
    float32x4x4_t cur = vld4q_f32(&node[0].z1);
    float64x2_t lo = vcvt_f64_f32(vget_low_f32(cur.val[2])), hi = vcvt_high_f64_f32(cur.val[2]);
#pragma GCC unroll 24
    for (int g = 0; g < GROUPS; g++)
    {
        const int k = 4 * g;
        float32x4x4_t next;
        float64x2_t above;
        if (g + 1 < GROUPS)
        {
            next = vld4q_f32(&node[k + 4].z1); /* old records, read before group g is written */
            above = vcvt_f64_f32(vget_low_f32(next.val[2]));
        }
        else
            above = vcvt_f64_f32(vdup_n_f32(node[TAIL].u)); /* node 96, updated below on its own */
        /* new node: {z1 = old u, z2 = old z1, u, negz2 = -old z1} */
        float32x4x4_t out;
        out.val[0] = cur.val[2];
        out.val[1] = cur.val[0];
        out.val[2] = bryl_neon_quad(below, lo, hi, above, cur.val[0]);
        out.val[3] = vnegq_f32(cur.val[0]);
        vst4q_f32(&node[k].z1, out);
        if (g + 1 < GROUPS)
        {
            below = hi;
            lo = above;
            hi = vcvt_high_f64_f32(next.val[2]);
            cur = next;
        }
    }
    /* nodes 96 .. 98: below each one the node just written (its z1 is its
       old u), above it the old u of the next, above node 98 the junction
       a(n-1) */
    for (int k = TAIL; k < BRYL_NODES; k++)
    {
        t_bryl_node &n = node[k];
        const float right = k < BRYL_NODES - 1 ? node[k + 1].u : m->x_term_z1;
        n.z2 = n.z1;
        n.z1 = n.u;
        n.negz2 = -n.z2;
        n.u = bryl_node_update(n.negz2, node[k - 1].z1, right);
    }
    bryl_step_junction(m);
    return m->x_wave_out;
}
static_assert((BRYL_NODES - 3) % 4 == 0, "groups of four nodes and three nodes alone");

/* Two lanes: vector i holds positions i and i + 50, as in the SSE2 medium.
   prev is never written while a sample is formed (the new values go to
   another row), so the compiler may keep each vector of it in a register
   from the vector it is R of to the one it is L of: one load of prev and
   one of older per vector, instead of a reload of prev after every store. */
struct t_bryl_medium_neon
{
    static constexpr int LANES = 2;
    static constexpr int V = POSITIONS / LANES;
    static constexpr bool NARROW = false; /* no binary32 rows */
    static BRYL_INLINE float64x2_t update(float64x2_t left, float64x2_t right, const double *older)
    {
        const float64x2_t v = vsubq_f64(vaddq_f64(left, right), vld1q_f64(older));
        return vcvt_f64_f32(vcvt_f32_f64(v));
    }
    template <bool KEEP>
    static BRYL_INLINE void run(const double *__restrict prev, const double *older, const t_bryl_rowset &to,
                                double c, double a)
    {
        double *now = to.wide;
        const float64x2_t first = vld1q_f64(prev), last = vld1q_f64(prev + 2 * (V - 1));
        /* below position 0 the port node, below position 50 position 49 */
        const float64x2_t below = vzip1q_f64(vld1q_dup_f64(prev + PORT_SLOT), last);
        /* above position 49 position 50; above 99 (the junction) nothing */
        const float64x2_t above = vzip2q_f64(first, first);
        float64x2_t left = first, mid = vld1q_f64(prev + 2);
        vst1q_f64(now, update(below, mid, older));
#pragma GCC unroll 48
        for (int i = 1; i < V - 1; i++)
        {
            const float64x2_t right = vld1q_f64(prev + 2 * (i + 1));
            vst1q_f64(now + 2 * i, update(left, right, older + 2 * i));
            left = mid;
            mid = right;
        }
        const float64x2_t top = update(left, above, older + 2 * (V - 1));
        vst1q_f64(now + 2 * (V - 1), vsetq_lane_f64(a, top, 1)); /* a at position 99 */
        now[PORT_SLOT] = c;
    }
    /* u and z1 of the nodes i and i + 50 from their two records {z1, z2, u,
       negz2}: the z1s and the us side by side, widened. */
    static BRYL_INLINE void load_pair(float32x4_t r0, float32x4_t r1, double *prev, double *older)
    {
        vst1q_f64(prev, vcvt_f64_f32(vget_low_f32(vzip2q_f32(r0, r1))));
        vst1q_f64(older, vcvt_f64_f32(vget_low_f32(vzip1q_f32(r0, r1))));
    }
    static BRYL_INLINE void load(const t_bryl_model *m, double *prev, double *older)
    {
        const t_bryl_node *node = m->x_node;
#pragma GCC unroll 49
        for (int i = 0; i < V - 1; i++)
            load_pair(vld1q_f32(&node[i].z1), vld1q_f32(&node[i + V].z1), prev + 2 * i, older + 2 * i);
        /* the junction's u and z1 put in a node's places: z1 first, u third */
        const float32x4_t term = vsetq_lane_f32(m->x_term_u, vdupq_n_f32(m->x_term_z1), 2);
        load_pair(vld1q_f32(&node[V - 1].z1), term, prev + 2 * (V - 1), older + 2 * (V - 1));
    }
    static BRYL_INLINE void store(t_bryl_model *m, const t_bryl_rowset &now_, const t_bryl_rowset &prev_,
                                  const t_bryl_rowset &older_)
    {
        const double *now = now_.wide, *prev = prev_.wide, *older = older_.wide;
        t_bryl_node *node = m->x_node;
#pragma GCC unroll 50
        for (int i = 0; i < V; i++)
        {
            float32x2x4_t r; /* {z1, z2, u, negz2} of node i in lane 0, of node i + 50 in lane 1 */
            r.val[0] = vcvt_f32_f64(vld1q_f64(prev + 2 * i));
            r.val[1] = vcvt_f32_f64(vld1q_f64(older + 2 * i));
            r.val[2] = vcvt_f32_f64(vld1q_f64(now + 2 * i));
            r.val[3] = vneg_f32(r.val[1]);
            vst4_lane_f32(&node[i].z1, r, 0);
            if (i < V - 1) /* position 99 is the junction, stored on its own */
                vst4_lane_f32(&node[i + V].z1, r, 1);
        }
    }
};
static_assert(bryl_at<2>(JUNCTION) == 2 * (POSITIONS / 2 - 1) + 1, "the junction is the last lane of the last vector");

void bryl_block_neon(t_bryl_model *m, const float *in, float *out, int n)
{
    bryl_block<t_bryl_medium_neon, bryl_step_neon>(m, in, out, n);
}

} // namespace
