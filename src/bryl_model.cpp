/* bryl~ waveguide model: initial record and the per-sample step. */

#include "bryl_model.h"

#include <utility>

#if defined(__x86_64__) || defined(_M_X64) || defined(__i386__)
#include <xmmintrin.h>
#endif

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

/* Sums and products of two binary32 values are rounded the same whether or
   not they pass through binary64 (53 >= 2*24 + 2), so they are written in
   binary32.  The node update is a sum of three terms and is not: L + R is
   rounded to binary64 first, then -z2 is added in binary64, and only that
   result is rounded to binary32. */
static inline float bryl_node_update(float negz2, float left, float right)
{
    const double lr = (double)left + (double)right;
    return (float)((double)negz2 + lr);
}

/* Phase 1 without the nodes: take the input, move the port's and the
   junction's delays on, form the load term. */
static inline void bryl_step_delays(t_bryl_model *m, float in)
{
    m->x_in_sample = in;
    m->x_port_z1 = m->x_port_u;
    m->x_wave_z2 = m->x_wave_z1;
    m->x_wave_z1 = m->x_wave_in;
    m->x_load_z2 = m->x_term_z1;
    m->x_load_in = m->x_load_admittance * m->x_load_z2;
    m->x_term_z2 = m->x_term_z1;
    m->x_term_z1 = m->x_term_u;
}

/* Phase 2 before the nodes: the port, and what arrives at the junction.
   u0 and u98 are nodes 0 and 98 one sample ago (their z1 once phase 1 has
   moved the nodes on, their u before). */
static inline void bryl_step_port(t_bryl_model *m, float u0, float u98)
{
    m->x_wave_in = m->x_in_gain * m->x_in_sample;
    m->x_wave_out = u0 - m->x_wave_z2; /* what the medium sends out, less what went in */
    m->x_port_u = m->x_wave_out + m->x_in_sample;
    m->x_term_sum = u98 + m->x_load_in;
}

/* Phase 2 after the nodes: the junction. */
static inline void bryl_step_junction(t_bryl_model *m)
{
    m->x_term_scaled = m->x_term_gain * m->x_term_sum;
    m->x_term_u = m->x_term_scaled - m->x_term_z2;
}

float bryl_tilde_step_portable(t_bryl_model *m, float in)
{
    t_bryl_node *node = m->x_node;

    /* Phase 1: take the input and move every delay on by one sample. */
    bryl_step_delays(m, in);
    for (int k = BRYL_NODES - 1; k >= 0; k--)
    {
        node[k].z2 = node[k].z1;
        node[k].z1 = node[k].u;
    }

    /* Phase 2: the port, the junction's input, the medium, the junction.
       Every node reads only z1 and z2, which phase 1 has settled, so the
       order of the nodes does not matter. */
    bryl_step_port(m, node[0].z1, node[BRYL_NODES - 1].z1);
    for (int k = BRYL_NODES - 1; k >= 0; k--)
    {
        const float left = k > 0 ? node[k - 1].z1 : m->x_port_z1;
        const float right = k < BRYL_NODES - 1 ? node[k + 1].z1 : m->x_term_z1;
        node[k].negz2 = -node[k].z2; /* sign flip: exact, and -(+0) is -0 */
        node[k].u = bryl_node_update(node[k].negz2, left, right);
    }
    bryl_step_junction(m);
    return m->x_wave_out;
}

#if defined(__x86_64__) || defined(_M_X64)
#define BRYL_X86 1
#include <emmintrin.h>
#include <immintrin.h>
#endif

#if BRYL_X86

/* ---- the same step with SSE2, two nodes at a time ----

   A node record {z1, z2, u, negz2} is one 128-bit vector.  The nodes' phase
   1 and phase 2 are done together, from the low nodes up: a pair's new
   values need the old u of its neighbours.  Each neighbour pair, widened
   once, serves as R of one pair of nodes and as L of the next.  A pair's
   new values are formed two pairs before the pair is written back, so that
   the chains of neighbouring pairs (load, widen, add, subtract, narrow)
   overlap (docs/performance.md).  The pair of nodes k, k+1 reads nodes up to
   k + 2; the pairs written back by then end at node k - 3. */

