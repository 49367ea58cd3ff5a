// The walk's skip of flow patterns that cannot match: what is learned from
// a pattern's code never turns away a flow that the pattern matches (random
// patterns and flows against the matcher itself), it learns enough from the
// shapes real rules have to skip something, and random databases give the
// same verdicts, flow marks and timed rules with the skip as without it.

#include <gtest/gtest.h>

#include <pcre.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "core_fixture.h"
#include "rules/flow_needs.h"
#include "rules/walk_index.h"

namespace {

using namespace core_test;

// Code bytes of the random flows and patterns: codes of both cases, the
// separator, and bytes a flow should not hold but may.
constexpr char codes[] = "abcxAB";
constexpr char odd_bytes[] = "|\n\xe9z";

class random_pattern {
public:
    explicit random_pattern(std::mt19937 &rng) : rng_(rng) {}

    std::string draw()
    {
        groups_ = 0;
        return sequence(0);
    }

private:
    std::mt19937 &rng_;
    int groups_ = 0;

    int pick(int n) { return static_cast<int>(rng_() % static_cast<unsigned>(n)); }

    std::string code()
    {
        const char c = codes[pick(sizeof codes - 1)];
        return pick(3) == 0 ? std::string(1, c) : std::string(1, c) + "\\|";
    }

    std::string repeat()
    {
        static const char *const forms[] = {"*", "+", "?", "{2}", "{0,3}", "{1,}", "{2,4}"};
        static const char *const modes[] = {"", "?", "+"};
        return std::string(forms[pick(7)]) + modes[pick(3)];
    }

    std::string atom(int depth)
    {
        const int kind = depth > 3 ? pick(6) : pick(16);
        switch (kind) {
        case 0:
        case 1:
        case 2:
            return code();
        case 3:
            return pick(2) ? "[ab]" : "[^|]";
        case 4:
            return pick(2) ? "." : (pick(2) ? "\\w" : "\\d");
        case 5:
            return pick(2) ? "\\|" : "[aA]";
        case 6:
            return "(?:" + sequence(depth + 1) + "|" + sequence(depth + 1) + ")";
        case 7:
            ++groups_;
            return "(" + sequence(depth + 1) + ")";
        case 8:
            return "(?:" + sequence(depth + 1) + ")" + repeat();
        case 9:
            return atom(depth + 1) + repeat();
        case 10:
            return "(?i:" + sequence(depth + 1) + ")";
        case 11:
            return "(?>" + sequence(depth + 1) + ")";
        case 12: {
            static const char *const asserts[] = {"(?=", "(?!", "(?<=", "(?<!"};
            const int a = pick(4);
            return asserts[a] + (a >= 2 ? code() : sequence(depth + 1)) + ")";
        }
        case 13: {
            static const char *const anchors[] = {"^", "$", "\\b", "\\A", "\\z", "(?:)"};
            return anchors[pick(6)];
        }
        case 14:
            if (groups_ > 0)
                return "\\" + std::to_string(1 + pick(groups_));
            return code();
        default:
            return "(?:" + sequence(depth + 1) + "|)";
        }
    }

