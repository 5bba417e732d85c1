/* Stand-in for the SDK's <stdlib.h>: the compiler's <mm_malloc.h> (included
   by its SSE headers) declares _mm_malloc and _mm_free with these.  The
   module calls none of them. */
#ifndef BRYL_STANDIN_STDLIB_H
#define BRYL_STANDIN_STDLIB_H
#include <stddef.h>
#ifdef __cplusplus
extern "C" {
#endif
void *malloc(size_t size);
void free(void *p);
int posix_memalign(void **p, size_t alignment, size_t size);
#ifdef __cplusplus
}
#endif
#endif
