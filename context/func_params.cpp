// Call parameters: the parameter slots, parameter lists, function dictionary
// lookups and two small helpers of the call checks.

#include "qorv/func_params.h"

#include <cstdlib>
#include <cstring>

#include "qorv/rules_layout.h"
#include "qorv/string_map.h"
#include "shared-storage/in_place.h"

extern "C" {
// Holds a call's parameters in two forms: numbered slots in one global record, and linked lists of
// heap copies hung on a caller's list head. Slots fill in order through add_slot, are read by
// index or cursor while below `count`, and are reused once `count` returns to 0. The parameter
// check, the debug log and the request input test read this same record, so the slots must be
// filled before those run. The dictionary lookups read the loaded root instead and have their own
// answer for when none is loaded.
qorv_func_param_slots_t qorv_func_param_slots = {
    {"PHPFP_A=", "PHPFP_B=", "PHPFP_C=", "PHPFP_D=", "PHPFP_E=", "PHPFP_F=", "PHPFP_G=", "PHPFP_H=",
     "PHPFP_I=", "PHPFP_J="},
    "PHPFP_NAM=",
    {},
    0,
};
}

namespace qorv {
namespace {

// Value area of a slot: 1027 bytes, of which at most 1025 are ever written.
constexpr size_t value_area = QORV_FUNC_PARAM_SLOT_SIZE - QORV_FUNC_PARAM_VALUE_OFFSET;
static_assert(value_area == 1027);
static_assert(offsetof(qorv_func_param_slots_t, slots) == 0 &&
              offsetof(qorv_func_param_slots_t, name_text) == 10 * QORV_FUNC_PARAM_SLOT_SIZE);

bool slot_in_use(int i)
{
    // The array bound is tested apart from `count`, so a larger count cannot lead outside the
    // slots. The -1 that the readers leave in an ended cursor fails the first test.
    return i >= 0 && i < qorv_func_param_slots.count && i < QORV_FUNC_PARAM_SLOTS;
}

int add_slot(const char *value, uint64_t len)
{
    qorv_func_param_slots_t &s = qorv_func_param_slots;
    if (s.count < 0 || s.count >= QORV_FUNC_PARAM_SLOTS)
        return -1;
    int i = s.count;
    char *dst = QORV_FUNC_PARAM_VALUE(i);
    // Bytes up to the first NUL, NUL-filled: len + 1 bytes for a value that
    // fits (its NUL included), 1024 bytes for a longer one, whose text then
    // ends at the always-NUL byte 1024. The caller's bytes are read only up
    // to `len`, never past it.
    size_t area =
        len <= QORV_FUNC_PARAM_MAX_LEN ? static_cast<size_t>(len) + 1 : QORV_FUNC_PARAM_MAX_LEN;
    size_t src_max =
        len <= QORV_FUNC_PARAM_MAX_LEN ? static_cast<size_t>(len) : QORV_FUNC_PARAM_MAX_LEN;
    // A null value counts as empty, yet `len` is still recorded. "ab", NUL, "cd" with len 5 copies
    // 2 bytes and zeroes 4, so old bytes of a reused slot do not show within the recorded length.
    size_t n = value != nullptr ? strnlen(value, src_max) : 0;
    if (n > 0)
        std::memcpy(dst, value, n);
    std::memset(dst + n, 0, area - n);
    // The recorded length is the caller's `len`, not the text length: 5 in the case above. A value
    // over the maximum records the maximum less one.
    s.lens[i] =
        len <= QORV_FUNC_PARAM_MAX_LEN ? static_cast<int32_t>(len) : QORV_FUNC_PARAM_MAX_LEN - 1;
    s.count = i + 1;
    return 0;
}

int list_add(qorv_func_params *list, const char *value, const char *name, int max)
{
    if (list == nullptr)
        return -1;
    if (max > QORV_FUNC_PARAM_MAX_LEN)
        max = QORV_FUNC_PARAM_MAX_LEN;
    // calloc leaves `next` and `name` null, so the element already ends the list and can be freed
    // without a name.
    auto *el = static_cast<qorv_func_param *>(std::calloc(1, sizeof(qorv_func_param)));
    if (el == nullptr) {
        list->error = 1;
        return -1;
    }
    if (value == nullptr)
        value = "";
    // A negative cap stores the whole value.
    size_t n = max >= 0 ? strnlen(value, static_cast<size_t>(max)) : std::strlen(value);
    el->value = static_cast<char *>(std::malloc(n + 1));
    if (el->value == nullptr) {
        std::free(el);
        list->error = 1;
        return -1;
    }
    std::memcpy(el->value, value, n);
    el->value[n] = '\0';
    if (name != nullptr) {
        size_t name_size = std::strlen(name) + 1;
        el->name = static_cast<char *>(std::malloc(name_size));
        if (el->name == nullptr) {
            std::free(el->value);
            std::free(el);
            list->error = 1;
            return -1;
        }
        std::memcpy(el->name, name, name_size);
    }
    el->max = max;
    // The element is linked only after every allocation succeeded, so a failure leaves the chain
    // and its count as they were. Indexes start at 1 and follow the tail's.
    if (list->head == nullptr) {
        el->index = 1;
        list->head = el;
        list->tail = el;
        list->count = 1;
    } else {
        el->index = list->tail->index + 1;
        list->tail->next = el;
        list->tail = el;
        list->count += 1;
    }
    return 0;
}

} // namespace
} // namespace qorv