    std::string sequence(int depth)
    {
        std::string s;
        const int n = 1 + pick(depth == 0 ? 5 : 3);
        for (int i = 0; i < n; ++i)
            s += atom(depth);
        return s;
    }
};

std::string random_flow(std::mt19937 &rng)
{
    std::string flow;
    const int n = static_cast<int>(rng() % 9);
    for (int i = 0; i < n; ++i) {
        flow += codes[rng() % (sizeof codes - 1)];
        if (rng() % 12 != 0)
            flow += '|';
        else
            flow += odd_bytes[rng() % (sizeof odd_bytes - 1)];
    }
    return flow;
}

pcre *compile(const std::string &pattern)
{
    const char *error = nullptr;
    int at = 0;
    return pcre_compile(pattern.c_str(), 0, &error, &at, nullptr);
}

// The walk's run of a flow pattern: anchored, without start optimisations.
bool matches(const pcre *re, const std::string &flow)
{
    int vector[30];
    return pcre_exec(re, nullptr, flow.data(), static_cast<int>(flow.size()), 0,
                     PCRE_ANCHORED | PCRE_NO_START_OPTIMIZE, vector, 30) >= 0;
}

TEST(FlowNeeds, NeverTurnAwayAFlowThatMatches)
{
    ASSERT_TRUE(qorv::flow_needs_trusted());
    std::mt19937 rng(20261221);
    random_pattern patterns(rng);
    int compiled = 0, learned = 0, matched = 0, turned_away = 0;
    for (int round = 0; round < 3000; ++round) {
        const std::string pattern = patterns.draw();
        pcre *re = compile(pattern);
        if (re == nullptr)
            continue;
        ++compiled;
        const qorv::flow_needs needs = qorv::learn_flow_needs(re);
        learned += needs.first != ~uint64_t{0} || needs.all != 0 || needs.any != 0;
        for (int f = 0; f < 40; ++f) {
            const std::string flow = random_flow(rng);
            const bool admitted =
                needs.admit(flow.data(), flow.size(), qorv::codes_present(flow.data(), flow.size()));
            if (matches(re, flow)) {
                ++matched;
                EXPECT_TRUE(admitted) << "pattern " << pattern << " flow " << flow;
            } else {
                turned_away += !admitted;
            }
        }
        pcre_free(re);
    }
    // The draw must exercise both sides.
    EXPECT_GT(compiled, 2500);
    EXPECT_GT(learned, compiled / 2);
    EXPECT_GT(matched, 5000);
    EXPECT_GT(turned_away, 20000);
}

// What is learned from the shapes of real flow rules (and from code that
// must be given up on). Bytes are listed; masks compare folded.
TEST(FlowNeeds, LearnedFromRuleShapes)
{
    struct row {
        const char *pattern;
        const char *first; // null: any first byte
        const char *all;
        const char *any;
    };
    const row rows[] = {
        {"e\\|.{0,6}b\\|", "e", "e|b", ""},
        {"e\\|.{0,6}b\\|.*?d\\|", "e", "e|bd", ""},
        {"e\\|.*?b\\|", "e", "e|b", ""},
        {"e\\|(?:[bdgr]\\|){2,6}", "e", "e|", "bdgr"},
        {"(?:e|s)\\|.{0,4}(?:b|d)\\|", "es", "|", "bd"},
        {"[eac]\\|(?:[^|]\\|)*g\\|", "eac", "|g", ""},
        {"(?i)e\\|", "eE", "|", ""},
        {"(?:x\\|)?e\\|", "xe", "e|", ""},
        {".*e", nullptr, "e", ""},
        {"e*", nullptr, "", ""},
        // Long bounded repeats of a group compile to as many copies (nested
        // when optional): the copies past the reading budget count as
        // unknown, and what comes after them is still learned.
        {"e\\|(?:[bdgr]\\|){0,40}s\\|", "e", "e|s", ""},
        {"e\\|(?:[bd]\\|){20,40}", "e", "e|", "bd"},
        {"^(?:[^|]*\\|){0,200}?e\\|(?:[^|]*\\|)*?b\\|", nullptr, "e|b", ""},
        // Given up: verbs, recursion, conditions, caseless bytes beyond ASCII.
        {"e\\|(*ACCEPT)b", nullptr, "", ""},
        {"e(?R)?", nullptr, "", ""},
        {"(e)?(?(1)b|d)", nullptr, "", ""},
        {"(?i)\xe9", nullptr, "", ""},
    };
    auto mask = [](const char *bytes) {
        uint64_t m = 0;
        for (const char *c = bytes; *c != '\0'; ++c)
            m |= qorv::code_bit(static_cast<unsigned char>(*c));
        return m;
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.pattern);
        pcre *re = compile(r.pattern);
        ASSERT_NE(re, nullptr);
        const qorv::flow_needs n = qorv::learn_flow_needs(re);
        pcre_free(re);
        EXPECT_EQ(n.first, r.first == nullptr ? ~uint64_t{0} : mask(r.first));
        EXPECT_EQ(n.all, mask(r.all));
        EXPECT_EQ(n.any, mask(r.any));
    }
    // A pattern that may match nothing admits the empty flow; one that may
    // not, does not.
    pcre *re = compile("e\\|");
    EXPECT_FALSE(qorv::learn_flow_needs(re).admit("", 0, 0));
    pcre_free(re);
    re = compile("(?:e\\|)?");
    EXPECT_TRUE(qorv::learn_flow_needs(re).admit("", 0, 0));
    pcre_free(re);
}

