/*
 * Checks the rule timing tables, running time totals and traffic counts behind qorv/counters.h
 * through their public calls. The counters are process-wide state, so the fixture turns both
 * switches on and empties the tables before a test, and leaves them empty and off afterwards.
 * Timing tests pass start times read from the monotonic clock, often backdated, then check a lower
 * bound that must hold and a loose upper bound. The timer and traffic tests run without the
 * fixture.
 */
#include "qorv/counters.h"

#include <gtest/gtest.h>

#include <ctime>

namespace {

// Start times are subtracted from the library's own clock reading, so both must use the same
// clock. 2 s and 5 ns give 2000000005.
uint64_t now_ns()
{
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<uint64_t>(ts.tv_sec) * 1000000000ull + static_cast<uint64_t>(ts.tv_nsec);
}

class Counters : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Reset does nothing unless both switches are on, as ResetOnlyWhenActive checks, so
        // switching on must come first or earlier entries would survive.
        qorv_counter_saver_set_active(1, 1);
        qorv_counter_saver_reset();
    }
    void TearDown() override
    {
        qorv_counter_saver_set_active(1, 1);
        qorv_counter_saver_reset();
        qorv_counter_saver_set_active(0, 0);
    }
};

TEST_F(Counters, SwitchesOffRecordNothing)
{
    const struct {
        const char *name;
        int a, b;
    } rows[] = {{"both off", 0, 0}, {"first off", 0, 1}, {"second off", 1, 0}};
    for (const auto &r : rows) {
        qorv_counter_saver_set_active(r.a, r.b);
        EXPECT_EQ(qorv_counter_saver_is_active(), 0) << r.name;
        uint64_t timer = 0;
        // With a switch off the timer is not written: it keeps its 0, and the calls below receive
        // that 0 as their start.
        qorv_counter_saver_savetimer(&timer);
        EXPECT_EQ(timer, 0u) << r.name;
        // Returns 1 although nothing is stored; 0 is the answer of a full table.
        EXPECT_EQ(qorv_counter_saver_add_rule(7, 0), 1) << r.name;
        EXPECT_EQ(qorv_dbgcounter_saver_add_rule(7, 0), 1) << r.name;
        EXPECT_EQ(qorv_counter_saver_get_items(), 0) << r.name;
        EXPECT_EQ(qorv_dbgcounter_saver_get_items(), 0) << r.name;
        qorv_counter_saver_add_pd(&timer);
        qorv_counter_saver_add_script(&timer);
        EXPECT_EQ(timer, 0u) << r.name;
        EXPECT_EQ(qorv_counter_saver_global_counter_in_pd_get(), 0u) << r.name;
        EXPECT_EQ(qorv_counter_saver_global_counter_get(), 0u) << r.name;
    }
    // Switches are read as zero or nonzero, so 5 and -1 both count as on.
    qorv_counter_saver_set_active(5, -1);
    EXPECT_EQ(qorv_counter_saver_is_active(), 1);
}

TEST_F(Counters, SameIdSumsIntervals)
{
    uint64_t start = now_ns();
    // Starts 1 ms and 2 ms in the past add at least 3 ms to one entry. Time spent between now_ns()
    // and the calls comes on top, so the upper bound leaves 60 s for a slow machine.
    ASSERT_EQ(qorv_counter_saver_add_rule(42, start - 1000000), 1);
    ASSERT_EQ(qorv_counter_saver_add_rule(42, start - 2000000), 1);
    EXPECT_EQ(qorv_counter_saver_get_items(), 1);
    const qorv_rule_counter *c = qorv_counter_saver_index(0);
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(c->rule_id, 42u);
    EXPECT_GE(c->total_ns, 3000000u);
    EXPECT_LT(c->total_ns, 3000000u + 60ull * 1000000000ull);
    // The debug table is separate.
    EXPECT_EQ(qorv_dbgcounter_saver_get_items(), 0);
    EXPECT_EQ(qorv_dbgcounter_saver_index(0), nullptr);
}

TEST_F(Counters, TimedRuleCallingOrder)
{
    uint64_t timer = 0;
    qorv_counter_saver_savetimer(&timer);
    EXPECT_NE(timer, 0u);
    EXPECT_EQ(qorv_counter_saver_add_rule(9, timer), 1);
    const qorv_rule_counter *c = qorv_counter_saver_index(0);
    ASSERT_NE(c, nullptr);
    EXPECT_LT(c->total_ns, 60ull * 1000000000ull);
}

TEST_F(Counters, IdZeroChangesNothing)
{
    // Id 0 must not be stored, since a cleared slot also reads rule_id 0. With a start of 0, the
    // elapsed time would be the whole clock reading.
    EXPECT_EQ(qorv_counter_saver_add_rule(0, 0), 1);
    EXPECT_EQ(qorv_dbgcounter_saver_add_rule(0, 0), 1);
    EXPECT_EQ(qorv_counter_saver_get_items(), 0);
    EXPECT_EQ(qorv_dbgcounter_saver_get_items(), 0);
    // A later id still takes its own slot and starts from 0.
    uint64_t start = now_ns();
    ASSERT_EQ(qorv_counter_saver_add_rule(1, start), 1);
    EXPECT_LT(qorv_counter_saver_index(0)->total_ns, 60ull * 1000000000ull);
}