extern "C" {

int qorv_add_func_param_new(const char *value, uint64_t len)
{
    return qorv::add_slot(value, len);
}

int qorv_add_func_param_value_new(const char *value, uint64_t len)
{
    return qorv::add_slot(value, len);
}

int qorv_add_func_param_value_add_new(const char *value, uint64_t len)
{
    return qorv::add_slot(value, len);
}

void qorv_free_func_params_new(void)
{
    // Only the count is reset; the old bytes stay until add_slot overwrites them.
    qorv_func_param_slots.count = 0;
}

const char *qorv_get_params_new(int *iter, int *len_out)
{
    // The caller starts the cursor at 0. After the last slot it becomes -1, and further calls keep
    // returning null until the caller sets it again.
    int i = *iter;
    if (!qorv::slot_in_use(i)) {
        *len_out = 0;
        *iter = -1;
        return nullptr;
    }
    *len_out = qorv_func_param_slots.lens[i];
    *iter = i + 1;
    return QORV_FUNC_PARAM_VALUE(i);
}

const char *qorv_get_params_index_new(int *index, int *len_out)
{
    int i = *index;
    if (!qorv::slot_in_use(i)) {
        *len_out = 0;
        *index = -1;
        return nullptr;
    }
    *len_out = qorv_func_param_slots.lens[i];
    // Unlike the cursor form, a successful read leaves `*index` unchanged.
    return QORV_FUNC_PARAM_VALUE(i);
}

int qorv_get_params_new_numb(void)
{
    return qorv_func_param_slots.count;
}

const char *qorv_get_params_new_raw(int i)
{
    // Points at the slot's start, so the text includes the prefix, such as "PHPFP_A=", before the
    // value.
    return qorv::slot_in_use(i) ? qorv_func_param_slots.slots[i] : nullptr;
}

int qorv_add_func_param_value_add(qorv_func_params *list, const char *value, const char *name,
                                  int max)
{
    return qorv::list_add(list, value, name, max);
}

int qorv_add_func_param_value(qorv_func_params *list, const char *value, const char *unused,
                              int max)
{
    (void)unused;
    return qorv::list_add(list, value, nullptr, max);
}

int qorv_add_func_param(qorv_func_params *list, const char *value, int max)
{
    return qorv::list_add(list, value, nullptr, max);
}

void qorv_free_func_params(qorv_func_params *list)
{
    if (list == nullptr || list->head == nullptr)
        return;
    qorv_func_param *el = list->head;
    while (el != nullptr) {
        // `next` is read before its element is freed. The list record itself stays with the
        // caller, and its `error` mark is kept.
        qorv_func_param *next = el->next;
        std::free(el->value);
        std::free(el->name);
        std::free(el);
        el = next;
    }
    list->head = nullptr;
    list->tail = nullptr;
    list->count = 0;
}

char *qorv_is_function_hooked(const char *func_name, char *out)
{
    qorv_func_info_map *dict = qorv_loaded_root.func_dict_ptr;
    if (dict == nullptr || func_name == nullptr || out == nullptr)
        return nullptr;
    const void *found = map_get_(QORV_AT(dict, table), func_name);
    if (found == nullptr)
        return nullptr;
    // `out` needs room for a whole qorv_func_info; the caller gets a copy, not a pointer into the
    // dictionary.
    std::memcpy(out, found, sizeof(qorv_func_info));
    return out;
}

int qorv_get_params_flags(const char *info)
{
    // The third character is a decimal digit: '6' gives 6.
    return info[2] - '0';
}

int qorv_is_eval_in_func_list(void)
{
    qorv_func_info_map *dict = qorv_loaded_root.func_dict_ptr;
    // With no dictionary loaded, eval counts as listed.
    if (dict == nullptr)
        return 1;
    return map_get_(QORV_AT(dict, table), "eval") != nullptr ? 1 : 0;
}

int qorv_check_open_read(const char *func_name, uint64_t unused, int mode, int chain_id)
{
    (void)unused;
    if (mode != 4 || chain_id < 80000 || chain_id > 119999 || func_name == nullptr)
        return 0;
    if (std::strcmp(func_name, "file_get_contents") == 0)
        return 1;
    if (std::strcmp(func_name, "fopen") != 0 || qorv_func_param_slots.count < 2)
        return 0;
    int32_t len = qorv_func_param_slots.lens[1];
    const char *m = QORV_FUNC_PARAM_VALUE(1);
    // "r" and "rb" pass, "r+" fails on its second character, and "rb+" fails here by its length of
    // 3.
    if (len != 1 && len != 2)
        return 0;
    if (m[0] != 'r' && m[0] != 'R')
        return 0;
    return len == 1 || m[1] != '+' ? 1 : 0;
}

uint32_t qorv_make_anyop_old(uint32_t type, uint32_t op)
{
    // Only the low byte of each argument survives: type 0x102 with op 3 gives 0x03020001.
    return (op << 24) | ((type & 0xFFu) << 16) | 1u;
}

} // extern "C"
