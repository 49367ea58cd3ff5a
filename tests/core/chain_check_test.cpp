// Chain checks over databases built in memory: group walk, filters, timing
// and the verdict steps.

#include "qorv/check.h"
#include "qorv/expression_limit.h"

#include <gtest/gtest.h>

#include <pthread.h>

#include <string>
#include <thread>

#include "core_fixture.h"
#include "qorv/pd_scan.h"
#include "rules/expression_run.h"
#include "tests/support/install_tree.h"

namespace {

using namespace core_test;

// The recognizer names that go with the recognizer numbers in the verdicts: 4 is common, 5 is
// internal and 2 is a log entry without a matching rule.
constexpr const char *common = "Common recognizer";
constexpr const char *internal = "Internal recognizer";
constexpr const char *logrec = "Log recognizer";

class ChainCheck : public core_test_base {};

// Groups: func 7 -> [id 10 'a'], every call -> [id 5 'a', id 20 'b'],
// func 0 not every call -> [id 30 'c'], func 8 -> [id 40 'b'].
qb::database grouped_db()
{
    qb::database db;
    db.rules = {first_char_rule(10, 'a'), first_char_rule(5, 'a'), first_char_rule(20, 'b'),
                first_char_rule(30, 'c'), first_char_rule(40, 'b')};
    // Each group holds a function id, a name, the flag for every call, and positions in db.rules,
    // not rule ids: {1, 2} means the rules with ids 5 and 20.
    db.groups = {
        {7, "func7", 0, {0}}, {0, "any", 1, {1, 2}}, {0, "never", 0, {3}}, {8, "func8", 0, {4}}};
    return db;
}

TEST_F(ChainCheck, GroupOrderAndFirstMatchWins)
{
    published_db db(grouped_db());
    struct row {
        const char *name;
        const char *flow;
        int32_t func_id;
        int32_t chain_id;
    };
    // The position of a group in the database decides, not its kind or its rule ids. For function
    // 8 and "b|" the group "any" stands before "func8", so rule 20 wins and rule 40 is not
    // reached.
    const row rows[] = {
        {"function group first, even with a larger id", "a|", 7, 10},
        {"function id 0 walks only groups for every call", "a|", 0, 5},
        {"group for every call before a later function group", "b|", 8, 20},
        {"unknown function id walks groups for every call", "b|", 99, 20},
        {"group with function id 0 and no is_group is never walked", "c|", 0, 0},
        {"nothing matches", "z|", 7, 0},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        const qorv_check_result res = check(r.flow, "f", r.func_id);
        if (r.chain_id == 0)
            expect_verdict(res, {0, 0, 0, 0, nullptr});
        else
            expect_verdict(res, {1, 4, r.chain_id, 0, common});
    }
}

TEST_F(ChainCheck, RuleInSeveralGroupsIsTriedInEach)
{
    qb::database db;
    db.rules = {first_char_rule(1, 'q')};
    db.groups = {{3, "g1", 0, {0}}, {0, "g2", 1, {0}}};
    published_db p(db);
    // The flow below must not match 'q': a match in the first group would end the walk, and the
    // second group would not be tried.
    qorv_counter_saver_set_active(1, 1);
    expect_verdict(check("x|", "f", 3), {0, 0, 0, 0, nullptr});
    // Tried twice, so recorded once with its id.
    EXPECT_EQ(timed_ids(), std::vector<uint32_t>{1});
}

TEST_F(ChainCheck, LevelFilterSkipsWithoutTiming)
{
    // The three rules match the same flow and differ in level, so the chain id in the verdict
    // tells which one was the first to pass the filter.
    std::vector<qb::rule> rules;
    for (int level = 1; level <= 3; ++level) {
        qb::rule r = first_char_rule(static_cast<uint64_t>(level), 'a');
        r.level = level;
        rules.push_back(r);
    }
    published_db db(one_group_db(rules));
    qorv_counter_saver_set_active(1, 1);
    struct row {
        int32_t level;
        int32_t chain_id;
        std::vector<uint32_t> timed;
    };
    // A rule is tried if its level is at least the one asked for. With 2, rule 1 is skipped, rule
    // 2 matches and ends the walk, so the timed list is just {2}. With 4 no rule is tried and the
    // list stays empty; 0 and negative levels let all three through.
    const row rows[] = {
        {-5, 1, {1}}, {0, 1, {1}}, {1, 1, {1}}, {2, 2, {2}}, {3, 3, {3}}, {4, 0, {}},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.level);
        // Recorded ids stay until they are reset, so without this line a row would also see the
        // ids of the rows before it.
        qorv_counter_saver_reset();
        EXPECT_EQ(check("a|", "f", 0, r.level).chain_id, r.chain_id);
        EXPECT_EQ(timed_ids(), r.timed);
    }
}

