// Runs of stored compiled expressions, bounded by the stack the calling
// thread has left.
//
// The matcher recurses once per backtracking point, on the machine stack, so
// a long subject (a flow of thousands of calls under a repeated group) can
// overflow a small thread stack. Every run goes through run_expression,
// which gives the matcher a private extra block: the stored study data and
// match limits, plus a recursion limit sized to the stack left below the
// caller. A run stopped by that limit counts as no match, is counted, and
// writes a line to the library's debug log (when one is set).
//
// The output vector is sized for the expression's back references, so the
// matcher never allocates one: up to 9 references it lies on the stack, above
// that in one process-wide buffer (one run at a time per process, as for
// every check). Only the first run on a thread allocates (the query of the
// thread's stack bounds); prepare_expression_runs does that at load.
#ifndef QORV_RULES_EXPRESSION_RUN_H
#define QORV_RULES_EXPRESSION_RUN_H

#include <pcre.h>

#include <cstdint>

namespace qorv {

// Runs `re` over `subject` (`length` bytes) from offset 0 with `options`,
// under the stored study block `extra` (null: none; only its study data,
// match limits and tables are used). Returns the matcher's result as a
// 30-integer output vector would give it: the number of groups set plus
// one, 0 when more than ten were set, or a negative error
// (PCRE_ERROR_NOMATCH; PCRE_ERROR_RECURSIONLIMIT for a run stopped by the
// stack bound). `what` names the expression in the debug log line of a
// stopped run. A null expression or subject gives PCRE_ERROR_NULL.
// Costs one matcher run and one stack-bound computation; never allocates
// (after the thread's first run).
int run_expression(const pcre *re, const pcre_extra *extra, const char *subject, int length,
                   int options, const char *what);

// Queries the calling thread's stack bounds and the matcher's frame size, so
// that later runs on this thread allocate nothing.
void prepare_expression_runs();

// Number of runs stopped by the stack bound in this process.
uint64_t stopped_expression_runs();

} // namespace qorv

#endif
