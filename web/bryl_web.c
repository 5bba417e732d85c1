/* bryl~ in libpd, for a web page or any program that runs the wasm module
   (scripts/web builds it): Pd's core and the libpd wrapper with bryl~
   linked in, a patch opened from its text, and the audio run block by
   block.  JavaScript calls these by name (the module exports them). */

#include <stdio.h>

#include "z_libpd.h"
#include "z_print_util.h"

#if defined(__EMSCRIPTEN__)
#include <emscripten.h>
#else
#define EMSCRIPTEN_KEEPALIVE
#endif

/* bryl~'s setup, linked in: there is no loader to find a file. */
void bryl_tilde_setup(void);

/* More objects linked in by a program of its own (a test's), set up after
   bryl~; none here. */
__attribute__((weak)) void bryl_web_setup_more(void)
{
}

/* Every line Pd prints goes to stderr (the console, in a page), marked. */
static void bryl_web_print(const char *line)
{
    fprintf(stderr, "pd: %s\n", line);
}

/* Pd with IN input and OUT output channels at RATE, DSP on, and the patch
   whose text is PATCH open.  0 if it opened, -1 if not. */
EMSCRIPTEN_KEEPALIVE int bryl_web_start(int in, int out, int rate, const char *patch)
{
    libpd_init();
    /* (the concatenating hook keeps its line in the instance libpd_init made) */
    libpd_set_concatenated_printhook(bryl_web_print);
    libpd_set_printhook(libpd_print_concatenator);
    bryl_tilde_setup();
    bryl_web_setup_more();
    libpd_init_audio(in, out, rate);
    libpd_start_message(1);
    libpd_add_float(1);
    libpd_finish_message("pd", "dsp");
    /* Pd opens patches from files: this one goes to the module's own
       in-memory file system. */
    FILE *f = fopen("/bryl-web.pd", "w");
    if (!f || fputs(patch, f) < 0 || fclose(f) != 0)
        return -1;
    return libpd_openfile("bryl-web.pd", "/") ? 0 : -1;
}

/* TICKS blocks of libpd_blocksize() frames, interleaved: 0 on success. */
EMSCRIPTEN_KEEPALIVE int bryl_web_process(int ticks, const float *in, float *out)
{
    return libpd_process_float(ticks, in, out);
}

EMSCRIPTEN_KEEPALIVE int bryl_web_blocksize(void)
{
    return libpd_blocksize();
}
