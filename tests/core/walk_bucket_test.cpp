// The walk over the index's buckets by first code: the shapes that take it
// off its straight path (a mark that upper-cases the first code, more parts
// than it merges, parts merged back into walk order, prefixes and first
// codes, patterns whose first code is not known and go to the bucket of
// every flow, an empty flow) give the verdict and flow mark of the walk
// without skips.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core_fixture.h"
#include "rules/walk_index.h"

namespace {

using namespace core_test;

class WalkBucket : public core_test_base {
protected:
    void TearDown() override
    {
        qorv::set_walk_skips(true);
        core_test_base::TearDown();
    }
};

constexpr char script[] = "/srv/a.php";

// A rule that marks the first code and is then stopped by its own
// false-positive entry on the marked flow (in `script`): the walk goes on
// with the mark.
qb::rule marking_rule(uint64_t id, char first)
{
    qb::rule r = first_char_rule(id, first);
    r.mark_mode = QORV_RULE_MARK_THEN_FP;
    r.fps.items = {{script, {fp_entry(std::string(1, static_cast<char>(first - 'a' + 'A')) + "\\|")}}};
    return r;
}

// Rules 1..n: "a|", then later a code of `codes` (one part each), then an
// "x|" that no flow below holds: each fails. Then `last`.
std::vector<qb::rule> one_part_per_code(const std::string &codes, const qb::rule &last)
{
    std::vector<qb::rule> rules;
    for (char c : codes)
        rules.push_back(flow_rule(rules.size() + 1, std::string("a\\|(?:.\\|)*") + c + "\\|a\\|"));
    rules.push_back(last);
    return rules;
}

std::vector<qb::rule> many_unknown_first_codes()
{
    std::vector<qb::rule> rules;
    for (uint64_t id = 1; id <= 300; ++id)
        rules.push_back(flow_rule(id, ".\\|q\\|"));
    rules.push_back(flow_rule(301, "a\\|"));
    return rules;
}

qb::rule request_start_rule(uint64_t id, char first)
{
    qb::rule r = first_char_rule(id, first);
    r.flags = QORV_RULE_FLAG_RINIT;
    return r;
}

TEST_F(WalkBucket, SameVerdictsAndMarksAsTheWalkWithoutSkips)
{
    struct row {
        const char *what;
        std::vector<qb::rule> rules;
        std::string flow;
        int32_t chain_id;
    };
    const row rows[] = {
        // (?:A|xy): first code A or x, and every match holds A or y, which
        // only the mark puts into the flow.
        {"a mark gives the flow the upper case its key asks for",
         {marking_rule(1, 'a'), flow_rule(2, "(?:A|xy)")},
         "a|b|",
         2},
        {"nine parts let through: the group is walked entry by entry",
         one_part_per_code("bcdefghij", flow_rule(10, "a\\|(?:.\\|)*j\\|$")),
         "a|b|c|d|e|f|g|h|i|j|",
         10},
        {"eight parts let through are merged",
         one_part_per_code("bcdefghi", flow_rule(9, "a\\|(?:.\\|)*i\\|$")),
         "a|b|c|d|e|f|g|h|i|",
         9},
        {"parts merged back into walk order",
         {flow_rule(1, "a\\|.*b\\|z\\|"), flow_rule(2, "a\\|.*c\\|"), flow_rule(3, "a\\|.*b\\|")},
         "a|b|c|",
         2},
        {"a part whose key the flow lacks is passed over",
         {flow_rule(1, "a\\|.*c\\|"), flow_rule(2, "a\\|.*b\\|"), flow_rule(3, "a\\|")},
         "a|b|",
         2},
        {"a prefix is in the bucket of its first byte",
         {prefix_rule(1, "b|a|"), first_char_rule(2, 'a')},
         "b|a|",
         1},
        {"a prefix is keyed by its other codes",
         {prefix_rule(1, "b|a|"), first_char_rule(2, 'b')},
         "b|c|",
         2},
        {"a first code of the other case",
         {first_char_rule(1, 'A'), first_char_rule(2, 'a')},
         "a|",
         2},
        {"patterns of unknown first code, in the bucket of every flow",
         many_unknown_first_codes(),
         "a|",
         301},
        {"a pattern of unknown first code beside the flow's own bucket",
         {flow_rule(1, "a\\|c\\|"), flow_rule(2, ".\\|b\\|"), flow_rule(3, "a\\|")},
         "a|b|",
         2},
        {"... merged with it into walk order",
         {flow_rule(1, "a\\|z\\|"), flow_rule(2, ".\\|b\\|"), flow_rule(3, "a\\|b\\|")},
         "a|b|z|",
         2},
        {"an empty flow",
         {first_char_rule(1, 'a'), flow_rule(2, "(?:a\\|)?")},
         "",
         2},
        {"request-start rules are not chain rules",
         {request_start_rule(1, 'a'), flow_rule(2, "a\\|")},
         "a|",
         2},
        {"a byte that is no code",
         {flow_rule(1, "\\xe9\\|"), flow_rule(2, "\\xe8\\|")},
         "\xe8|",
         2},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.what);
        published_db pub(one_group_db(r.rules));
        set_script(script);
        ASSERT_NE(qorv::loaded_walk_index(), nullptr);
        std::string skipped_flow, full_flow;
        qorv::set_walk_skips(true);
        const qorv_check_result skipped = check(r.flow, "f", 0, 0, 0, &skipped_flow);
        qorv::set_walk_skips(false);
        const qorv_check_result full = check(r.flow, "f", 0, 0, 0, &full_flow);
        qorv::set_walk_skips(true);
        EXPECT_EQ(full.chain_id, r.chain_id);
        EXPECT_EQ(skipped.chain_id, r.chain_id);
        EXPECT_EQ(skipped_flow, full_flow);
    }
}

} // namespace
