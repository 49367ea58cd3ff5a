// Runs of stored compiled expressions, bounded by the stack the calling
// thread has left.
//
// The matcher recurses once per backtracking point, on the machine stack, so
// a long subject (a flow of thousands of calls under a repeated group) can
// overflow a small thread stack. Every run goes through run_expression,
// which gives the matcher a private extra block: the stored study data and
// match limits, plus a recursion limit sized to the stack left below the
// caller, and the match limit of qorv/expression_limit.h. A run stopped by
// either counts as no match, is counted, and is reported once per request and
// expression (qorv/expression_limit.h).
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

// What a run of a stored expression needs of its study block, taken once at
// load so that later runs never read the block: an expression whose block is
// absent or holds study data only, and whose back references fit the
// 30-integer vector, runs through run_planned_expression.
struct expression_plan {
    const pcre *re = nullptr;
    void *study = nullptr; // the study data, or null
    bool plain = false;    // runs through run_planned_expression
};

// The plan of `re` under the stored block `extra` (null: none). `re` must be
// in host byte order. Costs one pattern information query; never allocates.
expression_plan plan_expression(const pcre *re, const pcre_extra *extra);

// The recursion limit that runs made by the caller (a frame or two below it)
// get from the stack left; ULONG_MAX when the stack bounds are unknown.
// Constant time after the thread's first run.
unsigned long expression_run_room();

// The same for runs made a frame or two below `frame`, an address on this
// thread's stack at or above the caller (__builtin_frame_address of a
// function up the stack).
unsigned long expression_run_room_below(uintptr_t frame);

// Counts a run of `re` stopped by the match limit or by a recursion limit of
// `room` levels (`rc` says which) and, once per request and expression, names
// it in the debug log and keeps it for qorv_next_stopped_rule.
void note_stopped_run(const pcre *re, int rc, unsigned long room, int length, const char *what);

// Takes the next expression stopped in this request and not taken yet.
bool take_stopped_run(const pcre **re, const char **what);

// The match limit every run gets (qorv_set_expression_match_limit).
extern unsigned long expression_match_limit;

// Runs a planned expression (plan.plain) as run_expression would, with the
// recursion limit `room` (from expression_run_room on this thread, at the
// same depth or above). Same results; reads nothing but the expression.
inline int run_planned_expression(const expression_plan &plan, const char *subject, int length,
                                  int options, unsigned long room, const char *what)
{
    if (plan.re == nullptr || subject == nullptr)
        return PCRE_ERROR_NULL;
    pcre_extra own;
    own.flags = PCRE_EXTRA_MATCH_LIMIT_RECURSION | PCRE_EXTRA_MATCH_LIMIT;
    if (plan.study != nullptr)
        own.flags |= PCRE_EXTRA_STUDY_DATA;
    own.study_data = plan.study;
    own.match_limit = expression_match_limit;
    own.match_limit_recursion = room;
    int vector[30];
    int rc = pcre_exec(plan.re, &own, subject, length, 0, options, vector, 30);
    if (rc > 10)
        rc = 0;
    if (rc == PCRE_ERROR_RECURSIONLIMIT || rc == PCRE_ERROR_MATCHLIMIT)
        note_stopped_run(plan.re, rc, room, length, what);
    return rc;
}

// Queries the calling thread's stack bounds and the matcher's frame size, so
// that later runs on this thread allocate nothing.
void prepare_expression_runs();

// Number of runs stopped by the stack bound in this process.
uint64_t stopped_expression_runs();

} // namespace qorv

#endif
