// The walk index against the records it was built from: its entries name the
// records of every group in order, and random databases give the same
// verdicts, flow marks and timed rules through the index as through the
// records themselves.

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "core_fixture.h"
#include "rules/walk_index.h"
#include "shared-storage/in_place.h"

namespace {

using namespace core_test;

class RuleWalk : public core_test_base {};

constexpr char script[] = "/srv/a.php";

// A random rule: every flow test the index copies (patterns studied or not,
// one with more back references than the small vector holds, absent ones,
// short, long and empty prefixes, first codes), random levels, request-start
// flags, marks, false positives, shapes and ids (some whitelisted, some
// internal).
qb::rule random_rule(std::mt19937 &rng)
{
    auto pick = [&](int n) { return static_cast<int>(rng() % static_cast<unsigned>(n)); };
    static const char *const patterns[] = {"a\\|(?:[ab]\\|){0,3}b\\|",     "[aA]\\|b", "b\\|a\\|",
                                           "(a)(\\|)()()()()()()()()\\10", "A\\|",     "c|a"};
    // Up to 16 bytes are copied into the entry; these straddle that length.
    static const char *const prefixes[] = {"a|", "A|b|", "a|b|a|b|a|b|a|b|", "b|a|b|a|b|a|b|a|b|",
                                           ""};
    qb::rule r;
    r.id = pick(4) == 0 ? 120000 + pick(3) : 1 + pick(40);
    r.info = r.id * 3;
    static const int32_t levels[] = {-1, 0, 1, 2, 100};
    r.level = levels[pick(5)];
    switch (pick(5)) {
    case 0:
    case 1:
        r.flow_kind = 0;
        r.flow.re = qb::regex{patterns[pick(6)], 0, pick(2) == 0};
        break;
    case 2:
        r.flow_kind = 0; // no pattern: never matches
        if (pick(2) == 0)
            r.flow.text = "x";
        break;
    case 3:
        r.flow_kind = 1;
        if (pick(6) != 0)
            r.prefix = prefixes[pick(5)];
        break;
    default:
        r.flow_kind = pick(2) == 0 ? 2 : 5;
        r.first_char = "abAB"[pick(4)];
        break;
    }
    if (pick(5) == 0)
        r.flags = QORV_RULE_FLAG_RINIT;
    r.mark_mode = pick(3);
    if (pick(3) == 0)
        r.fps.items = {{"***", {fp_entry("A\\|")}}};
    if (pick(6) == 0)
        r.rule_type = 1 + pick(2);
    if (pick(6) == 0) {
        r.funcs_only = 1;
        r.funcs = std::vector<std::string>{"g"};
    }
    r.action_mode = pick(5);
    return r;
}

qb::database random_database(std::mt19937 &rng)
{
    qb::database db;
    const int n = 10 + static_cast<int>(rng() % 50);
    for (int i = 0; i < n; ++i)
        db.rules.push_back(random_rule(rng));
    const int groups = 1 + static_cast<int>(rng() % 4);
    static const uint32_t func_ids[] = {0, 3, 7};
    for (int g = 0; g < groups; ++g) {
        qb::group grp;
        grp.name = "g" + std::to_string(g);
        grp.func_id = func_ids[rng() % 3];
        grp.is_group = rng() % 3 == 0;
        const int refs = static_cast<int>(rng() % 30);
        for (int k = 0; k < refs; ++k)
            grp.rules.push_back(rng() % db.rules.size());
        db.groups.push_back(grp);
    }
    return db;
}

struct outcome {
    qorv_check_result res;
    std::string flow_after;
    std::vector<uint32_t> timed;

