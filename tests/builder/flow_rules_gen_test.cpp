// Generated flow-rule databases: deterministic, of the asked size, fully
// translatable, and their hit and miss calls behave as described in both
// database forms.
#include "builder/flow_rules_gen.h"

#include "builder/pd_translate.h"
#include "qorv/check.h"
#include "qorv/current_script.h"
#include "qorv/func_params.h"
#include "qorv/loader.h"
#include "qorv/pd_scan.h"
#include "tests/support/install_tree.h"

#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <string>
#include <vector>

namespace qb = qorv::builder;

namespace {

// A generated call with the function id it is checked under, which decides the rule groups it can
// reach. The default 0 serves the test that puts all rules in one group.
struct checked_call {
    qb::generated_call call;
    int32_t func_id = 0;
};

// Function name to compiled entry. It lives outside chain_ids because the callback that fills it
// captures nothing, and it is emptied after each load so that no entry of an earlier database is
// used.
std::map<std::string, const qorv_pd_func *> g_entries;

// Writes `db` in one form into a fresh installation directory, loads it and
// returns the chain id of each call's verdict (0 for none).
std::vector<uint32_t> chain_ids(const qb::database &db, bool compiled,
                                const std::vector<checked_call> &calls)
{
    qorv_test::install_tree tree;
    std::ofstream(tree.path(".qorv-lock")).put('\n');
    if (compiled) {
        const qb::pd_translation t = qb::translate_to_pd(db, qb::generated_pd_options());
        // The streamed text is evaluated only when the expectation fails, so front() is not called
        // on an empty list.
        EXPECT_TRUE(t.untranslated.empty()) << t.untranslated.front().reason;
        EXPECT_TRUE(t.cautions.empty());
        qb::write_pd_database(t.db, tree.versioned(".rules.v2"));
    } else {
        qb::write_rules_database(db, tree.versioned(".rules"));
    }
    std::vector<uint32_t> out;
    // The ASSERT macros need a void function, so a failed load is recorded here and an empty
    // result returned; the size assertions in the callers then stop before indexing it.
    if (qorv_make_global_copy(nullptr) != QORV_LOAD_OK) {
        ADD_FAILURE() << "load failed";
        return out;
    }
    // Confirms that the form just written is the one in use; otherwise comparing the two forms
    // would prove nothing.
    EXPECT_EQ(qorv_get_database_version(), compiled ? 1 : 0);
    g_entries.clear();
    qorv_func_foreach([](const char *name, const char *, int, int, const qorv_pd_func *e) {
        if (name != nullptr && e != nullptr)
            g_entries.emplace(name, e);
    });
    for (const checked_call &c : calls) {
        // Parameters and script name are process-wide state, so each call has to drop those of the
        // call before it.
        qorv_free_func_params_new();
        for (const std::string &p : c.call.params)
            qorv_add_func_param_new(p.c_str(), p.size());
        qorv_set_cur_php_fname(c.call.script.c_str(), nullptr, 1);
        // The check takes a writable buffer, so it gets a copy and the call keeps its flow for the
        // failure messages.
        std::string flow = c.call.flow;
        qorv_check_result res{};
        // at() throws for a function without an entry, which fails the test and does not pass a
        // null entry on.
        if (compiled)
            qorv_pd_database_check(&res, g_entries.at(c.call.func), flow.data(), flow.size(), 0, 0,
                                   c.func_id);
        else
            qorv_check_chain(nullptr, &res, 0, c.call.func.c_str(), flow.data(), flow.size(), 0,
                             c.func_id);
        // The chain id counts only with a nonzero result, so 0 can stand for no verdict as long as
        // no rule has id 0.
        out.push_back(res.result != 0 ? static_cast<uint32_t>(res.chain_id) : 0);
    }
    qorv_free_func_params_new();
    qorv_set_cur_php_fname("", nullptr, 1);
    qorv_free_queue();
    qorv_free_global_copy();
    return out;
}

// A code is one character followed by '|', two bytes in all, so "e|b|" holds 2.
size_t codes_of(const std::string &flow)
{
    return flow.size() / 2;
}

// Rule i must come out the same whether 50 or 200 rules are generated, so a larger database
// extends a smaller one.
TEST(FlowRulesGen, RulesDependOnlyOnSeedAndIndex)
{
    const std::vector<qb::regex> small = qb::flow_expressions(qb::generate_flow_rules(50));
    const std::vector<qb::regex> large = qb::flow_expressions(qb::generate_flow_rules(200));
    ASSERT_EQ(small.size(), 50u);
    ASSERT_EQ(large.size(), 200u);
    size_t other_seed_same = 0;
    const std::vector<qb::regex> other =
        qb::flow_expressions(qb::generate_flow_rules(50, qb::flow_rules_options{7}));
    for (size_t i = 0; i < small.size(); ++i) {
        EXPECT_EQ(small[i].source, large[i].source) << "rule " << i;
        EXPECT_EQ(small[i].study, large[i].study) << "rule " << i;
        other_seed_same += other[i].source == small[i].source;
    }
    // Different seeds may draw the same expression now and then, so fewer than 10 equal rules out
    // of 50 are tolerated.
    EXPECT_LT(other_seed_same, 10u) << "another seed draws other rules";
}

TEST(FlowRulesGen, CallsHoldFlowsOfTwentyToTwoHundredCodes)
{
    for (size_t i = 0; i < 300; ++i) {
        const qb::generated_call hit = qb::generated_hit_call(i);
        EXPECT_GE(codes_of(hit.flow), 20u) << i;
        EXPECT_LE(codes_of(hit.flow), 200u) << i;
        // codes_of rounds down, so a stray odd byte would go unnoticed without this.
        EXPECT_EQ(hit.flow.size() % 2, 0u);
    }
    for (size_t n : {1, 20, 200}) {
        const qb::generated_call miss = qb::generated_miss_call(n);
        EXPECT_EQ(codes_of(miss.flow), n);
        EXPECT_EQ(miss.func, "eval");
        EXPECT_EQ(miss.flow.substr(0, 2), "e|");
    }
}

// Each rule alone in a group of its own function id: its hit call is
// matched by it, and the miss call by none, in both forms.
TEST(FlowRulesGen, EachHitCallIsMatchedByItsRuleInBothForms)
{
    qb::database db = qb::generate_flow_rules(160);
    // The generated grouping is replaced so that an earlier rule cannot take the hit meant for a
    // later one. Rule 4 ends up alone in group "r4" under function id 5, and its hit call must
    // give 1004.
    db.groups.clear();
    std::vector<checked_call> calls;
    std::vector<uint32_t> want;
    for (size_t i = 0; i < db.rules.size(); ++i) {
        const auto func_id = static_cast<int32_t>(i + 1);
        db.groups.push_back({static_cast<uint32_t>(func_id), std::string("r").append(std::to_string(i)), 0, {i}});
        calls.push_back({qb::generated_hit_call(i), func_id});
        want.push_back(static_cast<uint32_t>(1000 + i));
        // Varies the length of the misses: with 160 rules they run from 20 to 179 codes.
        calls.push_back({qb::generated_miss_call(20 + i % 181), func_id});
        want.push_back(0);
    }
    for (bool compiled : {false, true}) {
        const std::vector<uint32_t> got = chain_ids(db, compiled, calls);
        ASSERT_EQ(got.size(), calls.size());
        int failures = 0;
        // Stops after five mismatches per form to keep the output readable. Hits sit at even
        // positions and misses at odd ones, so position 7 is the miss of rule 3.
        for (size_t k = 0; k < calls.size() && failures < 5; ++k)
            if (got[k] != want[k]) {
                ++failures;
                ADD_FAILURE() << (compiled ? "compiled" : "rule records") << ": "
                              << calls[k].call.func << " flow '" << calls[k].call.flow
                              << "' script " << calls[k].call.script << " gives " << got[k]
                              << ", wants " << want[k];
            }
    }
}

// The whole database walked as one group: both forms give the same verdict
// to every hit call (the first rule that matches), and none to the misses.
TEST(FlowRulesGen, BothFormsAgreeOnTheWholeDatabase)
{
    const qb::database db = qb::generate_flow_rules(300, qb::flow_rules_options{3, 40, 20});
    // Must equal the options the database was generated with, since the hit calls are built from
    // them to fit its rules.
    const qb::flow_rules_options o{3, 40, 20};
    std::vector<checked_call> calls;
    // Every third of the 300 rules gives 100 hit calls; the four misses added next bring the list
    // to 104.
    for (size_t i = 0; i < db.rules.size(); i += 3)
        calls.push_back({qb::generated_hit_call(i, o), 0});
    for (size_t n : {1, 20, 77, 200})
        calls.push_back({qb::generated_miss_call(n, o), 0});
    const std::vector<uint32_t> records = chain_ids(db, false, calls);
    const std::vector<uint32_t> compiled = chain_ids(db, true, calls);
    ASSERT_EQ(records.size(), calls.size());
    ASSERT_EQ(compiled.size(), calls.size());
    for (size_t k = 0; k < calls.size(); ++k) {
        // The last four calls are the misses, here positions 100 to 103. The 4 has to follow the
        // list of miss lengths above.
        const bool miss = k + 4 >= calls.size();
        if (miss)
            EXPECT_EQ(records[k], 0u) << calls[k].call.flow;
        else
            EXPECT_NE(records[k], 0u) << calls[k].call.flow;
        // An earlier rule of the group may match a hit call first, so no particular id is
        // expected, only the same one from both forms.
        EXPECT_EQ(records[k], compiled[k]) << calls[k].call.flow;
    }
}

// The size is approximate because whole rules are added, so a tenth either way is accepted: for 1
// MiB the built region must lie strictly between 943718 and 1153433 bytes.
TEST(FlowRulesGen, SizedDatabaseIsAboutTheAskedSize)
{
    constexpr uint64_t mib = 1024 * 1024;
    const qb::built_region r = qb::build_rules_database(qb::generate_flow_rules_of_size(mib));
    EXPECT_GT(r.size(), mib * 9 / 10);
    EXPECT_LT(r.size(), mib * 11 / 10);
}

} // namespace
