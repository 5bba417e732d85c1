/* Start records and inputs for the tests that need the hard cases of the
   model's arithmetic: values with widely spread exponents (subnormals and
   zeros among them) and neighbours that cancel exactly, where the order and
   width of the node's three-term sum decide the result. */

#ifndef BRYL_RECORDS_H
#define BRYL_RECORDS_H

#include <cstdint>
#include <random>

#include "bryl_model.h"
#include "reference.h"

namespace records
{

/* A binary32 with a random sign and an exponent spread over the whole range,
   subnormals and zeros included. */
inline float spread(std::mt19937 &rng)
{
    std::uint32_t b = rng();
    switch (rng() % 8)
    {
    case 0: /* subnormal or zero */
        b &= 0x807FFFFFu;
        break;
    case 1: /* near the top */
        b = (b & 0x807FFFFFu) | ((0xF0u + rng() % 14) << 23);
        break;
    default:
        b = (b & 0x807FFFFFu) | ((rng() % 254 + 1) << 23);
    }
    return ref::from_bits(b);
}

/* A start record that exercises the three-term node sum where binary64
   rounding matters: neighbours that cancel exactly, neighbours far apart in
   size, and histories of every size. */
inline void random_record(t_bryl_model &m, std::mt19937 &rng)
{
    bryl_tilde_init(&m);
    for (int k = 0; k < BRYL_NODES; k++)
    {
        m.x_node[k].u = spread(rng);
        m.x_node[k].z1 = spread(rng);
        m.x_node[k].z2 = spread(rng);
        m.x_node[k].negz2 = -m.x_node[k].z2;
    }
    for (int k = 0; k + 2 < BRYL_NODES; k += 3)
        if (rng() % 2)
            m.x_node[k + 2].u = -m.x_node[k].u; /* node k+1's neighbours cancel */
    m.x_port_u = spread(rng);
    m.x_term_u = spread(rng);
    m.x_term_z1 = spread(rng);
    m.x_wave_in = spread(rng);
    m.x_wave_z1 = spread(rng);
}

} // namespace records

#endif
