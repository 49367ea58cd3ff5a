// Fuzz target: the rules whitelist reader, plain and with its listing, then
// whitelist lookups for a few of the scripts read and for the global entry.
#include "fuzz/fuzz_support.h"

#include <fcntl.h>
#include <unistd.h>

#include <string>

#include "qorv/current_script.h"
#include "qorv/string_map.h"
#include "qorv/whitelist.h"

namespace {

void look_up(map_ptr_t *map)
{
    static const uint32_t ids[] = {0, 1, 2, 1001, 0x7FFFFFFF, 0xFFFFFFFF};
    qorv_set_cur_php_fname(nullptr, map, 1);
    for (uint32_t id : ids)
        qorv_is_file_white_listed(id);
    map_iter it = map_iter_();
    int scripts = 0;
    while (const char *key = map_next_(&map->table, &it)) {
        if (++scripts > 8)
            break;
        qorv_set_cur_php_fname(key, map, 1);
        for (uint32_t id : ids)
            qorv_is_file_white_listed(id);
    }
    qorv_set_cur_php_fname(nullptr, map, 1);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    std::string path = qorv_fuzz::write_temp_file("rules_whitelist", data, size);

    map_ptr_t map{};
    qorv_read_whitelist_from_file(&map, path.c_str());
    look_up(&map);
    qorv_free_rules_whitelist(&map);

    static const int null_fd = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    map_ptr_t listed{};
    qorv_read_whitelist_from_file2(&listed, path.c_str(), null_fd);
    qorv_free_rules_whitelist(&listed);
    qorv_free_wl_buffer();
    return 0;
}