TEST_F(ChainCheck, EveryTriedRuleIsTimedMatchOrNot)
{
    // Rule 11 is tried and fails, rule 12 matches and ends the walk, and rule 13, which would
    // match too, must not show up among the timed ids.
    published_db db(one_group_db(
        {first_char_rule(11, 'x'), first_char_rule(12, 'a'), first_char_rule(13, 'a')}));
    qorv_counter_saver_set_active(1, 1);
    EXPECT_EQ(check("a|").chain_id, 12);
    EXPECT_EQ(timed_ids(), (std::vector<uint32_t>{11, 12}));
    // Timing off: nothing is recorded.
    qorv_counter_saver_reset();
    qorv_counter_saver_set_active(0, 0);
    EXPECT_EQ(check("a|").chain_id, 12);
    EXPECT_EQ(qorv_counter_saver_get_items(), 0);
}

TEST_F(ChainCheck, RequestStartRulesOnlyAtRequestStart)
{
    qb::rule start = first_char_rule(50, 'a');
    start.flags = QORV_RULE_FLAG_RINIT;
    // With mark mode 1 a request-start rule matches without asking the false-positive lists, so
    // the rule's flag alone decides between the two kinds of check here.
    start.mark_mode = 1;
    published_db db(one_group_db({start, first_char_rule(51, 'a')}));
    qorv_counter_saver_set_active(1, 1);
    expect_verdict(check("a|"), {1, 4, 51, 0, common});
    // The flagged rule stands first and would match 'a' too. Its id is absent from the timings, so
    // it was skipped before being tried, not tried and rejected.
    EXPECT_EQ(timed_ids(), std::vector<uint32_t>{51});

    qorv_counter_saver_reset();
    qorv_check_result res;
    qorv_check_chain_rinit(&res, 0, 0, 0, "/srv/index.php");
    expect_verdict(res, {1, 4, 50, 0, common});
    EXPECT_EQ(timed_ids(), std::vector<uint32_t>{50});
}

