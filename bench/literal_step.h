/* The sample step written literally in scalar C++: the benchmarks' baseline. */

#ifndef BRYL_LITERAL_STEP_H
#define BRYL_LITERAL_STEP_H

#include "bryl_model.h"

float literal_step(t_bryl_model *m, float in);

#endif
