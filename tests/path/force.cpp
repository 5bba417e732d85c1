/* Linked into a test build of the module, beside the shipped object files:
   the strong definition of the hook that the model's weak one gives way to,
   so that this build runs one code path (BRYL_FORCED_PATH) on every call.
   If the CPU lacks that path, the module falls back to the portable one.
   BRYL_PATH_AUTO forces nothing: the CPU check chooses, as in the shipped
   module.

   A Windows test DLL also exports which path the block and the step run,
   since the stand-in host cannot see inside the DLL any other way
   (tests/cross/run asks it with golden_run --path). */

#include "bryl_model.h"

extern "C" int bryl_tilde_path_forced(void)
{
    return BRYL_FORCED_PATH;
}

#if defined(_WIN32)
extern "C" __declspec(dllexport) const char *bryl_tilde_test_block_path(void)
{
    return bryl_tilde_path_name(bryl_tilde_path());
}

extern "C" __declspec(dllexport) const char *bryl_tilde_test_step_path(void)
{
    return bryl_tilde_path_name(bryl_tilde_step_path());
}
#endif
