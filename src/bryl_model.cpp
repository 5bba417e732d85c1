/* bryl~ waveguide model: initial record and the per-sample step. */

#include "bryl_model.h"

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

float bryl_tilde_step(t_bryl_model *m, float in)
{
    t_bryl_node *node = m->x_node;

    /* Phase 1: take the input and move every delay on by one sample. */
    m->x_in_sample = in;
    m->x_port_z1 = m->x_port_u;
    m->x_wave_z2 = m->x_wave_z1;
    m->x_wave_z1 = m->x_wave_in;
    m->x_load_z2 = m->x_term_z1;
    m->x_load_in = m->x_load_admittance * m->x_load_z2;
    m->x_term_z2 = m->x_term_z1;
    m->x_term_z1 = m->x_term_u;
    for (int k = BRYL_NODES - 1; k >= 0; k--)
    {
        node[k].z2 = node[k].z1;
        node[k].z1 = node[k].u;
    }

    /* Phase 2: the port, the junction's input, the medium, the junction.
       Every node reads only z1 and z2, which phase 1 has settled, so the
       order of the nodes does not matter. */
    m->x_wave_in = m->x_in_gain * m->x_in_sample;
    m->x_wave_out = node[0].z1 - m->x_wave_z2; /* what the medium sends out, less what went in */
    m->x_port_u = m->x_wave_out + m->x_in_sample;
    m->x_term_sum = node[BRYL_NODES - 1].z1 + m->x_load_in;
    for (int k = BRYL_NODES - 1; k >= 0; k--)
    {
        const float left = k > 0 ? node[k - 1].z1 : m->x_port_z1;
        const float right = k < BRYL_NODES - 1 ? node[k + 1].z1 : m->x_term_z1;
        node[k].negz2 = -node[k].z2; /* sign flip: exact, and -(+0) is -0 */
        node[k].u = bryl_node_update(node[k].negz2, left, right);
    }
    m->x_term_scaled = m->x_term_gain * m->x_term_sum;
    m->x_term_u = m->x_term_scaled - m->x_term_z2;
    return m->x_wave_out;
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
