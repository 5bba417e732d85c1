# bryl~ - built with Pd's standard build system, pd-lib-builder, as Debian
# ships it (package pd-lib-builder).
#
#   make                    build bryl~.pd_linux (bryl~.dll with PLATFORM=x86_64-w64-mingw32)
#   make install            install bryl~/ into PDLIBDIR (Linux default: /usr/local/lib/pd-externals), honours DESTDIR
#   make check              build, then run every test against the built module, the suites side
#                           by side (needs the repository's tests/; JOBS=N, SUITES='GLOB...')
#   make check-sanitize     every test again, against a sanitizer build (build/sanitize/)

lib.name = bryl~

class.sources = src/bryl~.cpp
bryl~.class.sources = src/bryl_model.cpp src/bryl_channels.cpp

datafiles = bryl~-help.pd bryl~-multichannel.pd bryl~-meta.pd README.md LICENSE
# The documents the README links to.
datadirs = docs

# Optimisation and warnings are the user's to choose ...
CFLAGS ?= -O3 -fomit-frame-pointer -Wall -Wextra -Wshadow
# ... but the model's arithmetic is not: whatever CFLAGS says, no fast-math
# and no contraction of a product and a sum into one fused rounding.  The
# sources refuse to build with -ffast-math, and with any wider evaluation.
override CFLAGS += -fno-fast-math -ffp-contract=off
cflags = -std=c++17 -fvisibility=hidden -fvisibility-inlines-hidden -fno-exceptions -fno-rtti
# The module needs nothing from the C++ runtime library; do not link it in.
# (--as-needed is for GNU linkers, on Linux and Windows; Apple's linker does
# not know it.)
define forLinux
  ldflags += -Wl,--as-needed
endef
# 64-bit ARM Linux: GCC makes an atomic operation a call into libgcc, whose
# helpers ask the C library (__getauxval) at load time whether the CPU has
# LSE atomics.  Setup's once-guard is the module's one atomic; inline, it
# needs nothing but Pd's functions, as everywhere else.
# (target.arch and system are pd-lib-builder's, known when cflags is expanded.)
cflags += $(if $(filter aarch64,$(target.arch)),$(if $(filter Linux,$(system)),-mno-outline-atomics))
# 32-bit x86 computes on the x87 unit by default, in extended precision;
# the model's binary32/binary64 rounding needs SSE2 arithmetic.  32-bit
# Windows promises only 4-byte stack alignment when the host calls in:
# functions that keep 16-byte values on the stack realign it themselves.
# (target.arch is pd-lib-builder's; cflags is expanded after it is known.)
cflags += $(if $(filter i%86,$(target.arch)),-msse2 -mfpmath=sse -mincoming-stack-boundary=2)

# 32-bit ARM (the package's build: PLATFORM=arm-linux-gnueabihf): ARMv6 with
# VFPv2, in ARM state, so that one module runs on every hard-float ARM from
# the first Raspberry Pi on.  Debian's tool chain defaults to ARMv7 and
# Thumb-2, and its startup files are built that way: the module is linked
# without them (it has no use for them; the loader runs its initialisers
# from .init_array all the same), so nothing built for ARMv7 gets in.
# VFP only, never NEON: NEON always flushes subnormals to zero.
ifeq ($(PLATFORM),arm-linux-gnueabihf)
arm.flags = -march=armv6 -marm -mfpu=vfp -mfloat-abi=hard
cflags += $(arm.flags)
ldflags += $(arm.flags) -nostartfiles
endif

# 32-bit ARM without an FPU (Debian's armel, soft-float): every
# floating-point operation is a call to one of libgcc's routines
# (__aeabi_dadd, __aeabi_d2f, ...), which would make the module need
# libgcc_s.so.1 beside Pd's functions.  They are linked into the module
# instead (hidden, as libgcc.a has them): the arithmetic that ships is the
# arithmetic that was tested, whatever libgcc the machine has.
# (target.arch and target.triplet are pd-lib-builder's, known when ldflags
# is expanded.)
ldflags += $(if $(filter arm,$(target.arch)),$(if $(filter gnueabi,$(lastword $(target.triplet))),-static-libgcc))

# 64-bit Windows: the AVX2 path's 256-bit values may be spilled to stack
# slots the compiler takes to be 32-byte aligned, and MinGW aligns the stack
# to 16 bytes only.  The assembler writes every aligned vector move in its
# unaligned form, which cannot fault and costs nothing on aligned data.
# (pd-lib-builder evaluates forWindows once it knows the target.)
define forWindows
  ldflags += -Wl,--as-needed
  ifeq ($(firstword $(target.triplet)),x86_64)
    cflags += -Wa,-muse-unaligned-vector-move
  endif