/* Phase 1 and the port, before the nodes.  The port and what arrives at the
   junction read node 0's and node 98's z1 as phase 1 leaves it: their old
   u. */
static inline __attribute__((always_inline)) void bryl_step_before_nodes(t_bryl_model *m, float in)
{
    bryl_step_delays(m, in);
    bryl_step_port(m, m->x_node[0].u, m->x_node[BRYL_NODES - 1].u);
}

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

#if !defined(_WIN32)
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
#endif

/* chosen with the block path, when the module is loaded (below) */
static float (*bryl_step_chosen)(t_bryl_model *, float);

float bryl_tilde_step(t_bryl_model *m, float in)
{
    return bryl_step_chosen(m, in);
}

#else

float bryl_tilde_step(t_bryl_model *m, float in)
{
    return bryl_tilde_step_portable(m, in);
}

#endif

/* ---- a whole block ----

   All three paths run the same recurrences on the same scratch:

     y(n)   = u_0(n-1) - g(n-2)        g(n) = G x(n)     c(n) = y(n) + x(n)
     u_k(n) = -u_k(n-2) + (u_{k-1}(n-1) + u_{k+1}(n-1)),  u_-1 = c, u_99 = a
     a(n)   = J (u_98(n-1) + Y a(n-2)) - a(n-2)

   The medium's last two samples are kept in two rows of binary64 values:
   100 positions (p = k for node k, p = 99 for the junction a) and one slot
   for the port node c.  Every value in them is a binary32 value widened, so
   the widening is exact.  The row of sample n-2 is overwritten by sample n
   (each position reads only itself there), and the rows swap roles.  The
   port and the junction are binary32 scalars besides.

   The vector paths lay a row out in lanes: with W lanes, lane l holds
   positions l*100/W .. (l+1)*100/W - 1, and vector i holds position i of
   every lane.  A node's neighbours are then the same lane of vectors i-1 and
   i+1 -- aligned loads of exactly what was stored one sample before, with
   no shuffle -- except at the seams of the lanes, where one vector is
   rotated by a lane (and c enters below node 0).  Loads that straddle two
   earlier stores, as neighbours at an offset of one position would, cannot
   be forwarded from the stores and cost more than the arithmetic. */

/* Everything the driver calls is inlined into each path's block function, so
   that the AVX2 one is compiled for AVX2 throughout (no calls between code
   compiled for different instruction sets inside the sample loop). */
#define BRYL_INLINE inline __attribute__((always_inline))

