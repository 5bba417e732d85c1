/* bryl~ model: the floating-point mode the model runs in, per architecture.
   Part of the model's unit (bryl_model.cpp), which includes it.

   Each architecture has one control register and one value of it that the
   model needs: round to nearest, subnormals kept (no flush-to-zero, no
   denormals-are-zero), no traps.  Entering writes that value and returns
   the host's, which leaving writes back bit for bit. */

#if defined(__x86_64__) || defined(_M_X64) || defined(__i386__)

#include <xmmintrin.h>

/* MXCSR with every exception masked, round to nearest, and neither
   flush-to-zero (bit 15) nor denormals-are-zero (bit 6). */
static constexpr t_bryl_fpmode BRYL_FPMODE_MODEL = 0x1f80;

static inline t_bryl_fpmode bryl_fpmode_read(void)
{
    return _mm_getcsr();
}

static inline void bryl_fpmode_write(t_bryl_fpmode mode)
{
    _mm_setcsr((unsigned)mode);
}

#elif defined(__aarch64__)

/* FPCR = 0: round to nearest, no flush-to-zero (FZ, bit 24), no alternate
   handling, no traps. */
static constexpr t_bryl_fpmode BRYL_FPMODE_MODEL = 0;

static inline t_bryl_fpmode bryl_fpmode_read(void)
{
    std::uint64_t mode;
    __asm__ __volatile__("mrs %0, fpcr" : "=r"(mode));
    return mode;
}

static inline void bryl_fpmode_write(t_bryl_fpmode mode)
{
    __asm__ __volatile__("msr fpcr, %0" : : "r"((std::uint64_t)mode));
}

#elif defined(__arm__) && defined(__ARM_FP)

/* 32-bit ARM with VFP: FPSCR = 0.  Round to nearest (RMode, bits 22-23),
   no flush-to-zero (FZ, bit 24), no default NaN (DN, bit 25), every trap
   disabled (bits 8-12 and 15), and scalar operation (LEN and STRIDE, bits
   16-21, zero).  The host's FPSCR, sticky flags and all, goes back as it
   was.  (On an ARM11's VFP, with FZ clear, an operation on a subnormal is
   finished by the kernel's VFP support code: exact, only slower.) */
static constexpr t_bryl_fpmode BRYL_FPMODE_MODEL = 0;

static inline t_bryl_fpmode bryl_fpmode_read(void)
{
    std::uint32_t mode;
    __asm__ __volatile__("vmrs %0, fpscr" : "=r"(mode));
    return mode;
}

static inline void bryl_fpmode_write(t_bryl_fpmode mode)
{
    __asm__ __volatile__("vmsr fpscr, %0" : : "r"((std::uint32_t)mode));
}

#elif defined(__riscv) && defined(__riscv_flen) && __riscv_flen >= 64

/* 64-bit RISC-V with the F and D extensions (RV64GC): fcsr = 0.  Its
   rounding mode (frm, bits 5-7) 0 is round to nearest, ties to even; the
   accrued exception flags (fflags, bits 0-4) start clear.  There is nothing
   else in it: F and D have no flush-to-zero and no traps, so subnormals
   always stay.  A host that runs with another rounding mode (Debian's Pd
   leaves it at round to nearest) gets its fcsr back as it was, flags and
   all, as on the other architectures. */
static constexpr t_bryl_fpmode BRYL_FPMODE_MODEL = 0;

static inline t_bryl_fpmode bryl_fpmode_read(void)
{
    std::uint64_t mode;
    __asm__ __volatile__("frcsr %0" : "=r"(mode));
    return mode;
}

static inline void bryl_fpmode_write(t_bryl_fpmode mode)
{
    __asm__ __volatile__("fscsr %0" : : "r"((std::uint64_t)mode));
}

#elif defined(__mips__) && defined(__mips_hard_float)

/* MIPS with its FPU (Debian's mipsel and mips64el): FCSR, control register
   31 of coprocessor 1, = 0.  Round to nearest (RM, bits 0-1), every trap
   disabled (enables, bits 7-11), the flags and causes clear, and no flush
   (FS, bit 24): Debian's Pd sets FS at start-up, and with it every
   subnormal result and operand is taken as zero.  The NaN and abs modes
   (NAN2008 and ABS2008, bits 18-19) are fixed by the CPU and the ABI and
   read-only where it matters: writing 0 there changes nothing.  Reading
   FCSR with cfc1 and writing it with ctc1 moves the whole register, so the
   host gets its mode back as it was, flags and condition codes too. */
