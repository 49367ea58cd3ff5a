// Fuzz target: a rules database restored from a relocatable dump and checked
// as a load checks it, then published and run through chain checks and the
// request-start check on a few calls. A database that passes the check must
// be safe for every check to walk.
//
// The first input byte works as in the dump restore target: with bit 0 set
// the rest is a dump with plain region bytes that the target scrambles and
// gives a matching CRC (bit 1: and a size field matching the bytes present).
#include "fuzz/check_input.h"
#include "fuzz/dump_input.h"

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
#include "shared-storage/in_place.h"

namespace {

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

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static const bool installed = qorv_set_install_dir(qorv_fuzz::temp_dir().c_str()) == 0;
    if (!installed || size == 0)
        return 0;
    brp_region *region = qorv_fuzz::restore_input_dump(data, size, "db.rules");
    if (region == nullptr)
        return 0;
    if (qorv_global_data *root = qorv_fuzz::checked_root(region)) {
        std::memset(QORV_AT(root, rules_whitelist), 0, sizeof(map_ptr_t));
        qorv_rules_fix_byte_order(root);
        qorv_loaded_root.global_data = root;
        qorv_loaded_root_cache_members();
        for (const call &c : calls) {
            qorv_fuzz::begin_call(c.params, c.script);
            std::string flow = c.flow;
            qorv_check_result res;
            qorv_check_chain(nullptr, &res, 0, c.func, flow.data(), flow.size(), 0, c.func_id);
            qorv_check_chain_rinit(&res, 0, 0, c.func_id, c.script);
        }
        qorv_fuzz::end_calls();
        qorv_reset_script_rules();
        qorv_loaded_root_clear();
    }
    std::free(region);
    return 0;
}
