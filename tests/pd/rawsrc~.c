/* ---- rawsrc~ FILE - plays the raw samples of a file, then zeros ---- */

/* Test-only.  Pd's own players convert or clamp what they read (soundfiler
   flushes subnormals, tabread~ goes through an array); this one copies the
   bits, so that any value -- subnormal, inf, NaN -- reaches the next object
   exactly as written.  A relative FILE is taken from the patch's folder.

   FILE holds the host's t_sample, little-endian (rawfile.h): binary32 for
   a single-precision Pd, binary64 for a double-precision one (build with
   -DPD_FLOATSIZE=64 and name the file as that Pd looks for it, e.g.
   rawsrc~.linux-amd64-64.so; pdcheck --float64 writes such files). */

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "m_pd.h"
#include "rawfile.h"

static t_class *rawsrc_tilde_class;

typedef struct _rawsrc_tilde
{
    t_object x_obj;
    t_sample *x_samples; /* the whole file */
    size_t x_count;      /* samples in it */
    size_t x_pos;        /* next sample to play */
} t_rawsrc_tilde;

static void *rawsrc_tilde_new(t_symbol *file)
{
    t_rawsrc_tilde *x = (t_rawsrc_tilde *)pd_new(rawsrc_tilde_class);
    char path[MAXPDSTRING];
    rawfile_path(path, sizeof path, file);
    FILE *f = fopen(path, "rb");
    if (!f)
    {
        pd_error(x, "rawsrc~: can't open %s", path);
    }
    else
    {
        fseek(f, 0, SEEK_END);
        long bytes = ftell(f);
        fseek(f, 0, SEEK_SET);
        x->x_count = bytes > 0 ? (size_t)bytes / sizeof(t_sample) : 0;
        x->x_samples = (t_sample *)getbytes(x->x_count * sizeof(t_sample) + 1);
        if (fread(x->x_samples, sizeof(t_sample), x->x_count, f) != x->x_count)
            pd_error(x, "rawsrc~: short read from %s", path);
        rawfile_byte_order(x->x_samples, x->x_count);
        fclose(f);
    }
    outlet_new(&x->x_obj, &s_signal);
    return x;
}

static t_int *rawsrc_tilde_perform(t_int *w)
{
    t_rawsrc_tilde *x = (t_rawsrc_tilde *)(w[1]);
    t_sample *out = (t_sample *)(w[2]);
    size_t n = (size_t)(w[3]);
    size_t left = x->x_count - x->x_pos;
    size_t now = n < left ? n : left;
    memcpy(out, x->x_samples + x->x_pos, now * sizeof(t_sample));
    memset(out + now, 0, (n - now) * sizeof(t_sample));
    x->x_pos += now;
    return w + 4;
}

static void rawsrc_tilde_dsp(t_rawsrc_tilde *x, t_signal **sp)
{
    dsp_add(rawsrc_tilde_perform, 3, x, sp[0]->s_vec, (t_int)sp[0]->s_n);
}

static void rawsrc_tilde_free(t_rawsrc_tilde *x)
{
    if (x->x_samples)
        freebytes(x->x_samples, x->x_count * sizeof(t_sample) + 1);
}

__attribute__((visibility("default"))) void rawsrc_tilde_setup(void)
{
    rawsrc_tilde_class = class_new(gensym("rawsrc~"), (t_newmethod)rawsrc_tilde_new,
                                   (t_method)rawsrc_tilde_free, sizeof(t_rawsrc_tilde), 0, A_SYMBOL, 0);
    class_addmethod(rawsrc_tilde_class, (t_method)rawsrc_tilde_dsp, gensym("dsp"), A_CANT, 0);
}
