// The embedding calls' own copy of the current script's name, shared by the
// call preparation and the one-shot check of a tool.
#ifndef QORV_CORE_EMBED_SCRIPT_H
#define QORV_CORE_EMBED_SCRIPT_H

namespace qorv {

// Makes `name` the current script, from a copy that lives as long as the
// core may use it (cut to QORV_SCRIPT_NAME_SIZE - 1 bytes). Never allocates.
void embed_set_script(const char *name);

} // namespace qorv

#endif
