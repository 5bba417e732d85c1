/* Linked into a test build of the module, beside the shipped object files:
   the strong definition of the hook that the model's weak one gives way to,
   so that this build runs one code path (BRYL_FORCED_PATH) on every call.
   If the CPU lacks that path, the module falls back to the portable one. */

#include "bryl_model.h"

extern "C" int bryl_tilde_path_forced(void)
{
    return BRYL_FORCED_PATH;
}
