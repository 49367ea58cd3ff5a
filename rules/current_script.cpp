// Current script: normalisation of the engine's script name and the record
// of the script that runs now.

#include "qorv/current_script.h"

#include <cstddef>
#include <cstring>
#include <sys/stat.h>

#include "qorv/rules_layout.h"
#include "shared-storage/in_place.h"

extern "C" {
qorv_cur_php_file_t qorv_cur_php_file;
}

namespace qorv {
namespace {

constexpr bool is_suffix_char(char c)
{
    return c == ' ' || c == '(' || c == ')' || (c >= '0' && c <= '9');
}

void clear_record()
{
    qorv_cur_php_file.fname[0] = '\0';
    qorv_cur_php_file.fname_len = 0;
    qorv_cur_php_file.fname_raw = nullptr;
    qorv_cur_php_file.wl_entry = nullptr;
}

// Makes the whitelist entry of the stored name, looked up in `wl_map` or the
// loaded database's whitelist, the current one.
void look_up_wl_entry(map_ptr_t *wl_map)
{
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
    // The result goes to the map's `found`, as for every map lookup, but only
    // when it differs from the one stored: the record may lie in a database's
    // private mapping shared by every worker, and a store of the same value
    // would still copy its page. Scripts that are not whitelisted all leave
    // null there, so the page is written only when a whitelisted script runs.
    if (qorv::in_place::load<void *>(map, offsetof(map_ptr_t, found)) != found)
        qorv::in_place::store<void *>(map, offsetof(map_ptr_t, found), found);
    cur.wl_entry = found != nullptr ? qorv::in_place::load<const void *>(found) : nullptr;
}

} // namespace
} // namespace qorv

extern "C" {

void qorv_extract_correct_php_script_name(char *name)
{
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

void qorv_set_cur_php_fname(const char *name, map_ptr_t *wl_map, int force)
{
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

void qorv_refresh_cur_php_wl_entry(map_ptr_t *wl_map)
{
    if (qorv_cur_php_file.fname[0] == '\0') {
        qorv_cur_php_file.wl_entry = nullptr;
        return;
    }
    qorv::look_up_wl_entry(wl_map);
}

void qorv_free_cur_php_fname(void)
{
    qorv_cur_php_file.fname[0] = '\0';
    qorv_cur_php_file.fname_len = 0;
    qorv_cur_php_file.fname_raw = nullptr;
}

const char *qorv_get_cur_php_fname(void)
{
    return qorv_cur_php_file.fname;
}

void qorv_set_cur_php_wl_entry(const void *entry)
{
    qorv_cur_php_file.wl_entry = entry;
}

int qorv_check_null_file_size(const char *path)
{
    if (path == nullptr || path[0] == '\0')
        return 1;

    // The current script's directory; a script directly under the root keeps
    // "/" so that relative names stay under the root, not the working directory.
    static_assert(QORV_SCRIPT_NAME_SIZE <= QORV_PATH_SIZE, "the script name fits a path");
    char base[QORV_PATH_SIZE];
    std::memcpy(base, qorv_cur_php_file.fname, QORV_SCRIPT_NAME_SIZE);
    base[QORV_SCRIPT_NAME_SIZE - 1] = '\0';
    char *slash = std::strrchr(base, '/');
    if (slash == nullptr)
        base[0] = '\0';
    else if (slash == base)
        base[1] = '\0';
    else
        *slash = '\0';

    char buf[QORV_PATH_SIZE + 1] = {};
    if (qorv_translate_to_real_path(path, base, buf, QORV_PATH_SIZE) != 0) {
        size_t len = std::strlen(path);
        if (len > QORV_PATH_SIZE)
            return 1;
        std::memcpy(buf, path, len + 1);
    }
    struct stat st;
    if (stat(buf, &st) != 0)
        return 1;
    return st.st_size == 0 ? 1 : 0;
}

} // extern "C"
