/* libFuzzer target: arbitrary bytes as a start record, a block split and
   the samples, run through the built module's perform routine in the
   stand-in host, every output sample and the final record compared with the
   independent formulation in tests/reference.h.  A mismatch aborts, which
   libFuzzer reports as a crash with the input that caused it.

   Input layout:
     byte 0        flags: 1 = start from the bytes that follow as a record
                   (413 binary32 fields, zero-padded if short) instead of a
                   fresh object; 2 = input and output in one buffer; 4 = run
                   perform under the host's flush-to-zero mode
     then, until the bytes run out:
       1 byte      block length L (0..255)
       4L bytes    L input samples as raw binary32 (zero-padded if short)

   The three constants (input gain, load admittance, junction gain) keep
   their stored values even in a fuzzed record: they are set at creation and
   nothing changes them, so a record with other constants is one no object
   can reach, and the perform routine is free to rely on them.  Every other
   field takes any bit pattern, subnormals, infinities and NaNs included.

   The module is BRYL_MODULE, or bryl~.pd_linux at the top of the tree. */

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "fake_pd.h"
#include "fpmode.h"
#include "loader.h"

#include "bryl_model.h"
#include "reference.h"

namespace
{

struct t_object_layout
{
    t_object x_obj;
    t_float x_f;
    t_bryl_model x_model;
};

t_class *bryl_class;

[[noreturn]] void mismatch(const char *what, long index, float got, float want)
{
    std::fprintf(stderr, "MISMATCH: %s %ld: module %a (0x%08x), independent model %a (0x%08x)\n", what, index,
                 (double)got, ref::bits(got), (double)want, ref::bits(want));
    std::abort();
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***argv)
{
    std::string path;
    if (const char *m = std::getenv("BRYL_MODULE"))
        path = m;
    else
    {
        std::string self = (*argv)[0];
        const std::size_t slash = self.find_last_of('/');
        path = (slash == std::string::npos ? std::string(".") : self.substr(0, slash)) + "/../../../bryl~.pd_linux";
    }
    std::string err;
    if (!fake_pd::load_module(path, fake_pd::setup_name("bryl~"), &err) ||
        !(bryl_class = fake_pd::find_class("bryl~")))
    {
        std::fprintf(stderr, "fuzz_perform: %s\n", err.c_str());
        std::exit(2);
    }
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    if (size == 0)
        return 0;
    const unsigned flags = data[0];
    std::size_t pos = 1;

    t_object *obj = fake_pd::create(bryl_class);
    t_bryl_model &m = ((t_object_layout *)obj)->x_model;
    if (flags & 1)
    {
        unsigned char rec[sizeof(t_bryl_model)] = {};
        const std::size_t take = size - pos < sizeof rec ? size - pos : sizeof rec;
        std::memcpy(rec, data + pos, take);
        pos += take;
        const float G = m.x_in_gain, Y = m.x_load_admittance, J = m.x_term_gain;
        std::memcpy(&m, rec, sizeof rec);
        m.x_in_gain = G, m.x_load_admittance = Y, m.x_term_gain = J;
    }
    ref::Waveguide w = ref::Waveguide::from_record(m);

    const bool in_place = flags & 2;
    const std::uint64_t mode = (flags & 4) ? fake_pd::fpmode::PD_HOST : fake_pd::fpmode::IEEE;
    const std::uint64_t ours = fake_pd::fpmode::get();
    std::vector<t_sample> in(256), out(256);
    long sample = 0;
    while (pos < size)
    {
        const int n = data[pos++];
        for (int i = 0; i < n; i++)
        {
            std::uint32_t b = 0;
            for (int k = 0; k < 4; k++)
                if (pos < size)
                    b |= (std::uint32_t)data[pos++] << (8 * k);
            in[i] = (t_sample)ref::from_bits(b);
        }
        const std::vector<t_sample> fed(in.begin(), in.begin() + n);
        std::vector<fake_pd::DspCall> calls = fake_pd::dsp(obj, in.data(), in_place ? in.data() : out.data(), n);
        if (calls.size() != 1)
            mismatch("dsp_add calls", (long)calls.size(), 0, 1);
        fake_pd::fpmode::set(mode);
        t_int *r = fake_pd::perform(calls[0]);
        const std::uint64_t after = fake_pd::fpmode::get();
        fake_pd::fpmode::set(ours);
        if (r != calls[0].end())
            mismatch("perform's return (element)", (long)(r - calls[0].w.data()), 0, 5);
        if (fake_pd::fpmode::without_traps(after) != fake_pd::fpmode::without_traps(mode) &&
            (after & ~0x3full) != (mode & ~0x3full)) /* x86 sticky flags may be raised */
            mismatch("host floating-point mode after perform", (long)after, 0, 0);
        const t_sample *y = in_place ? in.data() : out.data();
        for (int i = 0; i < n; i++, sample++)
        {
            const float want = w.next((float)fed[i]);
            if (!ref::same((float)y[i], want))
                mismatch("output sample", sample, (float)y[i], want);
        }
    }
    if (sample > 0)
    {
        t_bryl_model want;
        w.to_record(&want);
        const int f = ref::first_difference(m, want);
        if (f >= 0)
            mismatch("record field", f, ref::fields(m)[f], ref::fields(want)[f]);
    }
    fake_pd::destroy(obj);
    fake_pd::reset();
    return 0;
}
