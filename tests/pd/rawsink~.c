/* ---- rawsink~ FILE - appends the raw bits of every sample it receives to a file ---- */

/* Test-only.  Pd's own recorders are no bit-exact probes (tabwrite~ zeroes
   NaN, infinities and tiny values; soundfiler flushes subnormals), so this
   one writes each block's samples as they are.  The file is truncated when
   the object is created and written through with write(2) on every block,
   so it is complete whenever Pd stops, however it quits.  A relative FILE is
   taken from the patch's folder.

   It writes the host's t_sample, little-endian (rawfile.h): binary32 in a
   single-precision Pd, binary64 in a double-precision one (built with
   -DPD_FLOATSIZE=64; pdcheck --float64 reads such files). */

#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include "m_pd.h"
#include "rawfile.h"

static t_class *rawsink_tilde_class;

typedef struct _rawsink_tilde
{
    t_object x_obj;
    t_float x_f; /* main inlet's scalar while no signal is connected */
    int x_fd;    /* the recording, or -1 */
} t_rawsink_tilde;

static void *rawsink_tilde_new(t_symbol *file)
{
    t_rawsink_tilde *x = (t_rawsink_tilde *)pd_new(rawsink_tilde_class);
    char path[MAXPDSTRING];
    rawfile_path(path, sizeof path, file);
    x->x_fd = open(path, O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (x->x_fd < 0)
        pd_error(x, "rawsink~: can't open %s", path);
    return x;
}

static t_int *rawsink_tilde_perform(t_int *w)
{
    t_rawsink_tilde *x = (t_rawsink_tilde *)(w[1]);
    const t_sample *in = (const t_sample *)(w[2]);
    size_t n = (size_t)(w[3]);
    /* the block in little-endian order (rawfile.h), a part at a time: the
       input vector is not ours to change */
    t_sample part[256];
    for (size_t done = 0; x->x_fd >= 0 && done < n;)
    {
        size_t now = n - done < 256 ? n - done : 256;
        memcpy(part, in + done, now * sizeof(t_sample));
        rawfile_byte_order(part, now);
        if (write(x->x_fd, part, now * sizeof(t_sample)) != (ssize_t)(now * sizeof(t_sample)))
        {
            pd_error(x, "rawsink~: write failed");
            close(x->x_fd);
            x->x_fd = -1;
        }
        done += now;
    }
    return w + 4;
}

static void rawsink_tilde_dsp(t_rawsink_tilde *x, t_signal **sp)
{
    dsp_add(rawsink_tilde_perform, 3, x, sp[0]->s_vec, (t_int)sp[0]->s_n);
}

static void rawsink_tilde_free(t_rawsink_tilde *x)
{
    if (x->x_fd >= 0)
        close(x->x_fd);
}

__attribute__((visibility("default"))) void rawsink_tilde_setup(void)
{
    rawsink_tilde_class = class_new(gensym("rawsink~"), (t_newmethod)rawsink_tilde_new,
                                    (t_method)rawsink_tilde_free, sizeof(t_rawsink_tilde), 0, A_SYMBOL, 0);
    CLASS_MAINSIGNALIN(rawsink_tilde_class, t_rawsink_tilde, x_f);
    class_addmethod(rawsink_tilde_class, (t_method)rawsink_tilde_dsp, gensym("dsp"), A_CANT, 0);
}
