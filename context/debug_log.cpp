// Parameter lines of the debug log, RCE logger switches and printing of the
// loaded database's dictionaries and groups. The log file itself is written
// by log_file.cpp.
#include "qorv/debug_log.h"

#include "qorv/rce_logger.h"
#include "qorv/string_map.h"
#include "shared-storage/in_place.h"

#include <cstddef>
#include <cstdio>
#include <cstring>

namespace {

// Records of a restored region lie in block payloads without alignment, so
// their fields are read and written in place at their byte offsets.
using qorv::in_place::load;

// The rule-record root while one is loaded, else null.
qorv_global_data *loaded_rules_root()
{
    if (qorv_loaded_root.func_dict_ptr == nullptr)
        return nullptr;
    return qorv_loaded_root.global_data;
}

// Looks `key` up in the typed map at `map` (a map record of the root). The
// map's `found` is left alone: the root may lie in a shared mapping.
void *lookup(void *map, const char *key)
{
    return map_get_(static_cast<const map_table *>(map), key);
}

// Address of the member at `offset` of the root record.
void *member(qorv_global_data *root, size_t offset)
{
    return reinterpret_cast<unsigned char *>(root) + offset;
}

const map_table *func_dict_table(qorv_global_data *root)
{
    return static_cast<const map_table *>(member(root, offsetof(qorv_global_data, func_dict)));
}

void *func_dict_lookup(qorv_global_data *root, const char *name)
{
    return lookup(member(root, offsetof(qorv_global_data, func_dict)), name);
}

const char *code_dict_lookup(qorv_global_data *root, char code)
{
    const char key[2] = {code, '\0'};
    return static_cast<const char *>(
        lookup(member(root, offsetof(qorv_global_data, code_dict)), key));
}

char call_code(const map_iter *it)
{
    const void *info = map_value_(it);
    return info != nullptr ? load<char>(info, 0) : '\0';
}

} // namespace

extern "C" void qorv_print_params(const qorv_func_params *params, const char *func_name,
                                  const char *log_path)
{
    if (params == nullptr || log_path == nullptr)
        return;
    qorv_write_debug_log(log_path, QORV_LOG_LINE_START,
                         "FUNC PARAMS %s:", func_name != nullptr ? func_name : "");
    for (const qorv_func_param *p = params->head; p != nullptr; p = p->next)
        qorv_write_debug_log(log_path, QORV_LOG_RAW, "%s,", p->value != nullptr ? p->value : "");
    qorv_write_debug_log(log_path, 3, "%s", "");
}

extern "C" void qorv_print_params_new(const char *func_name, const char *log_path)
{
    int count = qorv_func_param_slots.count;
    if (count > QORV_FUNC_PARAM_SLOTS)
        count = QORV_FUNC_PARAM_SLOTS;
    if (count <= 0 || log_path == nullptr)
        return;
    // A value never runs past its slot, terminated or not.
    constexpr int value_room = QORV_FUNC_PARAM_SLOT_SIZE - QORV_FUNC_PARAM_VALUE_OFFSET;
    qorv_write_debug_log(log_path, QORV_LOG_LINE_START,
                         "FUNC PARAMS %s:", func_name != nullptr ? func_name : "");
    for (int i = 0; i < count; ++i)
        qorv_write_debug_log(log_path, QORV_LOG_RAW, "%.*s,", value_room, QORV_FUNC_PARAM_VALUE(i));
    qorv_write_debug_log(log_path, 3, "%s", "");
}

extern "C" void qorv_set_logger_rce(void)
{
    qorv_rce_logger_mode = 1;
}

extern "C" void qorv_reset_logger_rce(void)
{
    qorv_rce_logger_mode = 0;
}

extern "C" int qorv_is_rce_logger_log_mode(void)
{
    return qorv_rce_logger_mode == 1 ? 1 : 0;
}

extern "C" void qorv_print_func_dict_letter(void)
{
    qorv_global_data *root = loaded_rules_root();
    if (root == nullptr)
        return;
    const map_table *funcs = func_dict_table(root);
    map_iter it = map_iter_();
    while (const char *name = map_next_(funcs, &it))
        std::printf("%c\t%s\n", call_code(&it), name);

    const map_table *codes =
        static_cast<const map_table *>(member(root, offsetof(qorv_global_data, code_dict)));
    it = map_iter_();
    while (const char *code = map_next_(codes, &it)) {
        const char *name = static_cast<const char *>(map_value_(&it));
        if (name != nullptr && func_dict_lookup(root, name) == nullptr)
            std::printf("%c\t%s\n", code[0], name);
    }
}

extern "C" void qorv_print_func_dict(void)
{
    qorv_global_data *root = loaded_rules_root();
    if (root == nullptr)
        return;
    bool printed[256] = {};
    const map_table *funcs = func_dict_table(root);
    map_iter it = map_iter_();
    while (const char *name = map_next_(funcs, &it)) {
        char code = call_code(&it);
        unsigned char slot = static_cast<unsigned char>(code);
        if (printed[slot])
            continue;
        printed[slot] = true;
        const char *coded = code_dict_lookup(root, code);
        std::printf("%c\t%s\n", code, coded != nullptr ? coded : name);
    }
}

extern "C" void qorv_print_groups_dict(void)
{
    qorv_global_data *root = loaded_rules_root();
    if (root == nullptr)
        return;
    const void *group = load<const void *>(root, offsetof(qorv_global_data, groups));
    while (group != nullptr) {
        if (load<int32_t>(group, offsetof(qorv_rule_group, is_group)) != 0) {
            const char *name = load<const char *>(group, offsetof(qorv_rule_group, name));
            std::printf("%d\t%s\n",
                        static_cast<int>(load<uint32_t>(group, offsetof(qorv_rule_group, func_id))),
                        name != nullptr ? name : "");
        }
        group = load<const void *>(group, offsetof(qorv_rule_group, next));
    }
}

extern "C" qorv_global_data *qorv_get_global_data(void)
{
    return qorv_loaded_root.global_data;
}
