// A mapped rules dump is shared by every process that maps it as long as no
// process writes to it: the load and the checks must leave every page of the
// mapping clean, so that each worker holds no private copy of the database.

#include "qorv/check.h"
#include "qorv/current_script.h"
#include "qorv/func_params.h"
#include "qorv/loader.h"
#include "qorv/script_rules.h"

#include "builder/rules_writer.h"
#include "tests/support/install_tree.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

namespace b = qorv::builder;
using qorv_test::install_tree;
using qorv_test::set_mtime;

namespace {

// Private_Dirty (in kB) of the mapping of this process that contains `addr`,
// or -1 when no mapping does.
long private_dirty_kb(const void *addr)
{
    const auto a = reinterpret_cast<uintptr_t>(addr);
    std::ifstream smaps("/proc/self/smaps");
    std::string line;
    bool inside = false;
    while (std::getline(smaps, line)) {
        uintptr_t lo = 0, hi = 0;
        long kb = 0;
        if (std::sscanf(line.c_str(), "%lx-%lx ", &lo, &hi) == 2)
            inside = a >= lo && a < hi; // a mapping's first line
        else if (inside && std::sscanf(line.c_str(), "Private_Dirty: %ld kB", &kb) == 1)
            return kb;
    }
    return -1;
}

// A database whose checks run every kind of stored expression: flow patterns
// in both byte orders' host form, studied ones, parameter matchers, function
// sets, the parameter patterns and the domain black list. Many rules, so
// that the records span several pages.
b::database many_rule_database()
{
    b::database db;
    db.db_sig = 5;
    db.func_dict = {{"eval", std::string("e04", 3)}, {"system", std::string("s04", 3)}};
    db.code_dict = {{"e", "eval"}, {"s", "system"}};
    db.domain_black_list = {"evil.example"};
    db.param_patterns = {{b::regex{"^rm -rf", 0, true}, 0}};
    b::group g;
    g.is_group = 1;
    g.name = "all";
    for (int i = 0; i < 64; ++i) {
        b::rule r;
        r.id = 1000 + i;
        r.flow.re = b::regex{"e\\|(?:[a-z]\\|)*b" + std::to_string(i % 10) + "\\|", 0, i % 2 == 0};
        if (i % 3 == 0) {
            r.funcs = std::vector<std::string>{"system"};
            r.funcs_only = 1;
        }
        if (i % 4 == 0)
            r.param_match = b::text_matcher::expression("^zz" + std::to_string(i), true);
        g.rules.push_back(db.rules.size());
        db.rules.push_back(r);
    }
    // Reached by the flow "x|y|", then decided by the function set alone.
    b::rule by_function;
    by_function.id = 8;
    by_function.flow.re = b::regex{"x\\|y\\|", 0, false};
    by_function.funcs = std::vector<std::string>{"system", "exec"};
    by_function.funcs_only = 1;
    g.rules.push_back(db.rules.size());
    db.rules.push_back(by_function);
    // The last rule detects the flow the checks use.
    b::rule hit;
    hit.id = 7;
    hit.flow.re = b::regex{"e\\|b\\|", 0, true};
    g.rules.push_back(db.rules.size());
    db.rules.push_back(hit);
    db.groups.push_back(g);
    return db;
}

// The database above, written as both dumps and loaded from the mapped one.
class CleanPages : public ::testing::Test {
protected:
    void SetUp() override
    {
        std::ofstream(tree.path(".qorv-lock")).put('\n');
        b::write_rules_database(many_rule_database(), tree.path(".rules"), tree.path(".rulesdump"));
        set_mtime(tree.path(".rules"), 100);
        set_mtime(tree.path(".rulesdump"), 100);
        ASSERT_EQ(qorv_make_global_copy(nullptr), QORV_LOAD_OK);
        ASSERT_EQ(qorv_loaded_db.rules_region_free, mmapdumpfile_free) << "the mapped dump is used";
        root = qorv_loaded_root.global_data;
        ASSERT_EQ(private_dirty_kb(root), 0) << "after the load";
        qorv_set_cur_php_fname("/var/www/html/index.php", nullptr, 1);
    }
    void TearDown() override
    {
        qorv_free_cur_php_fname();
        qorv_free_func_params_new();
        qorv_free_queue();
        qorv_free_global_copy();
    }
    void set_params(const std::vector<std::string> &values)
    {
        qorv_free_func_params_new();
        for (const std::string &v : values)
            qorv_add_func_param_new(v.data(), v.size());
    }
    uint32_t chain_of(const char *func, const char *flow_text)
    {
        std::string flow = flow_text;
        qorv_check_result res;
        qorv_check_chain(nullptr, &res, 0, func, flow.data(), flow.size(), 0, 0);
        return res.chain_id;
    }

    install_tree tree;
    const void *root = nullptr;
};

TEST_F(CleanPages, LoadAndChecksLeaveTheMappedDumpUnwritten)
{
    for (int i = 0; i < 1000; ++i) {
        set_params({"value number " + std::to_string(i % 7)});
        char code = 'e';
        qorv_param_check(&code, nullptr, 6);
        ASSERT_EQ(chain_of("eval", "e|b|x|"), 7u);
        ASSERT_EQ(chain_of("eval", "e|q|"), 0u);
    }
    EXPECT_EQ(private_dirty_kb(root), 0) << "after a thousand checks of each kind";
}

// Lookups whose result changes from one call to the next (a function in a
// rule's set, then one not in it; a black-listed domain, then another; a
// dictionary function, then an unknown one; one script, then another) keep
// their result out of the database.
TEST_F(CleanPages, AlternatingLookupsLeaveTheMappedDumpUnwritten)
{
    char info[4];
    for (int i = 0; i < 1000; ++i) {
        const bool odd = i % 2 != 0;
        ASSERT_EQ(chain_of(odd ? "eval" : "system", "x|y|"), odd ? 0u : 8u);
        set_params({odd ? "http://good.example/x" : "http://evil.example/x"});
        char code = 'e';
        qorv_param_check(&code, nullptr, 2);
        ASSERT_EQ(code, odd ? 'e' : 'E');
        ASSERT_EQ(qorv_is_function_hooked(odd ? "nope" : "eval", info) != nullptr, !odd);
        ASSERT_EQ(qorv_is_eval_in_func_list(), 1);
        qorv_set_cur_php_fname(odd ? "/var/www/a.php" : "/var/www/b.php", nullptr, 1);
    }
    EXPECT_EQ(private_dirty_kb(root), 0) << "after a thousand alternating lookups";
}

} // namespace
