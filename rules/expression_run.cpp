// Stack-bounded runs of stored compiled expressions.
#include "rules/expression_run.h"

#include "qorv/expression_limit.h"
#include "qorv/log_file.h"
#include "shared-storage/in_place.h"

#include <pthread.h>

#include <climits>
#include <cstddef>

namespace qorv {
namespace {

// Groups a 30-integer output vector holds (two thirds of it; the last third
// is the matcher's workspace).
constexpr int vector_groups = 10;
constexpr int small_vector = 3 * vector_groups;
// The largest back reference number the matcher accepts.
constexpr int max_backref = 65535;
// Room for back references up to max_backref; untouched pages cost nothing.
int large_vector[3 * (max_backref + 1)];

// Bytes left free below the deepest matcher frame, for the matcher's own
// entry, the functions it calls and a signal handler.
constexpr uintptr_t stack_reserve = 64 * 1024;

// Lowest usable address of the calling thread's stack (above its guard
// page); 0 until found, 1 when it cannot be found (then runs are not bound).
thread_local uintptr_t stack_low = 0;
// Bytes of one matcher recursion, with a quarter added for safety.
uintptr_t frame_bytes = 0;

uint64_t stopped_runs = 0;

// The expressions stopped in this request, in order, and how many of them
// the embedding module has taken.
struct stopped_run_seen {
    const pcre *re;
    const char *what;
};
constexpr int stopped_kept = 32;
stopped_run_seen stopped_seen[stopped_kept];
int stopped_count = 0;
int stopped_taken = 0;

// False when `s` was stopped before in this request (or no room is left).
bool remember_stopped(const stopped_run_seen &s)
{
    for (int i = 0; i < stopped_count; ++i)
        if (stopped_seen[i].re == s.re)
            return false;
    if (stopped_count == stopped_kept)
        return false;
    stopped_seen[stopped_count++] = s;
    return true;
}

uintptr_t find_stack_low()
{
    pthread_attr_t attr;
    if (pthread_getattr_np(pthread_self(), &attr) != 0)
        return 1;
    void *addr = nullptr;
    size_t size = 0;
    int rc = pthread_attr_getstack(&attr, &addr, &size);
    pthread_attr_destroy(&attr);
    return rc == 0 && addr != nullptr ? reinterpret_cast<uintptr_t>(addr) : 1;
}

uintptr_t find_frame_bytes()
{
    // The matcher answers this call with minus the size of its frame.
    int r = pcre_exec(nullptr, nullptr, nullptr, -999, -999, 0, nullptr, 0);
    uintptr_t frame = r < 0 ? static_cast<uintptr_t>(-static_cast<long>(r)) : 1024;
    return frame + frame / 4;
}

// Recursions the stack below `here` has room for; ULONG_MAX when the stack
// bounds are unknown.
unsigned long recursion_room_below(uintptr_t here)
{
    if (stack_low == 0)
        stack_low = find_stack_low();
    if (frame_bytes == 0)
        frame_bytes = find_frame_bytes();
    if (stack_low == 1)
        return ULONG_MAX;
    if (here <= stack_low + stack_reserve)
        return 0;
    return (here - stack_low - stack_reserve) / frame_bytes;
}

// Recursions the stack below the caller has room for.
unsigned long recursion_room()
{
    return recursion_room_below(reinterpret_cast<uintptr_t>(__builtin_frame_address(0)));
}

// The back reference count the output vector must hold.
int backrefs_of(const pcre *re)
{
    int n = 0;
    if (pcre_fullinfo(re, nullptr, PCRE_INFO_BACKREFMAX, &n) != 0 || n < 0)
        return 0;
    return n > max_backref ? max_backref : n;
}

} // namespace

int run_expression(const pcre *re, const pcre_extra *extra, const char *subject, int length,
                   int options, const char *what)
{
    if (re == nullptr || subject == nullptr)
        return PCRE_ERROR_NULL;
    constexpr unsigned long kept = PCRE_EXTRA_STUDY_DATA | PCRE_EXTRA_MATCH_LIMIT |
                                   PCRE_EXTRA_MATCH_LIMIT_RECURSION | PCRE_EXTRA_TABLES;
    pcre_extra own{};
    if (extra != nullptr) {
        // A stored block may lie at any address: its fields are read in place.
        own.flags = in_place::load<unsigned long>(extra, offsetof(pcre_extra, flags)) & kept;
        own.study_data = in_place::load<void *>(extra, offsetof(pcre_extra, study_data));
        own.match_limit = in_place::load<unsigned long>(extra, offsetof(pcre_extra, match_limit));
        own.match_limit_recursion =
            in_place::load<unsigned long>(extra, offsetof(pcre_extra, match_limit_recursion));
        own.tables = in_place::load<const unsigned char *>(extra, offsetof(pcre_extra, tables));
    }
    const unsigned long room = recursion_room();
    if ((own.flags & PCRE_EXTRA_MATCH_LIMIT_RECURSION) == 0 || own.match_limit_recursion > room)
        own.match_limit_recursion = room;
    own.flags |= PCRE_EXTRA_MATCH_LIMIT_RECURSION;
    const bool own_limit = (own.flags & PCRE_EXTRA_MATCH_LIMIT) == 0 ||
                           own.match_limit > expression_match_limit;
    if (own_limit)
        own.match_limit = expression_match_limit;
    own.flags |= PCRE_EXTRA_MATCH_LIMIT;

    int small[small_vector];
    const int refs = backrefs_of(re);
    int *vector = refs < vector_groups ? small : large_vector;
    const int size = refs < vector_groups ? small_vector : 3 * (refs + 1);
    int rc = pcre_exec(re, &own, subject, length, 0, options, vector, size);
    if (rc > vector_groups)
        rc = 0; // what the 30-integer vector reports for more groups
    if ((rc == PCRE_ERROR_RECURSIONLIMIT && own.match_limit_recursion == room) ||
        (rc == PCRE_ERROR_MATCHLIMIT && own_limit))
        note_stopped_run(re, rc, room, length, what);
    return rc;
}

void note_stopped_run(const pcre *re, int rc, unsigned long room, int length, const char *what)
{
    ++stopped_runs;
    stopped_run_seen s{re, what != nullptr ? what : "expression"};
    if (!remember_stopped(s))
        return; // reported already in this request
    if (const char *log = qorv_get_debug_log_path()) {
        if (rc == PCRE_ERROR_MATCHLIMIT)
            qorv_write_debug_log(log, QORV_LOG_LINE,
                                 "%s: expression stopped by the match limit (%lu steps) on %d "
                                 "bytes, counted as no match",
                                 s.what, expression_match_limit, length);
        else
            qorv_write_debug_log(log, QORV_LOG_LINE,
                                 "%s: expression stopped by the stack bound (%lu levels) on %d "
                                 "bytes, counted as no match",
                                 s.what, room, length);
    }
}

expression_plan plan_expression(const pcre *re, const pcre_extra *extra)
{
    expression_plan plan;
    plan.re = re;
    if (re == nullptr || backrefs_of(re) >= vector_groups)
        return plan;
    if (extra != nullptr) {
        const auto flags = in_place::load<unsigned long>(extra, offsetof(pcre_extra, flags));
        // Limits or tables of the block would change the run: those go the
        // general way.
        if ((flags &
             (PCRE_EXTRA_MATCH_LIMIT | PCRE_EXTRA_MATCH_LIMIT_RECURSION | PCRE_EXTRA_TABLES)) != 0)
            return plan;
        if ((flags & PCRE_EXTRA_STUDY_DATA) != 0)
            plan.study = in_place::load<void *>(extra, offsetof(pcre_extra, study_data));
    }
    plan.plain = true;
    return plan;
}

unsigned long expression_run_room()
{
    return recursion_room();
}

unsigned long expression_run_room_below(uintptr_t frame)
{
    return recursion_room_below(frame);
}

void prepare_expression_runs()
{
    (void)recursion_room();
}

uint64_t stopped_expression_runs()
{
    return stopped_runs;
}

unsigned long expression_match_limit = QORV_EXPRESSION_MATCH_LIMIT_DEFAULT;

bool take_stopped_run(const pcre **re, const char **what)
{
    if (stopped_taken >= stopped_count)
        return false;
    *re = stopped_seen[stopped_taken].re;
    *what = stopped_seen[stopped_taken].what;
    ++stopped_taken;
    return true;
}

} // namespace qorv

extern "C" void qorv_set_expression_match_limit(unsigned long limit)
{
    qorv::expression_match_limit = limit == 0 ? QORV_EXPRESSION_MATCH_LIMIT_DEFAULT : limit;
}

extern "C" unsigned long qorv_get_expression_match_limit(void)
{
    return qorv::expression_match_limit;
}

extern "C" uint64_t qorv_expression_runs_stopped(void)
{
    return qorv::stopped_expression_runs();
}

extern "C" void qorv_stopped_runs_new_request(void)
{
    qorv::stopped_count = 0;
    qorv::stopped_taken = 0;
}
