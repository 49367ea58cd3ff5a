// Loading, reloading and releasing the rules databases: the choice of the
// files and forms, under the lock, and the switch between sets. What a load
// reads and watches is in rules/load_files.cpp, the set in use and the one
// held during a reload in rules/loaded_set.cpp.
#include "qorv/loader.h"

#include "qorv/current_script.h"
#include "qorv/db_location.h"
#include "qorv/log_file.h"
#include "qorv/region.h"
#include "qorv/script_rules.h"
#include "qorv/string_map.h"
#include "qorv/whitelist.h"
#include "rules/expression_run.h"
#include "rules/load_files.h"
#include "rules/loaded_set.h"
#include "rules/rules_check.h"
#include "shared-storage/in_place.h"
#include "shared-storage/file_io.h"
#include "util/data_dir.h"
#include "util/install_layout.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

qorv_loaded_db_t qorv_loaded_db = {nullptr, free, {}};

namespace {

using namespace qorv::loading;
namespace layout = qorv::layout;

// The rules lock file, opened read-only for a shared lock; the lock goes
// with the owner.
class rules_lock {
public:
    bool open()
    {
        install_path path(layout::lock_file);
        return lock_.open(path.text, qorv::record_lock::shared);
    }

    bool lock() { return lock_.lock(); }

private:
    qorv::record_lock lock_;
};

watch_list loaded_watch;    // what the set in use was loaded from
watch_list attempted_watch; // what the last failed reload saw
watch_list load_watch;      // filled by each load, under the lock

void log_line(const char *fmt, const char *a, const char *b = "", const char *c = "")
{
    if (const char *log = qorv_get_debug_log_path())
        qorv_write_debug_log(log, QORV_LOG_LINE, fmt, a, b, c);
}

// Why a file of the rules database was refused, for the debug log.
constexpr char not_restorable[] = "not a restorable dump (format, size, checksum or relocations)";
constexpr char not_mappable[] = "not a mapped dump of its file, or its address is taken";
constexpr char unsound[] = "a pointer of its records leaves the region";
constexpr char null_root[] = "its root pointer is null";

// Names a refused file and the reason in the debug log; the load goes on (or
// fails) exactly as it would without the log.
void log_refused(const char *kind, const char *path, const char *why)
{
    log_line("refused %s %s: %s", kind, path, why);
}

void publish_root(qorv_global_data *root)
{
    qorv_loaded_root.global_data = root;
    qorv_loaded_root_cache_members();
}

void read_whitelist(qorv_global_data *root, const qorv_global_copy_args *args)
{
    char path[path_size];
    whitelist_path(path, args);
    qorv_read_whitelist_from_file2(QORV_AT(root, rules_whitelist), path, -1);
}

// Loads the script map and records which form it came in.
void load_script_map()
{
    data_file held_path(layout::script_map_mapped);
    if (held_mapping_of(QORV_PART_SCRIPT_MAP, held_path.text) && held_old.script_map.map != nullptr)
        put_script_map(held_old.script_map);
    else
        qorv_load_script_rules();
    const qorv_script_rules_t &s = qorv_script_rules;
    if (s.map == nullptr) {
        set_form(QORV_PART_SCRIPT_MAP, QORV_FORM_NONE, "");
        return;
    }
    bool mapped = s.map_release == mmapdumpfile_free;
    data_file path(mapped ? layout::script_map_mapped : layout::script_map);
    set_form(QORV_PART_SCRIPT_MAP, mapped ? QORV_FORM_MAPPED : QORV_FORM_COPY, path.text);
    log_line("script map %s: %s%s", path.text, form_name(forms[QORV_PART_SCRIPT_MAP].form));
}

int fail(int status)
{
    release_current();
    return status;
}

// Reads the generation link once and takes every file of the load from the
// generation it names (or from the directory itself when it has no link).
// False for a link that names no generation.
bool choose_generation()
{
    char sub[qorv::generation_max + 2];
    qorv::generation_state g = qorv::read_generation(sub, sizeof sub);
    qorv::set_data_generation(g == qorv::generation_state::found ? sub : "");
    if (g == qorv::generation_state::malformed) {
        log_refused("generation link", install_path(layout::generation_link).text,
                    "not a link to generations/NUMBER");
        return false;
    }
    return true;
}

// The root of a restored region: pointer number 0, or null.
qorv_global_data *region_root(void *region)
{
    return static_cast<qorv_global_data *>(
        brp_get_pointer_with_number(static_cast<brp_region *>(region), 0));
}

// Whether the records of a restored region, reached from `root`, can be
// followed safely: every pointer stays inside it. A null root passes (it is
// reported by its own status). Sets *needs_fix to whether the byte-order fix
// would change any expression.
bool region_is_sound(void *region, const qorv_global_data *root, bool *needs_fix)
{
    *needs_fix = false;
    return root == nullptr ||
           qorv::rules_database_sound(root, region,
                                      brp_get_region_size(static_cast<brp_region *>(region)),
                                      needs_fix);
}

// Publishes the root of the region in use and prepares it for matching.
// `root` is the region's pointer number 0, taken once by the caller; it has
// passed region_is_sound, which said whether the byte-order fix has anything
// to do (`needs_fix`): a database all in host order is not walked again.
int finish_rules_load(const qorv_global_copy_args *args, qorv_global_data *root, bool needs_fix)
{
    if (root == nullptr) {
        log_refused("rules database", forms[QORV_PART_RULES].path, null_root);
        return fail(QORV_LOAD_EMPTY_ROOT);
    }
    // Expressions in host order first: publishing plans their runs.
    if (needs_fix)
        qorv_rules_fix_byte_order(root);
    publish_root(root);
    // The whitelist map stored in the dump is never used: it is rebuilt here.
    qorv::in_place::zero_if_needed(QORV_AT(root, rules_whitelist), sizeof(map_ptr_t));
    read_whitelist(root, args);
    load_script_map();
    return QORV_LOAD_OK;
}

// Restores the plain dump at `path` as the region in use and takes its root.
// False when the restore or the region's records fail; the debug log says which.
bool use_plain_dump(const char *path, qorv_global_data **root, bool *needs_fix)
{
    qorv_loaded_db.rules_region = brp_restore_dump(path, BRP_DUMP_KEY);
    qorv_loaded_db.rules_region_free = free;
    if (qorv_loaded_db.rules_region == nullptr) {
        log_refused("plain dump", path, not_restorable);
        return false;
    }
    *root = region_root(qorv_loaded_db.rules_region);
    if (!region_is_sound(qorv_loaded_db.rules_region, *root, needs_fix)) {
        log_refused("plain dump", path, unsound);
        return false;
    }
    return true;
}

// Makes a restored (or taken over) mapped dump the region in use.
int adopt_mapped(const qorv_global_copy_args *args, brp_region *region, brp_release_fn release,
                 const char *path, qorv_global_data *root, bool needs_fix)
{
    qorv_loaded_db.rules_region = region;
    qorv_loaded_db.rules_region_free = release;
    set_form(QORV_PART_RULES, QORV_FORM_MAPPED, path);
    log_line("rules database %s: %s%s", path, form_name(QORV_FORM_MAPPED));
    return finish_rules_load(args, root, needs_fix);
}

int load_explicit(const qorv_global_copy_args *args)
{
    // The lock is held only while the dump is read.
    qorv_global_data *root = nullptr;
    bool needs_fix = true;
    bool ok;
    {
        rules_lock lock;
        if (!lock.open())
            return QORV_LOAD_NO_LOCK_FILE;
        if (!lock.lock())
            return QORV_LOAD_LOCK_FAILED;
        if (!choose_generation())
            return fail(QORV_LOAD_NO_DATABASE);
        watch(load_watch, args);
        ok = use_plain_dump(args->dump_path, &root, &needs_fix);
    }
    if (!ok)
        return fail(QORV_LOAD_NO_DATABASE);
    set_form(QORV_PART_RULES, QORV_FORM_COPY, args->dump_path);
    log_line("rules database %s: %s%s", args->dump_path, form_name(QORV_FORM_COPY));
    return finish_rules_load(args, root, needs_fix);
}

int load(const qorv_global_copy_args *args)
{
    qorv_set_database_version(0);
    set_form(QORV_PART_RULES, QORV_FORM_NONE, "");
    set_form(QORV_PART_SCRIPT_MAP, QORV_FORM_NONE, "");
    load_watch.valid = false;

    if (args != nullptr && args->dump_path != nullptr)
        return load_explicit(args);

    // The shared lock is taken before any file is chosen and held to the
    // end, so that the choice, the reads and the recorded identities all see
    // one state of the directory. Without a lock file only the forms that
    // need no lock (the compiled and the mapped database) can be loaded.
    rules_lock lock;
    bool locked = false;
    if (lock.open()) {
        if (!lock.lock())
            return fail(QORV_LOAD_NO_DATABASE);
        locked = true;
    }
    if (!choose_generation())
        return fail(QORV_LOAD_NO_DATABASE);
    watch(load_watch, args);

    if (qorv_pd_database_init() != 0) {
        qorv_set_database_version(1);
        set_form(QORV_PART_RULES, QORV_FORM_COMPILED, qorv_get_current_db_path());
        log_line("rules database %s: %s%s", qorv_get_current_db_path(),
                 form_name(QORV_FORM_COMPILED));
        qorv_global_data *root = &qorv_loaded_db.empty_global_data;
        std::memset(QORV_AT(root, rules_whitelist), 0, sizeof(map_ptr_t));
        qorv_loaded_root_clear();
        qorv_loaded_root.global_data = root;
        read_whitelist(root, args);
        load_script_map();
        return QORV_LOAD_OK;
    }

    if (qorv_get_debug_log_path() != nullptr) {
        if (const char *refused =
                qorv_choose_db_location(qorv_pd_get_versioned_path(), qorv_pd_get_top_path()))
            log_line("compiled pattern database %s: not usable%s%s", refused);
    }

    data_file versioned(layout::versioned_records);
    data_file top(layout::records_file);
    const char *chosen = qorv_choose_db_location(versioned.text, top.text);
    if (chosen == nullptr)
        return fail(QORV_LOAD_NO_DATABASE);
    qorv_set_current_db_path(chosen);

    char rules_path[path_size];
    char mapped_path[path_size];
    std::snprintf(rules_path, sizeof rules_path, "%s", chosen);
    if (std::snprintf(mapped_path, sizeof mapped_path, "%s%s", chosen, layout::mapped_suffix) >=
        (int)sizeof mapped_path)
        mapped_path[0] = '\0';

    struct stat rules_st, mapped_st;
    if (stat_wrap(rules_path, &rules_st) != 0)
        return fail(QORV_LOAD_NO_DATABASE);
    const char *passed_over = "";
    if (mapped_path[0] != '\0' && stat_wrap(mapped_path, &mapped_st) == 0) {
        if (mapped_st.st_mtime >= rules_st.st_mtime) {
            brp_release_fn release = nullptr;
            brp_region *region = brp_restore_mmap_dump(mapped_path, &release);
            if (region == nullptr && held_mapping_of(QORV_PART_RULES, mapped_path) &&
                held_old.rules_region != nullptr && !held_old.compiled) {
                // The set being replaced uses this very file: take its mapping
                // over, with a whitelist rebuilt below.
                region = static_cast<brp_region *>(held_old.rules_region);
                release = held_old.rules_region_free;
                qorv_global_data *old_root = held_old.root.global_data;
                release_whitelist(QORV_AT(old_root, rules_whitelist));
                held_old.rules_region = nullptr;
                held_old.root = {};
                // Its expressions were fixed when it was first loaded.
                return adopt_mapped(args, region, release, mapped_path, old_root, false);
            }
            // A mapped dump whose records do not hold together is treated
            // like one that cannot be restored: the plain dump is read.
            qorv_global_data *root = region != nullptr ? region_root(region) : nullptr;
            bool needs_fix = true;
            if (region != nullptr && region_is_sound(region, root, &needs_fix))
                return adopt_mapped(args, region, release, mapped_path, root, needs_fix);
            log_refused("mapped dump", mapped_path, region != nullptr ? unsound : not_mappable);
            if (region != nullptr)
                release(region);
            passed_over = " (the mapped dump could not be used)";
        } else {
            passed_over = " (the mapped dump is older)";
        }
    }

    qorv_global_data *root = nullptr;
    bool needs_fix = true;
    if (!locked)
        log_refused("plain dump", rules_path, "no lock file to read it under");
    if (!locked || !use_plain_dump(rules_path, &root, &needs_fix))
        return fail(QORV_LOAD_NO_DATABASE);
    set_form(QORV_PART_RULES, QORV_FORM_COPY, rules_path);
    log_line("rules database %s: %s%s", rules_path, form_name(QORV_FORM_COPY), passed_over);
    return finish_rules_load(args, root, needs_fix);
}

} // namespace

