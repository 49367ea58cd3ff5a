// Finding, locking, loading and releasing the rules databases.
#include "qorv/loader.h"

#include "qorv/db_location.h"
#include "qorv/install_dir.h"
#include "qorv/region.h"
#include "qorv/script_rules.h"
#include "qorv/string_map.h"
#include "qorv/whitelist.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

qorv_loaded_db_t qorv_loaded_db = {nullptr, free, {}};

namespace {

constexpr size_t path_size = 4096;

// A path below the installation directory; empty when it does not fit.
struct install_path {
    char text[path_size];
    explicit install_path(const char *relative)
    {
        qorv_install_path(text, sizeof text, relative);
    }
};

// The rules lock file, opened read-only; closing it releases the lock.
class rules_lock {
public:
    bool open()
    {
        install_path path(".qorv-lock");
        fd_ = ::open(path.text, O_RDONLY | O_CLOEXEC);
        return fd_ >= 0;
    }

    // Waits for a shared read lock over the whole file. A wait that a signal
    // interrupts is a failed request, not retried: it lets a caller bound the
    // wait with a timer.
    bool lock()
    {
        struct flock fl;
        std::memset(&fl, 0, sizeof fl);
        fl.l_type = F_RDLCK;
        fl.l_whence = SEEK_SET;
        fl.l_start = 0;
        fl.l_len = 0;
        return fcntl(fd_, F_SETLKW, &fl) == 0;
    }

    rules_lock() = default;
    rules_lock(const rules_lock &) = delete;
    rules_lock &operator=(const rules_lock &) = delete;
    ~rules_lock()
    {
        if (fd_ >= 0)
            ::close(fd_);
    }

private:
    int fd_ = -1;
};

void publish_root(qorv_global_data *root)
{
    qorv_loaded_root.global_data = root;
    qorv_loaded_root_cache_members();
}

// Reads the default rules whitelist, or the one of the application named.
void read_whitelist(qorv_global_data *root, const qorv_global_copy_args *args)
{
    char path[path_size];
    if (args != nullptr && args->app_name != nullptr && std::strncmp(args->app_name, "-1", 2) != 0) {
        // "<dir>applications/<name>_rules_whitelist", cut to the buffer.
        install_path dir("applications/");
        size_t len = 0;
        const char *pieces[] = {dir.text, args->app_name, "_rules_whitelist"};
        for (const char *piece : pieces) {
            size_t n = std::min(std::strlen(piece), sizeof path - 1 - len);
            std::memcpy(path + len, piece, n);
            len += n;
        }
        path[len] = '\0';
    } else {
        install_path def("rules_whitelist");
        std::memcpy(path, def.text, sizeof path);
    }
    qorv_read_whitelist_from_file2(&root->rules_whitelist, path, -1);
}

// Restores a plain rule dump under the rules lock. Returns false when the lock
// file cannot be opened or locked.
bool read_plain_dump(const char *path)
{
    rules_lock lock;
    if (!lock.open() || !lock.lock())
        return false;
    qorv_loaded_db.rules_region = brp_restore_dump(path, BRP_DUMP_KEY);
    qorv_loaded_db.rules_region_free = free;
    return true;
}

int fail(int status)
{
    qorv_free_global_copy();
    return status;
}

// The root of a restored region: pointer number 0, or null.
qorv_global_data *region_root(void *region)
{
    return static_cast<qorv_global_data *>(
        brp_get_pointer_with_number(static_cast<brp_region *>(region), 0));
}

// Whether the records of a restored region can be followed safely: every
// pointer reachable from its root stays inside it. A null root passes (it is
// reported by its own status).
bool region_is_sound(void *region)
{
    const qorv_global_data *root = region_root(region);
    return root == nullptr ||
           qorv_rules_check_database(root, region,
                                     brp_get_region_size(static_cast<brp_region *>(region))) != 0;
}

// Publishes the restored region's root and prepares it for matching;
// `checked` tells that the region already passed region_is_sound.
int finish_rules_load(const qorv_global_copy_args *args, bool checked = false)
{
    if (!checked && !region_is_sound(qorv_loaded_db.rules_region))
        return fail(QORV_LOAD_NO_DATABASE);
    qorv_global_data *root = region_root(qorv_loaded_db.rules_region);
    if (root == nullptr)
        return fail(QORV_LOAD_EMPTY_ROOT);
    publish_root(root);
    // The whitelist map stored in the dump is never used: it is rebuilt here.
    std::memset(&root->rules_whitelist, 0, sizeof root->rules_whitelist);
    read_whitelist(root, args);
    qorv_rules_fix_byte_order(root);
    qorv_load_script_rules();
    return QORV_LOAD_OK;
}

bool map_is_zero(const map_ptr_t &map)
{
    static const map_ptr_t zero = {};
    return std::memcmp(&map, &zero, sizeof map) == 0;
}

} // namespace

