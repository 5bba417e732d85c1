/* Module loading for the stand-in host (see loader.h). */

#include "loader.h"

#if defined(_WIN32)
#include <windows.h>
#else
#include <dlfcn.h>
#endif

namespace fake_pd
{

#if defined(_WIN32)

static void *open_library(const std::string &path, std::string *error)
{
    // A null HMODULE means failure; otherwise the handle travels as void * so callers need no
    // Windows types.
    HMODULE h = LoadLibraryA(path.c_str());
    if (!h)
        *error = path + ": LoadLibrary failed, error " + std::to_string((unsigned long)GetLastError());
    return (void *)h;
}

void *module_symbol(void *handle, const std::string &symbol)
{
    return (void *)GetProcAddress((HMODULE)handle, symbol.c_str());
}

#else

// RTLD_LOCAL keeps a module's symbols from resolving references in libraries loaded later, so they
// are reached through the handle.
static void *open_library(const std::string &path, std::string *error)
{
    /* RTLD_NOW: an unresolved host symbol is an error now, not a crash later */
    void *h = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!h)
    {
        // dlerror clears its message once read, so the single result is kept and then tested.
        const char *why = dlerror();
        *error = why ? why : path + ": dlopen failed";
    }
    return h;
}

void *module_symbol(void *handle, const std::string &symbol)
{
    return dlsym(handle, symbol.c_str());
}

#endif

// *error is written only on failure, so error must point to a string and success leaves its old
// text.
void *load_module(const std::string &path, const std::string &setup_symbol, std::string *error)
{
    void *h = open_library(path, error);
    // open_library has already filled *error.
    if (!h)
        return 0;
    void *setup = module_symbol(h, setup_symbol);
    if (!setup)
    {
        *error = path + ": no exported " + setup_symbol;
        return 0;
    }
    ((void (*)(void))setup)();
    // setup returns nothing, so a handle here means it was found and ran, not that it succeeded.
    return h;
}

} // namespace fake_pd
