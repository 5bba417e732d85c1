/* libFuzzer target: arbitrary bytes as a start record, a block split and
   the samples, run through the built module's perform routine in the
   stand-in host, every output sample and the final record compared with the
   independent formulation in tests/reference.h.  A mismatch aborts, which
   libFuzzer reports as a crash with the input that caused it.

   Input layout:
     byte 0        flags: 1 = start from the bytes that follow as a record
                   (413 binary32 fields, zero-padded if short) instead of a
                   fresh object; 2 = input and output in one buffer; 4 = run
                   perform under the host's flush-to-zero mode; 8 = a
                   multichannel signal (in a host that has them), whose
                   channel count each block gives
     then, until the bytes run out:
       1 byte      block length L (0..255)
       1 byte      with flag 8: the channel count C, 1 + (byte % 17)
       4CL bytes   C channels of L input samples as raw binary32, one channel
                   after another (zero-padded if short); C = 1 without flag 8

   With flag 8 every block rebuilds the chain with its own channel count, as
   a patch edit would: channels that remain go on, new ones start from the
   initial record (channel 0 from the start record), the output is the
   host's (flag 2 does not apply).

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

#include "bryl_channels.h"
#include "bryl_model.h"
#include "reference.h"

namespace
{

struct t_object_layout
{
    t_object x_obj;
    t_float x_f;
    t_bryl_model x_model;
    t_bryl_channels x_channels;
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
    /* one model per channel; channel 0 from the record */
    std::vector<ref::Waveguide> w(1, ref::Waveguide::from_record(m));
    t_bryl_model initial;
    std::memset(&initial, 0, sizeof initial);
    initial.x_load_admittance = m.x_load_admittance;
    initial.x_term_gain = m.x_term_gain;
    initial.x_in_gain = m.x_in_gain;

    const bool multi = (flags & 8) && fake_pd::multichannel();
    const bool in_place = (flags & 2) && !multi;
    const std::uint64_t mode = (flags & 4) ? fake_pd::fpmode::PD_HOST : fake_pd::fpmode::IEEE;
    const std::uint64_t ours = fake_pd::fpmode::get();
    std::vector<t_sample> in, out;
    long sample = 0;
    while (pos < size)
    {
        const int n = data[pos++];
        int nchans = 1;
        if (flags & 8)
            nchans = pos < size ? 1 + data[pos++] % 17 : 1;
        if (!multi)
            nchans = 1;
        const std::size_t count = (std::size_t)n * (std::size_t)nchans;
        in.assign(count + 1, 0);
        out.assign(count + 1, 0);
        for (std::size_t i = 0; i < count; i++)
        {
            std::uint32_t b = 0;
            for (int k = 0; k < 4; k++)
                if (pos < size)
                    b |= (std::uint32_t)data[pos++] << (8 * k);
            in[i] = (t_sample)ref::from_bits(b);
        }
        const std::vector<t_sample> fed(in.begin(), in.begin() + (std::ptrdiff_t)count);
        std::vector<fake_pd::DspCall> calls;
        const t_sample *y;
        if (multi)
        {
            fake_pd::Chain chain = fake_pd::dsp_channels(obj, in.data(), n, nchans);
            if (chain.nchans != nchans || !chain.out)
                mismatch("output channels", chain.nchans, 0, (float)nchans);
            calls = chain.calls;
            y = chain.out;
            w.resize((std::size_t)nchans, ref::Waveguide::from_record(initial));
        }
        else
        {
            calls = fake_pd::dsp(obj, in.data(), in_place ? in.data() : out.data(), n);
            y = in_place ? in.data() : out.data();
        }
        if (calls.size() != 1)
            mismatch("dsp_add calls", (long)calls.size(), 0, 1);
        fake_pd::fpmode::set(mode);
        t_int *r = fake_pd::perform(calls[0]);
        const std::uint64_t after = fake_pd::fpmode::get();
        fake_pd::fpmode::set(ours);
        if (r != calls[0].end())
            mismatch("perform's return (element)", (long)(r - calls[0].w.data()), 0, (float)calls[0].nargs + 1);
        if (fake_pd::fpmode::without_traps(after) != fake_pd::fpmode::without_traps(mode) &&
            (after & ~0x3full) != (mode & ~0x3full)) /* x86 sticky flags may be raised */
            mismatch("host floating-point mode after perform", (long)after, 0, 0);
        if (!fake_pd::record().errors.empty())
        {
            std::fprintf(stderr, "host: %s\n", fake_pd::record().errors.front().c_str());
            mismatch("host errors", (long)fake_pd::record().errors.size(), 0, 0);
        }
        for (int k = 0; k < nchans; k++)
            for (int i = 0; i < n; i++)
            {
                const std::size_t at = (std::size_t)k * (std::size_t)n + (std::size_t)i;
                const float want = w[(std::size_t)k].next((float)fed[at]);
                if (!ref::same((float)y[at], want))
                    mismatch(k ? "output sample of a channel after the first" : "output sample", sample + i,
                             (float)y[at], want);
            }
        sample += n;
    }
    if (sample > 0)
        for (std::size_t k = 0; k < w.size(); k++)
        {
            const t_bryl_model &got = k ? *bryl_channels_model(&((t_object_layout *)obj)->x_channels, (int)k) : m;
            t_bryl_model want;
            w[k].to_record(&want);
            const int f = ref::first_difference(got, want);
            if (f >= 0)
                mismatch(k ? "record field of a channel after the first" : "record field", f, ref::fields(got)[f],
                         ref::fields(want)[f]);
        }
    fake_pd::destroy(obj);
    if (fake_pd::bytes_in_use() != 0)
        mismatch("bytes still held after the object was freed", (long)fake_pd::bytes_in_use(), 0, 0);
    fake_pd::reset();
    return 0;
}
