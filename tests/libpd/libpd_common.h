/* What the libpd test programs share (libpd_run.cpp, instances.cpp): the
   input streams, what Pd printed, and where a function was loaded from. */

#ifndef BRYL_TESTS_LIBPD_COMMON_H
#define BRYL_TESTS_LIBPD_COMMON_H

#include <cstdint>
#include <dlfcn.h>
#include <string>
#include <vector>

#include "../reference.h"
#include "../rng.h"

namespace libpd_test
{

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
