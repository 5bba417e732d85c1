/* ---- fpmode~ FILE [set | restore] - passes its signal through and records the floating-point mode it runs in ---- */

/* Test-only.  Pd runs every perform routine in the thread's floating-point
   mode, which the host's startup code may have set (Debian's Pd is built
   with -ffast-math: flush-to-zero) and which any object could leave
   changed.  This object copies its input to its output bit for bit, so
   that it can sit in a chain before or after the object under test and so
   be sorted before or after it, and writes the mode its perform routine
   finds to FILE: one line at the first block, and one more for every
   block in which the mode differs from the line before:

       block 0: mxcsr 0x9fc0

   The register is MXCSR on x86, FPCR on aarch64, FPSCR on 32-bit ARM with
   VFP, fcsr on RISC-V, FCSR (control register 31, "fcr31") on MIPS, FPSCR
   on POWER ("power-fpscr"), FPC on z/Architecture ("fpc"); "none 0x0"
   elsewhere.  Only the mode is written, not the sticky status flags
   that arithmetic sets (MXCSR bits 0-5; FPSCR bits 0-4 and 7, and its
   condition flags 28-31; fcsr's fflags, bits 0-4; FCSR's flags, causes and
   condition codes; POWER's flags and result class, bits 8-31; FPC's flags
   and data-exception code), so that the lines change only when the mode
   does.  A relative FILE is taken
   from the patch's folder.  It works at either float size (build with
   -DPD_FLOATSIZE=64 for a double-precision Pd).

   A pair of them makes the objects between them run in a host mode that is
   neither Pd's nor the model's (FPMODE_TEST below: round toward zero, with
   a sticky flag raised where the register holds flags), so that an object
   that gives back a mode of its own, not the one it found, is seen on every
   architecture, also where Pd's mode is the model's (RISC-V, POWER, z):
       [fpmode~ FILE set]      at the end of its perform routine sets the
                               register to FPMODE_TEST, and records that
                               value: the mode the next object is given;
       [fpmode~ FILE restore]  records the whole register, flags and all,
                               and puts back the mode the "set" one found. */

#include <stdint.h>
#include <stdio.h>
#include <string.h>

#include "m_pd.h"
#include "rawfile.h"

#if defined(__x86_64__) || defined(__i386__)
#include <xmmintrin.h>
#define FPMODE_NAME "mxcsr"
/* exceptions masked, round toward zero (RC, bits 13-14), FTZ and DAZ, the
   precision flag (PE) raised */
#define FPMODE_TEST 0xffe0
static uint64_t fpmode_get(void)
{
    return _mm_getcsr();
}
static void fpmode_set(uint64_t mode)
{
    _mm_setcsr((unsigned)mode);
}
static uint64_t fpmode_read(void)
{
    return _mm_getcsr() & ~(uint64_t)0x3f;
}
#elif defined(__aarch64__)
#define FPMODE_NAME "fpcr"
/* round toward zero (RMode, bits 22-23) and flush-to-zero (FZ, bit 24);
   FPCR holds no flags */
#define FPMODE_TEST 0x1c00000
static uint64_t fpmode_get(void)
{
    uint64_t mode;
    __asm__ __volatile__("mrs %0, fpcr" : "=r"(mode));
    return mode;
}
static void fpmode_set(uint64_t mode)
{
    __asm__ __volatile__("msr fpcr, %0" : : "r"(mode));
}
static uint64_t fpmode_read(void)
{
    return fpmode_get();
}
#elif defined(__arm__) && defined(__ARM_FP)
#define FPMODE_NAME "fpscr"
/* round toward zero (RMode, bits 22-23), flush-to-zero (FZ, bit 24), the
   inexact flag (IXC, bit 4) raised */
