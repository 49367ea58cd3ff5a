// Rule timing counters (two open-addressing tables of 1024 slots) and the
// traffic counters. All state is plain process-wide memory, zero at start.
#include "qorv/counters.h"

#include <cstddef>
#include <ctime>

// The iterate and index functions hand out pointers to these entries, so the layout is pinned
// here: a changed field stops the build and does not shift what a reader of the entry sees.
static_assert(sizeof(qorv_rule_counter) == 16, "counter entry is 16 bytes");
static_assert(offsetof(qorv_rule_counter, rule_id) == 0, "id at offset 0");
static_assert(offsetof(qorv_rule_counter, total_ns) == 8, "total at offset 8");

namespace {

constexpr int slots = QORV_COUNTER_SLOTS;
// Probing wraps with slots - 1, so slot 1023 is followed by 0. slot_of has the same mask written
// out as 0x3FF and must change together with the slot count.
static_assert((slots & (slots - 1)) == 0, "slot mask needs a power of two");

// `counters` is the hash table, where rule_id 0 marks a free slot. The first `items` places of
// `order` point at the occupied slots in the order their ids were first seen. Those pointers lead
// into the same object, so a copied table would still refer to the original.
struct rule_table {
    qorv_rule_counter counters[slots];
    qorv_rule_counter *order[slots];
    int items;
};

struct counter_state {
    int enabled_a;
    int enabled_b;
    rule_table rules;
    rule_table dbg;
    uint64_t pd_total_ns;
    uint64_t script_total_ns;
    uint64_t sent[2]; // packets sent in the current request, and in total
    uint64_t rinit_count;
    uint64_t connections;
};

// Static storage starts zeroed, which means that both tables are empty and timing is off until
// both switches are set.
counter_state st;

inline bool active()
{
    return st.enabled_a != 0 && st.enabled_b != 0;
}

// Monotonic time does not follow changes of the wall clock, so only differences between two
// readings mean anything. 2 s and 5 ns become 2000000005.
uint64_t now_ns()
{
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<uint64_t>(ts.tv_sec) * 1000000000ull + static_cast<uint64_t>(ts.tv_nsec);
}

// First slot probed for `id`.
inline uint32_t slot_of(uint32_t id)
{
    // Unsigned arithmetic wraps by definition here, and the final mask keeps the result within 0
    // to 1023. Id 1, for example, starts at slot 386.
    uint32_t e = ((id >> 16) - 0x5128012Du) ^ id;
    uint32_t x = e ^ 0xFED3AED7u;
    return ((e ^ 0xF0750u) + 6u * ((x >> 8) & (x + 0x1FFu) & 0x1FFu)) & 0x3FFu;
}

// Linear probe from the id's slot; ends because a table never holds more
// ids than it has slots, and a full table is refused before probing.
int add_rule(rule_table &t, uint32_t id, uint64_t start)
{
    // Skipped work reports 1 like recorded work, so a result of 0 means only that the table is
    // full. Id 0 cannot be stored because it marks a free slot.
    if (!active() || id == 0)
        return 1;
    // This also turns away ids already in the table, so once 1024 ids are held its totals stand
    // still until a reset.
    if (t.items >= slots)
        return 0;
    // Read before probing, so that the search itself is not charged to the rule.
    uint64_t now = now_ns();
    uint32_t s = slot_of(id);
    // Slots are never freed one by one, so a free slot proves that the id is not in the table.
    while (t.counters[s].rule_id != id && t.counters[s].rule_id != 0)
        s = (s + 1) & (slots - 1);
    qorv_rule_counter *c = &t.counters[s];
    if (c->rule_id == 0) {
        c->rule_id = id;
        t.order[t.items++] = c;
    }
    c->total_ns += now - start;
    return 1;
}

// `*pos` is the caller's cursor: start it at 0, and each hit moves it on by one. The returned
// entry is live, so later additions change it and a reset zeroes it.
const qorv_rule_counter *iterate(const rule_table &t, int *pos)
{
    if (!active() || pos == nullptr || *pos < 0 || *pos >= t.items)
        return nullptr;
    return t.order[(*pos)++];
}

const qorv_rule_counter *index_of(const rule_table &t, int i)
{
    if (!active() || i < 0 || i >= t.items)
        return nullptr;
    return t.order[i];
}

void clear(rule_table &t)
{
    t = rule_table{};
}

// Moving the timer to the same reading that was added makes consecutive calls cover adjoining
// intervals. With the timer at 100 and the clock at 130, the total grows by 30 and the timer
// becomes 130.
void add_total(uint64_t &total, uint64_t *timer)
{
    if (!active() || timer == nullptr)
        return;
    uint64_t now = now_ns();
    total += now - *timer;
    *timer = now;
}

} // namespace