// The verdict steps through a matching plain rule.
TEST_F(ChainCheck, VerdictFillingAndFinishing)
{
    struct row {
        const char *name;
        uint64_t id;
        int32_t action_mode;
        int rce;
        int log_all;
        verdict want;
    };
    // Action 1 comes from action mode 1 or from a 64-bit id in 80000..119999; recognizer 5 comes
    // from a chain id of 120000 or more, or from logger mode 1. The chain id is the low 32 bits
    // read as signed: (1 << 32) | 90000 gives 90000 but lies outside the range, so its action is
    // 0, and 0xFFFFFFF0 gives -16, which is below 120000.
    const row rows[] = {
        {"plain", 1000, 0, 0, 0, {1, 4, 1000, 0, common, 0xfeed}},
        {"action mode 1", 1000, 1, 0, 0, {1, 4, 1000, 1, common, 0xfeed}},
        {"action mode 4 alone", 1000, 4, 0, 0, {1, 4, 1000, 0, common, 0xfeed}},
        {"79999", 79999, 0, 0, 0, {1, 4, 79999, 0, common, 0xfeed}},
        {"80000", 80000, 0, 0, 0, {1, 4, 80000, 1, common, 0xfeed}},
        {"119999", 119999, 0, 0, 0, {1, 4, 119999, 1, common, 0xfeed}},
        {"120000", 120000, 0, 0, 0, {1, 5, 120000, 0, internal, 0xfeed}},
        {"127510", 127510, 1, 0, 0, {1, 5, 127510, 1, internal, 0xfeed}},
        {"high bits of the id are not the chain id",
         (uint64_t{1} << 32) | 1000,
         0,
         0,
         0,
         {1, 4, 1000, 0, common, 0xfeed}},
        {"80000..119999 is a range of the whole 64-bit id",
         (uint64_t{1} << 32) | 90000,
         0,
         0,
         0,
         {1, 4, 90000, 0, common, 0xfeed}},
        {"chain id above 2^31 is negative, not internal",
         0xFFFFFFF0u,
         0,
         0,
         0,
         {1, 4, -16, 0, common, 0xfeed}},
        {"RCE logger mode", 1000, 0, 1, 0, {1, 5, 1000, 0, internal, 0xfeed}},
        {"RCE logger mode value 2 is not on", 1000, 0, 2, 0, {1, 4, 1000, 0, common, 0xfeed}},
        {"log-all keeps a detection", 1000, 0, 0, 1, {1, 4, 1000, 0, common, 0xfeed}},
        {"log-all keeps an internal detection", 1000, 0, 1, 1, {1, 5, 1000, 0, internal, 0xfeed}},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        qb::rule rule = first_char_rule(r.id, 'a');
        rule.action_mode = r.action_mode;
        // An arbitrary value that has to come back in the verdict unchanged, which shows that the
        // info of the matching rule is carried over.
        rule.info = 0xfeed;
        published_db db(one_group_db({rule}));
        qorv_rce_logger_mode = r.rce;
        expect_verdict(check("a|", "f", 0, 0, r.log_all), r.want);
        // The mode belongs to the thread, not to the database, so it would stay on for later
        // checks made on this thread.
        qorv_rce_logger_mode = 0;
    }
}

TEST_F(ChainCheck, EmptyVerdicts)
{
    published_db db(one_group_db({first_char_rule(1000, 'a')}));
    struct row {
        const char *name;
        int rce;
        int log_all;
        verdict want;
    };
    // Log-all turns an empty verdict into a log entry with recognizer 2 and chain id 0. Logger
    // mode changes who is named for a match, but on its own it does not turn "no match" into a
    // detection.
    const row rows[] = {
        {"nothing", 0, 0, {0, 0, 0, 0, nullptr}},
        {"RCE logger mode never makes a detection", 1, 0, {0, 0, 0, 0, nullptr}},
        {"log-all", 0, 1, {1, 2, 0, 0, logrec}},
        {"log-all with RCE logger mode", 1, 1, {1, 2, 0, 0, logrec}},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        qorv_rce_logger_mode = r.rce;
        expect_verdict(check("b|", "f", 0, 0, r.log_all), r.want);
        qorv_check_result res;
        // The record is filled with a nonzero pattern first, so a field the check forgets to write
        // does not pass for a zero.
        std::memset(&res, 0x5A, sizeof res);
        qorv_check_chain_rinit(&res, r.log_all, 0, 0, "/x.php");
        expect_verdict(res, r.want);
        qorv_rce_logger_mode = 0;
    }
}

