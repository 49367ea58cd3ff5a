// The common recognizer's rule match, stage by stage.

#include "qorv/rule_match.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include "core_fixture.h"
#include "tests/support/install_tree.h"

namespace {

using namespace core_test;

// Fixture for trying a rule directly, without the group walk. It keeps at most one published
// database in db_, and match replaces it on each call. The current parameters and script are set
// separately, so they carry over from one published database to the next within a test.
class RuleMatch : public core_test_base {
protected:
    // Publishes a database holding `rule` (plus `extra` setup) and tries it.
    int match(const qb::rule &rule, const std::string &flow, const char *func = "f",
              std::string *flow_after = nullptr)
    {
        // The previous database is gone before the next one is built, so two published roots never
        // overlap.
        db_.reset();
        db_.emplace(one_group_db({rule}));
        return try_first(flow, func, flow_after);
    }
    int try_first(const std::string &flow, const char *func = "f",
                  std::string *flow_after = nullptr)
    {
        // The rule match gets a writable copy because it may mark the flow in place. The caller's
        // string stays as it was, so one row's mark cannot leak into another.
        std::string buf = flow;
        // Only the head of the rule list is tried. A test with several rules has to follow next
        // itself.
        const qorv_rule *r = db_->root()->all_rules;
        const int m = qorv_default_recognizer_rule_match(r, buf.data(), buf.size(), func);
        // The buffer is handed back whatever the result is, because a rejected rule may already
        // have marked the flow.
        if (flow_after != nullptr)
            *flow_after = buf;
        return m;
    }
    void publish(const qb::database &d)
    {
        db_.reset();
        db_.emplace(d);
    }
    void TearDown() override
    {
        // Without this reset the database would live until the fixture object is destroyed, which
        // is after the base class has torn down its state.
        db_.reset();
        core_test_base::TearDown();
    }
    // Optional, so that a test can replace the published database several times and TearDown can
    // drop it early.
    std::optional<published_db> db_;
};

// Kind 0 runs a pattern that must match at the start of the flow, and kind 1 compares a prefix. A
// missing pattern or an empty prefix fails instead of matching everything.
TEST_F(RuleMatch, FlowKinds)
{
    qb::rule empty_prefix = prefix_rule(1, "");
    qb::rule no_pattern = flow_rule(1, "x");
    // The rule keeps flow kind 0 but loses its expression, which is how the absent pattern is
    // produced.
    no_pattern.flow.re.reset();
    qb::rule kind1_with_pattern_absent = prefix_rule(1, "ev");
    struct row {
        const char *name;
        qb::rule rule;
        const char *flow;
        int want;
    };
    // The group limit counts the whole match too: nine groups make ten captures and still match,
    // while ten groups make eleven and give 0 although the text fits. For prefixes, the 5-byte
    // "ev|kl" fails on the 4-byte flow "ev|k", while a flow of exactly the prefix's length passes.
    const row rows[] = {
        {"pattern inside the flow is not at its start", flow_rule(1, "kl"), "ev|kl|fg", 0},
        {"pattern at the start", flow_rule(1, "kl"), "kl|ev", 1},
        {"studied pattern at the start", flow_rule(1, "kl\\|e", true), "kl|ev", 1},
        {"pattern of flow kind 0 absent", no_pattern, "x|", 0},
        {"flow kind 1 ignores an absent pattern", kind1_with_pattern_absent, "ev|", 1},
        {"prefix", prefix_rule(1, "ev|kl"), "ev|kl|fg", 1},
        {"prefix equals the flow", prefix_rule(1, "ev|kl"), "ev|kl", 1},
        {"long prefix equals the flow", prefix_rule(1, "ev|kl|ev|kl|ev|kl|"), "ev|kl|ev|kl|ev|kl|", 1},
        {"prefix longer than the flow", prefix_rule(1, "ev|kl"), "ev|k", 0},
        {"empty prefix", empty_prefix, "ev|", 0},
        {"first char", first_char_rule(1, 'e'), "ev|kl", 1},
        {"first char is case sensitive", first_char_rule(1, 'e'), "Ev|kl", 0},
        {"first char on an empty flow", first_char_rule(1, 'e'), "", 0},
        {"pattern with ten capturing groups", flow_rule(1, "(a)(b)(c)(d)(e)(f)(g)(h)(i)(j)"),
         "abcdefghij|", 0},
        {"pattern with nine capturing groups", flow_rule(1, "(a)(b)(c)(d)(e)(f)(g)(h)(i)j"),
         "abcdefghij|", 1},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        EXPECT_EQ(match(r.rule, r.flow), r.want);
    }
}

TEST_F(RuleMatch, FlowKindOtherValuesUseFirstChar)
{
    qb::rule r = first_char_rule(1, 'q');
    // A kind other than 0 or 1 falls through to the first-character test. The second flow, "r|",
    // shows that the character is really compared and the unknown kind is not simply accepted.
    r.flow_kind = 7;
    EXPECT_EQ(match(r, "q|"), 1);
    EXPECT_EQ(match(r, "r|"), 0);
}

// A want of 0 means the whitelist suppressed a rule whose flow test passes. Rows with 1 show that
// ids are looked up per script, apart from the global ones.
TEST_F(RuleMatch, Whitelist)
{
    temp_tree tree;
    const std::string wl = tree.path("wl");
    // Three shapes of entry: ids 5 and 9 for one script, an empty id list that covers every id of
    // its script, and an empty script name whose id 7 applies to all scripts.
    qb::write_whitelist_v3(wl, {{"/var/www/a.php", {5, 9}}, {"/var/www/all.php", {}}, {"", {7}}});
    struct row {
        const char *name;
        uint64_t id;
        const char *script;
        int want;
    };
    // In the last row the id is (3 << 32) | 9. Its low half is 9, which a.php lists, so the rule
    // is suppressed despite the high bits.
    const row rows[] = {
        {"id of the script's entry", 9, "/var/www/a.php", 0},
        {"global id", 7, "/var/www/a.php", 0},
        {"global id for another script", 7, "/var/www/b.php", 0},
        {"unlisted id", 6, "/var/www/a.php", 1},
        {"script id for another script", 9, "/var/www/b.php", 1},
        {"entry with no ids whitelists everything", 6, "/var/www/all.php", 0},
        {"only the low 32 bits are the chain id", (uint64_t{3} << 32) | 9, "/var/www/a.php", 0},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        publish(one_group_db({first_char_rule(r.id, 'a')}));
        // The whitelist hangs off the published root, so it has to be read after publish and again
        // for each row.
        db_->read_whitelist(wl);
        set_script(r.script);
        EXPECT_EQ(try_first("a|"), r.want);
        // The lists are released while their root still exists, as the next publish destroys it.
        qorv_free_rules_whitelist(&db_->root()->rules_whitelist);
    }
}

TEST_F(RuleMatch, FunctionTest)
{
    qb::rule r = first_char_rule(1, 'a');
    // With funcs_only set, the name must be in the list. A null name or a missing list then
    // matches nothing, while clearing funcs_only drops the test and even a null name passes.
    r.funcs_only = 1;
    r.funcs = std::vector<std::string>{"system", "exec"};
    EXPECT_EQ(match(r, "a|", "system"), 1);
    EXPECT_EQ(match(r, "a|", "exec"), 1);
    EXPECT_EQ(match(r, "a|", "passthru"), 0);
    EXPECT_EQ(match(r, "a|", nullptr), 0);
    r.funcs.reset();
    EXPECT_EQ(match(r, "a|", "system"), 0);
    r.funcs_only = 0;
    EXPECT_EQ(match(r, "a|", nullptr), 1);
}

// Once the flow passes, the function name alone settles the result. "mail" gives 1 despite the
// script test and the empty parameter list, and "mailx" gives 0, so the name is compared whole.
TEST_F(RuleMatch, MailHeuristicDecidesAlone)
{
    qb::rule r = first_char_rule(1, 'a');
    r.mail_heuristic = 1;
    r.script_kind = 1;
    r.script_text = ".never";
    set_params({});
    EXPECT_EQ(match(r, "a|", "mail"), 1);
    EXPECT_EQ(match(r, "a|", "mailx"), 0);
    EXPECT_EQ(match(r, "a|", nullptr), 0);
    EXPECT_EQ(match(r, "b|", "mail"), 0); // the flow test still applies
}

TEST_F(RuleMatch, ParameterTests)
{
    // Each rule starts from one whose flow test passes on "a|", so the parameter test under trial
    // decides the row.
    auto base = [] { return first_char_rule(1, 'a'); };
    qb::rule suffix = base();
    suffix.param_suffix = ".php";
    qb::rule lit = base();
    lit.param_match = qb::text_matcher::literal("/tmp");
    qb::rule lit_flags = lit;
    lit_flags.flags = 2;
    qb::rule lit_negative_flags = lit;
    // The value still has bit 2 set but is negative. Such flags do not limit the literal to
    // parameter 0, so the sign matters and not just the bit.
    lit_negative_flags.flags = INT32_MIN | 2;
    qb::rule re = base();
    re.param_match = qb::text_matcher::expression("et[c]/pass");
    qb::rule re_groups = base();
    re_groups.param_match = qb::text_matcher::expression("(a)(b)(c)(d)(e)(f)(g)(h)(i)(j)");
    // Run without start optimisation, the match is tried at offset 0 first,
    // where (*COMMIT) makes a failure final.
    qb::rule re_commit = base();
    re_commit.param_match = qb::text_matcher::expression("(*COMMIT)passwd");
    qb::rule f0 = base();
    f0.param0_filter = qb::text_matcher::literal("http");
    qb::rule f1 = base();
    // This filter looks at the second parameter only. A call with the single parameter "w" fails,
    // although that text would satisfy the expression.
    f1.param1_filter = qb::text_matcher::expression("^w");
    qb::rule paths = base();
    paths.param_paths_only = 1;
    paths.param_paths = {".php"};
    // Ten fillers put "/tmp/x" at index 10. The search covers the first ten parameters, so this
    // literal is not found.
    std::vector<std::string> eleven(10, "nothing");
    eleven.push_back("/tmp/x");
    struct row {
        const char *name;
        qb::rule rule;
        std::vector<std::string> params;
        int want;
    };
    // The two suffix tests differ at the boundary: param_suffix accepts a parameter that is
    // exactly ".php", while param_paths needs something before it, so ".php" fails and the 5-byte
    // "x.php" passes.
    const row rows[] = {
        {"suffix on the second parameter", suffix, {"a.txt", "b.php"}, 1},
        {"suffix nowhere", suffix, {"a.txt", "b.ph"}, 0},
        {"suffix with no parameters", suffix, {}, 0},
        {"suffix as the whole parameter", suffix, {".php"}, 1},
        {"literal on the second parameter", lit, {"a.txt", "/tmp/x"}, 1},
        {"literal only on parameter 0 with flags", lit_flags, {"a.txt", "/tmp/x"}, 0},
        {"literal on parameter 0 with flags", lit_flags, {"/tmp/x", "a.txt"}, 1},
        {"negative flags try every parameter", lit_negative_flags, {"a.txt", "/tmp/x"}, 1},
        {"literal longer than the parameter", lit, {"/tm"}, 0},
        {"literal with no parameters", lit, {}, 0},
        {"literal on the eleventh parameter", lit, eleven, 0},
        {"pattern, unanchored", re, {"x", "../../etc/passwd"}, 1},
        {"pattern nowhere", re, {"x"}, 0},
        {"pattern with ten capturing groups", re_groups, {"abcdefghij"}, 0},
        {"pattern run without start optimisation", re_commit, {"/etc/passwd"}, 0},
        {"pattern run without start optimisation, at offset 0", re_commit, {"passwd"}, 1},
        {"filter 0 passes", f0, {"http://x", "w"}, 1},
        {"filter 0 fails", f0, {"ftp://x"}, 0},
        {"filter 1 with one parameter", f1, {"w"}, 0},
        {"filter 1 passes", f1, {"a", "wb"}, 1},
        {"path suffix", paths, {"/srv/a.php"}, 1},
        {"path suffix on a parameter of 4 bytes", paths, {".php"}, 0},
        {"path suffix on 5 bytes", paths, {"x.php"}, 1},
        {"path suffix without parameters", paths, {}, 0},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        set_params(r.params);
        EXPECT_EQ(match(r.rule, "a|"), r.want);
    }
}

TEST_F(RuleMatch, ScriptNameTest)
{
    qb::rule r = first_char_rule(1, 'a');
    // Script kind 2 searches the script name with the expression, at any position: "admin/" is
    // found at offset 5 of "/srv/admin/x.php".
    r.script_kind = 2;
    r.script_re = qb::regex{"admin/", 0, false};
    set_script("/srv/admin/x.php");
    EXPECT_EQ(match(r, "a|"), 1);
    set_script("/srv/x.php");
    EXPECT_EQ(match(r, "a|"), 0);
    // No start optimisation: (*COMMIT) fails at offset 0 for good.
    r.script_re = qb::regex{"(*COMMIT)admin/", 0, false};
    set_script("/srv/admin/x.php");
    EXPECT_EQ(match(r, "a|"), 0);
}

// Target flags against a tree with the target /uploads.
class RuleTargets : public RuleMatch {
protected:
    void SetUp() override
    {
        RuleMatch::SetUp();
        // One file below the target directory, one beside it and an index script outside it, so
        // parameters and scripts can be combined freely.
        tree_.file("site/uploads/x.php");
        tree_.file("site/other/y.php");
        tree_.file("site/index.php");
    }
    // Publishes one rule with the given flags in a database that has /uploads as its target, then
    // tries it. The script may be null, meaning no current script.
    int targets(int32_t flags, const char *func, std::vector<std::string> params,
                const char *script)
    {
        qb::rule r = first_char_rule(1, 'a');
        r.flags = flags;
        qb::database d = one_group_db({r});
        d.targets = {"/uploads"};
        publish(d);
        set_params(params);
        set_script(script);
        return try_first("a|", func);
    }
    temp_tree tree_;
};

// Bit 2 is looked at before bit 1, and flags that are zero or negative skip the target tests. A
// positive value with none of the known bits, such as 8, never matches.
TEST_F(RuleTargets, Precedence)
{
    // The rows keep raw pointers into the script strings, so these must outlive the loop and stay
    // unchanged.
    const std::string target = tree_.path("site/uploads/x.php");
    const std::string plain = tree_.path("site/other/y.php");
    const std::string index = tree_.path("site/index.php");
    // This path is never created in the tree; it serves only as a script name.
    const std::string in_target = tree_.path("site/uploads/s.php");
    struct row {
        const char *name;
        int32_t flags;
        const char *func;
        std::vector<std::string> params;
        const char *script;
        int want;
    };
    // "uploads/x.php" seen from site/index.php is the target file, so flag 2 gives 0. Seen from
    // site/uploads/s.php it becomes site/uploads/uploads/x.php, which does not exist, and the rule
    // matches. The read exemption of flag 1 needs a function name starting with fopen and a mode
    // of "r" or "rb"; "rb+" does not qualify.
    const row rows[] = {
        {"2: target parameter", 2, "f", {target}, index.c_str(), 0},
        {"2: no target", 2, "f", {plain}, index.c_str(), 1},
        {"2 wins over 1", 3, "f", {target}, index.c_str(), 0},
        {"2: read mode does not exempt", 2, "fopen", {plain, "r"}, index.c_str(), 1},
        {"1: target parameter in a plain script", 1, "f", {target}, index.c_str(), 1},
        {"1: target parameter in a target script", 1, "f", {target}, in_target.c_str(), 0},
        {"1: target parameter with no script", 1, "f", {target}, nullptr, 0},
        {"2: relative target parameter", 2, "f", {"uploads/x.php"}, index.c_str(), 0},
        {"2: relative parameter resolved against the script",
         2,
         "f",
         {"uploads/x.php"},
         in_target.c_str(),
         1},
        {"1: fopen rb", 1, "fopen", {plain, "rb"}, index.c_str(), 0},
        {"1: fopen r", 1, "fopen", {plain, "r"}, index.c_str(), 0},
        {"1: fopen rb+", 1, "fopen", {plain, "rb+"}, index.c_str(), 1},
        {"1: fopen w", 1, "fopen", {plain, "w"}, index.c_str(), 1},
        {"1: any name beginning with fopen", 1, "fopen_x", {plain, "r"}, index.c_str(), 0},
        {"1: fopen with one parameter", 1, "fopen", {plain}, index.c_str(), 1},
        {"1: read mode of another function", 1, "file", {plain, "r"}, index.c_str(), 1},
        {"1: no function name", 1, nullptr, {plain, "r"}, index.c_str(), 1},
        {"4: target parameter", 4, "f", {target}, index.c_str(), 0},
        {"4: no target", 4, "f", {plain}, index.c_str(), 1},
        {"4: fopen r", 4, "fopen", {target, "r"}, index.c_str(), 0},
        {"8 alone never matches", 8, "f", {plain}, index.c_str(), 0},
        {"0: no target tests", 0, "f", {target}, in_target.c_str(), 1},
        {"negative flags: no target tests", INT32_MIN | 2, "f", {target}, index.c_str(), 1},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        EXPECT_EQ(targets(r.flags, r.func, r.params, r.script), r.want);
    }
}

TEST_F(RuleMatch, MarkingAndFalsePositives)
{
    // Builds a rule for flows starting with 'e'. The default list expression "[eE]v" rejects a
    // flow both before and after marking, so a row can tell rejection and marking apart.
    auto with = [](int32_t mark_mode, int32_t paths_only, const char *fp = "[eE]v") {
        qb::rule r = first_char_rule(1, 'e');
        r.mark_mode = mark_mode;
        r.param_paths_only = paths_only;
        r.param_paths = {"x.php"};
        r.fps.items = {{"index.php", {fp_entry(fp)}}};
        return r;
    };
    qb::rule failing_targets = with(2, 1);
    failing_targets.flags = 8; // no target bit: fails at the target tests
    set_script("/srv/index.php");
    set_params({"/srv/x.php"});
    struct row {
        const char *name;
        qb::rule rule;
        const char *flow;
        int want;
        const char *after;
    };
    // Marking upper-cases the first code. In mode 2 it happens before the list is read: "ev|kl"
    // becomes "Ev|kl", which "[eE]v" rejects but the lower-case list "ev" no longer does. A path
    // rule marks even in mark mode 0.
    const row rows[] = {
        {"mark mode 2, rejected by its list, still marks", with(2, 0), "ev|kl", 0, "Ev|kl"},
        {"mark mode 2, flow not in its list", with(2, 0), "ek|kl", 1, "Ek|kl"},
        {"mark mode 1 skips the list", with(1, 0), "ev|kl", 1, "Ev|kl"},
        {"the list sees the marked flow", with(2, 0, "ev"), "ev|kl", 1, "Ev|kl"},
        {"a rule failing before the marking step leaves the flow", failing_targets, "ev|kl", 0,
         "ev|kl"},
        {"path rule marks", with(0, 1), "ek|", 1, "Ek|"},
        {"no mark", with(0, 0), "ek|", 1, "ek|"},
        {"no mark, rejected", with(0, 0), "ev|", 0, "ev|"},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        std::string after;
        EXPECT_EQ(match(r.rule, r.flow, "f", &after), r.want);
        // Checked for rejected rules too, since the mark stays in the flow after the list has
        // rejected it.
        EXPECT_EQ(after, r.after);
    }
}

TEST_F(RuleMatch, OwnFalsePositiveListBeforeDatabaseWide)
{
    qb::rule own = first_char_rule(1, 'e');
    own.fps.items = {{"index.php", {fp_entry("ek")}}};
    qb::rule none = first_char_rule(2, 'e');
    // The order matters: the rule with its own list is the head, and its next is the one that
    // falls back on the database-wide list.
    qb::database d = one_group_db({own, none});
    d.default_fp_list.items = {{"index.php", {fp_entry("ev")}}};
    publish(d);
    set_script("/srv/index.php");
    const qorv_rule *r_own = db_->root()->all_rules;
    const qorv_rule *r_none = r_own->next;
    // The flow is taken by value, so each try starts from an unmarked one.
    auto try_rule = [](const qorv_rule *r, std::string flow) {
        return qorv_default_recognizer_rule_match(r, flow.data(), flow.size(), "f");
    };
    EXPECT_EQ(try_rule(r_own, "ev|"), 1); // the database-wide list is not consulted
    EXPECT_EQ(try_rule(r_own, "ek|"), 0);
    EXPECT_EQ(try_rule(r_none, "ev|"), 0);
    EXPECT_EQ(try_rule(r_none, "ek|"), 1);
    // Flow checks never take the wildcard; A entries never apply to a flow.
    set_script("/srv/other.php");
    // The list names index.php, so under another script the same flow is no longer rejected.
    EXPECT_EQ(try_rule(r_none, "ev|"), 1);
}

TEST_F(RuleMatch, NoDatabaseWideListWithoutDatabase)
{
    qb::database d = one_group_db({first_char_rule(1, 'e')});
    // Both entries would reject "ev|", so the later change to 1 can only come from the list no
    // longer being reached.
    d.default_fp_list.items = {{"***", {fp_entry("e")}}, {"index.php", {fp_entry("e")}}};
    publish(d);
    set_script("/srv/index.php");
    const qorv_rule *r = db_->root()->all_rules;
    std::string flow = "ev|";
    EXPECT_EQ(qorv_default_recognizer_rule_match(r, flow.data(), flow.size(), "f"), 0);
    // The rule stays readable; with the root withdrawn no database-wide list applies.
    qorv_loaded_root_clear();
    EXPECT_EQ(qorv_default_recognizer_rule_match(r, flow.data(), flow.size(), "f"), 1);
}

// Danger-file rules (type 1) and danger-file-or-exclusion rules (type 2).
class DangerRules : public RuleMatch {
protected:
    void SetUp() override
    {
        RuleMatch::SetUp();
        tree_.dir("marks");
        tree_.file("site/up/x.php");
        tree_.file("site/up/y.php");
        tree_.file("site/excluded/z.php");
        // The mark is a file named after the full path of x.php, so x.php is marked while y.php
        // beside it is not.
        tree_.file("marks/" + mark_name(tree_.path("site/up/x.php")));
        install_.emplace();
    }
    void TearDown() override
    {
        install_.reset();
        RuleMatch::TearDown();
    }
    // Not part of SetUp, so that tests can first check the result without a malware directory.
    void malware_dir() { qorv_set_malware_directory_config(tree_.path("marks").c_str()); }
    void exclude_list(const std::string &re) { load_exclude_list(install_->root(), re); }
    // Publishes a rule of the given type and tries it. With paths set, only parameters ending in
    // "x.php" pass; with funcs set, only "include" passes, so the default name "f" fails.
    int typed(int32_t type, std::vector<std::string> params, const char *func = "f",
              bool paths = false, bool funcs = false)
    {
        qb::rule r = first_char_rule(1, 'a');
        r.rule_type = type;
        if (paths) {
            r.param_paths_only = 1;
            r.param_paths = {"x.php"};
        }
        if (funcs) {
            r.funcs_only = 1;
            r.funcs = std::vector<std::string>{"include"};
        }
        publish(one_group_db({r}));
        set_params(params);
        return try_first("a|", func);
    }
    temp_tree tree_;
    std::optional<qorv_test::install_tree> install_;
};

// A parameter counts once its resolved path has a mark. The cases run in order: the first needs
// the directory unset, and it stays set afterwards.
TEST_F(DangerRules, TypeOne)
{
    const std::string script = tree_.path("site/index.php");
    set_script(script.c_str());
    EXPECT_EQ(typed(1, {"up/x.php"}), 0) << "no malware directory";
    malware_dir();
    EXPECT_EQ(typed(1, {"up/x.php"}), 1) << "relative marked parameter";
    // The doubled slash would give another mark name if the path were not normalised first.
    EXPECT_EQ(typed(1, {"a", tree_.path("site/up//x.php")}), 1) << "second, normalised";
    EXPECT_EQ(typed(1, {"up/y.php"}), 0) << "unmarked";
    EXPECT_EQ(typed(1, {}), 0) << "no parameters";
    EXPECT_EQ(typed(1, {"up/x.php"}, "f", true), 1) << "path suffix passes";
    EXPECT_EQ(typed(1, {"up/y.php", "up/x.php"}, "f", true), 1);
    EXPECT_EQ(typed(1, {"up/x.php"}, "f", false, true), 0) << "function test";
    EXPECT_EQ(typed(1, {"up/x.php"}, "include", false, true), 1);
    set_script(nullptr);
    // Even an absolute path to the marked file gives 0 without a script.
    EXPECT_EQ(typed(1, {tree_.path("site/up/x.php")}), 0) << "no current script";
}

// Either a mark or an exclude list hit is enough here. Settings build up through the test, so the
// order of the steps is part of each case.
TEST_F(DangerRules, TypeTwo)
{
    const std::string script = tree_.path("site/index.php");
    set_script(script.c_str());
    EXPECT_EQ(typed(2, {"up/x.php"}), 0) << "no malware directory, no exclude list";
    exclude_list("/excluded/");
    // The parameter as written has no slash before "excluded", so the expression "/excluded/" can
    // only match the path resolved against the script.
    EXPECT_EQ(typed(2, {"excluded/z.php"}), 1) << "relative parameter, real path excluded";
    EXPECT_EQ(typed(2, {"up/y.php"}), 0) << "neither marked nor excluded";
    EXPECT_EQ(typed(2, {"excluded/z.php"}, "f", true), 0) << "path suffix fails";
    qorv_set_exclude_list_opt(0);
    EXPECT_EQ(typed(2, {"excluded/z.php"}), 0) << "exclude list switched off";
    malware_dir();
    // The exclude list is still switched off from the step above, so the mark alone gives this
    // result.
    EXPECT_EQ(typed(2, {"up/x.php"}), 1) << "marked: the exclude list is not needed";
    EXPECT_EQ(typed(2, {"up/x.php"}, "f", true), 1);
    EXPECT_EQ(typed(2, {"up/x.php"}, "f", false, true), 0) << "function test";
}

} // namespace
