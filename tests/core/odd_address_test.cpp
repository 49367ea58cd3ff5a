// Databases whose records lie at odd addresses, where the region allocator's
// payloads fall, taken through the whole path: written as dumps, loaded in
// both forms (door check, byte-order fix, whitelist), then walked by the chain
// check, the request-start check, the false-positive lists, the script rules
// and the parameter and dictionary lookups. The sanitizer build checks every
// field access of those walks for alignment.

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "builder/rules_writer.h"
#include "builder/whitelist_writer.h"
#include "qorv/check.h"
#include "qorv/func_params.h"
#include "qorv/loader.h"
#include "qorv/rules_layout.h"
#include "rules/region_check.h"
#include "shared-storage/in_place.h"
#include "tests/core/core_fixture.h"
#include "tests/support/install_tree.h"

namespace {

namespace qb = qorv::builder;
using core_test::check;
using core_test::fp_entry;
using core_test::set_params;
using core_test::set_script;

// Gives the loader and the checks one database in which every kind of record appears, placed so
// that the records start at odd addresses. odd_database() holds the content for both tests;
// install() writes it to a tree together with a script-rule file, its map and a whitelist. The
// parameterized test loads that tree once in each form, proves the placement first, and then
// compares the rule id of each call in a table with the expected one. The last test skips files
// and loading and hands a region built in memory straight to the door check.
bool odd(const void *p)
{
    return reinterpret_cast<uintptr_t>(p) % 2 == 1;
}

qb::database odd_database()
{
    qb::database db;
    db.db_sig = 77;
    db.func_dict = {{"mail", "m04"}, {"eval", "e00"}};
    // Has no code of its own but is still enumerated: two dictionary entries and this one make the
    // three functions counted later.
    db.extra_funcs = {"exec"};
    db.domain_black_list = {"evil.example"};
    db.code_dict = {{"e", "eval"}, {"m", "mail"}};
    db.param_patterns.push_back({qb::regex{"<\\?php", 0, true}, 1});
    db.targets = {"/uploads"};

    qb::rule flow; // studied flow pattern, pattern and literal parameter tests, own fp list
    flow.id = 1001;
    flow.flow.re = qb::regex{"e\\|b\\|", 0, true};
    flow.param_match = qb::text_matcher::expression("^x", true);
    // Has to hold together with the expression above: "xyz" passes both, while "xz" starts with x
    // but lacks "xy", so only this literal test turns it down.
    flow.param0_filter = qb::text_matcher::literal("xy");
    flow.fps.items.push_back({"/var/www/fp.php", {fp_entry("e\\|b\\|")}});
    qb::rule paths; // prefix flow, parameter path suffixes
    paths.id = 1002;
    // The kind selects which flow field is read: 1 compares the prefix text, 2 in the rules below
    // compares the first code only.
    paths.flow_kind = 1;
    paths.prefix = "s|u|";
    paths.param_paths_only = 1;
    paths.param_paths = {"/etc/passwd", "/etc/shadow"};
    qb::rule funcs; // first code, function set, script-name suffix
    funcs.id = 1003;
    funcs.flow_kind = 2;
    funcs.first_char = 'm';
    funcs.funcs = std::vector<std::string>{"mail"};
    funcs.funcs_only = 1;
    funcs.script_kind = 1;
    funcs.script_text = ".php";
    qb::rule start; // request start only
    start.id = 1004;
    start.flow_kind = 2;
    start.first_char = 'x';
    // Keeps the rule out of ordinary checks: the flow "x|" gives 0 in the table, and only the
    // request-start check reports 1004.
    start.flags = QORV_RULE_FLAG_RINIT;
    db.rules = {flow, paths, funcs, start};
    db.default_fp_list.items.push_back({"/var/www/dfp.php", {fp_entry("m\\|")}});

    qb::group by_func;
    by_func.func_id = 9;
    by_func.name = "nine";
    // Groups name rules by their index in db.rules, not by id: 1 is the rule with id 1002.
    // Changing the order of db.rules means changing these lists too.
    by_func.rules = {1};
    qb::group all;
    all.name = "all";
    all.is_group = 1;
    all.rules = {0, 1, 2, 3};
    db.groups = {by_func, all};
    return db;
}

void install(const qorv_test::install_tree &tree, bool mapped)
{
    qb::write_file(tree.path(".qorv-lock"), "");
    const std::string rules = tree.path(".rules");
    // The dump path decides the form: with one, a dump is written beside the rules for mapping;
    // without one, only the plain file exists.
    qb::write_rules_database(odd_database(), rules,
                             mapped ? std::optional<std::string>(rules + "dump") : std::nullopt,
                             qb::placement::unaligned);
    std::filesystem::create_directories(tree.path("velmora.compiled.rules"));
    qb::rule any = core_test::first_char_rule(2001, 'a');
    any.level = 0;
    qb::write_script_rules({any}, tree.path("velmora.compiled.rules/every.srule"), std::nullopt,
                           qb::placement::unaligned);
    // The star ties the rule file to every script, so rule 2001 applies to whichever script a row
    // sets.
    qb::write_script_map({{"*", "every"}}, tree.path("velmora.compiled.rules/autorules.slist"),
                         std::nullopt, qb::placement::unaligned);
    // Lifts rule 1001 alone, and for this one script, so the same flow still hits from a.php.
    qb::write_whitelist_v4(tree.path("rules_whitelist"), {{"/var/www/trusted.php", {1001}}});
}

// A global, because the callback has no payload argument to carry a counter; it must be set to
// zero before each enumeration.
int funcs_seen = 0;
void count_func(const char *, const char *, int, int, const qorv_pd_func *)
{
    ++funcs_seen;
}

class OddAddresses : public core_test::core_test_base, public ::testing::WithParamInterface<bool> {
protected:
    void TearDown() override
    {
        // The loaded copy is process-wide, so it is dropped here; otherwise the second form would
        // start with the first one's data.
        qorv_free_global_copy();
        core_test_base::TearDown();
    }
};

TEST_P(OddAddresses, LoadAndEveryWalk)
{
    qorv_test::install_tree tree;
    install(tree, GetParam());
    ASSERT_EQ(qorv_make_global_copy(nullptr), QORV_LOAD_OK);
    const qorv_global_data *root = qorv_loaded_root.global_data;
    ASSERT_NE(root, nullptr);
    // The writer did place the records where the test means them to be.
    const qorv_rule *first = QORV_GET(root, all_rules);
    const qorv_rule_group *group = QORV_GET(root, groups);
    // Stops the test if the placement is lost: on even addresses all the walks below could pass
    // without proving anything.
    ASSERT_TRUE(odd(root) && odd(first) && odd(group) && odd(QORV_GET(first, next)));
    EXPECT_TRUE(odd(QORV_GET(first, flow.re)) && odd(QORV_GET(first, flow.re_extra)));

    struct row {
        const char *name;
        const char *script;
        std::vector<std::string> params;
        const char *func;
        int32_t func_id;
        const char *flow;
        int32_t chain_id;
    } rows[] = {
        {"studied flow pattern", "/var/www/a.php", {"xyz"}, "eval", 0, "e|b|", 1001},
        {"literal parameter filter fails", "/var/www/a.php", {"xz"}, "eval", 0, "e|b|", 0},
        {"whitelisted script", "/var/www/trusted.php", {"xyz"}, "eval", 0, "e|b|", 0},
        {"own false-positive entry", "/var/www/fp.php", {"xyz"}, "eval", 0, "e|b|", 0},
        {"parameter path suffix", "/var/www/a.php", {"/etc/shadow"}, "f", 0, "s|u|", 1002},
        {"no listed path", "/var/www/a.php", {"/etc/hosts"}, "f", 0, "s|u|", 0},
        {"group of the function id", "/var/www/a.php", {"/etc/passwd"}, "f", 9, "s|u|", 1002},
        {"function set", "/var/www/a.php", {}, "mail", 0, "m|", 1003},
        {"function not in the set", "/var/www/a.php", {}, "exec", 0, "m|", 0},
        {"script name suffix fails", "/var/www/a.txt", {}, "mail", 0, "m|", 0},
        {"database-wide false-positive entry", "/var/www/dfp.php", {}, "mail", 0, "m|", 0},
        {"request-start rule skipped", "/var/www/a.php", {}, "f", 0, "x|", 0},
        {"script rule", "/var/www/a.php", {}, "f", 0, "a|", 2001},
    };
    // Script and parameters are set anew for every row, even when empty, so no row depends on the
    // one before it.
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        set_script(r.script);
        set_params(r.params);
        EXPECT_EQ(check(r.flow, r.func, r.func_id).chain_id, r.chain_id);
    }