// Every check clears the whole record, padding included, before it fills it.
TEST_F(ChainCheck, EmptyVerdictIsAllZeroBytes)
{
    published_db db(one_group_db({first_char_rule(1000, 'a')}));
    const unsigned char zeros[sizeof(qorv_check_result)] = {};
    qorv_check_result res;
    std::memset(&res, 0x5A, sizeof res);
    // The flow is a writable array, not a literal, because marking rules change the flow in place.
    char flow[] = "b|";
    qorv_check_chain(nullptr, &res, 0, "f", flow, 2, 0, 0);
    // Comparing the raw bytes covers the padding between fields as well, which a comparison field
    // by field would miss.
    EXPECT_EQ(std::memcmp(&res, zeros, sizeof res), 0);
    std::memset(&res, 0x5A, sizeof res);
    qorv_check_chain_rinit(&res, 0, 0, 0, "/x.php");
    EXPECT_EQ(std::memcmp(&res, zeros, sizeof res), 0);
}

TEST_F(ChainCheck, RceLoggerModeIsPerThread)
{
    published_db db(one_group_db({first_char_rule(1000, 'a')}));
    qorv_rce_logger_mode = 1;
    qorv_check_result other{};
    // The new thread starts with its own mode of 0, although this thread has set 1. join comes
    // before other is read, so the result is complete and there is no data race.
    std::thread([&] { other = check("a|"); }).join();
    expect_verdict(other, {1, 4, 1000, 0, common});
    expect_verdict(check("a|"), {1, 5, 1000, 0, internal});
}

// Type 2 rules, matched here through the exclude list, ask for action 2.
TEST_F(ChainCheck, DangerOrExclusionRuleActions)
{
    qorv_test::install_tree install;
    temp_tree tree;
    // The file really exists on disk. The relative parameter and the script in site/ together name
    // it, and its path contains the excluded "/cache/".
    tree.file("site/cache/a.tmp");
    load_exclude_list(install.root(), "/cache/");
    set_script(tree.path("site/index.php").c_str());
    set_params({"cache/a.tmp"});
    struct row {
        const char *name;
        uint64_t id;
        int32_t action_mode;
        int32_t action;
    };
    // Action 2 replaces the usual action, even where the id range would give 1. Action mode 4
    // holds it back and leaves the normal rule in force: 90000 falls back to 1 and 1000 to 0.
    const row rows[] = {
        {"action mode 0", 1000, 0, 2},
        {"action mode 0 in 80000..119999", 90000, 0, 2},
        {"action mode 4 in 80000..119999", 90000, 4, 1},
        {"action mode 4", 1000, 4, 0},
        {"action mode 1", 1000, 1, 2},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        qb::rule rule = first_char_rule(r.id, 'a');
        rule.rule_type = 2;
        rule.action_mode = r.action_mode;
        published_db db(one_group_db({rule}));
        expect_verdict(check("a|"), {1, 4, static_cast<int32_t>(r.id), r.action, common});
    }
}

TEST(VerdictSteps, FillEscalation)
{
    struct row {
        const char *name;
        uint64_t id;
        int32_t action_mode;
        int escalate;
        int32_t action;
    };
    // The same outcomes as with a type 2 rule, but with the escalation passed in directly, so a
    // failure here points to the filling step and not to the rule match. The last row shows 90000
    // without escalation, which keeps the 1 of its range.
    const row rows[] = {
        {"escalated", 1000, 0, 1, 2},
        {"escalated in 80000..119999", 90000, 0, 1, 2},
        {"action mode 4 stops escalation", 90000, 4, 1, 1},
        {"action mode 4 outside the range", 1000, 4, 1, 0},
        {"action mode 1 escalated", 1000, 1, 1, 2},
        {"not escalated", 90000, 0, 0, 1},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        qorv_check_result res{};
        qorv_fill_verdict(&res, r.id, 7, r.action_mode, r.escalate);
        expect_verdict(res, {1, 4, static_cast<int32_t>(r.id), r.action, common, 7});
    }
}