extern "C" int qorv_make_global_copy(const qorv_global_copy_args *args)
{
    qorv_set_database_version(0);

    if (args != nullptr && args->dump_path != nullptr) {
        {
            // The lock is held only while the dump is read.
            rules_lock lock;
            if (!lock.open())
                return QORV_LOAD_NO_LOCK_FILE;
            if (!lock.lock())
                return QORV_LOAD_LOCK_FAILED;
            qorv_loaded_db.rules_region = brp_restore_dump(args->dump_path, BRP_DUMP_KEY);
            qorv_loaded_db.rules_region_free = free;
        }
        if (qorv_loaded_db.rules_region == nullptr)
            return fail(QORV_LOAD_NO_DATABASE);
        return finish_rules_load(args);
    }

    if (qorv_pd_database_init() != 0) {
        qorv_set_database_version(1);
        qorv_global_data *root = &qorv_loaded_db.empty_global_data;
        std::memset(&root->rules_whitelist, 0, sizeof root->rules_whitelist);
        qorv_loaded_root_clear();
        qorv_loaded_root.global_data = root;
        read_whitelist(root, args);
        qorv_load_script_rules();
        return QORV_LOAD_OK;
    }

    install_path versioned("sigs/PA_RULES_VERSION/.rules");
    install_path top(".rules");
    const char *chosen = qorv_choose_db_location(versioned.text, top.text);
    if (chosen == nullptr)
        return fail(QORV_LOAD_NO_DATABASE);
    qorv_set_current_db_path(chosen);

    char rules_path[path_size];
    char mapped_path[path_size];
    std::snprintf(rules_path, sizeof rules_path, "%s", chosen);
    if (std::snprintf(mapped_path, sizeof mapped_path, "%sdump", chosen) >= (int)sizeof mapped_path)
        mapped_path[0] = '\0';

    struct stat rules_st, mapped_st;
    if (stat_wrap(rules_path, &rules_st) != 0)
        return fail(QORV_LOAD_NO_DATABASE);
    if (mapped_path[0] != '\0' && stat_wrap(mapped_path, &mapped_st) == 0 &&
        mapped_st.st_mtime >= rules_st.st_mtime) {
        brp_release_fn release = nullptr;
        brp_region *region = brp_restore_mmap_dump(mapped_path, &release);
        // A mapped dump whose records do not hold together is treated like
        // one that cannot be restored: the plain dump of the pair is read.
        if (region != nullptr && region_is_sound(region)) {
            qorv_loaded_db.rules_region = region;
            qorv_loaded_db.rules_region_free = release;
            return finish_rules_load(args, true);
        }
        if (region != nullptr)
            release(region);
    }

    if (!read_plain_dump(rules_path) || qorv_loaded_db.rules_region == nullptr)
        return fail(QORV_LOAD_NO_DATABASE);
    return finish_rules_load(args);
}

extern "C" void qorv_free_global_copy(void)
{
    if (qorv_global_data *root = qorv_loaded_root.global_data) {
        qorv_free_rules_whitelist(&root->rules_whitelist);
        if (!map_is_zero(root->rules_whitelist))
            map_deinit_(&root->rules_whitelist.table);
        std::memset(root, 0, sizeof *root);
    }
    qorv_loaded_root_clear();

    if (qorv_loaded_db.rules_region != nullptr) {
        qorv_loaded_db.rules_region_free(qorv_loaded_db.rules_region);
        qorv_loaded_db.rules_region = nullptr;
    }
    qorv_reset_script_rules();
    qorv_free_script_rules_map();
    qorv_pd_database_deinit();
}

extern "C" void qorv_free_queue(void)
{
    qorv_reset_script_rules();
}

extern "C" int64_t qorv_get_current_db_sig(void)
{
    if (const qorv_pd_header *header = qorv_pd_database_header())
        return static_cast<int64_t>(header->db_sig);
    if (const qorv_global_data *root = qorv_loaded_root.global_data)
        return root->db_sig;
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
        while (const char *key = map_next_(&funcs->table, &it)) {
            int listed = extra != nullptr && map_get_(&extra->table, key) != nullptr;
            cb(key, static_cast<const char *>(map_value_(&it)), 1, listed, nullptr);
        }
    }
    if (extra != nullptr) {
        map_iter it = map_iter_();
        while (const char *key = map_next_(&extra->table, &it)) {
            if (funcs == nullptr || map_get_(&funcs->table, key) == nullptr)
                cb(key, nullptr, 0, 1, nullptr);
        }
    }
    return 0;
}
