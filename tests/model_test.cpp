/* The waveguide model on its own: the initial record, the answers the
   physics fixes exactly, and agreement with an independent formulation of
   the recurrences on long random streams and from random start records. */

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>
#include <vector>

#include "bryl_model.h"
#include "records.h"
#include "reference.h"

using ref::bits;
using ref::from_bits;
using records::random_record;
using records::spread;

namespace
{

constexpr std::uint32_t THIRD_PLUS_ULP = 0x3EAAAAAC; /* one ulp above the binary32 nearest 1/3 */

struct Fresh : ::testing::Test
{
    t_bryl_model m;
    void SetUp() override
    {
        std::memset(&m, 0xA5, sizeof m); /* garbage: init must set every field */
        bryl_tilde_init(&m);
    }
    std::vector<float> run(const std::vector<float> &in)
    {
        std::vector<float> out;
        for (float s : in)
            out.push_back(bryl_tilde_step(&m, s));
        return out;
    }
};

std::vector<float> impulse(float v, int len)
{
    std::vector<float> in(len, 0.0f);
    in[0] = v;
    return in;
}

/* Every non-constant field holds +0 (negz2 -0, the negation of +0). */
void expect_silent_record(const t_bryl_model &m, int after)
{
    for (int k = 0; k < BRYL_NODES; k++)
    {
        const t_bryl_node &n = m.x_node[k];
        ASSERT_EQ(bits(n.z1), 0u) << "node " << k << " after sample " << after;
        ASSERT_EQ(bits(n.z2), 0u) << "node " << k << " after sample " << after;
        ASSERT_EQ(bits(n.u), 0u) << "node " << k << " after sample " << after;
        ASSERT_EQ(bits(n.negz2), 0x80000000u) << "node " << k << " after sample " << after;
    }
    const float rest[] = {m.x_term_sum, m.x_term_u,  m.x_term_z1,  m.x_term_z2,  m.x_load_in,
                          m.x_term_scaled, m.x_load_z2, m.x_wave_z1, m.x_wave_z2, m.x_port_z1,
                          m.x_port_u,   m.x_wave_out, m.x_wave_in, m.x_in_sample};
    for (float f : rest)
        ASSERT_EQ(bits(f), 0u) << "after sample " << after;
}

} // namespace

TEST_F(Fresh, InitSetsEveryFieldOverGarbage)
{
    const float *f = ref::fields(m);
    for (std::size_t i = 0; i < BRYL_FIELDS; i++)
    {
        const float *p = f + i;
        if (p == &m.x_load_admittance)
            EXPECT_EQ(bits(*p), bits(0.5f));
        else if (p == &m.x_term_gain)
            EXPECT_EQ(bits(*p), 0x3FAAAAABu);
        else if (p == &m.x_in_gain)
            EXPECT_EQ(bits(*p), bits(1.0f));
        else
            EXPECT_EQ(bits(*p), 0u) << "field " << i;
    }
    EXPECT_EQ((double)m.x_term_gain, 1.3333333730697632);
    EXPECT_NE((double)m.x_term_gain, 4.0 / 3.0);
}

/* An impulse comes back after 200 samples, a third as large, and nothing
   else comes out.  The stored junction gain, one rounding above 4/3, shows
   in the last bit. */
TEST_F(Fresh, ImpulsesComeBackAfter200SamplesAsAThird)
{
    const struct
    {
        float in;
        std::uint32_t at200;
    } cases[] = {
        {1.0f, THIRD_PLUS_ULP}, {3.0f, bits(1.0f)}, {0.5f, 0x3E2AAAAC}, {-2.0f, 0xBF2AAAAC},
    };
    for (const auto &c : cases)
    {
        SetUp();
        const std::vector<float> out = run(impulse(c.in, 1000));
        for (int n = 0; n < 1000; n++)
            ASSERT_EQ(bits(out[n]), n == 200 ? c.at200 : 0u) << "impulse " << c.in << ", sample " << n;
    }
}

TEST_F(Fresh, UnitImpulseTravelsTheMediumAndLeavesItSilent)
{
    const float J = from_bits(0x3FAAAAAB);
    for (int n = 0; n < 600; n++)
    {
        bryl_tilde_step(&m, n == 0 ? 1.0f : 0.0f);
        const float u98 = m.x_node[BRYL_NODES - 1].u;
        const std::uint32_t want98 = n == 99 ? bits(1.0f) : n == 101 ? THIRD_PLUS_ULP : 0u;
        ASSERT_EQ(bits(u98), want98) << "node 98 after sample " << n;
        ASSERT_EQ(bits(m.x_term_u), n == 100 ? bits(J) : 0u) << "junction after sample " << n;
        if (n >= 202)
            expect_silent_record(m, n);
    }
}

/* Steady inputs: silence for 200 samples, then the impulse answer on every
   sample. */
