// The check path allocates nothing but the script-rule cache's first load of
// a key: a counting allocator (tests/support/alloc_counter.h) watches
// repeated chain checks that run through every kind of test.

#include <gtest/gtest.h>

#include "core_fixture.h"
#include "tests/support/alloc_counter.h"
#include "tests/support/install_tree.h"

namespace {

using namespace core_test;

class CheckAllocations : public core_test_base {
protected:
    void SetUp() override
    {
        core_test_base::SetUp();
        tree_.file("site/index.php");
        tree_.file("site/uploads/x.php");
        tree_.file("site/data/a.txt");
        tree_.dir("marks");
        tree_.file("marks/" + mark_name(tree_.path("site/up/marked.php")));
        load_exclude_list(install_.root(), "/cache/");

        // Script rules: the script's own file tries a rule that fails, the file
        // for every script holds the one that matches.
        const std::string dir = install_.path(QORV_SCRIPT_RULES_DIR);
        std::filesystem::create_directories(dir);
        script_ = tree_.path("site/index.php");
        qb::write_script_map({{script_, "own"}, {"*", "all"}}, dir + "autorules.slist");
        qb::write_script_rules({flow_rule(500, "never")}, dir + "own.srule");
        qb::write_script_rules({flow_rule(501, "[sS]\\|")}, dir + "all.srule");
        qorv_load_script_rules();

        qb::write_whitelist_v3(tree_.path("wl"), {{script_, {9}}, {"", {8}}});
    }

    // A database whose rules run every test and none of which matches the
    // flow "s|e|" with the parameters set below.
    static qb::database busy_db(bool with_danger_rules)
    {
        std::vector<qb::rule> rules;
        qb::rule a = flow_rule(1, "[sS]\\|e", true);
        a.funcs_only = 1;
        a.funcs = std::vector<std::string>{"fopen", "include"};
        a.param_match = qb::text_matcher::expression("\\.txt$");
        a.param0_filter = qb::text_matcher::literal("data");
        a.param1_filter = qb::text_matcher::expression("^w");
        a.param_suffix = ".txt";
        a.script_kind = 1;
        a.script_text = ".php";
        a.flags = 1;
        a.mark_mode = 2;
        a.fps.items = {{"index.php", {fp_entry("[sS]\\|e"), fp_start_entry()}}};
        rules.push_back(a);
        qb::rule b = a;
        b.id = 2;
        b.flags = 4;
        b.param_paths_only = 1;
        b.param_paths = {"a.txt"};
        b.fps.items.clear();
        rules.push_back(b);
        // Rule a marked the flow: the later rules see "S|e|".
        qb::rule c = flow_rule(3, "[sS]\\|");
        c.rule_type = 2;
        c.param_paths_only = 1;
        c.param_paths = {"nomatch.zz"};
        rules.push_back(c);
        qb::rule d = flow_rule(4, "[sS]");
        d.mail_heuristic = 1;
        rules.push_back(d);
        qb::rule e = flow_rule(8, "[sS]"); // whitelisted for every script
        rules.push_back(e);
        if (with_danger_rules) {
            qb::rule f = flow_rule(5, "[sS]");
            f.rule_type = 1;
            f.param_paths_only = 1;
            f.param_paths = {"nomatch.zz"};
            rules.push_back(f);
        }
        qb::rule start = first_char_rule(6, 'z');
        start.flags = QORV_RULE_FLAG_RINIT;
        rules.push_back(start);
        qb::database db = one_group_db(rules);
        db.targets = {"/uploads"};
        db.default_fp_list.items = {{"***", {fp_entry("q")}}, {"index.php", {fp_entry("x")}}};
        return db;
    }

    // Runs the same checks as a request would, many times; returns the
    // allocations counted while they ran (after a first, unwatched round).
    long watch(bool with_danger_rules)
    {
        if (with_danger_rules)
            qorv_set_malware_directory_config(tree_.path("marks").c_str());
        published_db db(busy_db(with_danger_rules));
        db.read_whitelist(tree_.path("wl"));
        set_script(script_.c_str());
        set_params({"data/a.txt", "wb", "uploads/x.php", "up/marked.php"});
        qorv_counter_saver_set_active(1, 1);
        auto round = [&] {
            for (int i = 0; i < 20; ++i) {
                const qorv_check_result res = check("s|e|", "fopen", 3, 0, 1);
                EXPECT_EQ(res.chain_id, 501);
                qorv_check_result start;
                qorv_check_chain_rinit(&start, 1, 0, 3, script_.c_str());
                EXPECT_EQ(start.chain_id, 6);
            }
        };
        round();
        return qorv_test::allocations_of(round);
    }

    temp_tree tree_;
    qorv_test::install_tree install_;
    std::string script_;
};

TEST_F(CheckAllocations, FirstLoadOfAScriptRuleFileAllocates)
{
    published_db db(one_group_db({}));
    std::string script = script_;
    set_script(script.c_str());
    const long first = qorv_test::allocations_of([&] { EXPECT_EQ(check("s|").chain_id, 501); });
    const long later = qorv_test::allocations_of([&] {
        for (int i = 0; i < 10; ++i)
            EXPECT_EQ(check("s|").chain_id, 501);
    });
    EXPECT_GT(first, 0);
    EXPECT_EQ(later, 0);
}

// A stored expression with back references numbered 10 and above needs a
// larger output vector than the usual 30 integers; the check still
// allocates none.
TEST_F(CheckAllocations, BackReferencesAboveNineAllocateNothing)
{
    published_db db(
        one_group_db({flow_rule(7, "(x)?(x)?(x)?(x)?(x)?(x)?(x)?(x)?(x)?(x)?(s)\\11", true),
                      flow_rule(9, "(s)\\|\\1?e")}));
    set_script(script_.c_str());
    EXPECT_EQ(check("s|e|").chain_id, 9);
    EXPECT_EQ(qorv_test::allocations_of([&] {
                  for (int i = 0; i < 20; ++i)
                      EXPECT_EQ(check("s|e|").chain_id, 9);
              }),
              0);
}

TEST_F(CheckAllocations, RepeatedChecksAllocateNothing)
{
    EXPECT_EQ(watch(false), 0);
}

// With a malware directory configured every check also looks for danger
// marks; their digest runs in a stack context.
TEST_F(CheckAllocations, DangerMarkChecksAllocateNothing)
{
    EXPECT_EQ(watch(true), 0);
}

} // namespace
