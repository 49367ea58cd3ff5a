// Script rules storage: the script map and the cache of per-script rule
// files, opened on first use and checked before they are used.

#include "qorv/script_rules.h"

#include <cstdlib>
#include <cstring>
#include <string_view>

#include "qorv/log_file.h"
#include "qorv/install_dir.h"
#include "util/data_dir.h"
#include "util/install_layout.h"
#include "qorv/str_helpers.h"
#include "rules/rule_file_check.h"
#include "shared-storage/in_place.h"
#include "shared-storage/dumper/dump_limits.h"

extern "C" {
qorv_script_rules_t qorv_script_rules;
}

namespace qorv {
namespace {

// The published name of the script rules directory is the layout's.
static_assert(std::string_view(QORV_SCRIPT_RULES_DIR) == layout::script_rules_dir);

constexpr size_t path_size = 4096;

// Writes the path of `name` + `suffix` in the script rules directory into
// `out` (zeroed by the caller). False when the whole path does not fit: a
// cut path could name another file.
bool rules_path(char (&out)[path_size], const char *name, const char *suffix)
{
    const int dir_len = qorv::data_path(out, path_size, layout::script_rules_dir);
    if (dir_len < 0)
        return false;
    const size_t name_len = std::strlen(name);
    const size_t suffix_len = std::strlen(suffix);
    if (static_cast<size_t>(dir_len) + name_len + suffix_len >= path_size)
        return false;
    uint64_t remaining = path_size - 1 - static_cast<uint64_t>(dir_len);
    qorv_strnadd(out, name, name_len, path_size - 1, &remaining);
    qorv_strnadd(out, suffix, suffix_len, path_size - 1, &remaining);
    return true;
}

// Pointer number 0 of a restored region, or null.
void *root_of(brp_region *region)
{
    return region == nullptr ? nullptr : brp_get_pointer_with_number(region, 0);
}

// Restores one form of a rule file; on success fills *out with its first
// rule, region and release function. A region that is not kept is released.
bool open_rule_file(const char *path, bool mapped, qorv_script_rule_file *out)
{
    brp_release_fn release = std::free;
    brp_region *region = mapped ? restore_mmap_dump(path, &release, QORV_SCRIPT_RULE_FILE_MAX_SIZE)
                                : restore_dump(path, BRP_DUMP_KEY, QORV_SCRIPT_RULE_FILE_MAX_SIZE);
    if (region == nullptr)
        return false;
    auto *first = static_cast<qorv_rule *>(root_of(region));
    if (first == nullptr || !rule_file_sound(region, first)) {
        release(region);
        return false;
    }
    out->first_rule = first;
    out->region = region;
    out->release = release;
    return true;
}

// Opens the rule file named `base`: mapped form first, then relocatable.
// Returns a new heap record, or null when neither form is usable.
qorv_script_rule_file *load_rule_file(const char *base)
{
    qorv_script_rule_file file{};
    char path[path_size] = {};
    bool opened = rules_path(path, base, layout::script_rule_mapped_suffix) && open_rule_file(path, true, &file);
    if (!opened) {
        std::memset(path, 0, sizeof path);
        opened = rules_path(path, base, layout::script_rule_suffix) && open_rule_file(path, false, &file);
    }
    if (const char *log = qorv_get_debug_log_path()) {
        if (opened)
            qorv_write_debug_log(log, QORV_LOG_LINE, "script rules %s: %s", path,
                                 file.release == mmapdumpfile_free ? "mapped dump"
                                                                   : "relocated copy");
        else
            qorv_write_debug_log(log, QORV_LOG_LINE, "script rules %s: no usable form", base);
    }
    if (!opened)
        return nullptr;
    auto *record = static_cast<qorv_script_rule_file *>(std::malloc(sizeof(qorv_script_rule_file)));
    if (record == nullptr) {
        file.release(file.region);
        return nullptr;
    }
    *record = file;
    return record;
}

void free_rule_file(qorv_script_rule_file *record)
{
    if (record->release != nullptr && record->region != nullptr)
        record->release(record->region);
    std::free(record);
}

qorv_script_rule_file *as_file(uintptr_t value)
{
    return value == QORV_SCRIPT_RULES_MISSING ? nullptr
                                              : reinterpret_cast<qorv_script_rule_file *>(value);
}

// Enters `value` into the cache under `key`. False when memory ran out.
bool cache_store(const char *key, uintptr_t value)
{
    map_ptr_t &cache = qorv_script_rules.cache;
    cache.staged = reinterpret_cast<void *>(value);
    return map_set_(&cache.table, key, &cache.staged, sizeof cache.staged) == 0;
}

// Makes the restored script map region the one in use when its pointer 0
// is a sound map, releasing the one held before. Otherwise releases it.
bool adopt_script_map(brp_region *region, brp_release_fn release)
{
    if (region == nullptr)
        return false;
    auto *map = static_cast<map_ptr_t *>(root_of(region));
    if (map == nullptr || !script_map_sound(region, map)) {
        release(region);
        return false;
    }
    qorv_script_rules_t &s = qorv_script_rules;
    if (s.map_region != nullptr && s.map_release != nullptr)
        s.map_release(s.map_region);
    s.map_region = region;
    s.map_release = release;
    s.map = map;
    return true;
}

} // namespace
} // namespace qorv

