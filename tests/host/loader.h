/* Loading a module into the stand-in host: open the library and call its
   setup function, as the host's loader does.  dlopen on POSIX (the program
   must export the host functions, e.g. be linked with -rdynamic),
   LoadLibrary on Windows (the module imports them from pd.dll). */

#ifndef FAKE_PD_LOADER_H
#define FAKE_PD_LOADER_H

#include <string>

namespace fake_pd
{

/* The setup function's name for a class name, as the host derives it:
   "bryl~" -> "bryl_tilde_setup".  (Inline: every loader shares it.) */
inline std::string setup_name(const std::string &class_name)
{
    std::string s;
    for (char ch : class_name)
        s += ch == '~' ? std::string("_tilde") : std::string(1, ch);
    return s + "_setup";
}

/* Open the library at path, look up setup_symbol and call it.  Returns the
   library's handle (it stays loaded), or 0 with the reason in *error. */
void *load_module(const std::string &path, const std::string &setup_symbol, std::string *error);

/* Look up another exported symbol of a loaded module; 0 if it has none. */
void *module_symbol(void *handle, const std::string &symbol);

} // namespace fake_pd

#endif