extern "C" {

void qorv_counter_saver_set_active(int enabled_a, int enabled_b)
{
    st.enabled_a = enabled_a;
    st.enabled_b = enabled_b;
}

int qorv_counter_saver_is_active(void)
{
    return active() ? 1 : 0;
}

// Does nothing while timing is off, so totals survive a switch-off. The traffic counters are not
// touched.
void qorv_counter_saver_reset(void)
{
    if (!active())
        return;
    st.pd_total_ns = 0;
    st.script_total_ns = 0;
    clear(st.rules);
    clear(st.dbg);
}

void qorv_counter_saver_savetimer(uint64_t *timer)
{
    if (active() && timer != nullptr)
        *timer = now_ns();
}

int qorv_counter_saver_add_rule(uint32_t rule_id, uint64_t start)
{
    return add_rule(st.rules, rule_id, start);
}

int qorv_dbgcounter_saver_add_rule(uint32_t rule_id, uint64_t start)
{
    return add_rule(st.dbg, rule_id, start);
}

void qorv_counter_saver_add_pd(uint64_t *timer)
{
    add_total(st.pd_total_ns, timer);
}

void qorv_counter_saver_add_script(uint64_t *timer)
{
    add_total(st.script_total_ns, timer);
}

const qorv_rule_counter *qorv_counter_saver_iterate(int *pos)
{
    return iterate(st.rules, pos);
}

const qorv_rule_counter *qorv_dbgcounter_saver_iterate(int *pos)
{
    return iterate(st.dbg, pos);
}

const qorv_rule_counter *qorv_counter_saver_index(int index)
{
    return index_of(st.rules, index);
}

const qorv_rule_counter *qorv_dbgcounter_saver_index(int index)
{
    return index_of(st.dbg, index);
}

// Not gated by the switches: the count stays visible while timing is off, although iterate and
// index then return null.
int qorv_counter_saver_get_items(void)
{
    return st.rules.items;
}

int qorv_dbgcounter_saver_get_items(void)
{
    return st.dbg.items;
}

uint64_t qorv_counter_saver_global_counter_get(void)
{
    return st.script_total_ns;
}

uint64_t qorv_counter_saver_global_counter_in_pd_get(void)
{
    return st.pd_total_ns;
}

// Reads the clock whether or not timing is on, unlike qorv_counter_saver_savetimer.
uint64_t qorv_counter_saver_savetimer_alltime(uint64_t *timer)
{
    uint64_t now = now_ns();
    if (timer != nullptr)
        *timer = now;
    return now;
}

uint64_t qorv_counter_saver_get_differ(uint64_t start)
{
    uint64_t now = now_ns();
    // A start later than the present reading gives 0, where the unsigned difference would wrap to
    // a huge number.
    return start > now ? 0 : now - start;
}

// Only the per-request count restarts; sent[1] keeps growing across requests.
void qorv_packets_stats_rinit(void)
{
    ++st.rinit_count;
    st.sent[0] = 0;
}

void qorv_packets_stats_new_sent(void)
{
    ++st.sent[0];
    ++st.sent[1];
}

uint64_t qorv_packets_stats_get_rinit_cnt(void)
{
    return st.rinit_count;
}

uint64_t qorv_packets_stats_by_id(int id)
{
    // The test also guards the array: an id other than 0 or 1 gives 0 without an access.
    return id == 0 || id == 1 ? st.sent[id] : 0;
}

void qorv_connections_stats_new_conn(void)
{
    ++st.connections;
}

uint64_t qorv_connections_stats_get_total(void)
{
    return st.connections;
}

void qorv_connections_stats_reset(void)
{
    st.connections = 0;
}

} // extern "C"
