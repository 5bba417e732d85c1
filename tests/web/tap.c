/* tap~ - the browser test's own way to read what a signal carries, bit for
   bit: [tap~ K] copies each block of its input (memcpy, never arithmetic)
   into tap K's buffer, which the worklet copies out of the wasm heap as it
   is.  [dac~] would not do: it adds into Pd's output buffer, and an engine
   that flushes subnormals then writes a zero for one whatever came in.
   Linked into the test's module (tests/web/browser) beside bryl~; its setup
   is called by web/bryl_web.c's bryl_web_start (bryl_web_setup_more).

     bryl_web_tap_reset()  every tap back to the start of its buffer (before
                           each call of bryl_web_process)
     bryl_web_tap(K)       tap K's buffer: what it copied since the reset
     bryl_web_flushes()    1 if the calling thread flushes subnormals */

#include <string.h>

#include "m_pd.h"

#include <emscripten.h>

#define TAPS 8
#define TAP_FRAMES 8192 /* far more than one render quantum */

static float tap_buffer[TAPS][TAP_FRAMES];
static int tap_fill[TAPS];
static t_class *tap_class;

typedef struct _tap
{
    t_object x_obj;
    t_float x_f;
    int x_index;
} t_tap;

static t_int *tap_perform(t_int *w)
{
    t_tap *x = (t_tap *)(w[1]);
    const t_sample *in = (const t_sample *)(w[2]);
    int n = (int)(w[3]);
    int *fill = &tap_fill[x->x_index];
    if (n > TAP_FRAMES - *fill)
        n = TAP_FRAMES - *fill;
    memcpy(&tap_buffer[x->x_index][*fill], in, n * sizeof(float));
    *fill += n;
    return w + 4;
}

static void tap_dsp(t_tap *x, t_signal **sp)
{
    dsp_add(tap_perform, 3, x, sp[0]->s_vec, (t_int)sp[0]->s_n);
}

static void *tap_new(t_floatarg k)
{
    t_tap *x = (t_tap *)pd_new(tap_class);
    x->x_index = k < 0 ? 0 : k >= TAPS ? TAPS - 1 : (int)k;
    return x;
}

void bryl_web_setup_more(void)
{
    tap_class = class_new(gensym("tap~"), (t_newmethod)tap_new, 0, sizeof(t_tap), CLASS_DEFAULT, A_DEFFLOAT, 0);
    CLASS_MAINSIGNALIN(tap_class, t_tap, x_f);
    class_addmethod(tap_class, (t_method)tap_dsp, gensym("dsp"), A_CANT, 0);
}

EMSCRIPTEN_KEEPALIVE void bryl_web_tap_reset(void)
{
    memset(tap_fill, 0, sizeof tap_fill);
}

EMSCRIPTEN_KEEPALIVE float *bryl_web_tap(int k)
{
    return tap_buffer[k];
}

/* The smallest subnormal widened, read through a volatile: zero where the
   thread flushes (denormals-are-zero). */
static volatile float smallest_subnormal = 0x1p-149f;

EMSCRIPTEN_KEEPALIVE int bryl_web_flushes(void)
{
    return (double)smallest_subnormal == 0.0;
}
