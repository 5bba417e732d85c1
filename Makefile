# bryl~ - built with Pd's standard build system, pd-lib-builder, as Debian
# ships it (package pd-lib-builder).
#
#   make                    build bryl~.pd_linux (bryl~.dll with PLATFORM=x86_64-w64-mingw32)
#   make install            install into PDLIBDIR (default: Pd's extra folder), honours DESTDIR
#   make check              build, then run every test against the built module
#   make check-sanitize     every test again, against a sanitizer build (build/sanitize/)

lib.name = bryl~

class.sources = src/bryl~.cpp
bryl~.class.sources = src/bryl_model.cpp

datafiles = bryl~-help.pd bryl~-meta.pd README.md LICENSE

# Optimisation and warnings are the user's to choose ...
CFLAGS ?= -O3 -fomit-frame-pointer -Wall -Wextra -Wshadow
# ... but the model's arithmetic is not: whatever CFLAGS says, no fast-math
# and no contraction of a product and a sum into one fused rounding.  The
# sources refuse to build with -ffast-math, and with any wider evaluation.
override CFLAGS += -fno-fast-math -ffp-contract=off
cflags = -std=c++17 -fvisibility=hidden -fvisibility-inlines-hidden -fno-exceptions -fno-rtti
# The module needs nothing from the C++ runtime library; do not link it in.
ldflags = -Wl,--as-needed

# 64-bit Windows: the AVX2 path's 256-bit values may be spilled to stack
# slots the compiler takes to be 32-byte aligned, and MinGW aligns the stack
# to 16 bytes only.  The assembler writes every aligned vector move in its
# unaligned form, which cannot fault and costs nothing on aligned data.
# (pd-lib-builder evaluates forWindows once it knows the target.)
define forWindows
  ifeq ($(firstword $(target.triplet)),x86_64)
    cflags += -Wa,-muse-unaligned-vector-move
  endif
endef

PDLIBBUILDER_DIR ?= /usr/share/pd-lib-builder
include $(PDLIBBUILDER_DIR)/Makefile.pdlibbuilder

.PHONY: check
check: all
	$(MAKE) -C tests check

# The same tests against a build under AddressSanitizer and
# UndefinedBehaviorSanitizer, made out of the tree in build/sanitize/.
.PHONY: check-sanitize
check-sanitize:
	bash tests/sanitize/run
