/* bryl~ model: the floating-point mode the model runs in, per architecture.
   Part of the model's unit (bryl_model.cpp), which includes it. */

#if defined(__x86_64__) || defined(_M_X64) || defined(__i386__)

#include <xmmintrin.h>

/* MXCSR with every exception masked, round to nearest, and neither
   flush-to-zero (bit 15) nor denormals-are-zero (bit 6). */
static constexpr unsigned BRYL_MXCSR_IEEE = 0x1f80;

t_bryl_fpmode bryl_tilde_fpmode_enter(void)
{
    const unsigned host = _mm_getcsr();
    _mm_setcsr(BRYL_MXCSR_IEEE);
    return host;
}

void bryl_tilde_fpmode_leave(t_bryl_fpmode saved)
{
    _mm_setcsr((unsigned)saved);
}

#elif defined(__aarch64__)

/* FPCR = 0: round to nearest, no flush-to-zero (FZ, bit 24), no alternate
   handling, no traps. */
t_bryl_fpmode bryl_tilde_fpmode_enter(void)
{
    std::uint64_t host;
    __asm__ __volatile__("mrs %0, fpcr" : "=r"(host));
    __asm__ __volatile__("msr fpcr, %0" : : "r"((std::uint64_t)0));
    return host;
}

void bryl_tilde_fpmode_leave(t_bryl_fpmode saved)
{
    __asm__ __volatile__("msr fpcr, %0" : : "r"(saved));
}

#else

/* Elsewhere the host's mode is taken as IEEE. */
t_bryl_fpmode bryl_tilde_fpmode_enter(void)
{
    return 0;
}

void bryl_tilde_fpmode_leave(t_bryl_fpmode)
{
}

#endif