extern "C" int qorv_make_global_copy(const qorv_global_copy_args *args)
{
    // The loading thread's first expression run would allocate (the query of
    // its stack bounds); it is done here, outside the check path.
    qorv::prepare_expression_runs();
    int status = load(args);
    if (status == QORV_LOAD_OK) {
        loaded_watch = load_watch;
        loaded_watch.prune(forms[QORV_PART_RULES].form, forms[QORV_PART_SCRIPT_MAP].form);
        attempted_watch.valid = false;
    }
    return status;
}

extern "C" void qorv_free_global_copy(void)
{
    release_current();
    loaded_watch.valid = false;
}

extern "C" int qorv_reload_if_changed(const qorv_global_copy_args *args, int *load_status)
{
    if (still_current(loaded_watch, args) || still_current(attempted_watch, args))
        return QORV_RELOAD_UNCHANGED;

    // The rule files cached for scripts may have changed with the rest; the
    // cache refills on first use.
    qorv_reset_script_rules();
    detach(held_old);
    qorv_rules_wl.global_entry = nullptr;
    int status = load(args);
    if (load_status != nullptr)
        *load_status = status;
    if (status != QORV_LOAD_OK) {
        // The failed load released what it had made; the old set returns.
        // A lock request cut short is tried again at the next call; any
        // other failure only once the files change again.
        if (load_watch.valid)
            attempted_watch = load_watch;
        attach(held_old);
        return QORV_RELOAD_FAILED;
    }
    release(held_old);
    loaded_watch = load_watch;
    loaded_watch.prune(forms[QORV_PART_RULES].form, forms[QORV_PART_SCRIPT_MAP].form);
    attempted_watch.valid = false;
    qorv_refresh_cur_php_wl_entry(nullptr);
    return QORV_RELOAD_DONE;
}

