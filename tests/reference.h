/* An independent formulation of the waveguide, for the tests.

   The module advances its record field by field in a fixed order of
   operations.  This model instead keeps the signals themselves -- node
   values u_k, port node c, junction a, incoming wave g -- over the last three
   samples and applies the recurrences directly:

     y(n)   = u_0(n-1) - g(n-2)                    g(n) = G x(n)
     c(n)   = y(n) + x(n)
     u_k(n) = -u_k(n-2) + (u_{k-1}(n-1) + u_{k+1}(n-1)),  u_-1 = c, u_99 = a
     a(n)   = J (u_98(n-1) + Y a(n-2)) - a(n-2)

   each right-hand side evaluated in binary64 and rounded once to binary32.
   It can start from any record and can write out the full record it
   implies, so that the module's state can be compared field by field. */

#ifndef BRYL_REFERENCE_H
#define BRYL_REFERENCE_H

#include <cstdint>
#include <cstring>

#include "bryl_model.h"

namespace ref
{

/* Round a binary64 result to binary32 (the compiler's conversion is IEEE
   round-to-nearest-even under the mode the tests run in). */
inline float r32(double v)
{
    return (float)v;
}

inline std::uint32_t bits(float f)
{
    std::uint32_t b;
    std::memcpy(&b, &f, 4);
    return b;
}

inline float from_bits(std::uint32_t b)
{
    float f;
    std::memcpy(&f, &b, 4);
    return f;
}

/* Same value and same sign; any NaN equals any NaN (payloads are free). */
inline bool same(float a, float b)
{
    if (a != a && b != b)
        return true;
    return bits(a) == bits(b);
}

constexpr int N = BRYL_NODES;

/* The node update from its three terms, binary32 values widened:
   -u_k(n-2) + (u_{k-1}(n-1) + u_{k+1}(n-1)), the sum of the neighbours
   rounded to binary64, then the older value added in binary64, then one
   rounding to binary32.  Waveguide::next<SUM> is the model with the sum done
   otherwise, for the test that shows that the golden vectors tell the ways
   apart (tests/golden/sum_orders.cpp). */
inline float node_sum(double older, double below, double above)
{
    return r32(-older + (below + above));
}
using NodeSum = float (*)(double older, double below, double above);

struct Waveguide
{
    /* signals at samples n, n-1, n-2 (index 0, 1, 2) */
    float u[3][N] = {};
    float c[3] = {}; /* port node */
    float a[3] = {}; /* junction */
    float g[3] = {}; /* incoming wave */
    float x = 0, y = 0;
    float G = BRYL_IN_GAIN, Y = BRYL_LOAD_ADMITTANCE, J = BRYL_TERM_GAIN;

    /* Take over the signals a record holds (what the next sample depends on
       is u_k(n), u_k(n-1), c(n), a(n), a(n-1), g(n), g(n-1) and the
       constants). */
    static Waveguide from_record(const t_bryl_model &m)
    {
        Waveguide w;
        for (int k = 0; k < N; k++)
        {
            w.u[0][k] = m.x_node[k].u;
            w.u[1][k] = m.x_node[k].z1;
            w.u[2][k] = m.x_node[k].z2;
        }
        w.c[0] = m.x_port_u;
        w.c[1] = m.x_port_z1;
        w.a[0] = m.x_term_u;
        w.a[1] = m.x_term_z1;
        w.a[2] = m.x_term_z2;
        w.g[0] = m.x_wave_in;
        w.g[1] = m.x_wave_z1;
        w.g[2] = m.x_wave_z2;
        w.x = m.x_in_sample;
        w.y = m.x_wave_out;
        w.G = m.x_in_gain;
        w.Y = m.x_load_admittance;
        w.J = m.x_term_gain;
        return w;
    }

    template <NodeSum SUM = node_sum>
    float next(float in)
    {
        return next(in, SUM);
    }
    /* The same with the sum done the way `sum` does it, at node `at` alone
       (the model's own sum at the others), or at every node (at -1). */
    float next(float in, NodeSum sum, int at = -1)
    {
        float un[N];
        for (int k = 0; k < N; k++)
        {
            const double below = k == 0 ? c[0] : u[0][k - 1];
            const double above = k == N - 1 ? a[0] : u[0][k + 1];
            un[k] = (at < 0 || k == at ? sum : node_sum)(u[1][k], below, above);
        }
        const float an = r32((double)J * r32((double)u[0][N - 1] + r32((double)Y * a[1]))) ;
        const float a_next = r32((double)an - a[1]);
        const float yn = r32((double)u[0][0] - g[1]);
        const float cn = r32((double)yn + in);
        const float gn = r32((double)G * in);

        std::memcpy(u[2], u[1], sizeof u[1]);
        std::memcpy(u[1], u[0], sizeof u[0]);
        std::memcpy(u[0], un, sizeof un);
        c[2] = c[1], c[1] = c[0], c[0] = cn;
        a[2] = a[1], a[1] = a[0], a[0] = a_next;
        g[2] = g[1], g[1] = g[0], g[0] = gn;
        x = in;
        y = yn;
        return yn;
    }

    /* The record as it stands between steps, every field derived from the
       signals. */
    void to_record(t_bryl_model *m) const
    {
        for (int k = 0; k < N; k++)
        {
            m->x_node[k].z1 = u[1][k];
            m->x_node[k].z2 = u[2][k];
            m->x_node[k].u = u[0][k];
            m->x_node[k].negz2 = -u[2][k];
        }
        const float load = r32((double)Y * a[2]);
        const float arriving = r32((double)u[1][N - 1] + load);
        m->x_term_sum = arriving;
        m->x_term_u = a[0];
        m->x_term_z1 = a[1];
        m->x_term_z2 = a[2];
        m->x_load_in = load;
        m->x_load_admittance = Y;
        m->x_term_scaled = r32((double)J * arriving);
        m->x_term_gain = J;
        m->x_load_z2 = a[2];
        m->x_wave_z1 = g[1];
        m->x_wave_z2 = g[2];
        m->x_port_z1 = c[1];
        m->x_port_u = c[0];
        m->x_wave_out = y;
        m->x_wave_in = g[0];
        m->x_in_gain = G;
        m->x_in_sample = x;
    }
};

/* Field-by-field view of a record, for comparisons and for reporting the
   first field that differs. */
inline const float *fields(const t_bryl_model &m)
{
    return reinterpret_cast<const float *>(&m);
}

/* Index of the first field in which two records differ (NaN matches NaN), or
   -1 when they agree in every bit. */
inline int first_difference(const t_bryl_model &p, const t_bryl_model &q)
{
    for (std::size_t i = 0; i < BRYL_FIELDS; i++)
        if (!same(fields(p)[i], fields(q)[i]))
            return (int)i;
    return -1;
}

} // namespace ref

#endif
