/* bryl~ model: the WebAssembly SIMD path (wasm32 built with -msimd128).
   The per-sample step two nodes at a time, and the block medium in two
   binary64 lanes, as on SSE2.  Each widening is f64x2.promote_low_f32x4 and
   each rounding f32x4.demote_f64x2_zero: IEEE conversions, round to nearest
   even, subnormals kept, the same bits as (double) and (float) in C++.
   WebAssembly has no fused multiply-add outside relaxed SIMD (not used), and
   no floating-point mode at all.  Part of the model's unit
   (bryl_model.cpp), which includes it.

   Every conversion goes through V: the engine's own (t_bryl_wasm_ieee), or
   the exact forms of exact.h in vectors (t_bryl_wasm_exact), for a thread
   that flushes subnormals (cpu.h chooses per block). */

#include <wasm_simd128.h>

namespace
{

/* The conversions of two lanes: widen2 makes binary64 lanes of the low two
   binary32 lanes of v, narrow2 rounds two binary64 lanes into the low two
   binary32 lanes, round2 rounds two binary64 lanes to binary32 values and
   keeps them in binary64 (for the medium's values: sums and differences of
   binary32 values). */
struct t_bryl_wasm_ieee : t_bryl_ieee
{
    static BRYL_INLINE v128_t widen2(v128_t v)
    {
        return wasm_f64x2_promote_low_f32x4(v);
    }
    static BRYL_INLINE v128_t narrow2(v128_t d)
    {
        return wasm_f32x4_demote_f64x2_zero(d);
    }
    /* The empty asm hands the demoted vector on unchanged (a local, in
       WebAssembly): without it clang 14 folds the pair into a per-lane
       conversion, two extracts, two scalar round trips and a rebuild, three
       times the instructions (measured). */
    static BRYL_INLINE v128_t round2(v128_t d)
    {
        v128_t narrow = wasm_f32x4_demote_f64x2_zero(d);
        __asm__("" : "+r"(narrow));
        return wasm_f64x2_promote_low_f32x4(narrow);
    }
};

/* exact.h's forms, two lanes at a time.  Each lane takes the engine's
   conversion where it cannot meet a subnormal and the integer form where
   it may, by a mask: no branch. */
struct t_bryl_wasm_exact : t_bryl_exact
{
    static BRYL_INLINE v128_t widen2(v128_t v)
    {
        const v128_t mantissa = wasm_v128_and(v, wasm_i32x4_splat(0x007fffff));
        const v128_t sign = wasm_v128_and(wasm_i64x2_extend_low_i32x4(v), wasm_i64x2_splat(INT64_MIN));
        const v128_t tiny =
            wasm_v128_or(wasm_f64x2_mul(wasm_f64x2_convert_low_u32x4(mantissa), wasm_f64x2_splat(BRYL_GRID)), sign);
        /* the lanes whose exponent field is zero */
        const v128_t small = wasm_i64x2_extend_low_i32x4(
            wasm_i32x4_eq(wasm_v128_and(v, wasm_i32x4_splat(0x7f800000)), wasm_i32x4_splat(0)));
        return wasm_v128_bitselect(tiny, wasm_f64x2_promote_low_f32x4(v), small);
    }
    /* Where the engine's rounding gives a zero (a true zero, or a tiny value
       flushed), the bits are the sign and the nearest integer of |d| * 2^149,
       the low word of |d| * 2^149 + 2^52 (exact.h). */
    static BRYL_INLINE v128_t narrow2(v128_t d)
    {
        const v128_t n = wasm_f32x4_demote_f64x2_zero(d);
        const v128_t k = wasm_f64x2_add(wasm_f64x2_mul(wasm_f64x2_abs(d), wasm_f64x2_splat(BRYL_TO_GRID)),
                                        wasm_f64x2_splat(0x1p52));
        const v128_t sign = wasm_v128_and(wasm_i32x4_shuffle(d, d, 1, 3, 1, 3), wasm_i32x4_splat(INT32_MIN));
        const v128_t tiny = wasm_v128_or(wasm_i32x4_shuffle(k, k, 0, 2, 0, 2), sign);
        const v128_t zero = wasm_i32x4_eq(wasm_v128_and(n, wasm_i32x4_splat(0x7fffffff)), wasm_i32x4_splat(0));
        return wasm_v128_bitselect(tiny, n, zero);
    }
    /* For the medium's values only, each a sum or difference of binary32
       values (exact.h, round32): where the engine's round trip gives a zero
       (a tiny value flushed, or a true zero), the value itself.  The second
       empty asm keeps clang from making the comparison a binary32 one
       widened by 64-bit shifts, which engines without a 64-bit arithmetic
       shift of vectors do in many instructions. */
    static BRYL_INLINE v128_t round2(v128_t d)
    {
        v128_t r = t_bryl_wasm_ieee::round2(d);
        __asm__("" : "+r"(r));
        return wasm_v128_or(r, wasm_v128_and(d, wasm_f64x2_eq(r, wasm_f64x2_splat(0.0))));
    }
};

/* ---- the same step, two nodes at a time ----

   A node record {z1, z2, u, negz2} is one 128-bit vector.  The nodes' phase
   1 and phase 2 are done together, from the low nodes up: a pair's new
   values need the old u of its neighbours.  Each neighbour pair, widened
   once, serves as R of one pair of nodes and as L of the next.  The pair of
   nodes k, k+1 reads records up to k + 2 and is written back at once: the
   next pair reads only records k + 2 and up, still old. */

template <class V>
float bryl_step_wasm_with(t_bryl_model *m, float in)
{
    bryl_step_before_nodes<V>(m, in);
    t_bryl_node *node = m->x_node;
    /* below node 0 the port node c(n-1) */
    v128_t left = V::widen2(wasm_f32x4_make(m->x_port_z1, node[0].u, 0.0f, 0.0f));
#pragma GCC unroll 49
    for (int k = 0; k < BRYL_NODES - 1; k += 2)
    {
        const v128_t b = wasm_v128_load(&node[k].z1);     /* old node k */
        const v128_t c = wasm_v128_load(&node[k + 1].z1); /* old node k+1 */
        const v128_t d = wasm_v128_load(&node[k + 2].z1); /* old node k+2 (node 98's: the last pair's R) */
        const v128_t right = V::widen2(wasm_i32x4_shuffle(c, d, 2, 6, 3, 7)); /* {u_k+1, u_k+2} */
        const v128_t z1 = wasm_i32x4_shuffle(b, c, 0, 4, 1, 5);                                    /* {z1_k, z1_k+1, ..} */
        /* u = -z2 + (L + R), written (L + R) - z2: the same bits */
        const v128_t f = V::narrow2(wasm_f64x2_sub(wasm_f64x2_add(left, right), V::widen2(z1)));
        const v128_t hi = wasm_i32x4_shuffle(f, wasm_f32x4_neg(z1), 0, 4, 1, 5); /* {u'_k, -z1_k, u'_k+1, -z1_k+1} */
        /* new node: {z1 = old u, z2 = old z1, u, negz2 = -old z1} */
        wasm_v128_store(&node[k].z1, wasm_i32x4_shuffle(b, hi, 2, 0, 4, 5));
        wasm_v128_store(&node[k + 1].z1, wasm_i32x4_shuffle(c, hi, 2, 0, 6, 7));
        left = right;
    }
    /* node 98 alone: above it the junction a(n-1) */
    t_bryl_node &n98 = node[BRYL_NODES - 1];
    const float below = node[BRYL_NODES - 2].z1; /* written above: old u_97 */
    n98.z2 = n98.z1;
    n98.z1 = n98.u;
    n98.negz2 = -n98.z2;
    n98.u = bryl_node_update<V>(n98.negz2, below, m->x_term_z1);
    bryl_step_junction<V>(m);
    return m->x_wave_out;
}

float bryl_step_wasm(t_bryl_model *m, float in)
{
    return bryl_step_wasm_with<t_bryl_wasm_ieee>(m, in);
}

float bryl_step_wasm_exact(t_bryl_model *m, float in)
{
    return bryl_step_wasm_with<t_bryl_wasm_exact>(m, in);
}
static_assert(BRYL_NODES % 2 == 1, "pairs from node 0, node 98 alone");

/* Two lanes: vector i holds positions i and i + 50, as in the SSE2 medium.
   prev is never written while a sample is formed (the new values go to
   another row), so each vector of it is loaded once and kept from the
   vector it is R of to the one it is L of, as in the NEON medium.  C: the
   conversions, t_bryl_wasm_ieee or t_bryl_wasm_exact. */
template <class C>
struct t_bryl_medium_wasm
{
    static constexpr int LANES = 2;
    static constexpr int V = POSITIONS / LANES;
    static constexpr bool NARROW = false; /* no binary32 rows */
    static BRYL_INLINE v128_t update(v128_t left, v128_t right, const double *older)
    {
        return C::round2(wasm_f64x2_sub(wasm_f64x2_add(left, right), wasm_v128_load(older)));
    }
    template <bool KEEP>
    static BRYL_INLINE void run(const double *__restrict prev, const double *older, const t_bryl_rowset &to,
                                double c, double a)
    {
        double *now = to.wide;
        const v128_t first = wasm_v128_load(prev), last = wasm_v128_load(prev + 2 * (V - 1));
        /* below position 0 the port node, below position 50 position 49 */
        const v128_t below = wasm_i64x2_shuffle(wasm_v128_load64_splat(prev + PORT_SLOT), last, 0, 2);
        /* above position 49 position 50; above 99 (the junction) nothing */
        const v128_t above = wasm_i64x2_shuffle(first, first, 1, 1);
        v128_t left = first, mid = wasm_v128_load(prev + 2);
        wasm_v128_store(now, update(below, mid, older));
#pragma GCC unroll 48
        for (int i = 1; i < V - 1; i++)
        {
            const v128_t right = wasm_v128_load(prev + 2 * (i + 1));
            wasm_v128_store(now + 2 * i, update(left, right, older + 2 * i));
            left = mid;
            mid = right;
        }
        const v128_t top = update(left, above, older + 2 * (V - 1));
        wasm_v128_store(now + 2 * (V - 1), wasm_f64x2_replace_lane(top, 1, a)); /* a at position 99 */
        now[PORT_SLOT] = c;
    }
    /* u and z1 of the nodes i and i + 50 from their two records {z1, z2, u,
       negz2}: the z1s and the us side by side, widened. */
    static BRYL_INLINE void load_pair(v128_t r0, v128_t r1, double *prev, double *older)
    {
        wasm_v128_store(prev, C::widen2(wasm_i32x4_shuffle(r0, r1, 2, 6, 3, 7)));
        wasm_v128_store(older, C::widen2(wasm_i32x4_shuffle(r0, r1, 0, 4, 1, 5)));
    }
    static BRYL_INLINE void load(const t_bryl_model *m, double *prev, double *older)
    {
        const t_bryl_node *node = m->x_node;
#pragma GCC unroll 49
        for (int i = 0; i < V - 1; i++)
            load_pair(wasm_v128_load(&node[i].z1), wasm_v128_load(&node[i + V].z1), prev + 2 * i, older + 2 * i);
        /* the junction's {term_sum, u, z1, z2} put in a node's places: z1 first, u third */
        const v128_t term = wasm_v128_load(&m->x_term_sum);
        load_pair(wasm_v128_load(&node[V - 1].z1), wasm_i32x4_shuffle(term, term, 2, 0, 1, 3), prev + 2 * (V - 1),
                  older + 2 * (V - 1));
    }
    static BRYL_INLINE void store(t_bryl_model *m, const t_bryl_rowset &now_, const t_bryl_rowset &prev_,
                                  const t_bryl_rowset &older_)
    {
        const double *now = now_.wide, *prev = prev_.wide, *older = older_.wide;
        t_bryl_node *node = m->x_node;
#pragma GCC unroll 50
        for (int i = 0; i < V; i++)
        {
            const v128_t z1 = C::narrow2(wasm_v128_load(prev + 2 * i));
            const v128_t z2 = C::narrow2(wasm_v128_load(older + 2 * i));
            const v128_t u = C::narrow2(wasm_v128_load(now + 2 * i));
            const v128_t lo = wasm_i32x4_shuffle(z1, z2, 0, 4, 1, 5);                    /* {z1, z2} of i, of i + 50 */
            const v128_t hi = wasm_i32x4_shuffle(u, wasm_f32x4_neg(z2), 0, 4, 1, 5);     /* {u, negz2} of i, of i + 50 */
            wasm_v128_store(&node[i].z1, wasm_i32x4_shuffle(lo, hi, 0, 1, 4, 5));
            if (i < V - 1) /* position 99 is the junction, stored on its own */
                wasm_v128_store(&node[i + V].z1, wasm_i32x4_shuffle(lo, hi, 2, 3, 6, 7));
        }
    }
};
static_assert(bryl_at<2>(JUNCTION) == 2 * (POSITIONS / 2 - 1) + 1, "the junction is the last lane of the last vector");

void bryl_block_wasm(t_bryl_model *m, const float *in, float *out, int n)
{
    bryl_block<t_bryl_medium_wasm<t_bryl_wasm_ieee>, bryl_step_wasm, t_bryl_wasm_ieee>(m, in, out, n);
}

void bryl_block_wasm_exact(t_bryl_model *m, const float *in, float *out, int n)
{
    bryl_block<t_bryl_medium_wasm<t_bryl_wasm_exact>, bryl_step_wasm_exact, t_bryl_wasm_exact>(m, in, out, n);
}

} // namespace
