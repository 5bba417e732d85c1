/* What the libpd test programs share (libpd_run.cpp, instances.cpp): the
   input streams, what Pd printed, and where a function was loaded from. */

#ifndef BRYL_TESTS_LIBPD_COMMON_H
#define BRYL_TESTS_LIBPD_COMMON_H

#include <cstdint>
#include <cstdio>
#include <dlfcn.h>
#include <string>
#include <vector>

#include "../reference.h"
#include "../rng.h"

namespace libpd_test
{

/* The checks of a one-threaded app: one line each, counted for its last
   line "NAME: N passed, M failed". */
inline int passed = 0, failed = 0;

inline void pass(const std::string &name, const std::string &detail)
{
    passed++;
    std::printf("ok    %s: %s\n", name.c_str(), detail.c_str());
}

inline void fail(const std::string &name, const std::string &detail)
{
    failed++;
    std::printf("FAIL  %s: %s\n", name.c_str(), detail.c_str());
}

/* The app's patch: four inputs, the first through a one-channel bryl~ to
   output 1, the second straight to output 2 (Pd's own path, for
   comparison), the third and fourth as one two-channel signal through a
   bryl~ to outputs 3 and 4. */
inline const char *const PATCH = "#N canvas 0 0 450 300 12;\n"
                                 "#X obj 10 10 adc~ 1 2 3 4;\n"
                                 "#X obj 10 60 bryl~;\n"
                                 "#X obj 10 210 dac~ 1 2 3 4;\n"
                                 "#X obj 150 60 snake~ in 2;\n"
                                 "#X obj 150 100 bryl~;\n"
                                 "#X obj 150 140 snake~ out 2;\n"
                                 "#X connect 0 0 1 0;\n"
                                 "#X connect 1 0 2 0;\n"
                                 "#X connect 0 1 2 1;\n"
                                 "#X connect 0 2 3 0;\n"
                                 "#X connect 0 3 3 1;\n"
                                 "#X connect 3 0 4 0;\n"
                                 "#X connect 4 0 5 0;\n"
                                 "#X connect 5 0 2 2;\n"
                                 "#X connect 5 1 2 3;\n";

/* An input of n samples: subnormal values (the object at rest answers
   them with subnormals, which a flushing mode would zero), then full-scale
   noise, then impulses of several sizes and signs 333 samples apart (each
   answer alone), then silence in which the residue rings on. */
inline std::vector<float> stream(std::uint32_t seed, long n)
{
    std::vector<float> v(n, 0.0f);
    Rng rng{seed};
    const float sizes[] = {1.0f, -0.5f, 3.0f, 0.001f, -2.0f, 1e-30f};
    for (long i = 0; i < n; i++)
    {
        const long part = i * 4 / n;
        if (part == 0)
            v[i] = ref::from_bits(rng.next() & 0x807fffffu);
        else if (part == 1)
            v[i] = rng.full_scale();
        else if (part == 2 && i % 333 == 0)
            v[i] = sizes[(i / 333) % 6];
    }
    return v;
}

/* The inputs of the app's four channels, each a stream of its own, and the
   same interleaved as libpd takes them (T: libpd's sample type). */
template <typename T>
inline std::vector<T> inputs(std::vector<float> (&ins)[4], long n)
{
    const std::uint32_t seeds[4] = {0x9e3779b9u, 0x2545f491u, 0x6c8e9cf5u, 0xb5297a4du};
    for (int c = 0; c < 4; c++)
        ins[c] = stream(seeds[c], n);
    std::vector<T> in(n * 4);
    for (long i = 0; i < n; i++)
        for (int c = 0; c < 4; c++)
            in[i * 4 + c] = ins[c][i];
    return in;
}

/* What Pd printed, line by line.  A print hook gets a line in pieces
   ("word", " ", "word\n"). */
struct Printed
{
    std::vector<std::string> lines;
    std::string partial;

    void add(const char *s)
    {
        partial += s;
        std::string::size_type nl;
        while ((nl = partial.find('\n')) != std::string::npos)
        {
            lines.push_back(partial.substr(0, nl));
            partial.erase(0, nl + 1);
        }
    }
    void flush()
    {
        if (!partial.empty())
            lines.push_back(partial);
        partial.clear();
    }
};

/* What Pd prints in a one-instance app: libpd_set_printhook(print_hook). */
inline Printed printed;

inline void print_hook(const char *s)
{
    printed.add(s);
}

inline bool has(const std::string &line, const char *word)
{
    return line.find(word) != std::string::npos;
}

/* The lines that tell of a fault: Pd's errors, failed creations and
   loads, warnings (a class overwritten, for one). */
inline std::vector<std::string> complaints(const std::vector<std::string> &lines)
{
    std::vector<std::string> bad;
    for (const auto &line : lines)
        if (has(line, "error") || has(line, "couldn't") || has(line, "can't") || has(line, "warning") ||
            has(line, "bad ") || has(line, "overwritten"))
            bad.push_back(line);
    return bad;
}

/* The file the function at p was loaded from. */
inline std::string file_of(void *p)
{
    Dl_info info;
    if (!p || !dladdr(p, &info) || !info.dli_fname)
        return "";
    return info.dli_fname;
}

} // namespace libpd_test

#endif
