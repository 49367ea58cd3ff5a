// The rules set in use as the loader keeps it: the form and file of each of
// its databases, and a whole set taken out of use (held) while a reload loads
// the next one, put back when that fails and released when it succeeds.
#ifndef QORV_RULES_LOADED_SET_H
#define QORV_RULES_LOADED_SET_H

#include "qorv/loader.h"
#include "qorv/script_rules.h"
#include "rules/load_files.h"
#include "rules/pd_hold.h"

#include <cstdlib>

namespace qorv::loading {

// The form of one database in use, the file it came from and that file's
// identity when it was loaded.
struct form_record {
    int form = QORV_FORM_NONE;
    char path[path_size] = {};
    file_id id;
};

extern form_record forms[2]; // QORV_PART_RULES, QORV_PART_SCRIPT_MAP

// The debug log's name of a QORV_FORM_ value.
const char *form_name(int form);

// Records that database `part` is now in `form`, from `path`.
void set_form(int part, int form, const char *path);

// The script map of a set, taken out of the script rules' state.
struct script_map_hold {
    void *region = nullptr;
    brp_release_fn release = nullptr;
    map_ptr_t *map = nullptr;
};

// Puts a held script map in use (none may be) and empties the hold.
void put_script_map(script_map_hold &h);

// Everything a load made, taken out of the process-wide state.
struct held_set {
    void *rules_region = nullptr;
    brp_release_fn rules_region_free = free;
    qorv_loaded_root_t root = {};
    bool compiled = false; // root is the loader's stand-in; its whitelist is below
    map_ptr_t compiled_wl = {};
    qorv::pd_held pd;
    script_map_hold script_map;
    int version = 0;
    char db_path[path_size] = {};
    form_record forms[2];
    const void *wl_global = nullptr;
    const void *cur_wl_entry = nullptr;
    char generation[qorv::generation_max + 2] = {};
};

extern held_set held_old; // the set in use while a reload loads the next one

// Moves the set in use into `h`; afterwards nothing is loaded.
void detach(held_set &h);

// Puts a detached set back in use; nothing may be loaded.
void attach(held_set &h);

// Releases the whitelist map of a root (or of the stand-in).
void release_whitelist(map_ptr_t *map);

// Releases a detached set. The whitelist state shared by every set (the
// global entry and the current script's entry) is left alone.
void release(held_set &h);

// Releases everything loaded; the state returns to empty.
void release_current();

// Whether the held set has the mapped dump `path`, unchanged since it was
// mapped, in form `part`. A reload that would map the same file again takes
// the held mapping over instead: the file cannot be mapped twice at its
// address.
bool held_mapping_of(int part, const char *path);

} // namespace qorv::loading

#endif