endef

# macOS: pd-lib-builder's own bundle flags (-bundle, -undefined suppress
# -flat_namespace: the host's functions are bound when Pd loads the bundle,
# -lc, -arch).  clang++ would add the C++ runtime to the link; the module
# uses none of it.  The oldest macOS the bundle runs on, for the compiler
# and the linker: 10.9 on Intel (raised to 11, the first with Apple Silicon,
# for arm64).  The module calls no C library function, and clang would turn
# the zeroing of a new object's record into a call to bzero: -fno-builtin
# keeps it a loop of stores (nothing else in the code changes), so that the
# bundle needs nothing from its host but Pd's functions, as on Linux.  For
# the same reason no stack protector, which clang for macOS turns on by
# default and which imports its guard and failure handler from libSystem:
# the double-precision build's perform routine keeps a buffer of samples
# on the stack (the single-precision bundle has no such function and stays
# the same, byte for byte), and the modules for Linux and Windows have none
# either.
define forDarwin
  cflags += -mmacosx-version-min=10.9 -fno-builtin -fno-stack-protector
  ldflags += -nostdlib++ -mmacosx-version-min=10.9
endef

# The repository's tests judge the module as it ships, built against Pd
# 0.55.2's m_pd.h (fetched by scripts/fetch-pd): `make check` builds with it
# unless PDINCLUDEDIR says otherwise.  (A plain `make` uses the installed
# m_pd.h; the objects are compiled again when the header changes, below.)
ifneq ($(filter check check-sanitize,$(MAKECMDGOALS)),)
ifneq ($(wildcard scripts/fetch-pd),)
# (Asked once: `?=` would ask scripts/fetch-pd again at every expansion.)
ifeq ($(origin PDINCLUDEDIR),undefined)
PDINCLUDEDIR := $(shell bash scripts/fetch-pd --include)
endif
export PDINCLUDEDIR
endif
endif

# pd-lib-builder: the copy beside this Makefile where there is one (the
# Sources package carries it), else the installed one (Debian: package
# pd-lib-builder).
PDLIBBUILDER_DIR ?= $(if $(wildcard Makefile.pdlibbuilder),.,/usr/share/pd-lib-builder)
include $(PDLIBBUILDER_DIR)/Makefile.pdlibbuilder

# The objects remember which m_pd.h they were compiled against: a build
# asked for against another one (`make` with the installed Pd's, then `make
# check` with Pd 0.55.2's, or the other way round) compiles them again,
# whatever their dates say.  The stamp holds the header's path and checksum
# and changes only when they do.
bryl.header := $(firstword $(wildcard $(PDINCLUDEDIR)/m_pd.h))
bryl.stamp := src/.m_pd.h-used
bryl.used := $(bryl.header) $(if $(bryl.header),$(shell cksum <"$(bryl.header)"))
ifneq ($(bryl.used),$(shell cat $(bryl.stamp) 2>/dev/null))
  $(shell echo '$(bryl.used)' >$(bryl.stamp))
endif
$(all.objects): $(bryl.stamp)

# MinGW's linker writes the time of the link into each DLL's headers; leave
# it out, so that the same sources always give the same DLL, byte for byte.
ifeq ($(system), Windows)
bryl~.class.ldflags += -Wl,--no-insert-timestamp
endif

# The tests live in the repository, not in the Sources package.
.PHONY: check check-sanitize have-tests
have-tests:
	@test -f tests/run.sh || { echo "make: the tests are not in this package; they need the bryl~ repository (tests/, bench/, scripts/)" >&2; exit 1; }

# The suites run side by side, as many at once as the machine has cores,
# unless the make that runs them was given -j (JOBS=N says how many, and
# JOBS=1 runs them one after another).  SUITES='GLOB...' runs just those.
JOBS ?= $(shell nproc 2>/dev/null || echo 2)
bryl.jobs = $(if $(filter -j% --jobserver%,$(MAKEFLAGS)),,-j$(JOBS))
check: have-tests all
	+$(MAKE) -C tests --no-print-directory --output-sync=target $(bryl.jobs) check

# The same tests against a build under AddressSanitizer and
# UndefinedBehaviorSanitizer, made out of the tree in build/sanitize/.
check-sanitize: have-tests
	+BRYL_MAKE_JOBS="$(bryl.jobs)" bash tests/sanitize/run
