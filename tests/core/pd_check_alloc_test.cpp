// Checks against the compiled pattern database allocate nothing: a counting
// allocator (tests/support/alloc_counter.h) watches repeated checks of an
// entry that runs every scan and built-in test, with confirmations,
// suppressions and a whitelisted rule. Without sanitizers the scanning runtime
// and the expression library are watched too.

#include <gtest/gtest.h>

#include "builder/pd_writer.h"
#include "core_fixture.h"
#include "pd_entries.h"
#include "qorv/pd_database.h"
#include "qorv/pd_scan.h"
#include "qorv/queue_buffer.h"
#include "tests/rules/pd_files.h"
#include "tests/support/alloc_counter.h"

namespace {

using namespace core_test;
using namespace qorv::builder;

// Measures the heap use of the two checks on a compiled database: the check of one function entry
// and the request-start check. busy_db() supplies an entry whose last rule hits only after the
// scans, confirmations and earlier rules have been worked through, and the test prepares marker
// files, exclude list and whitelist to go with it. One round of checks runs uncounted, then the
// same round runs under the counter.
constexpr uint64_t b(int n)
{
    return uint64_t{1} << n;
}

class PdCheckAllocations : public core_test_base {
protected:
    void TearDown() override
    {
        // The database and the malware directory setting are process-wide, so both are taken back
        // before the next test.
        qorv_pd_database_deinit();
        qorv_set_malware_directory_config(nullptr);
        core_test_base::TearDown();
    }

    // Every flag bit, every scanning database, confirmed ids with an extra
    // block, suppressions and rules that fail for different reasons before the
    // last one matches.
    static pd_database busy_db()
    {
        pd_database db;
        db.cond_words = 2;
        db.first_confirm_id = 60;
        // Two words of 64 bits each: a bit n in the second word stands for condition 64 + n, so
        // b(3) there is condition 67.
        db.init_cond = {b(1) | b(8) | b(9) | b(12), b(3)};
        db.scan_dbs = {{{{"e\\|", 20, 0}, {"v\\|", 60, 0}, {"wb", 61, 0}}},
                       {{{"abcde", 1, 0}}},
                       {{{"bad\\.com", 2, 0}}}};
        db.confirms = {{60, 70, "s\\|e", true, 5000, 500}, {61, 71, "wb$", false, 0, 0}};
        // An index into scan_dbs, as are domain_db and flow_db.
        db.exclude_db = 1;
        db.domain_db = 2;
        pd_func f = pd_test::every_test_func();
        f.suppress = {{40, {b(20)}}, {41, {0, b(50)}}};
        // Rule 9 asks only for condition 20, which "e|" in the flow sets, and it stands before
        // rule 3, so the expected 3 depends on the whitelist. Rule 3 also needs b(6) of the second
        // word, condition 70: "v|" yields id 60, whose confirmation "s\|e" sets 70.
        f.rules = {{1, 0, 0, pd_group{9, 0}, std::string("tied"), {b(20)}},
                   {2, 0, 0, pd_group{0, 1}, std::nullopt, {b(20), b(60)}},
                   {9, 0, 0, pd_group{0, 1}, std::nullopt, {b(20)}}, // whitelisted
                   {3, 0, 0, pd_group{0, 1}, std::string("hit"), {b(20) | b(3), b(6)}}};
        pd_func start;
        start.flags = QORV_PD_F_FLOW;
        start.flow_db = 0;
        // Asks only for condition 1, which init_cond already holds, so the request-start check
        // hits without any flow.
        start.rules = {{6, 0, 0, pd_group{0, 1}, std::nullopt, {b(1)}}};
        db.funcs = {f, start};
        db.listed_funcs = {0};
        db.open_mode_func = 0;
        db.rinit_func = 1;
        return db;
    }

    temp_tree tree_;
    pd_test::install_dir install_;
};

TEST_F(PdCheckAllocations, RepeatedChecksAllocateNothing)
{
    tree_.file("site/index.php");
    tree_.file("site/up/marked.php");
    tree_.dir("marks");
    tree_.file("marks/" + mark_name(tree_.path("site/up/marked.php")));
    qorv_set_malware_directory_config(tree_.path("marks").c_str());
    load_exclude_list(install_.root(), "/cache/");
    published_db rules(one_group_db({}));
    qb::write_whitelist_v3(tree_.path("wl"), {{"", {9}}});
    rules.read_whitelist(tree_.path("wl"));

    pd_test::write_file(install_.versioned(), build_pd_database(busy_db()));
    ASSERT_EQ(qorv_pd_database_init(), 1);
    ASSERT_NE(qorv_pd_database_scratch(), nullptr);
    static const qorv_pd_func *entry;
    // Static so that the lambda can set it without a capture, and cleared here because its value
    // would survive a repeated run of the test.
    entry = nullptr;
    qorv_pd_database_func_foreach(
        [](const char *, const char *, int, int, const qorv_pd_func *e) { entry = e; });
    ASSERT_NE(entry, nullptr);

    set_script(tree_.path("site/index.php").c_str());
    set_params({"up/marked.php", "wb", "http://www.bad.com/x", "abcdef"});
    qorv_queue_buffer_init(0);
    qorv_queue_buffer_add('e');
    qorv_counter_saver_set_active(1, 1);
    auto round = [&] {
        for (int i = 0; i < 20; ++i) {
            // A writable copy made on the stack for each pass; the length 6 handed over leaves out
            // the terminating zero.
            char flow[] = "s|e|v|";
            qorv_check_result res;
            qorv_pd_database_check(&res, entry, flow, 6, 1, 0, 3);
            EXPECT_EQ(res.chain_id, 3);
            qorv_check_result start{};
            EXPECT_EQ(qorv_pd_database_check_rinit(&start, 0, 3, "", 0), 1);
            EXPECT_EQ(start.chain_id, 6);
        }
    };
    // Lets one-time setup happen before counting; only what later checks allocate is measured.
    round();
    const long allocations = qorv_test::allocations_of(round);
    qorv_counter_saver_reset();
    qorv_counter_saver_set_active(0, 0);
    EXPECT_EQ(allocations, 0);
}

} // namespace
