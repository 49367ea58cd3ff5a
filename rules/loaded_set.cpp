// The rules set in use as the loader keeps it, and a set held aside while a
// reload loads the next one.
#include "rules/loaded_set.h"

#include "qorv/current_script.h"
#include "qorv/string_map.h"
#include "qorv/whitelist.h"
#include "rules/walk_index.h"
#include "shared-storage/in_place.h"

#include <cstdio>
#include <cstring>

namespace qorv::loading {

// The set in use is spread over globals of several modules; detaching gathers them into one
// held_set, and attaching puts them back. Releasing a held set frees what it owns, and emptying
// the current set is a detach followed by that release. Memory has one owner at a time: each move
// clears the region, whitelist and map pointers it took from, so nothing is freed twice. The form
// records, one per part, tell which file each part came from and travel with the set.
form_record forms[2];
held_set held_old;

namespace {

// Takes the script map in use out of use.
script_map_hold take_script_map()
{
    qorv_script_rules_t &s = qorv_script_rules;
    script_map_hold h{s.map_region, s.map_release, s.map};
    s.map_region = nullptr;
    s.map_release = nullptr;
    s.map = nullptr;
    return h;
}

// An all-zero map has no table to free, which is also the state detach leaves behind in the
// compiled database's whitelist.
bool map_is_zero(const map_ptr_t *map)
{
    static const map_ptr_t zero = {};
    return std::memcmp(map, &zero, sizeof zero) == 0;
}

} // namespace

const char *form_name(int form)
{
    switch (form) {
    case QORV_FORM_MAPPED:
        return "mapped dump";
    case QORV_FORM_COPY:
        return "relocated copy";
    case QORV_FORM_COMPILED:
        return "compiled pattern database";
    default:
        return "none";
    }
}

void set_form(int part, int form, const char *path)
{
    form_record &f = forms[part];
    f.form = form;
    size_t n = path == nullptr ? 0 : strnlen(path, path_size - 1);
    std::memcpy(f.path, path == nullptr ? "" : path, n);
    f.path[n] = '\0';
    // The identity is that of the stored path at this moment; with no form in use nothing is
    // examined and the record stays not present.
    f.id = form == QORV_FORM_NONE ? file_id{} : identify(f.path);
}

void put_script_map(script_map_hold &h)
{
    qorv_script_rules_t &s = qorv_script_rules;
    s.map_region = h.region;
    s.map_release = h.release;
    s.map = h.map;
    // Emptied so that a later release of the same hold does not free the region now in use.
    h = script_map_hold{};
}

void detach(held_set &h)
{
    h.rules_region = qorv_loaded_db.rules_region;
    h.rules_region_free = qorv_loaded_db.rules_region_free;
    qorv_loaded_db.rules_region =
        nullptr; // rules_region_free keeps its value, as a release leaves it
    h.root = qorv_loaded_root;
    // With the compiled database the root points at the shared empty_global_data, whose whitelist
    // is held by value. Its bytes are moved out and zeroed here so that the next load can fill the
    // same object without touching the held whitelist.
    h.compiled = qorv_loaded_root.global_data == &qorv_loaded_db.empty_global_data;
    std::memcpy(&h.compiled_wl, &qorv_loaded_db.empty_global_data.rules_whitelist,
                sizeof h.compiled_wl);
    std::memset(&qorv_loaded_db.empty_global_data.rules_whitelist, 0, sizeof h.compiled_wl);
    qorv_loaded_root_clear();
    h.pd = qorv::pd_detach();
    h.script_map = take_script_map();
    h.version = qorv_get_database_version();
    std::snprintf(h.db_path, sizeof h.db_path, "%s", qorv_get_current_db_path());
    std::memcpy(h.forms, forms, sizeof forms);
    h.wl_global = qorv_rules_wl.global_entry;
    h.cur_wl_entry = qorv_cur_php_file.wl_entry;
    std::snprintf(h.generation, sizeof h.generation, "%s", qorv::data_generation());
}

// Overwrites the globals without freeing what they own, so the set in use must have been detached
// or released before.
void attach(held_set &h)
{
    qorv_loaded_db.rules_region = h.rules_region;
    qorv_loaded_db.rules_region_free = h.rules_region_free;
    std::memcpy(&qorv_loaded_db.empty_global_data.rules_whitelist, &h.compiled_wl,
                sizeof h.compiled_wl);
    qorv_loaded_root = h.root;
    // The walk index went with the detach; without memory the checks walk the records.
    (void)qorv::build_walk_index();
    qorv::pd_attach(h.pd);
    put_script_map(h.script_map);
    qorv_set_database_version(h.version);
    qorv_set_current_db_path(h.db_path);
    std::memcpy(forms, h.forms, sizeof forms);
    qorv_rules_wl.global_entry = h.wl_global;
    qorv_set_cur_php_wl_entry(h.cur_wl_entry);
    qorv::set_data_generation(h.generation);
    h = held_set{};
}

void release_whitelist(map_ptr_t *map)
{
    qorv_free_rules_whitelist(map);
    if (!map_is_zero(map))
        map_deinit_(QORV_AT(map, table));
}

void release(held_set &h)
{
    // Kept across the freeing of the whitelist and put back after it, so that releasing a set held
    // aside leaves the pointers of the set in use as they were.
    const void *global = qorv_rules_wl.global_entry;
    const void *entry = qorv_cur_php_file.wl_entry;
    // The root of a compiled set is the shared object, which may by now hold another set's
    // whitelist, so only the saved copy is freed.
    if (h.compiled) {
        release_whitelist(&h.compiled_wl);
    } else if (qorv_global_data *root = h.root.global_data) {
        release_whitelist(QORV_AT(root, rules_whitelist));
        std::memset(root, 0, sizeof *root);
    }
    qorv_rules_wl.global_entry = global;
    qorv_set_cur_php_wl_entry(entry);
    // Comes after the whitelist and root are dealt with, since the root may lie inside this
    // region.
    if (h.rules_region != nullptr)
        h.rules_region_free(h.rules_region);
    if (h.script_map.region != nullptr && h.script_map.release != nullptr)
        h.script_map.release(h.script_map.region);
    qorv::pd_release(h.pd);
    h = held_set{};
}

void release_current()
{
    held_set h;
    detach(h);
    // Cleared before the release, which restores whatever values it finds: otherwise both could be
    // left pointing into the freed whitelist.
    qorv_rules_wl.global_entry = nullptr;
    qorv_set_cur_php_wl_entry(nullptr);
    qorv_reset_script_rules();
    release(h);
    set_form(QORV_PART_RULES, QORV_FORM_NONE, "");
    set_form(QORV_PART_SCRIPT_MAP, QORV_FORM_NONE, "");
}

// Path and identity must both agree: a dump replaced under the same name has another identity, so
// the held mapping does not stand for it.
bool held_mapping_of(int part, const char *path)
{
    const form_record &f = held_old.forms[part];
    return f.form == QORV_FORM_MAPPED && std::strcmp(f.path, path) == 0 && f.id == identify(path);
}

} // namespace qorv::loading