#define FPMODE_TEST 0x1c00010
static uint64_t fpmode_get(void)
{
    uint32_t mode;
    __asm__ __volatile__("vmrs %0, fpscr" : "=r"(mode));
    return mode;
}
static void fpmode_set(uint64_t mode)
{
    __asm__ __volatile__("vmsr fpscr, %0" : : "r"((uint32_t)mode));
}
static uint64_t fpmode_read(void)
{
    return fpmode_get() & ~(uint64_t)0xf000009f;
}
#elif defined(__riscv) && defined(__riscv_flen)
#define FPMODE_NAME "fcsr"
/* round toward zero (frm 1, bits 5-7), the inexact flag (NX, bit 0)
   raised: Pd runs in frm 0 with the flags clear, which is the model's own
   mode */
#define FPMODE_TEST 0x21
static uint64_t fpmode_get(void)
{
    uint64_t mode;
    __asm__ __volatile__("frcsr %0" : "=r"(mode));
    return mode;
}
static void fpmode_set(uint64_t mode)
{
    __asm__ __volatile__("fscsr %0" : : "r"(mode));
}
static uint64_t fpmode_read(void)
{
    return fpmode_get() & ~(uint64_t)0x1f;
}
#elif defined(__mips__) && defined(__mips_hard_float)
#define FPMODE_NAME "fcr31"
/* round toward zero (RM 1, bits 0-1), flush (FS, bit 24), the inexact flag
   (bit 2) raised; no trap enabled */
#define FPMODE_TEST 0x1000005
static uint64_t fpmode_get(void)
{
    uint32_t mode;
    __asm__ __volatile__("cfc1 %0, $31" : "=r"(mode));
    return mode;
}
static void fpmode_set(uint64_t mode)
{
    __asm__ __volatile__("ctc1 %0, $31" : : "r"((uint32_t)mode));
}
/* without the flags (bits 2-6), the causes (12-17) and the condition codes
   (23 and 25-31) */
static uint64_t fpmode_read(void)
{
    return fpmode_get() & ~(uint64_t)0xfe83f07c;
}
#elif defined(__powerpc64__)
#define FPMODE_NAME "power-fpscr"
/* round toward zero (RN 1, bits 0-1), non-IEEE mode (NI, bit 2), the
   inexact flags (XX, bit 25, and FX, bit 31) raised; no exception enabled */
#define FPMODE_TEST 0x82000005
static uint64_t fpmode_get(void)
{
    double f;
    __asm__ __volatile__("mffs %0" : "=d"(f));
    uint64_t mode;
    memcpy(&mode, &f, sizeof mode);
    return mode;
}
static void fpmode_set(uint64_t mode)
{
    double f;
    memcpy(&f, &mode, sizeof f);
    __asm__ __volatile__("mtfsf 0xff, %0" : : "d"(f));
}
/* RN, NI and the enables (bits 0-7): the rest is status */
static uint64_t fpmode_read(void)
{
    return fpmode_get() & 0xff;
}
#elif defined(__s390x__)
#define FPMODE_NAME "fpc"
/* binary rounding toward zero (the low three bits 1), the inexact flag
   (bit 19) raised; no exception unmasked */
#define FPMODE_TEST 0x80001
static uint64_t fpmode_get(void)
{
    uint32_t mode;
    __asm__ __volatile__("efpc %0" : "=d"(mode));
    return mode;
}
static void fpmode_set(uint64_t mode)
{
    __asm__ __volatile__("sfpc %0" : : "d"((uint32_t)mode));
}
/* the masks (bits 26-31) and the binary and decimal rounding modes (bits
   0-2 and 4-6), without the flags and the data-exception code */
static uint64_t fpmode_read(void)
{
    return fpmode_get() & 0xfc000077;
}
#else
#define FPMODE_NAME "none"
#define FPMODE_TEST 0
static uint64_t fpmode_get(void)
{
    return 0;
}
static void fpmode_set(uint64_t mode)
{
    (void)mode;
}
static uint64_t fpmode_read(void)
{
    return 0;
}
#endif

