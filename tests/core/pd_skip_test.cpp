// The compiled check's skip of what can no longer change the outcome: a file
// with the image bits section and the same file without it (as files of
// earlier writers are) give every call the same verdict.

#include <gtest/gtest.h>

#include "builder/flow_rules_gen.h"
#include "builder/pd_translate.h"
#include "builder/pd_writer.h"
#include "core_fixture.h"
#include "qorv/pd_database.h"
#include "qorv/pd_scan.h"
#include "tests/rules/pd_files.h"

#include <algorithm>
#include <map>
#include <string>
#include <tuple>
#include <vector>

namespace {

using namespace core_test;
namespace qb = qorv::builder;

using verdict = std::tuple<int, int, int, int>; // result, recognizer, chain id, action

std::map<std::string, const qorv_pd_func *> g_entries;

// Writes `db` (with or without the image bits section), maps it and checks
// every call on its function's entry.
std::vector<verdict> verdicts_of(qb::pd_database db, bool image_bits,
                                 const std::vector<qb::generated_call> &calls)
{
    pd_test::install_dir dir;
    db.image_bits = image_bits;
    const std::vector<unsigned char> file = qb::build_pd_database(db);
    EXPECT_EQ(pd_test::get64(file, offsetof(qorv_pd_header, reserved1)) != 0, image_bits);
    pd_test::write_file(dir.top(), file);
    qorv_pd_set_v2_database_paths(dir.top().c_str(), nullptr);
    std::vector<verdict> out;
    if (qorv_pd_database_init() != 1) {
        ADD_FAILURE() << "not mapped";
        return out;
    }
    g_entries.clear();
    qorv_pd_database_func_foreach([](const char *name, const char *, int, int,
                                     const qorv_pd_func *e) { g_entries.emplace(name, e); });
    for (const qb::generated_call &c : calls) {
        qorv_free_func_params_new();
        for (const std::string &p : c.params)
            qorv_add_func_param_new(p.c_str(), p.size());
        qorv_set_cur_php_fname(c.script.c_str(), nullptr, 1);
        qorv_check_result res{};
        std::string flow = c.flow;
        qorv_pd_database_check(&res, g_entries.at(c.func), flow.data(), flow.size(), 0,
                               static_cast<int32_t>(out.size() % 3), 0);
        out.emplace_back(res.result, res.recognizer, res.chain_id, res.action);
    }
    qorv_free_func_params_new();
    qorv_set_cur_php_fname(nullptr, nullptr, 1);
    qorv_pd_database_deinit();
    qorv_pd_set_v2_database_paths(nullptr, nullptr);
    return out;
}

class PdSkip : public core_test_base {};

// Generated rules with parameter, script and false-positive tests; calls that
// complete a rule, the same calls of a function most rules are not limited
// to, or with their parameter or script changed (the flow still matches, the
// rest decides) or their flow cut short, and calls whose flow no rule
// completes or no flow expression starts with.
TEST_F(PdSkip, FilesWithAndWithoutImageBitsGiveTheSameVerdicts)
{
    const qb::database src = qb::generate_flow_rules(300);
    const qb::pd_database db = qb::translate_to_pd(src, qb::generated_pd_options()).db;
    std::vector<qb::generated_call> calls;
    for (size_t i = 0; i < 300; ++i) {
        qb::generated_call c = qb::generated_hit_call(i);
        calls.push_back(c);
        qb::generated_call other = c; // a harmless function: only unlimited rules apply
        other.func = "strlen";
        calls.push_back(other);
        c.params = {"42"};
        calls.push_back(c);
        c.script = "/var/www/html/wp-content/plugins/p/vendor/composer/ClassLoader.php";
        calls.push_back(c);
        c.flow.resize(std::min<size_t>(c.flow.size(), 8)); // the sink, few codes before it
        calls.push_back(c);
    }
    for (size_t codes : {1, 2, 20, 110, 200}) {
        qb::generated_call c = qb::generated_miss_call(codes);
        calls.push_back(c);
        c.flow[0] = '0'; // a first code no flow expression starts with
        calls.push_back(c);
    }
    const std::vector<verdict> full = verdicts_of(db, false, calls);
    const std::vector<verdict> skipping = verdicts_of(db, true, calls);
    ASSERT_EQ(full.size(), calls.size());
    ASSERT_EQ(skipping.size(), calls.size());
    size_t hits = 0;
    for (size_t i = 0; i < calls.size(); ++i) {
        EXPECT_EQ(full[i], skipping[i]) << calls[i].func << " flow " << calls[i].flow;
        hits += std::get<0>(full[i]) != 0;
    }
    EXPECT_GT(hits, 300u) << "the calls should match rules of every kind";
    EXPECT_GT(calls.size() - hits, 200u) << "and miss many";
}

} // namespace