TEST(VerdictSteps, ResultAction)
{
    struct row {
        const char *name;
        int32_t recognizer;
        int32_t chain_id;
        int wanted;
        int want;
    };
    // The wanted action is passed through unless the recognizer is 5 or the chain id is 127510;
    // either one alone brings it down to 0. The wanted values are nonzero, so a row that expects 0
    // cannot pass by accident.
    const row rows[] = {
        {"127510 under the common recognizer", 4, 127510, 3, 0},
        {"internal recognizer", 5, 1000, 3, 0},
        {"internal recognizer, 127510", 5, 127510, 3, 0},
        {"other chain", 4, 127511, 3, 3},
        {"empty verdict", 0, 0, 2, 2},
        {"log entry", 2, 0, 1, 1},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        qorv_check_result res{};
        res.recognizer = r.recognizer;
        res.chain_id = r.chain_id;
        EXPECT_EQ(qorv_result_action(&res, r.wanted), r.want);
    }
}

TEST_F(ChainCheck, NoGroupsGoesToScriptRules)
{
    qb::database db;
    db.rules = {first_char_rule(1, 'a')};
    // The only group belongs to function 4, so a call with function id 0 has nothing to walk
    // although rule 1 would match the flow.
    db.groups = {{4, "only4", 0, {0}}};
    published_db p(db);
    // No groups walked with function id 0, and no script map: nothing.
    expect_verdict(check("a|", "f", 0), {0, 0, 0, 0, nullptr});
    qb::database empty;
    // Published while p is still in scope. With p's data, function 4 and "a|" would give rule 1,
    // so the empty verdict also shows that the newer database is the one in use.
    published_db q(empty);
    expect_verdict(check("a|", "f", 4), {0, 0, 0, 0, nullptr});
}

// A marked flow stays marked for the rules tried after the marking one.
TEST_F(ChainCheck, MarkingIsSeenByLaterRules)
{
    // Rule 1 matches, turns "a" into "A" and is then exempted by its own entry "A" for index.php,
    // so the walk goes on. Rule 2 no longer finds an 'a' and rule 3 matches the marked flow. If
    // the mark were lost, the verdict would name rule 2.
    qb::rule marking = first_char_rule(1, 'a');
    marking.mark_mode = 2;
    marking.fps.items = {{"index.php", {fp_entry("A")}}};
    published_db db(one_group_db({marking, first_char_rule(2, 'a'), first_char_rule(3, 'A')}));
    // The false-positive entry is listed under index.php, so the script name has to be set for
    // rule 1 to be exempted.
    set_script("/srv/index.php");
    std::string after;
    expect_verdict(check("a|b|", "f", 0, 0, 0, &after), {1, 4, 3, 0, common});
    EXPECT_EQ(after, "A|b|");
}

// Request-start rules: script-name test, target test of the requested
// script, false-positive lists with their "A" entries.
class RequestStart : public core_test_base {};