// Slot positions, computed by hand from the hash: id 1 -> 386, 2 -> 385,
// 100 -> 967, 0xFFFFFFFF -> 627, 1641 -> 386, 528 -> 1023, 1552 -> 1023.
// Pointer distances between entries show the slots the table chose.
TEST_F(Counters, HashSlotsAndProbing)
{
    uint64_t t = now_ns();
    // The order matters: 1 takes slot 386 before 1641 hashes there and moves to 387, and 528 takes
    // slot 1023 before 1552 wraps round to slot 0.
    const uint32_t ids[] = {1, 2, 100, 0xFFFFFFFFu, 1641, 528, 1552};
    for (uint32_t id : ids)
        ASSERT_EQ(qorv_counter_saver_add_rule(id, t), 1) << id;
    ASSERT_EQ(qorv_counter_saver_get_items(), 7);
    const qorv_rule_counter *e[7];
    for (int i = 0; i < 7; ++i) {
        e[i] = qorv_counter_saver_index(i);
        ASSERT_NE(e[i], nullptr);
        EXPECT_EQ(e[i]->rule_id, ids[i]) << "order of first recording";
    }
    // Each distance is the slot of entry b minus that of entry a, where a and b index ids. In the
    // last row 1552 sits in slot 0 and 528 in 1023, giving 0 - 1023.
    const struct {
        const char *name;
        int a, b;
        long distance;
    } rows[] = {
        {"2 below 1", 1, 0, 1},
        {"100 after 1", 0, 2, 967 - 386},
        {"max id", 0, 3, 627 - 386},
        {"collision moves on by one", 0, 4, 1},
        {"probe wraps after 1023", 5, 6, -1023},
    };
    for (const auto &r : rows)
        EXPECT_EQ(e[r.b] - e[r.a], r.distance) << r.name;
}

TEST_F(Counters, FullTableRefusesEverything)
{
    uint64_t t = now_ns();
    for (uint32_t id = 1; id <= QORV_COUNTER_SLOTS; ++id)
        ASSERT_EQ(qorv_counter_saver_add_rule(id, t), 1) << id;
    EXPECT_EQ(qorv_counter_saver_get_items(), QORV_COUNTER_SLOTS);
    const qorv_rule_counter *first = qorv_counter_saver_index(0);
    uint64_t before = first->total_ns;
    // A full table turns away even an id it holds. An accepted call would raise total_ns by at
    // least the second taken off t, which the comparison with before would show.
    EXPECT_EQ(qorv_counter_saver_add_rule(1, t - 1000000000ull), 0) << "present id";
    EXPECT_EQ(qorv_counter_saver_add_rule(5000, t), 0) << "new id";
    EXPECT_EQ(first->total_ns, before);
    EXPECT_EQ(qorv_counter_saver_get_items(), QORV_COUNTER_SLOTS);
    // Every id landed in its own slot.
    int pos = 0;
    int seen = 0;
    while (const qorv_rule_counter *c = qorv_counter_saver_iterate(&pos)) {
        EXPECT_EQ(c->rule_id, static_cast<uint32_t>(seen + 1));
        ++seen;
    }
    EXPECT_EQ(seen, QORV_COUNTER_SLOTS);
    // The debug table still has room.
    EXPECT_EQ(qorv_dbgcounter_saver_add_rule(1, t), 1);
}

TEST_F(Counters, IterationAndIndexBounds)
{
    uint64_t t = now_ns();
    qorv_dbgcounter_saver_add_rule(11, t);
    qorv_dbgcounter_saver_add_rule(12, t);
    int pos = 0;
    EXPECT_EQ(qorv_dbgcounter_saver_iterate(&pos)->rule_id, 11u);
    EXPECT_EQ(qorv_dbgcounter_saver_iterate(&pos)->rule_id, 12u);
    EXPECT_EQ(pos, 2);
    EXPECT_EQ(qorv_dbgcounter_saver_iterate(&pos), nullptr);
    EXPECT_EQ(pos, 2) << "position equal to the count stays";
    // An out-of-range position gives null and isn't advanced; otherwise -1 would become 0 and the
    // next call would return an entry.
    pos = -1;
    EXPECT_EQ(qorv_dbgcounter_saver_iterate(&pos), nullptr);
    EXPECT_EQ(pos, -1);
    EXPECT_EQ(qorv_dbgcounter_saver_iterate(nullptr), nullptr);
    EXPECT_EQ(qorv_dbgcounter_saver_index(-1), nullptr);
    EXPECT_EQ(qorv_dbgcounter_saver_index(2), nullptr);
    EXPECT_EQ(qorv_counter_saver_index(0), nullptr);
    pos = 0;
    EXPECT_EQ(qorv_counter_saver_iterate(&pos), nullptr);

    // One switch off hides the entries from iterate and index but doesn't erase them, so the count
    // still reads 2.
    qorv_counter_saver_set_active(1, 0);
    pos = 0;
    EXPECT_EQ(qorv_dbgcounter_saver_iterate(&pos), nullptr) << "inactive";
    EXPECT_EQ(pos, 0);
    EXPECT_EQ(qorv_dbgcounter_saver_index(0), nullptr) << "inactive";
    EXPECT_EQ(qorv_dbgcounter_saver_get_items(), 2) << "count needs no switch";
}