namespace
{

constexpr int POSITIONS = BRYL_NODES + 1; /* the nodes and the junction */
constexpr int JUNCTION = BRYL_NODES;      /* position of a */
constexpr int PORT_SLOT = POSITIONS;      /* where c is kept, after the positions */
constexpr int ROW = POSITIONS + 4;

struct t_bryl_rows
{
    alignas(32) double row[3][ROW];   /* samples n-1 and n-2, and the last sample of the block */
    alignas(32) float narrow[3][ROW]; /* the same rows as binary32, where a path keeps them (AVX2) */
};

/* Where position p lives in a row laid out in W lanes. */
template <int W>
constexpr int bryl_at(int p)
{
    return W * (p % (POSITIONS / W)) + p / (POSITIONS / W);
}

/* A row and its binary32 copy. */
struct t_bryl_rowset
{
    double *wide;
    float *narrow;
};

/* The scalars of the port and the junction between samples. */
struct t_bryl_ends
{
    float g1, g2; /* incoming wave at n-1, n-2 */
    float a1, a2; /* junction at n-1, n-2 */
    float G, Y, J;
};

/* Scratch from the record: prev holds sample n-1 (u, a, c), older sample
   n-2 (only its nodes are read). */
template <class Medium>
BRYL_INLINE void bryl_rows_load(const t_bryl_model *m, double *prev, double *older, t_bryl_ends *e)
{
    Medium::load(m, prev, older); /* the nodes and the junction */
    prev[PORT_SLOT] = m->x_port_u;
    older[PORT_SLOT] = m->x_port_z1;
    e->g1 = m->x_wave_in;
    e->g2 = m->x_wave_z1;
    e->a1 = m->x_term_u;
    e->a2 = m->x_term_z1;
    e->G = m->x_in_gain;
    e->Y = m->x_load_admittance;
    e->J = m->x_term_gain;
}

/* The port and the junction for sample n, from sample n-1's row and the
   scalars; every value rounded to binary32 once. */
struct t_bryl_sample
{
    float x, y, c, g, load, sum, scaled, a;
};

template <int W>
BRYL_INLINE t_bryl_sample bryl_ends_step(const t_bryl_ends &e, float x, const double *prev)
{
    t_bryl_sample s;
    s.x = x;
    s.g = e.G * x;
    s.y = (float)(prev[bryl_at<W>(0)] - (double)e.g2); /* u_0(n-1) - g(n-2) */
    s.c = s.y + x;
    s.load = e.Y * e.a2;
    s.sum = (float)(prev[bryl_at<W>(BRYL_NODES - 1)] + (double)s.load); /* u_98(n-1) + Y a(n-2) */
    s.scaled = e.J * s.sum;
    s.a = s.scaled - e.a2;
    return s;
}

BRYL_INLINE void bryl_ends_advance(t_bryl_ends *e, const t_bryl_sample &s)
{
    e->g2 = e->g1;
    e->g1 = s.g;
    e->a2 = e->a1;
    e->a1 = s.a;
}

/* The junction's and the port's n-2 values, before the last sample n. */
BRYL_INLINE void bryl_ends_store_older(t_bryl_model *m, const t_bryl_ends &e)
{
    m->x_term_z2 = e.a2;
    m->x_load_z2 = e.a2;
    m->x_wave_z2 = e.g2;
}

/* The rest of the record after the last sample n: now holds sample n, prev
   sample n-1, older sample n-2; e has been advanced past n. */
template <class Medium>
BRYL_INLINE void bryl_rows_store(t_bryl_model *m, const t_bryl_rowset &now, const t_bryl_rowset &prev,
                                 const t_bryl_rowset &older, const t_bryl_ends &e, const t_bryl_sample &s)
{
    Medium::store(m, now, prev, older); /* the node records */
    m->x_term_sum = s.sum;
    m->x_term_u = s.a;
    m->x_term_z1 = e.a2; /* a(n-1) */
    m->x_load_in = s.load;
    m->x_term_scaled = s.scaled;
    m->x_wave_z1 = e.g2; /* g(n-1) */
    m->x_port_z1 = (float)prev.wide[PORT_SLOT];
    m->x_port_u = s.c;
    m->x_wave_out = s.y;
    m->x_wave_in = s.g;
    m->x_in_sample = s.x;
}

/* One sample n of the block: the port and the junction, then the medium
   into the row to.  x is passed by value: the caller writes the output
   after it has been read, so in and out may be one vector. */
template <class Medium, bool KEEP>
BRYL_INLINE t_bryl_sample bryl_sample(t_bryl_ends *e, float x, const double *prev, const double *older,
                                      const t_bryl_rowset &to)
{
    const t_bryl_sample s = bryl_ends_step<Medium::LANES>(*e, x, prev);
    Medium::template run<KEEP>(prev, older, to, s.c, s.a);
    bryl_ends_advance(e, s);
    return s;
}

/* The driver common to all paths.  Medium::run<KEEP>(prev, older, now, c,
   a) writes sample n into now: the nodes from the recurrence, a(n) at the
   junction's position, c(n) in the port's slot, and with KEEP the nodes'
   binary32 values into now's narrow row too (if the path has narrow rows).
   Inside the block now is older (each position reads only itself there);
   the last sample goes to a third row, so that the record's z1, z2 and u of
   a node are all in the rows at the end and each node record is written
   once, whole.  Medium::load and Medium::store move the node records in and
   out of the rows, four fields at a time.  Blocks shorter than SHORT go
   through the per-sample step instead: filling and emptying the scratch
   would cost more than it saves. */
template <class Medium, float (*STEP)(t_bryl_model *, float)>
BRYL_INLINE void bryl_block(t_bryl_model *m, const float *in, float *out, int n)
{
    constexpr int SHORT = 8;
    if (n < SHORT)
    {
        for (int i = 0; i < n; i++)
        {
            const float x = in[i]; /* read before write: in and out may be one vector */
            out[i] = STEP(m, x);
        }
        return;
    }
    t_bryl_rows rows;
    t_bryl_rowset prev = {rows.row[0], rows.narrow[0]};
    t_bryl_rowset older = {rows.row[1], rows.narrow[1]};
    const t_bryl_rowset now = {rows.row[2], rows.narrow[2]};
    t_bryl_ends e;
    bryl_rows_load<Medium>(m, prev.wide, older.wide, &e);
    /* the last KEPT samples keep their binary32 rows for the record */
    constexpr int KEPT = Medium::NARROW ? 3 : 1;
    static_assert(SHORT > KEPT, "every kept row is computed in the block");
    int i = 0;
    for (; i < n - KEPT; i++)
    {
        out[i] = bryl_sample<Medium, false>(&e, in[i], prev.wide, older.wide, older).y;
        std::swap(prev, older);
    }
    for (; i < n - 1; i++)
    {
        out[i] = bryl_sample<Medium, true>(&e, in[i], prev.wide, older.wide, older).y;
        std::swap(prev, older);
    }
    bryl_ends_store_older(m, e);
    const t_bryl_sample s = bryl_sample<Medium, true>(&e, in[n - 1], prev.wide, older.wide, now);
    out[n - 1] = s.y;
    bryl_rows_store<Medium>(m, now, prev, older, e, s);
}

/* (L + R) - z2 equals -z2 + (L + R) in every bit: subtraction is the
   addition of the negation, and addition commutes.  The conversion to
   binary32 and back is the one rounding of the node update. */
struct t_bryl_medium_scalar
{
    static constexpr int LANES = 1;
    static constexpr bool NARROW = false; /* no binary32 rows */
    template <bool KEEP>
    static BRYL_INLINE void run(const double *prev, const double *older, const t_bryl_rowset &to, double c,
                                double a)
    {
        double *now = to.wide;
        now[0] = (double)(float)((prev[PORT_SLOT] + prev[1]) - older[0]);
        for (int p = 1; p < JUNCTION; p++)
            now[p] = (double)(float)((prev[p - 1] + prev[p + 1]) - older[p]);
        now[JUNCTION] = a;
        now[PORT_SLOT] = c;
    }
    static BRYL_INLINE void load(const t_bryl_model *m, double *prev, double *older)
    {
        for (int k = 0; k < BRYL_NODES; k++)
        {
            prev[k] = m->x_node[k].u;
            older[k] = m->x_node[k].z1;
        }
        prev[JUNCTION] = m->x_term_u;
        older[JUNCTION] = m->x_term_z1;
    }
    static BRYL_INLINE void store(t_bryl_model *m, const t_bryl_rowset &now_, const t_bryl_rowset &prev_,
                                  const t_bryl_rowset &older_)
    {
        const double *now = now_.wide, *prev = prev_.wide, *older = older_.wide;
        for (int k = 0; k < BRYL_NODES; k++)
        {
            const float z2 = (float)older[k];
            m->x_node[k].z1 = (float)prev[k];
            m->x_node[k].z2 = z2;
            m->x_node[k].u = (float)now[k];
            m->x_node[k].negz2 = -z2;
        }
    }
};

void bryl_block_scalar(t_bryl_model *m, const float *in, float *out, int n)
{
    bryl_block<t_bryl_medium_scalar, bryl_tilde_step_portable>(m, in, out, n);
}

#if BRYL_X86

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

#if !defined(_WIN32)
#define BRYL_HAVE_AVX2 1
/* The AVX2 path is compiled for AVX2 on its own; the rest of the module runs
   on any x86-64.  (Not on Windows, where gcc does not align the stack for
   256-bit spills.)  Four lanes: vector i holds positions i, i + 25, i + 50,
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
#endif

#endif

t_bryl_block bryl_block_of(int path)
{
    switch (path)
    {
    case BRYL_PATH_SCALAR:
        return bryl_block_scalar;
#if BRYL_X86
    case BRYL_PATH_SSE2:
        return bryl_block_sse2;
#if BRYL_HAVE_AVX2
    case BRYL_PATH_AVX2:
        return __builtin_cpu_supports("avx2") ? bryl_block_avx2 : nullptr;
#endif
#endif
    default:
        return nullptr;
    }
}

int bryl_choose_path(void)
{
#if BRYL_X86
    __builtin_cpu_init(); /* may run before libgcc's own constructor */
#endif
    const int forced = bryl_tilde_path_forced();
    if (forced != BRYL_PATH_AUTO)
        return bryl_block_of(forced) ? forced : BRYL_PATH_SCALAR;
    for (int p = BRYL_PATH_AVX2; p > BRYL_PATH_SCALAR; p--)
        if (bryl_block_of(p))
            return p;
    return BRYL_PATH_SCALAR;
}