TEST_F(RequestStart, Tests)
{
    temp_tree tree;
    tree.file("site/uploads/x.php");
    tree.file("site/index.php");
    struct row {
        const char *name;
        qb::rule rule;
        std::optional<qb::fp_list> default_fps;
        const char *script_path;
        int32_t chain_id;
    };
    auto start_rule = [](int32_t mark_mode) {
        // The character 'z' plays no part in the result: a request-start check has an empty flow,
        // and these rules match or fail by script name, targets and false-positive lists.
        qb::rule r = first_char_rule(60, 'z');
        r.flags = QORV_RULE_FLAG_RINIT;
        r.mark_mode = mark_mode;
        return r;
    };
    // Mark mode 1 keeps the false-positive lists out of it, so the script-name test alone stops
    // this rule: index.php is not a ".phtml" script.
    qb::rule php_only = start_rule(1);
    php_only.script_kind = 1;
    php_only.script_text = ".phtml";
    // Mark mode 0 makes the rule consult the false-positive lists, which mark mode 1 passes over,
    // as the first row shows with a list that would otherwise exempt the script.
    qb::rule own_a = start_rule(0);
    own_a.fps.items = {{"index.php", {fp_start_entry()}}};
    qb::rule own_pattern = start_rule(0);
    own_pattern.fps.items = {{"index.php", {fp_entry(".*")}}};
    const qb::fp_list default_a{{{"index.php", {fp_start_entry()}}}};
    const qb::fp_list default_other{{{"other.php", {fp_start_entry()}}}};
    // The rows keep the c_str() pointers, so both paths need named strings that outlive the loop;
    // a temporary would leave them dangling.
    const std::string index = tree.path("site/index.php");
    const std::string upload = tree.path("site/uploads/x.php");
    const row rows[] = {
        {"mark mode 1 matches at once", start_rule(1), default_a, index.c_str(), 60},
        {"no false-positive list at all", start_rule(0), std::nullopt, index.c_str(), 60},
        {"script-name test fails", php_only, std::nullopt, index.c_str(), 0},
        {"requested script is a target", start_rule(1), std::nullopt, upload.c_str(), 0},
        {"own A entry exempts the script", own_a, std::nullopt, index.c_str(), 0},
        {"own pattern entry matching the empty flow", own_pattern, std::nullopt, index.c_str(), 0},
        {"database-wide A entry", start_rule(0), default_a, index.c_str(), 0},
        {"database-wide entry for another script", start_rule(0), default_other, index.c_str(), 60},
        {"own list beats database-wide", own_a, default_other, index.c_str(), 0},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        qb::database d = one_group_db({r.rule});
        d.targets = {"/uploads"};
        // The list is set only when a row has one, so that a database without any list is tested
        // as such and not as one with an empty list.
        if (r.default_fps)
            d.default_fp_list = *r.default_fps;
        published_db db(d);
        // The current script is index.php in each row. The upload row differs in the path handed
        // to the check, so the target test has to look at that path and not at the current script.
        set_script(index.c_str());
        qorv_check_result res;
        qorv_check_chain_rinit(&res, 0, 0, 0, r.script_path);
        if (r.chain_id == 0)
            expect_verdict(res, {0, 0, 0, 0, nullptr});
        else
            expect_verdict(res, {1, 4, r.chain_id, 0, common});
    }
}

// The request-start walk follows the same groups and level filter.
TEST_F(RequestStart, GroupsAndLevels)
{
    qb::rule start = first_char_rule(70, 'z');
    start.flags = QORV_RULE_FLAG_RINIT;
    start.mark_mode = 1;
    // The rule passes for levels up to 2, so asking for 3 in the last row filters it out although
    // the function group is walked.
    start.level = 2;
    qb::database d;
    d.rules = {start};
    d.groups = {{7, "func7", 0, {0}}};
    published_db db(d);
    qorv_counter_saver_set_active(1, 1);
    struct row {
        const char *name;
        int32_t func_id;
        int32_t level;
        int32_t chain_id;
    };
    const row rows[] = {
        {"function group", 7, 2, 70},
        {"function id 0 walks no function group", 0, 0, 0},
        {"other function", 8, 0, 0},
        {"level above the rule's", 7, 3, 0},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        qorv_counter_saver_reset();
        qorv_check_result res;
        // Here the level comes before the function id, the other way round from the check helper.
        // Both are int32_t, so the compiler would not notice a swap.
        qorv_check_chain_rinit(&res, 0, r.level, r.func_id, "/srv/index.php");
        EXPECT_EQ(res.chain_id, r.chain_id);
        // A row without a match must also record no timing, which tells a rule that was passed
        // over from one that was tried and failed.
        EXPECT_EQ(timed_ids().size(), r.chain_id == 0 ? 0u : 1u);
    }
}

TEST_F(RequestStart, WithoutCompiledPatternDatabaseAsksRuleRecords)
{
    qorv_check_result res{};
    // No compiled pattern database is mapped: it answers 0 and leaves res alone.
    res.chain_id = 77;
    EXPECT_EQ(qorv_pd_database_check_rinit(&res, 0, 0, "", 0), 0);
    EXPECT_EQ(res.chain_id, 77);
}

