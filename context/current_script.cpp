// Current script: normalisation of the engine's script name and the record
// of the script that runs now.

#include "qorv/current_script.h"

#include <cstddef>
#include <cstring>

#include "qorv/rules_layout.h"
#include "shared-storage/in_place.h"

extern "C" {
qorv_cur_php_file_t qorv_cur_php_file;
}

namespace qorv {
namespace {

constexpr bool is_suffix_char(char c) {
    return c == ' ' || c == '(' || c == ')' || (c >= '0' && c <= '9');
}

void clear_record() {
    qorv_cur_php_file.fname[0] = '\0';
    qorv_cur_php_file.fname_len = 0;
    qorv_cur_php_file.fname_raw = nullptr;
    qorv_cur_php_file.wl_entry = nullptr;
}

// Makes the whitelist entry of the stored name, looked up in `wl_map` or the
// loaded database's whitelist, the current one.
void look_up_wl_entry(map_ptr_t *wl_map) {
    qorv_cur_php_file_t &cur = qorv_cur_php_file;
    // The root record and the map's nodes may lie unaligned in a restored
    // region: the map record and the found value are reached by byte offset.
    unsigned char *map = reinterpret_cast<unsigned char *>(wl_map);
    if (map == nullptr && qorv_loaded_root.global_data != nullptr)
        map = reinterpret_cast<unsigned char *>(qorv_loaded_root.global_data) +
              offsetof(qorv_global_data, rules_whitelist);
    if (map == nullptr) {
        cur.wl_entry = nullptr; // no database loaded
        return;
    }
    void *found =
        map_get_(qorv::in_place::at<map_table>(map, offsetof(map_ptr_t, table)), cur.fname);
    qorv::in_place::store_if_changed(map, offsetof(map_ptr_t, found), found);
    cur.wl_entry = found != nullptr ? qorv::in_place::load<const void *>(found) : nullptr;
}

} // namespace
} // namespace qorv

extern "C" {

void qorv_extract_correct_php_script_name(char *name) {
    if (name == nullptr)
        return;
    char *colon = std::strchr(name, ':');
    if (colon == nullptr)
        return;
    *colon = '\0';
    size_t len = static_cast<size_t>(colon - name);
    if (len == 0 || !qorv::is_suffix_char(name[len - 1]))
        return;
    // Walk back over the trailing "(12) "-like group.
    size_t i = len;
    while (i > 0 && qorv::is_suffix_char(name[i - 1]))
        --i;
    if (i == 0)
        return; // every character left is a suffix character
    // name[i - 1] is the last plain character; cut a group that opens right after it.
    if (name[i] == '(')
        name[i] = '\0';
}

void qorv_set_cur_php_fname(const char *name, map_ptr_t *wl_map, int force) {
    qorv_cur_php_file_t &cur = qorv_cur_php_file;
    if (name == nullptr) {
        qorv::clear_record();
        return;
    }
    if (name[0] == '[') {
        if (force != 0 && cur.fname[0] != '\0')
            qorv::clear_record();
        return;
    }
    if (force == 0 && cur.fname[0] != '\0' && std::strcmp(cur.fname, name) == 0)
        return;

    cur.fname_raw = name;
    // Names that do not fit are cut to the buffer's last byte before the NUL.
    size_t n = strnlen(name, QORV_SCRIPT_NAME_SIZE - 1);
    std::memcpy(cur.fname, name, n);
    cur.fname[n] = '\0';
    qorv_extract_correct_php_script_name(cur.fname);
    cur.fname_len = std::strlen(cur.fname);

    qorv::look_up_wl_entry(wl_map);
}

void qorv_refresh_cur_php_wl_entry(map_ptr_t *wl_map) {
    if (qorv_cur_php_file.fname[0] == '\0') {
        qorv_cur_php_file.wl_entry = nullptr;
        return;
    }
    qorv::look_up_wl_entry(wl_map);
}

void qorv_free_cur_php_fname(void) {
    qorv_cur_php_file.fname[0] = '\0';
    qorv_cur_php_file.fname_len = 0;
    qorv_cur_php_file.fname_raw = nullptr;
}

const char *qorv_get_cur_php_fname(void) {
    return qorv_cur_php_file.fname;
}

} // extern "C"
