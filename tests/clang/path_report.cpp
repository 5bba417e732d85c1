/* Linked into the clang suite's builds forced to one path, beside
   tests/path/force.cpp: exports which path the block and the step run, as
   force.cpp does for Windows test DLLs, so that golden_run --path fails a
   forced build that quietly ran another path (tests/clang/run). */

#include "bryl_model.h"

#define BRYL_TEST_EXPORT extern "C" __attribute__((visibility("default")))

BRYL_TEST_EXPORT const char *bryl_tilde_test_block_path(void)
{
    return bryl_tilde_path_name(bryl_tilde_path());
}

BRYL_TEST_EXPORT const char *bryl_tilde_test_step_path(void)
{
    return bryl_tilde_path_name(bryl_tilde_step_path());
}
