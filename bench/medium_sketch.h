/* The AVX-512 path's medium alone, for its time (medium_sketch.cpp). */

#ifndef BRYL_MEDIUM_SKETCH_H
#define BRYL_MEDIUM_SKETCH_H

/* Rows of this many doubles each, two of them. */
constexpr int MEDIUM_SKETCH_ROW = 8 * 13 + 8;

/* Whether this CPU can run the sketch (AVX-512 F, DQ, BW, VL). */
bool medium_sketch_available(void);
/* Advances the two rows at `rows` by `samples` samples. */
void medium_sketch(double *rows, int samples);

#endif