TEST_F(Counters, RunningTotalsAddConsecutiveIntervals)
{
    uint64_t timer = now_ns() - 5000000;
    qorv_counter_saver_add_pd(&timer);
    uint64_t after_first = timer;
    uint64_t pd1 = qorv_counter_saver_global_counter_in_pd_get();
    EXPECT_GE(pd1, 5000000u);
    qorv_counter_saver_add_pd(&timer);
    EXPECT_GE(timer, after_first);
    // The sum is exact because add_pd stores back into timer the clock reading it used for the
    // interval. Consecutive calls therefore leave no gap between their intervals.
    EXPECT_EQ(qorv_counter_saver_global_counter_in_pd_get(), pd1 + (timer - after_first));
    EXPECT_EQ(qorv_counter_saver_global_counter_get(), 0u);

    uint64_t s = now_ns() - 7000000;
    qorv_counter_saver_add_script(&s);
    EXPECT_GE(qorv_counter_saver_global_counter_get(), 7000000u);
}

TEST_F(Counters, ResetOnlyWhenActive)
{
    uint64_t t = now_ns() - 1000;
    qorv_counter_saver_add_rule(3, t);
    qorv_dbgcounter_saver_add_rule(3, t);
    qorv_counter_saver_add_pd(&t);
    qorv_counter_saver_set_active(0, 1);
    qorv_counter_saver_reset();
    EXPECT_EQ(qorv_counter_saver_get_items(), 1);
    EXPECT_EQ(qorv_dbgcounter_saver_get_items(), 1);
    EXPECT_NE(qorv_counter_saver_global_counter_in_pd_get(), 0u);

    qorv_counter_saver_set_active(1, 1);
    // The pointer is kept across the reset to show that slots are cleared in place: it stays
    // readable, and id 3 hashes to the same slot again.
    const qorv_rule_counter *old = qorv_counter_saver_index(0);
    qorv_counter_saver_reset();
    EXPECT_EQ(qorv_counter_saver_get_items(), 0);
    EXPECT_EQ(qorv_dbgcounter_saver_get_items(), 0);
    EXPECT_EQ(qorv_counter_saver_global_counter_in_pd_get(), 0u);
    EXPECT_EQ(old->rule_id, 0u) << "slot emptied";
    EXPECT_EQ(old->total_ns, 0u);
    // The id is recorded afresh.
    EXPECT_EQ(qorv_counter_saver_add_rule(3, now_ns()), 1);
    EXPECT_EQ(qorv_counter_saver_index(0), old);
}

TEST(Timers, AlltimeAndDiffer)
{
    qorv_counter_saver_set_active(0, 0);
    uint64_t timer = 0;
    uint64_t r = qorv_counter_saver_savetimer_alltime(&timer);
    EXPECT_EQ(r, timer);
    EXPECT_NE(r, 0u);
    EXPECT_NE(qorv_counter_saver_savetimer_alltime(nullptr), 0u);
    // A start one hour ahead must give 0; plain unsigned subtraction would wrap to a huge
    // interval.
    EXPECT_EQ(qorv_counter_saver_get_differ(r + 3600ull * 1000000000ull), 0u) << "start after now";
    uint64_t d = qorv_counter_saver_get_differ(r - 1000000);
    EXPECT_GE(d, 1000000u);
    EXPECT_LT(d, 1000000u + 60ull * 1000000000ull);
}

TEST(Traffic, PacketsRequestsConnections)
{
    // The total and the rinit count aren't reset here, so only their growth is checked. The count
    // under id 0 is compared outright, which needs no packets counted since the last rinit.
    uint64_t total0 = qorv_packets_stats_by_id(1);
    uint64_t rinit0 = qorv_packets_stats_get_rinit_cnt();
    qorv_packets_stats_new_sent();
    qorv_packets_stats_new_sent();
    EXPECT_EQ(qorv_packets_stats_by_id(0), 2u);
    qorv_packets_stats_rinit();
    EXPECT_EQ(qorv_packets_stats_by_id(0), 0u);
    EXPECT_EQ(qorv_packets_stats_by_id(1), total0 + 2);
    EXPECT_EQ(qorv_packets_stats_get_rinit_cnt(), rinit0 + 1);
    EXPECT_EQ(qorv_packets_stats_by_id(2), 0u);
    EXPECT_EQ(qorv_packets_stats_by_id(-1), 0u);

    qorv_connections_stats_reset();
    qorv_connections_stats_new_conn();
    qorv_connections_stats_new_conn();
    EXPECT_EQ(qorv_connections_stats_get_total(), 2u);
    qorv_connections_stats_reset();
    EXPECT_EQ(qorv_connections_stats_get_total(), 0u);
}

} // namespace
