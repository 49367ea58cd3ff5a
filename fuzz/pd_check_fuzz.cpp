// Fuzz target: checks against a compiled pattern database file that the open
// accepted. Everything a check follows (rules, groups, suppressions, masks,
// confirmation records, names, infos) must have been checked at the open or
// be checked on use; the target runs every enumerated function entry and the
// request-start check over a few calls.
#include "fuzz/check_input.h"

#include <string>
#include <vector>

#include "qorv/check.h"
#include "qorv/current_script.h"
#include "qorv/func_params.h"
#include "qorv/pd_database.h"
#include "qorv/pd_scan.h"

namespace {

std::vector<const qorv_pd_func *> entries;

void collect(const char *, const char *, int, int, const qorv_pd_func *entry)
{
    if (entries.size() < 16)
        entries.push_back(entry);
}

struct call {
    const char *flow;
    std::vector<std::string> params;
    const char *script;
};

const call calls[] = {
    {"e|v|a|l|", {"base64_decode($_POST['x'])", "php://input"}, "/var/www/uploads/a.php"},
    {"s|e|", {"http://evil.test/x"}, "/srv/site/index.php"},
    {"", {}, ""},
    {"f|", {"/tmp/x", "r"}, "/var/www/index.php"},
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    qorv_fuzz::use_pd_database_input(data, size);
    if (qorv_pd_database_init() && qorv_pd_database_scratch() != nullptr) {
        entries.clear();
        qorv_pd_database_func_foreach(collect);
        for (const call &c : calls) {
            qorv_fuzz::begin_call(c.params, c.script);
            std::string flow = c.flow;
            qorv_check_result res;
            for (const qorv_pd_func *e : entries)
                qorv_pd_database_check(&res, e, flow.data(), flow.size(), 0, 0, 7);
            qorv_pd_database_check_rinit(&res, 0, 0, c.script, std::string(c.script).size());
        }
        qorv_fuzz::end_calls();
    }
    qorv_pd_database_deinit();
    return 0;
}
