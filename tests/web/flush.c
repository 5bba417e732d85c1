/* A thread that flushes subnormals, as some browser engines run an
   AudioWorklet: preloaded into node (LD_PRELOAD), it sets flush-to-zero and
   denormals-are-zero in MXCSR when the process starts, before node's own
   threads exist, so that every thread (and the WebAssembly code the engine
   compiles for it) runs so.  tests/web/run builds it; x86-64 only. */
#include <xmmintrin.h>

__attribute__((constructor)) static void flush_subnormals(void)
{
    _mm_setcsr(_mm_getcsr() | 0x8000 | 0x0040); /* FTZ, DAZ */
}
