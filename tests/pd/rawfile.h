/* Shared by the test-only objects rawsrc~, rawsink~ and fpmode~. */

#ifndef RAWFILE_H
#define RAWFILE_H

#include <stdio.h>

#include "m_pd.h"

/* A relative FILE names a file in the folder of the patch being loaded, so
   that a test patch and its sample files can live together anywhere. */
static void rawfile_path(char *path, size_t size, const t_symbol *file)
{
    if (file->s_name[0] == '/')
        snprintf(path, size, "%s", file->s_name);
    else
        snprintf(path, size, "%s/%s", canvas_getdir(canvas_getcurrent())->s_name, file->s_name);
}

/* Sample files hold little-endian samples on every machine, so that a file
   written here is read the same by a Pd on a big-endian CPU (s390x) and the
   other way round.  On a big-endian host each sample's bytes are reversed
   on the way in and out; on a little-endian one this does nothing. */
static inline void rawfile_byte_order(t_sample *samples, size_t count)
{
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
    unsigned char *b = (unsigned char *)samples;
    for (size_t i = 0; i < count; i++, b += sizeof(t_sample))
        for (size_t lo = 0, hi = sizeof(t_sample) - 1; lo < hi; lo++, hi--)
        {
            unsigned char t = b[lo];
            b[lo] = b[hi];
            b[hi] = t;
        }
#else
    (void)samples;
    (void)count;
#endif
}

#endif