extern "C" int qorv_loaded_form(int part, const char **path)
{
    if (part != QORV_PART_RULES && part != QORV_PART_SCRIPT_MAP) {
        if (path != nullptr)
            *path = "";
        return QORV_FORM_NONE;
    }
    if (path != nullptr)
        *path = forms[part].path;
    return forms[part].form;
}

extern "C" void qorv_free_queue(void)
{
    qorv_reset_script_rules();
}

extern "C" int64_t qorv_get_current_db_sig(void)
{
    if (const qorv_pd_header *header = qorv_pd_database_header())
        return static_cast<int64_t>(QORV_GET(header, db_sig));
    if (const qorv_global_data *root = qorv_loaded_root.global_data)
        return QORV_GET(root, db_sig);
    return 0;
}

extern "C" int qorv_func_foreach(qorv_func_foreach_cb cb)
{
    if (qorv_pd_database_func_foreach(cb) != 0)
        return 1;
    qorv_func_info_map *funcs = qorv_loaded_root.func_dict_ptr;
    qorv_name_set_map *extra = qorv_loaded_root.extra_funcs_ptr;
    if (funcs != nullptr) {
        map_iter it = map_iter_();
        while (const char *key = map_next_(QORV_AT(funcs, table), &it)) {
            int listed = extra != nullptr && map_get_(QORV_AT(extra, table), key) != nullptr;
            cb(key, static_cast<const char *>(map_value_(&it)), 1, listed, nullptr);
        }
    }
    if (extra != nullptr) {
        map_iter it = map_iter_();
        while (const char *key = map_next_(QORV_AT(extra, table), &it)) {
            if (funcs == nullptr || map_get_(QORV_AT(funcs, table), key) == nullptr)
                cb(key, nullptr, 0, 1, nullptr);
        }
    }
    return 0;
}
