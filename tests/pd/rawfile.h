/* Shared by the test-only objects rawsrc~ and rawsink~. */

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

#endif