using namespace qorv;

extern "C" void qorv_load_script_rules(void)
{
    qorv_script_rules_t &s = qorv_script_rules;
    char path[path_size] = {};
    brp_release_fn release = nullptr;
    brp_region *region = nullptr;
    if (qorv::data_path(path, sizeof path, layout::script_map_mapped) >= 0)
        region = restore_mmap_dump(path, &release, QORV_SCRIPT_MAP_MAX_SIZE);
    if (region == nullptr && s.map != nullptr)
        return; // keep the map of an earlier load
    if (!adopt_script_map(region, release)) {
        std::memset(path, 0, sizeof path);
        if (qorv::data_path(path, sizeof path, layout::script_map) < 0)
            return;
        adopt_script_map(restore_dump(path, BRP_DUMP_KEY, QORV_SCRIPT_MAP_MAX_SIZE), std::free);
    }
}

extern "C" void qorv_free_script_rules_map(void)
{
    qorv_script_rules_t &s = qorv_script_rules;
    if (s.map_region != nullptr && s.map_release != nullptr)
        s.map_release(s.map_region);
    s.map_region = nullptr;
    s.map_release = nullptr;
    s.map = nullptr;
}

extern "C" qorv_script_rule_file *qorv_get_script_rules(const char *key, const char *raw)
{
    qorv_script_rules_t &s = qorv_script_rules;
    if (s.map == nullptr || raw == nullptr || key == nullptr)
        return nullptr;
    const bool any = std::string_view(key) == "*";
    uintptr_t &slot_result = any ? s.any_result : s.script_result;
    const char *&slot_raw = any ? s.any_raw : s.script_raw;
    if (slot_raw != nullptr && slot_raw == raw)
        return as_file(slot_result);
    slot_raw = raw;
    map_ptr_t &cache = s.cache;
    cache.found = static_cast<void **>(map_get_(&cache.table, key));
    if (cache.found != nullptr) {
        slot_result = reinterpret_cast<uintptr_t>(*cache.found);
        return as_file(slot_result);
    }
    slot_result = 0;
    // The script map lies in its restored region, at any address.
    // Looked up without storing `found`: the map lies in a mapped dump.
    const void *found = map_get_(QORV_AT(s.map, table), key);
    const char *base = found != nullptr ? in_place::load<const char *>(found) : nullptr;
    if (base != nullptr) {
        if (qorv_script_rule_file *record = load_rule_file(base)) {
            if (cache_store(key, reinterpret_cast<uintptr_t>(record))) {
                slot_result = reinterpret_cast<uintptr_t>(record);
                return record;
            }
            // Not cached, so no reset could release it: drop it now.
            free_rule_file(record);
            slot_raw = nullptr;
            return nullptr;
        }
    }
    if (cache_store(key, QORV_SCRIPT_RULES_MISSING)) {
        slot_result = QORV_SCRIPT_RULES_MISSING;
    } else {
        slot_raw = nullptr;
    }
    return nullptr;
}

extern "C" void qorv_reset_script_rules(void)
{
    qorv_script_rules_t &s = qorv_script_rules;
    map_iter it = map_iter_();
    while (map_next_(&s.cache.table, &it) != nullptr) {
        void **value = static_cast<void **>(map_value_(&it));
        const uintptr_t v = reinterpret_cast<uintptr_t>(*value);
        if (v != QORV_SCRIPT_RULES_MISSING && v != 0)
            free_rule_file(reinterpret_cast<qorv_script_rule_file *>(v));
    }
    map_deinit_(&s.cache.table);
    s.cache.found = nullptr;
    s.cache.staged = nullptr;
    s.script_result = 0;
    s.script_raw = nullptr;
    s.any_result = 0;
    s.any_raw = nullptr;
}