// "eval with base64_decode anywhere earlier" over the longest flow the queue
// holds, on a small worker stack: the rule's run is stopped by the stack
// bound (no match, counted) instead of overflowing the stack, while a short
// flow still matches on the same stack.
TEST_F(ChainCheck, LongFlowOnASmallStackIsStoppedNotOverflowed)
{
    published_db db(one_group_db({flow_rule(11, "e\\|(?:[a-z]\\|)*b\\|", true)}));
    std::string long_flow = "e|", short_flow = "e|x|b|";
    // 2022 pairs plus "e|" and "b|" make 4048 bytes. The expression does fit this flow, so a chain
    // id of 0 can only mean that its run was cut short.
    for (int i = 0; i < 2022; ++i)
        long_flow += "x|";
    long_flow += "b|";
    // The counter keeps adding up over the whole process, so the test compares the difference and
    // not the absolute value.
    const uint64_t stops = qorv::stopped_expression_runs();
    // Starting at -1 tells a check that found nothing, which gives 0, from one that did not run.
    int long_id = -1, short_id = -1;
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    // 256 << 10 is 262144 bytes, that is 256 KiB.
    ASSERT_EQ(pthread_attr_setstacksize(&attr, 256 << 10), 0);
    // The thread receives one pointer to this struct, so j, the flows and the two ids must stay
    // alive until pthread_join returns.
    struct job {
        const std::string *flows[2];
        int *ids[2];
    } j{{&long_flow, &short_flow}, {&long_id, &short_id}};
    pthread_t t;
    ASSERT_EQ(pthread_create(
                  &t, &attr,
                  [](void *p) -> void * {
                      auto *jb = static_cast<job *>(p);
                      // The long flow goes first, so the short one also shows that a stopped run
                      // leaves the thread able to match again.
                      for (int i = 0; i < 2; ++i)
                          *jb->ids[i] = check(*jb->flows[i]).chain_id;
                      return nullptr;
                  },
                  &j),
              0);
    pthread_join(t, nullptr);
    pthread_attr_destroy(&attr);
    EXPECT_EQ(long_id, 0);
    EXPECT_EQ(short_id, 11);
    // Exactly one more stop: the long flow was counted and the short one was not.
    EXPECT_EQ(qorv::stopped_expression_runs(), stops + 1);
}

} // namespace

// A rule whose expression the match limit stops is no match, and the report
// names the rule, once per request.
TEST_F(ChainCheck, RuleStoppedByTheMatchLimitIsReportedWithItsId)
{
    // The nested repeats make the expression backtrack: the 41 two-byte pieces of the flow can be
    // split among the outer repeats in 2^40 ways, and none of them is followed by the "z" it
    // needs. That is far beyond the limit of 100000 set below. Rule 78 does not match either, so
    // the verdict stays empty.
    published_db db(one_group_db({flow_rule(77, "(?:(?:[^|]\\|)+)+z"), first_char_rule(78, 'y')}));
    qorv_set_expression_match_limit(100000);
    // Forgets stops noted by earlier tests, which would otherwise be reported ahead of rule 77.
    qorv_stopped_runs_new_request();
    // The flow holds a "z" (where the expression cannot use it), or the walk
    // would skip the expression as one that cannot match without running it.
    std::string flow = "z|";
    for (int i = 0; i < 40; ++i)
        flow += "x|";
    // The same rule is stopped in two checks of one request, yet the calls below must hand out its
    // id once and then return 0.
    for (int i = 0; i < 2; ++i)
        expect_verdict(check(flow.c_str(), "f", 0), {0, 0, 0, 0, nullptr});
    uint64_t id = 0;
    const char *what = nullptr;
    ASSERT_EQ(qorv_next_stopped_rule(&id, &what), 1);
    EXPECT_EQ(id, 77u);
    EXPECT_NE(what, nullptr);
    EXPECT_EQ(qorv_next_stopped_rule(&id, &what), 0);
    // The limit outlives this test, so it is set back to 0 and does not stop expressions in later
    // ones.
    qorv_set_expression_match_limit(0);
}