static constexpr t_bryl_fpmode BRYL_FPMODE_MODEL = 0;

static inline t_bryl_fpmode bryl_fpmode_read(void)
{
    std::uint32_t mode;
    __asm__ __volatile__("cfc1 %0, $31" : "=r"(mode));
    return mode;
}

static inline void bryl_fpmode_write(t_bryl_fpmode mode)
{
    __asm__ __volatile__("ctc1 %0, $31" : : "r"((std::uint32_t)mode));
}

#elif defined(__powerpc64__)

#include <cstring>

/* POWER (Debian's ppc64el): FPSCR = 0.  Round to nearest (RN, bits 0-1),
   IEEE mode (NI, bit 2, clear: in non-IEEE mode a CPU may flush subnormal
   operands and results to zero), every exception disabled (XE to VE, bits
   3-7), the flags and the result class clear.  mffs reads the whole
   register into a floating-point register; mtfsf with all eight fields
   writes its word of control and status back, so the host gets its
   rounding, NI, enables and flags again as they were (the summary bits
   FEX and VX follow from them; the decimal rounding mode above them is
   never touched).  The vector unit's own flush control (VSCR.NJ, which
   Linux sets) reaches only the older VMX float instructions, which the
   model's code does not use: its vector arithmetic is VSX, under FPSCR. */
static constexpr t_bryl_fpmode BRYL_FPMODE_MODEL = 0;

static inline t_bryl_fpmode bryl_fpmode_read(void)
{
    double fpscr;
    __asm__ __volatile__("mffs %0" : "=d"(fpscr));
    std::uint64_t mode;
    std::memcpy(&mode, &fpscr, sizeof mode);
    return mode;
}

static inline void bryl_fpmode_write(t_bryl_fpmode mode)
{
    double fpscr;
    std::memcpy(&fpscr, &mode, sizeof fpscr);
    __asm__ __volatile__("mtfsf 0xff, %0" : : "d"(fpscr));
}

#elif defined(__s390x__)

/* z/Architecture (Debian's s390x): FPC = 0.  Binary rounding to nearest,
   ties to even (bits 29-31 in IBM's numbering, the register's low three
   bits), every IEEE exception masked (the mask byte), the flags byte and
   the data-exception code clear.  Its binary arithmetic has no flush mode:
   with the rounding mode and the masks set, every result is IEEE's,
   subnormals included.  efpc and sfpc move the whole 32-bit register, so
   the host gets its rounding (binary and decimal), masks and flags back as
   they were. */
static constexpr t_bryl_fpmode BRYL_FPMODE_MODEL = 0;

static inline t_bryl_fpmode bryl_fpmode_read(void)
{
    std::uint32_t mode;
    __asm__ __volatile__("efpc %0" : "=d"(mode));
    return mode;
}

static inline void bryl_fpmode_write(t_bryl_fpmode mode)
{
    __asm__ __volatile__("sfpc %0" : : "d"((std::uint32_t)mode));
}

#elif defined(__EMSCRIPTEN__) || defined(__wasm__)

/* WebAssembly has no floating-point mode to set, read or restore: its
   arithmetic is IEEE 754 round to nearest, ties to even, always, with
   subnormals kept (no flush-to-zero, scalar and SIMD alike) and no traps
   or flags.  Nothing to save; the host's state cannot differ from the
   model's. */
static constexpr t_bryl_fpmode BRYL_FPMODE_MODEL = 0;

static inline t_bryl_fpmode bryl_fpmode_read(void)
{
    return 0;
}

static inline void bryl_fpmode_write(t_bryl_fpmode)
{
}

#else

/* Elsewhere the host's mode is taken as IEEE: there is no register to set.
   Soft-float ARM (Debian's armel) computes in libgcc's routines, always
   round to nearest with subnormals. */
static constexpr t_bryl_fpmode BRYL_FPMODE_MODEL = 0;

static inline t_bryl_fpmode bryl_fpmode_read(void)
{
    return 0;
}

static inline void bryl_fpmode_write(t_bryl_fpmode)
{
}

#endif

t_bryl_fpmode bryl_tilde_fpmode_enter(void)
{
    const t_bryl_fpmode host = bryl_fpmode_read();
    bryl_fpmode_write(BRYL_FPMODE_MODEL);
    return host;
}

void bryl_tilde_fpmode_leave(t_bryl_fpmode saved)
{
    bryl_fpmode_write(saved);
}
