// What the embedding calls share among their files: their own copy of the
// current script's name, and whether anything is loaded.
#ifndef QORV_CORE_EMBED_SCRIPT_H
#define QORV_CORE_EMBED_SCRIPT_H

namespace qorv {

// Makes `name` the current script, from a copy that lives as long as the
// core may use it (cut to QORV_SCRIPT_NAME_SIZE - 1 bytes). Never allocates.
void embed_set_script(const char *name);

// Whether a database of either form is loaded.
bool embed_loaded();

} // namespace qorv

#endif