/* Chosen once, when the module is loaded (static initialisation). */
const int bryl_path = bryl_choose_path();
const t_bryl_block bryl_chosen = bryl_block_of(bryl_path);

#if BRYL_X86
/* The step follows the block's path: AVX encoding with AVX2. */
int bryl_choose_step(void)
{
#if BRYL_HAVE_AVX2
    bryl_step_chosen = bryl_path == BRYL_PATH_AVX2 ? bryl_step_avx2 : bryl_step_sse2;
#else
    bryl_step_chosen = bryl_step_sse2;
#endif
    return 0;
}
const int bryl_step_choice = bryl_choose_step();
#endif

} // namespace

#if defined(_WIN32)
extern "C" int bryl_tilde_path_forced(void)
{
    return BRYL_PATH_AUTO;
}
#else
extern "C" __attribute__((weak)) int bryl_tilde_path_forced(void)
{
    return BRYL_PATH_AUTO;
}
#endif

void bryl_tilde_run(t_bryl_model *m, const float *in, float *out, int n)
{
    bryl_chosen(m, in, out, n);
}

int bryl_tilde_path(void)
{
    return bryl_path;
}

t_bryl_block bryl_tilde_block_for(int path)
{
    return bryl_block_of(path);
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
    default:
        return "auto";
    }
}

