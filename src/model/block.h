/* bryl~ model: the block driver that every path shares.  The medium's rows,
   the port and the junction between samples, moving the record in and out
   of the rows, and the loop over the samples of a block; each path supplies
   its medium (the nodes' update over a row) and its per-sample step.  Part
   of the model's unit (bryl_model.cpp), which includes it. */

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

/* Positions per lane with W lanes: 100 / W, rounded up where W does not
   divide 100 (eight lanes of 13: the last lane has places to spare). */
constexpr int bryl_lane_length(int w)
{
    return (POSITIONS + w - 1) / w;
}

constexpr int WIDEST = 8;                                      /* lanes of the widest path (AVX-512) */
constexpr int PORT_SLOT = WIDEST * bryl_lane_length(WIDEST);   /* where c is kept, after every lane */
constexpr int ROW = PORT_SLOT + WIDEST;

struct t_bryl_rows
{
    alignas(64) double row[3][ROW];   /* samples n-1 and n-2, and the last sample of the block */
    alignas(64) float narrow[3][ROW]; /* the same rows as binary32, where a path keeps them (AVX2, AVX-512) */
};

/* Where position p lives in a row laid out in W lanes. */
template <int W>
constexpr int bryl_at(int p)
{
    return W * (p % bryl_lane_length(W)) + p / bryl_lane_length(W);
}

/* A row and its binary32 copy. */
struct t_bryl_rowset
{
    double *wide;
    float *narrow;
};

/* The scalars of the port and the junction between samples, each a
   binary32 value held as F::value (binary32 itself, or binary64 in the
   exact form). */
template <class F>
struct t_bryl_ends
{
    typename F::value g1, g2; /* incoming wave at n-1, n-2 */
    typename F::value a1, a2; /* junction at n-1, n-2 */
    typename F::value G, Y, J;
};

/* Scratch from the record: prev holds sample n-1 (u, a, c), older sample
   n-2 (only its nodes are read). */
template <class Medium, class F>
BRYL_INLINE void bryl_rows_load(const t_bryl_model *m, double *prev, double *older, t_bryl_ends<F> *e)
{
    Medium::load(m, prev, older); /* the nodes and the junction */
    prev[PORT_SLOT] = F::widen(m->x_port_u);
    older[PORT_SLOT] = F::widen(m->x_port_z1);
    e->g1 = F::in(m->x_wave_in);
    e->g2 = F::in(m->x_wave_z1);
    e->a1 = F::in(m->x_term_u);
    e->a2 = F::in(m->x_term_z1);
    e->G = F::in(m->x_in_gain);
    e->Y = F::in(m->x_load_admittance);
    e->J = F::in(m->x_term_gain);
}

/* The port and the junction for sample n, from sample n-1's row and the
   scalars; every value rounded to binary32 once (F's operations on its
   values: binary32 ones, or exact.h's in binary64). */
template <class F>
struct t_bryl_sample
{
    typename F::value x, y, c, g, load, sum, scaled, a;
};

template <int W, class F>
BRYL_INLINE t_bryl_sample<F> bryl_ends_step(const t_bryl_ends<F> &e, typename F::value x, const double *prev)
{
    t_bryl_sample<F> s;
    s.x = x;
    s.g = F::mul(e.G, x);
    s.y = F::vround(prev[bryl_at<W>(0)] - F::wide(e.g2)); /* u_0(n-1) - g(n-2) */
    s.c = F::add(s.y, x);
    s.load = F::mul(e.Y, e.a2);
    s.sum = F::vround(prev[bryl_at<W>(BRYL_NODES - 1)] + F::wide(s.load)); /* u_98(n-1) + Y a(n-2) */
    s.scaled = F::mul(e.J, s.sum);
    s.a = F::sub(s.scaled, e.a2);
    return s;
}

template <class F>
BRYL_INLINE void bryl_ends_advance(t_bryl_ends<F> *e, const t_bryl_sample<F> &s)
{
    e->g2 = e->g1;
    e->g1 = s.g;
    e->a2 = e->a1;
    e->a1 = s.a;
}

/* The junction's and the port's n-2 values, before the last sample n. */
template <class F>
BRYL_INLINE void bryl_ends_store_older(t_bryl_model *m, const t_bryl_ends<F> &e)
{
    m->x_term_z2 = F::out(e.a2);
    m->x_load_z2 = F::out(e.a2);
    m->x_wave_z2 = F::out(e.g2);
}

/* The rest of the record after the last sample n: now holds sample n, prev
   sample n-1, older sample n-2; e has been advanced past n. */
template <class Medium, class F>
BRYL_INLINE void bryl_rows_store(t_bryl_model *m, const t_bryl_rowset &now, const t_bryl_rowset &prev,
                                 const t_bryl_rowset &older, const t_bryl_ends<F> &e, const t_bryl_sample<F> &s)
{
    Medium::store(m, now, prev, older); /* the node records */
    m->x_term_sum = F::out(s.sum);
    m->x_term_u = F::out(s.a);
    m->x_term_z1 = F::out(e.a2); /* a(n-1) */
    m->x_load_in = F::out(s.load);
    m->x_term_scaled = F::out(s.scaled);
    m->x_wave_z1 = F::out(e.g2); /* g(n-1) */
    m->x_port_z1 = F::narrow(prev.wide[PORT_SLOT]);
    m->x_port_u = F::out(s.c);
    m->x_wave_out = F::out(s.y);
    m->x_wave_in = F::out(s.g);
    m->x_in_sample = F::out(s.x);
}

/* One sample n of the block: the port and the junction, then the medium
   into the row to.  x is passed by value: the caller writes the output
   after it has been read, so in and out may be one vector. */
template <class Medium, bool KEEP, class F>
BRYL_INLINE t_bryl_sample<F> bryl_sample(t_bryl_ends<F> *e, float x, const double *prev, const double *older,
                                         const t_bryl_rowset &to)
{
    const t_bryl_sample<F> s = bryl_ends_step<Medium::LANES, F>(*e, F::in(x), prev);
    Medium::template run<KEEP>(prev, older, to, F::wide(s.c), F::wide(s.a));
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
   would cost more than it saves.  F: the binary32 operations of the port
   and the junction (t_bryl_ieee, or exact.h's). */
template <class Medium, float (*STEP)(t_bryl_model *, float), class F = t_bryl_ieee>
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
    t_bryl_ends<F> e;
    bryl_rows_load<Medium, F>(m, prev.wide, older.wide, &e);
    /* the last KEPT samples keep their binary32 rows for the record */
    constexpr int KEPT = Medium::NARROW ? 3 : 1;
    static_assert(SHORT > KEPT, "every kept row is computed in the block");
    int i = 0;
    for (; i < n - KEPT; i++)
    {
        out[i] = F::out(bryl_sample<Medium, false, F>(&e, in[i], prev.wide, older.wide, older).y);
        std::swap(prev, older);
    }
    for (; i < n - 1; i++)
    {
        out[i] = F::out(bryl_sample<Medium, true, F>(&e, in[i], prev.wide, older.wide, older).y);
        std::swap(prev, older);
    }
    bryl_ends_store_older(m, e);
    const t_bryl_sample<F> s = bryl_sample<Medium, true, F>(&e, in[n - 1], prev.wide, older.wide, now);
    out[n - 1] = F::out(s.y);
    bryl_rows_store<Medium, F>(m, now, prev, older, e, s);
}


} // namespace
