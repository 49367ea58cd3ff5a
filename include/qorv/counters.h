/*
 * Rule timing counters and traffic statistics: process-wide profiling numbers
 * (time spent per rule id, two running totals) and a few traffic counters.
 *
 * Caveats:
 * - Process-wide static storage without locks or atomic operations, updated by
 *   the one thread that runs the checks of a request; callers on several
 *   threads must serialise.
 * - Timing is off until both switches of qorv_counter_saver_set_active are
 *   non-zero; while off every recording call costs one test and never reads
 *   the clock.
 * - Each rule table holds at most QORV_COUNTER_SLOTS ids; once full it stops
 *   growing and stops adding time until the next reset.
 * - Entry pointers handed out stay valid for the life of the process; their
 *   contents change with every recording and are cleared by a reset.
 * - Times are nanoseconds of the monotonic clock in one unsigned 64-bit count.
 */
#ifndef QORV_COUNTERS_H
#define QORV_COUNTERS_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Slots of each rule table, and the most ids it records. */
#define QORV_COUNTER_SLOTS 1024

/* One counter entry (16 bytes). */
typedef struct qorv_rule_counter {
    uint32_t rule_id;  /* the id; 0 marks an empty slot */
    uint32_t reserved; /* alignment gap */
    uint64_t total_ns; /* sum of the times recorded for the id */
} qorv_rule_counter;

/* Sets the two switches; the counters are active when both are non-zero. */
void qorv_counter_saver_set_active(int enabled_a, int enabled_b);

/* 1 when both switches are on, else 0. Constant time. */
int qorv_counter_saver_is_active(void);

/*
 * When active, zeroes both running totals and empties both rule tables;
 * otherwise does nothing. The traffic counters are not touched.
 */
void qorv_counter_saver_reset(void);

/* When active, stores the current time in *timer; otherwise leaves it. Cost: one clock read when active; never allocates. */
void qorv_counter_saver_savetimer(uint64_t *timer);

/*
 * Adds the time elapsed since `start` to the rule counter of `rule_id`,
 * creating the entry on its first use. Returns 1, or 0 when the table already
 * holds QORV_COUNTER_SLOTS ids (then nothing changes, also for an id that is
 * present). When not active, and for id 0, nothing is recorded and the result
 * is 1. Cost: one clock read and a probe of a fixed table; never allocates.
 */
int qorv_counter_saver_add_rule(uint32_t rule_id, uint64_t start);

/* As qorv_counter_saver_add_rule, on the debug table. */
int qorv_dbgcounter_saver_add_rule(uint32_t rule_id, uint64_t start);

/*
 * When active, adds the time since *timer to the compiled-pattern total and
 * sets *timer to now, so that calls with one timer add consecutive intervals.
 * Cost: one clock read when active; never allocates.
 */
void qorv_counter_saver_add_pd(uint64_t *timer);

/* As qorv_counter_saver_add_pd, for the script-rule total. */
void qorv_counter_saver_add_script(uint64_t *timer);

/*
 * Returns the entry at position *pos in order of first recording and advances
 * *pos; null (and *pos unchanged) when not active, `pos` is null or *pos is
 * outside 0 .. items - 1. Constant time; never allocates.
 */
const qorv_rule_counter *qorv_counter_saver_iterate(int *pos);
const qorv_rule_counter *qorv_dbgcounter_saver_iterate(int *pos);

/*
 * The entry at position `index` in order of first recording; null when not
 * active or out of range. Constant time; never allocates.
 */
const qorv_rule_counter *qorv_counter_saver_index(int index);
const qorv_rule_counter *qorv_dbgcounter_saver_index(int index);

/* Number of ids recorded in the rule table (resp. the debug table). */
int qorv_counter_saver_get_items(void);
int qorv_dbgcounter_saver_get_items(void);

/* The script-rule running total, in nanoseconds. */
uint64_t qorv_counter_saver_global_counter_get(void);

/* The compiled-pattern running total, in nanoseconds. */
uint64_t qorv_counter_saver_global_counter_in_pd_get(void);

/* Stores the current time in *timer (active or not) and returns it; `timer` may be null. One clock read. */
uint64_t qorv_counter_saver_savetimer_alltime(uint64_t *timer);

/* Nanoseconds from `start` to now; 0 when `start` lies after now. One clock read. */
uint64_t qorv_counter_saver_get_differ(uint64_t start);

/* A request starts: counts it and restarts the packets-sent-in-request count. */
void qorv_packets_stats_rinit(void);

/* A packet was sent: counts it for the request and for the process. */
void qorv_packets_stats_new_sent(void);

/* Number of requests started. */
uint64_t qorv_packets_stats_get_rinit_cnt(void);

/* Packets sent in the current request for id 0, since the process started for id 1; 0 for any other id. */
uint64_t qorv_packets_stats_by_id(int id);

/* A connection was made: counts it. */
void qorv_connections_stats_new_conn(void);

/* Connections counted since the last reset. */
uint64_t qorv_connections_stats_get_total(void);

/* Sets the connection count to 0. */
void qorv_connections_stats_reset(void);

#ifdef __cplusplus
}
#endif

#endif