    bool operator==(const outcome &o) const
    {
        return std::memcmp(&res, &o.res, sizeof res) == 0 && flow_after == o.flow_after &&
               timed == o.timed;
    }
};

// Every query of a round: chain checks over flows, function ids, levels and
// names, then request-start checks, with timing on.
std::vector<outcome> run_queries()
{
    static const char *const flows[] = {"a|b|",
                                        "A|b|",
                                        "A|a|",
                                        "a|",
                                        "b|a|b|a|b|a|b|a|b|a|",
                                        "b|a|b|a|b|a|b|a|a|a|",
                                        "a|b|a|b|a|b|a|b|a|",
                                        "a|b|a|b|a|b|a|a|",
                                        "",
                                        "c|a|",
                                        "B|"};
    static const int32_t func_ids[] = {0, 3, 7};
    static const int32_t levels[] = {0, 1, 2, 101};
    std::vector<outcome> out;
    qorv_counter_saver_set_active(1, 1);
    for (const char *flow : flows)
        for (int32_t func_id : func_ids)
            for (int32_t level : levels)
                for (const char *func : {"f", "g"}) {
                    qorv_counter_saver_reset();
                    outcome o{};
                    o.flow_after = flow;
                    qorv_check_chain(nullptr, &o.res, 0, func, o.flow_after.data(),
                                     o.flow_after.size(), level, func_id);
                    o.timed = timed_ids();
                    out.push_back(o);
                }
    for (int32_t func_id : func_ids)
        for (int32_t level : levels) {
            qorv_counter_saver_reset();
            outcome o{};
            qorv_check_chain_rinit(&o.res, 0, level, func_id, script);
            o.timed = timed_ids();
            out.push_back(o);
        }
    qorv_counter_saver_reset();
    qorv_counter_saver_set_active(0, 0);
    return out;
}

// The index holds one entry per non-null reference of each group, in order,
// with the record's fields.
void expect_index_matches_records(const qorv_global_data *root)
{
    const qorv::walk_index *index = qorv::loaded_walk_index();
    ASSERT_NE(index, nullptr);
    EXPECT_EQ(index->root, root);
    // Records may lie at odd addresses: read in place.
    size_t g = 0;
    for (const qorv_rule_group *group = QORV_GET(root, groups); group != nullptr;
         group = QORV_GET(group, next), ++g) {
        ASSERT_LT(g, index->group_count);
        const qorv::walk_group &wg = index->groups[g];
        EXPECT_EQ(wg.func_id, QORV_GET(group, func_id));
        EXPECT_EQ(wg.is_group, QORV_GET(group, is_group));
        const qorv::walk_entry *e = wg.begin;
        for (const qorv_rule_ref *ref = QORV_GET(group, rules); ref != nullptr;
             ref = QORV_GET(ref, next), ++e) {
            ASSERT_NE(e, wg.end);
            const qorv_rule *rule = QORV_GET(ref, rule);
            EXPECT_EQ(e->rule, rule);
            EXPECT_EQ(e->chain_id, static_cast<uint32_t>(QORV_GET(rule, id)));
            EXPECT_EQ(e->level, QORV_GET(rule, level));
        }
        EXPECT_EQ(e, wg.end);
    }
    EXPECT_EQ(g, index->group_count);
}

TEST_F(RuleWalk, IndexAgreesWithTheRecordsOnRandomDatabases)
{
    temp_tree tree;
    std::mt19937 rng(20261221);
    for (int round = 0; round < 60; ++round) {
        SCOPED_TRACE(round);
        const qb::database db = random_database(rng);
        published_db pub(db, round % 3 == 2 ? qb::placement::unaligned : qb::placement::aligned);
        expect_index_matches_records(pub.root());
        if (round % 2 == 1) {
            std::vector<uint32_t> global, own;
            for (uint32_t id = 1; id <= 40; id += 1 + rng() % 6)
                (rng() % 2 ? global : own).push_back(id);
            qb::write_whitelist_v3(tree.path("wl"), {{script, own}, {"", global}});
            pub.read_whitelist(tree.path("wl"));
        }
        set_script(script);
        const std::vector<outcome> indexed = run_queries();
        qorv::release_walk_index();
        ASSERT_EQ(qorv::loaded_walk_index(), nullptr);
        const std::vector<outcome> walked = run_queries();
        ASSERT_EQ(indexed.size(), walked.size());
        for (size_t q = 0; q < indexed.size(); ++q) {
            SCOPED_TRACE(q);
            EXPECT_TRUE(indexed[q] == walked[q])
                << "chain " << indexed[q].res.chain_id << " vs " << walked[q].res.chain_id
                << ", flow " << indexed[q].flow_after << " vs " << walked[q].flow_after;
        }
        set_script(nullptr);
    }
}

// An index stays with the root it was built for: publishing another root
// replaces it, clearing frees it, and a root set without publishing gets
// the walk of its records.
TEST_F(RuleWalk, IndexFollowsThePublishedRoot)
{
    const qb::database a = one_group_db({first_char_rule(1, 'a')});
    const qb::database b = one_group_db({first_char_rule(2, 'a'), first_char_rule(3, 'b')});
    {
        published_db first(a);
        const qorv::walk_index *index = qorv::loaded_walk_index();
        ASSERT_NE(index, nullptr);
        EXPECT_EQ(index->groups[0].end - index->groups[0].begin, 1);
        EXPECT_EQ(check("a|").chain_id, 1);
    }
    EXPECT_EQ(qorv::loaded_walk_index(), nullptr);
    qb::built_region region = qb::build_rules_database(b);
    qorv_loaded_root.global_data = region.database_root();
    EXPECT_EQ(qorv::loaded_walk_index(), nullptr);
    EXPECT_EQ(check("b|").chain_id, 3);
    qorv_loaded_root_cache_members();
    ASSERT_NE(qorv::loaded_walk_index(), nullptr);
    EXPECT_EQ(qorv::loaded_walk_index()->groups[0].end - qorv::loaded_walk_index()->groups[0].begin,
              2);
    EXPECT_EQ(check("b|").chain_id, 3);
    qorv_loaded_root_clear();
    EXPECT_EQ(qorv::loaded_walk_index(), nullptr);
}

} // namespace