    set_script("/var/www/a.php");
    qorv_check_result res;
    qorv_check_chain_rinit(&res, 0, 0, 0, "/var/www/a.php");
    EXPECT_EQ(res.chain_id, 1004);
    // Only the path argument differs from the call above; it lies under the "/uploads" target of
    // the database.
    qorv_check_chain_rinit(&res, 0, 0, 0, "/uploads/x.php");
    EXPECT_EQ(res.result, 0) << "a target script is no request-start hit";

    // Parameter patterns and the domain black list mark the call's code.
    set_params({"<?php system('id');"});
    char code = 'e';
    // The flags choose the test: 4 runs the parameter patterns, and 2 further down compares with
    // the domain black list. A hit changes the code in place from e to E, which is why it is set
    // back to e in between.
    qorv_param_check(&code, nullptr, 4);
    EXPECT_EQ(code, 'E');
    set_params({"http://evil.example/x"});
    code = 'e';
    qorv_param_check(&code, nullptr, 2);
    EXPECT_EQ(code, 'E');

    // Exactly the three characters of the entry, with no room for a terminating zero, so the
    // string below is built with an explicit length.
    char info[3] = {};
    ASSERT_NE(qorv_is_function_hooked("mail", info), nullptr);
    EXPECT_EQ(std::string(info, 3), "m04");
    EXPECT_EQ(qorv_is_eval_in_func_list(), 1);
    funcs_seen = 0;
    EXPECT_EQ(qorv_func_foreach(count_func), 0);
    EXPECT_EQ(funcs_seen, 3);
    EXPECT_EQ(qorv_get_current_db_sig(), 77);
}