enum fpmode_role
{
    FPMODE_RECORD,  /* records the mode it finds */
    FPMODE_SET,     /* gives the objects after it FPMODE_TEST */
    FPMODE_RESTORE, /* records the whole register, puts back Pd's mode */
};

/* the mode the "set" object found, which the "restore" one puts back */
static uint64_t fpmode_found;
static int fpmode_have_found;

static t_class *fpmode_tilde_class;

typedef struct _fpmode_tilde
{
    t_object x_obj;
    t_float x_f;     /* main inlet's scalar while no signal is connected */
    FILE *x_file;    /* the record, or NULL */
    long x_block;    /* blocks run so far */
    uint64_t x_last; /* the mode last written */
    enum fpmode_role x_role;
} t_fpmode_tilde;

static void *fpmode_tilde_new(t_symbol *file, t_symbol *role)
{
    t_fpmode_tilde *x = (t_fpmode_tilde *)pd_new(fpmode_tilde_class);
    if (role == gensym("set"))
        x->x_role = FPMODE_SET;
    else if (role == gensym("restore"))
        x->x_role = FPMODE_RESTORE;
    else if (role == &s_)
        x->x_role = FPMODE_RECORD;
    else
    {
        pd_error(x, "fpmode~: the second argument is set or restore, not %s", role->s_name);
        x->x_role = FPMODE_RECORD;
    }
    char path[MAXPDSTRING];
    rawfile_path(path, sizeof path, file);
    x->x_file = fopen(path, "w");
    if (!x->x_file)
        pd_error(x, "fpmode~: can't open %s", path);
    outlet_new(&x->x_obj, &s_signal);
    return x;
}

static t_int *fpmode_tilde_perform(t_int *w)
{
    t_fpmode_tilde *x = (t_fpmode_tilde *)(w[1]);
    const t_sample *in = (const t_sample *)(w[2]);
    t_sample *out = (t_sample *)(w[3]);
    size_t n = (size_t)(w[4]);
    const uint64_t found = fpmode_get();
    const uint64_t mode = x->x_role == FPMODE_SET ? FPMODE_TEST : x->x_role == FPMODE_RESTORE ? found : fpmode_read();
    if (x->x_file && (x->x_block == 0 || mode != x->x_last))
    {
        /* flushed at once: the file is complete however Pd quits */
        fprintf(x->x_file, "block %ld: %s 0x%llx\n", x->x_block, FPMODE_NAME, (unsigned long long)mode);
        fflush(x->x_file);
        x->x_last = mode;
    }
    x->x_block++;
    memmove(out, in, n * sizeof(t_sample));
    if (x->x_role == FPMODE_SET)
    {
        fpmode_found = found;
        fpmode_have_found = 1;
        fpmode_set(FPMODE_TEST);
    }
    else if (x->x_role == FPMODE_RESTORE && fpmode_have_found)
        fpmode_set(fpmode_found);
    return w + 5;
}

static void fpmode_tilde_dsp(t_fpmode_tilde *x, t_signal **sp)
{
    dsp_add(fpmode_tilde_perform, 4, x, sp[0]->s_vec, sp[1]->s_vec, (t_int)sp[0]->s_n);
}

static void fpmode_tilde_free(t_fpmode_tilde *x)
{
    if (x->x_file)
        fclose(x->x_file);
}

__attribute__((visibility("default"))) void fpmode_tilde_setup(void)
{
    fpmode_tilde_class = class_new(gensym("fpmode~"), (t_newmethod)fpmode_tilde_new,
                                   (t_method)fpmode_tilde_free, sizeof(t_fpmode_tilde), 0, A_SYMBOL, A_DEFSYM, 0);
    CLASS_MAINSIGNALIN(fpmode_tilde_class, t_fpmode_tilde, x_f);
    class_addmethod(fpmode_tilde_class, (t_method)fpmode_tilde_dsp, gensym("dsp"), A_CANT, 0);
}
