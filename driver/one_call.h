// One call checked the way the command-line tools check it: against the
// called function's entry when a compiled pattern database is loaded and
// names the function, else by the chain check of the rule records.
#ifndef QORV_DRIVER_ONE_CALL_H
#define QORV_DRIVER_ONE_CALL_H

#include <cstdint>
#include <cstring>

#include "qorv/check.h"
#include "qorv/pd_database.h"
#include "qorv/pd_scan.h"

namespace qorv::driver {

// The current script's name when the caller names none.
inline constexpr char test_script_name[] = "test_1234567890_asdfghjdggdfgdhsgahgfdh.p3hp333";

namespace one_call_detail {
// The enumeration callback carries no context of its own: the searched name
// and the entry found are kept here for the one lookup a check makes.
inline const char *wanted_func;
inline const qorv_pd_func *found_entry;

inline void find_entry(const char *name, const char *, int, int, const qorv_pd_func *entry)
{
    if (found_entry == nullptr && name != nullptr && entry != nullptr &&
        std::strcmp(name, wanted_func) == 0)
        found_entry = entry;
}
} // namespace one_call_detail

// Checks a call of `func_name` with `flow` into `res` (cleared first).
inline void check_one_call(qorv_check_result *res, const char *func_name, char *flow,
                           uint64_t flow_len, int32_t level, int32_t func_id)
{
    namespace d = one_call_detail;
    std::memset(res, 0, sizeof *res);
    // With the compiled pattern database loaded the root holds no rules: a
    // function that has an entry there is checked against that entry.
    d::wanted_func = func_name;
    d::found_entry = nullptr;
    if (qorv_pd_database_func_foreach(d::find_entry) != 0 && d::found_entry != nullptr)
        qorv_pd_database_check(res, d::found_entry, flow, flow_len, 0, level, func_id);
    else
        qorv_check_chain(0, res, 0, func_name, flow, flow_len, level, func_id);
}

} // namespace qorv::driver

#endif
