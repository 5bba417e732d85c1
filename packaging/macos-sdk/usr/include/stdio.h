/* Stand-in for the SDK's <stdio.h>: the host's header needs only the FILE
   type, for prototypes the module never calls. */
#ifndef BRYL_STANDIN_STDIO_H
#define BRYL_STANDIN_STDIO_H
typedef struct __sFILE FILE;
#endif
