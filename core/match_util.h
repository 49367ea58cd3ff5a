// Small helpers shared by the recognizer sources of this folder.
#ifndef QORV_CORE_MATCH_UTIL_H
#define QORV_CORE_MATCH_UTIL_H

#include <pcre.h>

#include <climits>
#include <cstdint>

#include "qorv/func_params.h"
#include "rules/expression_run.h"

namespace qorv {

// Number of call parameters the recognizers consult: the slots in use, at
// most ten, never negative.
inline int param_count()
{
    const int32_t n = qorv_func_param_slots.count;
    if (n <= 0)
        return 0;
    return n < QORV_FUNC_PARAM_SLOTS ? n : QORV_FUNC_PARAM_SLOTS;
}

// A subject length as the pattern library takes it (int), capped.
inline int subject_len(uint64_t len)
{
    return len > static_cast<uint64_t>(INT_MAX) ? INT_MAX : static_cast<int>(len);
}

// Runs a precompiled pattern from offset 0, bounded by the stack left, with
// PCRE_NO_START_OPTIMIZE plus `options`; only a positive return (every group
// fitted in a 30-integer vector) counts, and a run stopped by the stack bound
// does not. A null pattern never matches. `what` names it in the debug log.
// Costs one pattern run; never allocates.
inline bool pattern_matches(const pcre *re, const pcre_extra *extra, const char *subject,
                            int length, int options, const char *what = "rule expression")
{
    if (re == nullptr || subject == nullptr)
        return false;
    return run_expression(re, extra, subject, length, PCRE_NO_START_OPTIMIZE | options, what) > 0;
}

} // namespace qorv

#endif