class WalkSkip : public core_test_base {
protected:
    void TearDown() override
    {
        qorv::set_walk_skips(true);
        core_test_base::TearDown();
    }
};

// A database of random flow-pattern rules (some marking, some with false
// positives, some first-code or prefix rules between them) in a few groups.
qb::database random_database(std::mt19937 &rng)
{
    random_pattern patterns(rng);
    qb::database db;
    const int n = 20 + static_cast<int>(rng() % 40);
    for (int i = 0; i < n; ++i) {
        qb::rule r;
        r.id = 1 + i;
        r.info = i;
        r.level = static_cast<int32_t>(rng() % 3);
        if (rng() % 8 == 0) {
            r.flow_kind = 2;
            r.first_char = codes[rng() % (sizeof codes - 1)];
        } else {
            std::string p = patterns.draw();
            pcre *re = compile(p);
            if (re == nullptr)
                p = "a\\|";
            else
                pcre_free(re);
            r.flow_kind = 0;
            r.flow.re = qb::regex{p, 0, rng() % 2 == 0};
        }
        r.mark_mode = static_cast<int32_t>(rng() % 3);
        if (rng() % 4 == 0)
            r.fps.items = {{"***", {fp_entry("A\\|")}}};
        db.rules.push_back(r);
    }
    const int groups = 1 + static_cast<int>(rng() % 3);
    for (int g = 0; g < groups; ++g) {
        qb::group grp;
        grp.name = "g" + std::to_string(g);
        grp.func_id = g == 0 ? 0 : 3;
        grp.is_group = g == 0;
        for (size_t k = 0; k < db.rules.size(); ++k)
            if (rng() % 3 != 0)
                grp.rules.push_back(k);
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

std::vector<outcome> run_flows(const std::vector<std::string> &flows, bool timed)
{
    std::vector<outcome> out;
    qorv_counter_saver_set_active(timed ? 1 : 0, timed ? 1 : 0);
    for (const std::string &flow : flows)
        for (int32_t func_id : {0, 3})
            for (int32_t level : {0, 2}) {
                qorv_counter_saver_reset();
                outcome o{};
                o.flow_after = flow;
                qorv_check_chain(nullptr, &o.res, 0, "f", o.flow_after.data(),
                                 o.flow_after.size(), level, func_id);
                o.timed = timed_ids();
                out.push_back(o);
            }
    qorv_counter_saver_reset();
    qorv_counter_saver_set_active(0, 0);
    return out;
}

TEST_F(WalkSkip, SameVerdictsMarksAndTimingAsTheFullWalk)
{
    std::mt19937 rng(7321);
    int matched = 0;
    for (int round = 0; round < 40; ++round) {
        SCOPED_TRACE(round);
        const qb::database db = random_database(rng);
        published_db pub(db);
        std::vector<std::string> flows;
        for (int f = 0; f < 60; ++f)
            flows.push_back(random_flow(rng));
        for (bool timed : {false, true}) {
            qorv::set_walk_skips(true);
            const std::vector<outcome> skipping = run_flows(flows, timed);
            qorv::set_walk_skips(false);
            const std::vector<outcome> full = run_flows(flows, timed);
            ASSERT_EQ(skipping.size(), full.size());
            for (size_t q = 0; q < full.size(); ++q) {
                SCOPED_TRACE(q);
                matched += full[q].res.chain_id != 0;
                EXPECT_TRUE(skipping[q] == full[q])
                    << "chain " << skipping[q].res.chain_id << " vs " << full[q].res.chain_id
                    << ", flow " << skipping[q].flow_after << " vs " << full[q].flow_after;
            }
        }
    }
    EXPECT_GT(matched, 1000);
}

} // namespace