/* ---- floating-point mode ---- */

#if defined(__x86_64__) || defined(_M_X64) || defined(__i386__)

/* MXCSR with every exception masked, round to nearest, and neither
   flush-to-zero (bit 15) nor denormals-are-zero (bit 6). */
static constexpr unsigned BRYL_MXCSR_IEEE = 0x1f80;

t_bryl_fpmode bryl_tilde_fpmode_enter(void)
{
    const unsigned host = _mm_getcsr();
    _mm_setcsr(BRYL_MXCSR_IEEE);
    return host;
}

void bryl_tilde_fpmode_leave(t_bryl_fpmode saved)
{
    _mm_setcsr((unsigned)saved);
}

#elif defined(__aarch64__)

/* FPCR = 0: round to nearest, no flush-to-zero (FZ, bit 24), no alternate
   handling, no traps. */
t_bryl_fpmode bryl_tilde_fpmode_enter(void)
{
    std::uint64_t host;
    __asm__ __volatile__("mrs %0, fpcr" : "=r"(host));
    __asm__ __volatile__("msr fpcr, %0" : : "r"((std::uint64_t)0));
    return host;
}

void bryl_tilde_fpmode_leave(t_bryl_fpmode saved)
{
    __asm__ __volatile__("msr fpcr, %0" : : "r"(saved));
}

#else

/* Elsewhere the host's mode is taken as IEEE. */
t_bryl_fpmode bryl_tilde_fpmode_enter(void)
{
    return 0;
}

void bryl_tilde_fpmode_leave(t_bryl_fpmode)
{
}

#endif