INSTANTIATE_TEST_SUITE_P(Forms, OddAddresses, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool> &i) {
                             return i.param ? "Mapped" : "Plain";
                         });

// The door check walks records at odd addresses too: a rule whose read part
// the region's end cuts is refused.
TEST(OddAddressesDoorCheck, RuleCutByTheRegionEnd)
{
    const qb::built_region built =
        qb::build_rules_database(odd_database(), qb::placement::unaligned);
    const qorv_global_data *root = built.database_root();
    const auto *base = reinterpret_cast<const unsigned char *>(built.region());
    // Two steps along the list from the first rule reach the third, so the door check has to
    // follow links before it meets the cut.
    const auto *last = reinterpret_cast<const unsigned char *>(
        QORV_GET(QORV_GET(QORV_GET(root, all_rules), next), next));
    ASSERT_TRUE(odd(root) && odd(last));
    // The same region at full size is accepted, so the refusal below is due to the cut alone.
    EXPECT_EQ(qorv_rules_check_database(root, base, built.size()), 1);
    // Leaves the rule's read part one byte short. If the rule lay at offset 1001 with a read part
    // of 100 bytes, it would need 1101 bytes and cut would be 1100.
    const auto cut = static_cast<uint64_t>(last - base) + qorv::rule_read_size - 1;
    // The cut must fall inside the region, or the shortened size would not shorten anything.
    ASSERT_LT(cut, built.size());
    EXPECT_EQ(qorv_rules_check_database(root, base, cut), 0);
}

} // namespace
