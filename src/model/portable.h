/* bryl~ model: the portable path.  The per-sample step written with plain
   loops over the nodes, and the block medium one position at a time: plain
   C++ for every architecture, and the reference the vector paths are tested
   against.  Part of the model's unit (bryl_model.cpp), which includes it.
   Written over the step's binary32 operations F: the processor's
   (t_bryl_ieee) or, in the WebAssembly build, the exact ones (exact.h). */

namespace
{

template <class F>
inline __attribute__((always_inline)) float bryl_step_portable(t_bryl_model *m, float in)
{
    t_bryl_node *node = m->x_node;

    /* Phase 1: take the input and move every delay on by one sample. */
    bryl_step_delays<F>(m, in);
    for (int k = BRYL_NODES - 1; k >= 0; k--)
    {
        node[k].z2 = node[k].z1;
        node[k].z1 = node[k].u;
    }

    /* Phase 2: the port, the junction's input, the medium, the junction.
       Every node reads only z1 and z2, which phase 1 has settled, so the
       order of the nodes does not matter. */
    bryl_step_port<F>(m, node[0].z1, node[BRYL_NODES - 1].z1);
    for (int k = BRYL_NODES - 1; k >= 0; k--)
    {
        const float left = k > 0 ? node[k - 1].z1 : m->x_port_z1;
        const float right = k < BRYL_NODES - 1 ? node[k + 1].z1 : m->x_term_z1;
        node[k].negz2 = -node[k].z2; /* sign flip: exact, and -(+0) is -0 */
        node[k].u = bryl_node_update<F>(node[k].negz2, left, right);
    }
    bryl_step_junction<F>(m);
    return m->x_wave_out;
}

} // namespace

float bryl_tilde_step_portable(t_bryl_model *m, float in)
{
    return bryl_step_portable<t_bryl_ieee>(m, in);
}

namespace
{

/* (L + R) - z2 equals -z2 + (L + R) in every bit: subtraction is the
   addition of the negation, and addition commutes.  The conversion to
   binary32 and back is the one rounding of the node update. */
template <class F>
struct t_bryl_medium_scalar_of
{
    static constexpr int LANES = 1;
    static constexpr bool NARROW = false; /* no binary32 rows */
    template <bool KEEP>
    static BRYL_INLINE void run(const double *prev, const double *older, const t_bryl_rowset &to, double c,
                                double a)
    {
        double *now = to.wide;
        now[0] = F::round32((prev[PORT_SLOT] + prev[1]) - older[0]);
        for (int p = 1; p < JUNCTION; p++)
            now[p] = F::round32((prev[p - 1] + prev[p + 1]) - older[p]);
        now[JUNCTION] = a;
        now[PORT_SLOT] = c;
    }
    static BRYL_INLINE void load(const t_bryl_model *m, double *prev, double *older)
    {
        for (int k = 0; k < BRYL_NODES; k++)
        {
            prev[k] = F::widen(m->x_node[k].u);
            older[k] = F::widen(m->x_node[k].z1);
        }
        prev[JUNCTION] = F::widen(m->x_term_u);
        older[JUNCTION] = F::widen(m->x_term_z1);
    }
    static BRYL_INLINE void store(t_bryl_model *m, const t_bryl_rowset &now_, const t_bryl_rowset &prev_,
                                  const t_bryl_rowset &older_)
    {
        const double *now = now_.wide, *prev = prev_.wide, *older = older_.wide;
        for (int k = 0; k < BRYL_NODES; k++)
        {
            const float z2 = F::narrow(older[k]);
            m->x_node[k].z1 = F::narrow(prev[k]);
            m->x_node[k].z2 = z2;
            m->x_node[k].u = F::narrow(now[k]);
            m->x_node[k].negz2 = -z2;
        }
    }
};

void bryl_block_scalar(t_bryl_model *m, const float *in, float *out, int n)
{
    bryl_block<t_bryl_medium_scalar_of<t_bryl_ieee>, bryl_tilde_step_portable>(m, in, out, n);
}

#if BRYL_HAVE_EXACT
/* The same with the exact operations, for a thread that flushes subnormals. */
float bryl_step_scalar_exact(t_bryl_model *m, float in)
{
    return bryl_step_portable<t_bryl_exact>(m, in);
}

void bryl_block_scalar_exact(t_bryl_model *m, const float *in, float *out, int n)
{
    bryl_block<t_bryl_medium_scalar_of<t_bryl_exact>, bryl_step_scalar_exact, t_bryl_exact>(m, in, out, n);
}
#endif

} // namespace