TEST_F(Fresh, SteadyInputsSettleToTheImpulseAnswer)
{
    const struct
    {
        float even, odd;
        std::uint32_t out_even, out_odd;
    } cases[] = {
        {1.0f, 1.0f, THIRD_PLUS_ULP, THIRD_PLUS_ULP},
        {3.0f, 3.0f, bits(1.0f), bits(1.0f)},
        {1.0f, -1.0f, THIRD_PLUS_ULP, THIRD_PLUS_ULP | 0x80000000u},
    };
    for (const auto &c : cases)
    {
        SetUp();
        for (int n = 0; n < 3000; n++)
        {
            const float y = bryl_tilde_step(&m, n % 2 ? c.odd : c.even);
            const std::uint32_t want = n < 200 ? 0u : (n % 2 ? c.out_odd : c.out_even);
            ASSERT_EQ(bits(y), want) << "input " << c.even << "/" << c.odd << ", sample " << n;
        }
    }
}

/* Rounding residue never dies out: after an impulse of 0.001 the record
   settles into a cycle of two samples with 2^-33 on the even ones. */
TEST_F(Fresh, ResidueOfATinyImpulseRepeatsEveryTwoSamples)
{
    const float x = from_bits(0x3A83126F);
    ASSERT_EQ(x, 0.001f);
    t_bryl_model seen[2]; /* the records after the last even and odd samples */
    for (int n = 0; n < 5000; n++)
    {
        const float y = bryl_tilde_step(&m, n == 0 ? x : 0.0f);
        std::uint32_t want = 0;
        if (n == 200)
            want = 0x39AEC340;
        else if (n >= 202 && n % 2 == 0)
            want = 0x2F000000;
        ASSERT_EQ(bits(y), want) << "sample " << n;
        if (n >= 204)
        {
            ASSERT_EQ(ref::first_difference(m, seen[n % 2]), -1) << "record after sample " << n;
        }
        seen[n % 2] = m;
    }
}

/* A non-finite sample breaks the port's cancellation for good: NaN on every
   second sample from two after it, zero in between. */
TEST_F(Fresh, NonFiniteInputLeavesNaNOnEveryOtherSample)
{
    const float bad[] = {std::numeric_limits<float>::infinity(), -std::numeric_limits<float>::infinity(),
                         std::numeric_limits<float>::quiet_NaN()};
    const int m_at = 37;
    for (float b : bad)
    {
        SetUp();
        for (int n = 0; n < 2000; n++)
        {
            const float y = bryl_tilde_step(&m, n == m_at ? b : 0.0f);
            if (n >= m_at + 2 && (n - m_at) % 2 == 0)
                ASSERT_TRUE(std::isnan(y)) << "input " << b << ", sample " << n;
            else
                ASSERT_EQ(bits(y), 0u) << "input " << b << ", sample " << n;
        }
    }
}

/* ---- agreement with the independent formulation ---- */

namespace
{

/* Runs the module and the reference side by side on one input stream and
   compares the output and the whole record after every sample. */
void expect_agreement(t_bryl_model &m, const std::vector<float> &in, const char *what)
{
    ref::Waveguide w = ref::Waveguide::from_record(m);
    t_bryl_model want;
    for (std::size_t n = 0; n < in.size(); n++)
    {
        const float got = bryl_tilde_step(&m, in[n]);
        const float expect = w.next(in[n]);
        ASSERT_TRUE(ref::same(got, expect)) << what << ": sample " << n << " got " << got << " want " << expect;
        w.to_record(&want);
        const int f = ref::first_difference(m, want);
        ASSERT_EQ(f, -1) << what << ": field " << f << " after sample " << n;
    }
}

} // namespace

TEST(Agreement, FullScaleNoiseFromCreation)
{
    std::mt19937 rng(1);
    std::uniform_real_distribution<float> full(-1.0f, 1.0f);
    std::vector<float> in(20000);
    for (float &s : in)
        s = full(rng);
    t_bryl_model m;
    bryl_tilde_init(&m);
    expect_agreement(m, in, "noise");
}

TEST(Agreement, InputsOfEverySizeFromCreation)
{
    std::mt19937 rng(2);
    std::vector<float> in(8000);
    for (float &s : in)
        s = spread(rng);
    t_bryl_model m;
    bryl_tilde_init(&m);
    expect_agreement(m, in, "spread input");
}

TEST(Agreement, RandomStartRecords)
{
    std::mt19937 rng(3);
    for (int trial = 0; trial < 200; trial++)
    {
        t_bryl_model m;
        random_record(m, rng);
        std::vector<float> in(64);
        for (float &s : in)
            s = trial % 2 ? spread(rng) : 0.0f;
        expect_agreement(m, in, ("start record " + std::to_string(trial)).c_str());
        if (HasFatalFailure())
            return;
    }
}
