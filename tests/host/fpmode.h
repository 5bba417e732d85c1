/* The host's floating-point mode, as a test sets and reads it around a
   perform call.  x86: the whole MXCSR (rounding, flush-to-zero 0x8000,
   denormals-are-zero 0x0040, exception masks and the sticky exception
   flags).  aarch64: the whole FPCR (flush-to-zero is bit 24).  32-bit ARM
   with VFP: the whole FPSCR (flush-to-zero is bit 24 here too).  64-bit
   RISC-V: the whole fcsr (rounding mode frm, bits 5-7, and the accrued flags
   fflags, bits 0-4); it has no flush-to-zero and no traps.  MIPS with its
   FPU: the whole FCSR (control register 31: flush, FS, is bit 24; rounding
   bits 0-1, flags 2-6, trap enables 7-11).  POWER: the FPSCR (rounding RN,
   bits 0-1, non-IEEE mode NI, bit 2, enables 3-7, flags above).
   z/Architecture: the whole FPC (rounding, masks, flags).  Elsewhere there
   is nothing to set and available() is false. */

#ifndef FAKE_PD_FPMODE_H
#define FAKE_PD_FPMODE_H

#include <cstdint>

#if defined(__x86_64__) || defined(_M_X64) || defined(__i386__)
#include <xmmintrin.h>
#elif defined(__powerpc64__)
#include <cstring>
#endif

namespace fake_pd
{
namespace fpmode
{

#if defined(__x86_64__) || defined(_M_X64) || defined(__i386__)
constexpr bool available = true;
constexpr std::uint64_t IEEE = 0x1f80;    /* all exceptions masked, round to nearest */
constexpr std::uint64_t PD_HOST = 0x9fe0; /* what Debian's Pd runs perform routines with: FTZ+DAZ */
inline std::uint64_t get()
{
    return _mm_getcsr();
}
/* the same mode with every exception masked (bits 7-12) */
inline std::uint64_t without_traps(std::uint64_t mode)
{
    return mode | 0x1f80;
}
inline void set(std::uint64_t mode)
{
    _mm_setcsr((unsigned)mode);
}
#elif defined(__aarch64__) || (defined(__arm__) && defined(__ARM_FP))
/* FPCR on aarch64, FPSCR on 32-bit ARM: the bits used here are the same */
constexpr bool available = true;
constexpr std::uint64_t IEEE = 0;
constexpr std::uint64_t PD_HOST = std::uint64_t(1) << 24; /* FZ: what gcc's fast-math startup code sets */
inline std::uint64_t get()
{
#if defined(__aarch64__)
    std::uint64_t v;
    __asm__ __volatile__("mrs %0, fpcr" : "=r"(v));
#else
    std::uint32_t v;
    __asm__ __volatile__("vmrs %0, fpscr" : "=r"(v));
#endif
    return v;
}
/* the same mode with every trap disabled (bits 8-12 and 15) */
inline std::uint64_t without_traps(std::uint64_t mode)
{
    return mode & ~std::uint64_t(0x9f00);
}
inline void set(std::uint64_t mode)
{
#if defined(__aarch64__)
    __asm__ __volatile__("msr fpcr, %0" : : "r"(mode));
#else
    __asm__ __volatile__("vmsr fpscr, %0" : : "r"((std::uint32_t)mode));
#endif
}
#elif defined(__riscv) && defined(__riscv_flen) && __riscv_flen >= 64
constexpr bool available = true;
constexpr std::uint64_t IEEE = 0;
/* No flush-to-zero to set: the host's mode differs from the model's in what
   it can, rounding toward zero (frm 1) and the inexact flag (NX, bit 0)
   raised, so that a module that left frm as it found it, or gave the host
   back a mode without its flags, is seen. */
constexpr std::uint64_t PD_HOST = (1u << 5) | 1u;
inline std::uint64_t get()
{
    std::uint64_t v;
    __asm__ __volatile__("frcsr %0" : "=r"(v));
    return v;
}
/* RISC-V's F and D extensions have no traps */
inline std::uint64_t without_traps(std::uint64_t mode)
{
    return mode;
}
inline void set(std::uint64_t mode)
{
    __asm__ __volatile__("fscsr %0" : : "r"(mode));
}
#elif defined(__mips__) && defined(__mips_hard_float)
constexpr bool available = true;
constexpr std::uint64_t IEEE = 0;
constexpr std::uint64_t PD_HOST = std::uint64_t(1) << 24; /* FS: what gcc's fast-math startup code sets */
inline std::uint64_t get()
{
    std::uint32_t v;
    __asm__ __volatile__("cfc1 %0, $31" : "=r"(v));
    return v;
}
/* the same mode with every trap disabled (enables, bits 7-11) and no cause
   bits (12-17: a cause whose trap is enabled, and always E, bit 17, traps
   as soon as it is written) */
inline std::uint64_t without_traps(std::uint64_t mode)
{
    return mode & ~std::uint64_t(0x3ff80);
}
inline void set(std::uint64_t mode)
{
    __asm__ __volatile__("ctc1 %0, $31" : : "r"((std::uint32_t)mode));
}
#elif defined(__powerpc64__)
constexpr bool available = true;
constexpr std::uint64_t IEEE = 0;
/* Debian's Pd leaves FPSCR at 0 on POWER (gcc has no fast-math start-up
   code there): the host's mode differs from the model's in rounding toward
   zero (RN 1), non-IEEE mode (NI, bit 2: a CPU may flush there, qemu does
   not) and the inexact flags raised (XX, bit 25, and FX, bit 31). */
constexpr std::uint64_t PD_HOST = 0x82000005;
inline std::uint64_t get()
{
    double f;
    __asm__ __volatile__("mffs %0" : "=d"(f));
    std::uint64_t v;
    std::memcpy(&v, &f, sizeof v);
    return v;
}
/* the same mode with every exception disabled (XE to VE, bits 3-7) */
inline std::uint64_t without_traps(std::uint64_t mode)
{
    return mode & ~std::uint64_t(0xf8);
}
inline void set(std::uint64_t mode)
{
    double f;
    std::memcpy(&f, &mode, sizeof f);
    __asm__ __volatile__("mtfsf 0xff, %0" : : "d"(f));
}
#elif defined(__s390x__)
constexpr bool available = true;
constexpr std::uint64_t IEEE = 0;
/* z/Architecture has no flush mode: the host's mode differs from the
   model's in rounding toward zero (the low three bits 1) and the inexact
   flag raised (bit 19 from the right). */
constexpr std::uint64_t PD_HOST = 0x00080001;
inline std::uint64_t get()
{
    std::uint32_t v;
    __asm__ __volatile__("efpc %0" : "=d"(v));
    return v;
}
/* the same mode with every exception masked (the mask byte's bits 26-31
   from the right) */
inline std::uint64_t without_traps(std::uint64_t mode)
{
    return mode & ~std::uint64_t(0xfc000000);
}
inline void set(std::uint64_t mode)
{
    __asm__ __volatile__("sfpc %0" : : "d"((std::uint32_t)mode));
}
#else
constexpr bool available = false;
constexpr std::uint64_t IEEE = 0;
constexpr std::uint64_t PD_HOST = 0;
inline std::uint64_t get()
{
    return 0;
}
inline std::uint64_t without_traps(std::uint64_t mode)
{
    return mode;
}
inline void set(std::uint64_t)
{
}
#endif

} // namespace fpmode
} // namespace fake_pd

#endif
