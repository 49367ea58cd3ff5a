// One call checked the way the command-line tools check it: against the
// called function's entry when a compiled pattern database is loaded and
// names the function, else by the chain check of the rule records.
#ifndef QORV_DRIVER_ONE_CALL_H
#define QORV_DRIVER_ONE_CALL_H

#include <cstdint>
#include <cstring>

#include "qorv/check.h"
#include "qorv/embed.h"
#include "qorv/pd_database.h"
#include "qorv/pd_scan.h"

namespace qorv::driver {

// The current script's name when the caller names none.
inline constexpr char test_script_name[] = "test_1234567890_asdfghjdggdfgdhsgahgfdh.p3hp333";

// Checks a call of `func_name` with `flow` into `res` (cleared first).
inline void check_one_call(qorv_check_result *res, const char *func_name, char *flow,
                           uint64_t flow_len, int32_t level, int32_t func_id)
{
    std::memset(res, 0, sizeof *res);
    // With the compiled pattern database loaded the root holds no rules: a
    // function that has an entry there is checked against that entry.
    qorv_embed_function fn;
    qorv_embed_find_function(func_name, &fn);
    if (fn.entry != nullptr && qorv_pd_database_header() != nullptr)
        qorv_pd_database_check(res, fn.entry, flow, flow_len, 0, level, func_id);
    else
        qorv_check_chain(0, res, 0, func_name, flow, flow_len, level, func_id);
}

} // namespace qorv::driver

#endif
