// Fuzz target: a rules database restored from a relocatable dump and checked
// as a load checks it, then published and run through chain checks and the
// request-start check on a few calls. A database that passes the check must
// be safe for every check to walk.
//
// The first input byte works as in the dump restore target: with bit 0 set
// the rest is a dump with plain region bytes that the target scrambles and
// gives a matching CRC (bit 1: and a size field matching the bytes present).
#include "fuzz/fuzz_support.h"

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "qorv/check.h"
#include "qorv/current_script.h"
#include "qorv/dump.h"
#include "qorv/func_params.h"
#include "qorv/install_dir.h"
#include "qorv/region.h"
#include "qorv/rules_layout.h"
#include "qorv/script_rules.h"
#include "qorv/whitelist.h"

namespace {

void seal(std::string &d, bool fix_size)
{
    if (d.size() < BRP_DUMP_HEADER_SIZE)
        return;
    auto *p = reinterpret_cast<uint8_t *>(d.data());
    uint64_t relocations = qorv_fuzz::load_le(p + 13, 8);
    uint64_t room = (d.size() - BRP_DUMP_HEADER_SIZE) / BRP_DUMP_RELOCATION_SIZE;
    if (relocations > room)
        return;
    size_t start = BRP_DUMP_HEADER_SIZE + relocations * BRP_DUMP_RELOCATION_SIZE;
    size_t len = d.size() - start;
    if (fix_size)
        qorv_fuzz::store_le(p + 1, 8, len);
    qorv_fuzz::store_le(p + 9, 4, brp_dump_crc32(0, p + start, len));
    for (size_t i = start; i < d.size(); ++i)
        p[i] ^= BRP_DUMP_KEY;
}

struct call {
    const char *func;
    int32_t func_id;
    const char *flow;
    std::vector<std::string> params;
    const char *script;
};

const call calls[] = {
    {"eval", 7, "e|v|s|", {"$_POST['x']", "php://input"}, "/upload.php"},
    {"system", 0, "s|e|", {"/tmp/x.php", "/index.php"}, "/admin/tool.php"},
    {"fopen", 0, "f|", {"/var/www/wp-config.php", "r"}, "/cache/a.php"},
    {"x", 0, "", {}, ""},
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static const bool installed = qorv_set_install_dir(qorv_fuzz::temp_dir().c_str()) == 0;
    if (!installed || size == 0)
        return 0;
    std::string file(reinterpret_cast<const char *>(data) + 1, size - 1);
    if (data[0] & 1)
        seal(file, (data[0] & 2) != 0);
    std::string path = qorv_fuzz::write_temp_file(
        "db.rules", reinterpret_cast<const uint8_t *>(file.data()), file.size());

    brp_region *region = brp_restore_dump(path.c_str(), BRP_DUMP_KEY);
    if (region == nullptr)
        return 0;
    auto *root = static_cast<qorv_global_data *>(brp_get_pointer_with_number(region, 0));
    if (root != nullptr && qorv_rules_check_database(root, region, brp_get_region_size(region))) {
        std::memset(&root->rules_whitelist, 0, sizeof root->rules_whitelist);
        qorv_rules_fix_byte_order(root);
        qorv_loaded_root.global_data = root;
        qorv_loaded_root_cache_members();
        for (const call &c : calls) {
            qorv_free_func_params_new();
            for (const std::string &p : c.params)
                qorv_add_func_param_new(p.c_str(), p.size());
            qorv_set_cur_php_fname(c.script, nullptr, 1);
            std::string flow = c.flow;
            qorv_check_result res;
            qorv_check_chain(nullptr, &res, 0, c.func, flow.data(), flow.size(), 0, c.func_id);
            qorv_check_chain_rinit(&res, 0, 0, c.func_id, c.script);
        }
        qorv_free_func_params_new();
        qorv_set_cur_php_fname(nullptr, nullptr, 1);
        qorv_reset_script_rules();
        qorv_loaded_root_clear();
    }
    std::free(region);
    return 0;
}
