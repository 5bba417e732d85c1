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

#elif defined(__arm__) && defined(__ARM_FP)

/* 32-bit ARM with VFP: FPSCR = 0.  Round to nearest (RMode, bits 22-23),
   no flush-to-zero (FZ, bit 24), no default NaN (DN, bit 25), every trap
   disabled (bits 8-12 and 15), and scalar operation (LEN and STRIDE, bits
   16-21, zero).  The host's FPSCR, sticky flags and all, goes back as it
   was.  (On an ARM11's VFP, with FZ clear, an operation on a subnormal is
   finished by the kernel's VFP support code: exact, only slower.) */
t_bryl_fpmode bryl_tilde_fpmode_enter(void)
{
    std::uint32_t host;
    __asm__ __volatile__("vmrs %0, fpscr" : "=r"(host));
    __asm__ __volatile__("vmsr fpscr, %0" : : "r"((std::uint32_t)0));
    return host;
}

void bryl_tilde_fpmode_leave(t_bryl_fpmode saved)
{
    __asm__ __volatile__("vmsr fpscr, %0" : : "r"((std::uint32_t)saved));
}

#else

/* Elsewhere (soft-float ARM among them) the host's mode is taken as IEEE. */
t_bryl_fpmode bryl_tilde_fpmode_enter(void)
{
    return 0;
}

void bryl_tilde_fpmode_leave(t_bryl_fpmode)
{
}

#endif
