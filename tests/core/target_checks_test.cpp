// Target, exclusion, mail, parameter-filter, script-name and false-positive
// tests, on small file trees in temporary directories.

#include "qorv/target_checks.h"

#include <gtest/gtest.h>

#include "core_fixture.h"
#include "qorv/rev_ordered_set.h"
#include "tests/support/install_tree.h"

namespace {

using namespace core_test;

// These tests call the single checks behind a rule decision: targets, exclusion list, mail
// heuristic, parameter filters, script names and false-positive lists. Most go through a table of
// rows that set the current script or parameters and compare a 0 or 1 answer. Checks that read
// rules or lists from a database need one published through the fixture first, and pointers taken
// from its root last only until the next publish or reset.
class TargetChecks : public core_test_base {
protected:
    // The database is withdrawn before the base class takes down its own state.
    void TearDown() override
    {
        db_.reset();
        core_test_base::TearDown();
    }
    void publish(const qb::database &d)
    {
        // The old database goes before the new one is built, so two are not published at the same
        // time.
        db_.reset();
        db_.emplace(d);
    }
    // Empty means that no database is published, a state some tests check on purpose.
    std::optional<published_db> db_;
};

// A heap set of suffixes.
class suffix_set {
public:
    explicit suffix_set(std::initializer_list<std::string> items)
    {
        // The set is created for exactly the number of items that the loop then inserts, each with
        // its length without the terminator.
        qorv_initialize_rev_ordered_set(&set_, static_cast<uint32_t>(items.size()), nullptr);
        for (const std::string &s : items)
            qorv_rev_ordered_set_insert(&set_, s.c_str(), static_cast<uint32_t>(s.size()));
    }
    ~suffix_set() { qorv_deallocated_rev_ordered_set(&set_); }
    const qorv_rev_ordered_set *get() const { return &set_; }

private:
    qorv_rev_ordered_set set_{};
};

TEST_F(TargetChecks, TargetByRealPathOrDirectory)
{
    temp_tree tree;
    tree.file("site/uploads/x.php");
    tree.file("site/uploads2/x.php");
    tree.file("site/index.php");
    tree.dir("site/deep/uploads/inner");
    // The name "link" does not end in the target suffix, so a hit through it shows that the real
    // path was tested.
    std::filesystem::create_symlink(tree.path("site/uploads"), tree.path("site/link"));
    suffix_set targets{"/uploads"};
    // Relative paths are joined to this script's directory, so "uploads/x.php" becomes the file
    // below site.
    set_script(tree.path("site/index.php").c_str());
    struct row {
        const char *name;
        std::string path;
        int want;
    };
    // A path counts when it or its directory ends in "/uploads". For uploads/x.php the directory
    // does; for uploads/inner/a the directory ends in "/inner", so the answer is 0, as it is for
    // uploads2. A path that does not exist is compared as written, which is why "nowhere/uploads"
    // still counts.
    const row rows[] = {
        {"the directory itself", tree.path("site/uploads"), 1},
        {"a file in it, by its directory", tree.path("site/uploads/x.php"), 1},
        {"a similar name", tree.path("site/uploads2/x.php"), 0},
        {"two levels below is no target", tree.path("site/deep/uploads/inner/a"), 0},
        {"relative, against the script's directory", "uploads/x.php", 1},
        {"normalised and resolved", tree.path("site/other/../uploads/x.php"), 1},
        {"through a symbolic link", tree.path("site/link/x.php"), 1},
        {"missing file tested unchanged", "/nowhere/uploads/new.php", 1},
        {"missing relative file tested unchanged", "nowhere/uploads", 1},
        {"relative name of the target directory", "uploads", 1},
        {"missing, no slash", "ghost", 0},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        EXPECT_EQ(qorv_target_detection_by_map_reverse(r.path.c_str(), targets.get()), r.want);
    }
    EXPECT_EQ(qorv_target_detection_by_map_reverse(nullptr, targets.get()), 0);
    EXPECT_EQ(qorv_target_detection_by_map_reverse("/x/uploads", nullptr), 0);
}

TEST_F(TargetChecks, ScriptWithoutDirectoryResolvesAgainstRoot)
{
    suffix_set targets{"/tmp"};
    // This script name has no slash, so there is no directory to take from it. The bare word "tmp"
    // does not end in "/tmp" either, so a hit needs the join with the root.
    set_script("index.php");
    // "tmp" resolves against "/" to the existing "/tmp".
    EXPECT_EQ(qorv_target_detection_by_map_reverse("tmp", targets.get()), 1);
    set_script("/index.php");
    EXPECT_EQ(qorv_target_detection_by_map_reverse("tmp", targets.get()), 1);
}

TEST_F(TargetChecks, AnyParameterATarget)
{
    temp_tree tree;
    tree.file("site/uploads/x.php");
    const std::string index = tree.path("site/index.php");
    set_script(index.c_str());
    set_params({"uploads/x.php"});
    // The same parameter counts further down once targets are published, so the 0 here comes from
    // the missing database alone.
    EXPECT_EQ(qorv_target_fpa_postivie_detection_by_map_reverse(), 0) << "no database";
    qb::database d;
    // The short suffix "/up" makes it possible to test parameters at the length limit: "a/up" ends
    // in it but has only 4 bytes, while "ab/up" with 5 bytes is tested and found.
    d.targets = {"/uploads", "/up"};
    publish(d);
    struct row {
        const char *name;
        std::vector<std::string> params;
        int want;
    };
    // Ten misses fill the first ten places and the real target comes eleventh. The expected 0
    // shows that the search stops after ten parameters.
    std::vector<std::string> eleven(10, "/nothing/here");
    eleven.push_back(tree.path("site/uploads"));
    const row rows[] = {
        {"relative parameter", {"uploads/x.php"}, 1},
        {"second parameter", {"/a/b/c", tree.path("site/uploads/x.php")}, 1},
        {"parameter of 4 bytes is never tested", {"a/up"}, 0},
        {"parameter of 5 bytes", {"ab/up"}, 1},
        {"no parameters", {}, 0},
        {"eleventh parameter", eleven, 0},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        set_params(r.params);
        EXPECT_EQ(qorv_target_fpa_postivie_detection_by_map_reverse(), r.want);
    }
}

TEST_F(TargetChecks, ExclusionTest)
{
    temp_tree tree;
    qorv_test::install_tree install;
    tree.file("site/cache/a.tmp");
    tree.file("site/index.php");
    // The link's own name has no "/cache/" in it, so only its resolved path can match the
    // expression.
    std::filesystem::create_symlink(tree.path("site/cache/a.tmp"), tree.path("site/l.txt"));
    set_script(tree.path("site/index.php").c_str());
    set_params({"cache/a.tmp"});
    EXPECT_EQ(qorv_check_exclude_list(), 0) << "no expression loaded";
    // The list is loaded from a separate install tree, so its files do not mix with those being
    // tested.
    load_exclude_list(install.root(), "/cache/");
    struct row {
        const char *name;
        std::vector<std::string> params;
        int want;
    };
    // The link row puts a harmless parameter first, which shows that the search goes on after a
    // miss. A file that does not exist is matched by its text as given, so "/no/cache/b" is
    // excluded without being on disk.
    const row rows[] = {
        {"relative parameter, real path", {"cache/a.tmp"}, 1},
        {"symbolic link followed", {"x", "l.txt"}, 1},
        {"missing file tested unchanged", {"/no/cache/b"}, 1},
        {"missing relative file unchanged, not joined", {"nocache/b"}, 0},
        {"nothing excluded", {"index.php"}, 0},
        {"no parameters", {}, 0},
        {"empty parameter skipped", {""}, 0},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        set_params(r.params);
        EXPECT_EQ(qorv_check_exclude_list(), r.want);
    }
    // These parameters gave 1 in the first row, so a 0 now can come only from the switch.
    set_params({"cache/a.tmp"});
    qorv_set_exclude_list_opt(0);
    EXPECT_EQ(qorv_check_exclude_list(), 0) << "switched off";
    // The expression runs without start optimisation: tried at offset 0
    // first, where (*COMMIT) makes a failure final.
    qorv_set_exclude_list_opt(1);
    load_exclude_list(install.root(), "(*COMMIT)no/");
    set_params({"no/cache/b"});
    EXPECT_EQ(qorv_check_exclude_list(), 1);
    // The text "no/" is there at offset 3, but the attempt at offset 0 fails after (*COMMIT) and
    // ends the search. With start optimisation PCRE could skip ahead to the first n and match.
    set_params({"/x/no/cache/b"});
    EXPECT_EQ(qorv_check_exclude_list(), 0);
}

TEST_F(TargetChecks, MailHeuristic)
{
    struct row {
        const char *name;
        const char *func;
        std::vector<std::string> params;
        int want;
    };
    const row rows[] = {
        {"mail without parameters", "mail", {}, 1},
        {"longer name", "mailer", {}, 0},
        {"null name", nullptr, {"x", "25"}, 0},
        {"fsockopen 587", "fsockopen", {"h", "587"}, 1},
        {"fsockopen 25", "fsockopen", {"h", "25"}, 1},
        {"pfsockopen 465", "pfsockopen", {"h", "465"}, 1},
        {"fsockopen 80", "fsockopen", {"h", "80"}, 0},
        {"fsockopen number prefix", "fsockopen", {"h", "25abc"}, 1},
        {"fsockopen no number", "fsockopen", {"h", "smtp"}, 0},
        {"fsockopen empty port", "fsockopen", {"h", ""}, 0},
        {"fsockopen one parameter", "fsockopen", {"h:25"}, 0},
        {"stream_socket_client host:25", "stream_socket_client", {"host:25"}, 1},
        {"stream_socket_client first colon", "stream_socket_client", {"tcp://host:25"}, 0},
        {"stream_socket_client no colon", "stream_socket_client", {"host"}, 0},
        {"stream_socket_client 587", "stream_socket_client", {"mx:587"}, 1},
        {"stream_socket_client colon beyond 255 bytes",
         "stream_socket_client",
         {std::string(255, 'h') + ":25"},
         0},
        {"stream_socket_client colon at byte 254",
         "stream_socket_client",
         {std::string(254, 'h') + ":25"},
         0},
        {"stream_socket_client colon at byte 252",
         "stream_socket_client",
         {std::string(252, 'h') + ":25"},
         1},
        {"socket_connect 465", "socket_connect", {"s", "h", "465"}, 1},
        {"socket_connect two parameters", "socket_connect", {"s", "25"}, 0},
        {"other function", "fopen", {"h", "25"}, 0},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        set_params(r.params);
        EXPECT_EQ(qorv_check_mail_heuristic(r.func), r.want);
    }
}

TEST_F(TargetChecks, ParameterFilter)
{
    // The matchers live in a database rule: literal "/tmp", pattern "^ab+c$"
    // and a matcher of kind 0.
    qb::rule r = first_char_rule(1, 'a');
    r.param_match = qb::text_matcher::literal("/tmp");
    r.param0_filter = qb::text_matcher::expression("b+c");
    // This kind is neither literal nor pattern and acts as no filter: the answer is 1 even at
    // index 9, where there is no parameter.
    r.param1_filter.kind = 5;
    qb::rule absent = first_char_rule(2, 'a');
    absent.param0_filter.kind = QORV_MATCH_PATTERN; // no pattern
    qb::rule too_long = first_char_rule(3, 'a');
    too_long.param_match = qb::text_matcher::literal("/tmp");
    // The explicit length overrides that of the text, so the parameter "/t" matches, although the
    // full "/tmp" is too long for it.
    too_long.param_match.text_len = 2; // compares "/t" only
    qb::rule empty_literal = first_char_rule(4, 'a');
    empty_literal.param_match.kind = QORV_MATCH_LITERAL; // no text, length 0
    publish(one_group_db({r, absent, too_long, empty_literal}));
    // The rules are chained in the order given above, so each further next reaches absent,
    // too_long and empty_literal in turn. All these pointers lead into the published database.
    const qorv_rule *rule = db_->root()->all_rules;
    const qorv_text_matcher *lit = &rule->param_match;
    const qorv_text_matcher *pat = &rule->param0_filter;
    const qorv_text_matcher *none = &rule->param1_filter;
    const qorv_text_matcher *missing = &rule->next->param0_filter;
    const qorv_text_matcher *prefix2 = &rule->next->next->param_match;
    const qorv_text_matcher *empty = &rule->next->next->next->param_match;
    set_params({"/tmp/x", "abbc", "/t"});
    struct row {
        const char *name;
        const qorv_text_matcher *m;
        int index;
        int want;
    };
    // There are three parameters, so index 3 is the first one out of range. A literal or pattern
    // answers 0 there, even the empty literal, which accepts anything at a valid index. The
    // pattern finds "bbc" inside "abbc", so it need not match from the start.
    const row rows[] = {
        {"literal prefix", lit, 0, 1},
        {"literal elsewhere", lit, 1, 0},
        {"literal longer than the value", lit, 2, 0},
        {"literal of its own length", prefix2, 2, 1},
        {"literal beyond the count", lit, 3, 0},
        {"literal at a negative index", lit, -1, 0},
        {"pattern unanchored", pat, 1, 1},
        {"pattern fails", pat, 0, 0},
        {"pattern beyond the count", pat, 5, 0},
        {"absent pattern", missing, 1, 0},
        {"empty literal", empty, 1, 1},
        {"empty literal beyond the count", empty, 3, 0},
        {"no filter", none, 0, 1},
        {"no filter beyond the count", none, 9, 1},
    };
    for (const row &row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(qorv_precheck_param_fop(row.m, row.index), row.want);
    }
}

TEST_F(TargetChecks, ScriptNameTest)
{
    // A null text leaves the rule without a suffix, while "" sets an empty one. Both are tried,
    // and neither may match every script.
    auto suffix_rule = [](const char *text) {
        qb::rule r = first_char_rule(1, 'a');
        r.script_kind = 1;
        if (text != nullptr)
            r.script_text = text;
        return r;
    };
    qb::rule re = first_char_rule(2, 'a');
    re.script_kind = 2;
    // The first alternative matches only an empty name, so the row with a null script can tell a
    // name treated as empty from a test that is skipped.
    re.script_re = qb::regex{"^$|/wp-", 0, false};
    qb::rule re_absent = first_char_rule(3, 'a');
    // The kind asks for a pattern but none is set, and the expected answer is 0 instead of a pass.
    re_absent.script_kind = 2;
    qb::rule none = first_char_rule(4, 'a');
    // Kind 3 stands for no test here, so the answer is 1 even without a script.
    none.script_kind = 3;
    struct row {
        const char *name;
        qb::rule rule;
        const char *script;
        int want;
    };
    const row rows[] = {
        {"suffix", suffix_rule(".php"), "/a/b.php", 1},
        {"other suffix", suffix_rule(".php"), "/a/b.phtml", 0},
        {"empty script", suffix_rule(".php"), nullptr, 0},
        {"suffix longer than the name", suffix_rule("/long/b.php"), "b.php", 0},
        {"suffix equal to the name", suffix_rule("b.php"), "b.php", 1},
        {"no suffix text", suffix_rule(nullptr), "/a/b.php", 0},
        {"empty suffix text", suffix_rule(""), "/a/b.php", 0},
        {"pattern", re, "/srv/wp-admin/x.php", 1},
        {"pattern fails", re, "/srv/x.php", 0},
        {"pattern on the empty name", re, nullptr, 1},
        {"absent pattern", re_absent, "/srv/x.php", 0},
        {"no test", none, nullptr, 1},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        // Each row publishes its own rule, so the rule pointer is read from the new root every
        // time.
        publish(one_group_db({r.rule}));
        set_script(r.script);
        EXPECT_EQ(qorv_precheck_script_ext(db_->root()->all_rules), r.want);
    }
}

TEST_F(TargetChecks, FalsePositiveLists)
{
    qb::database d;
    // The default list holds a script with entries, a script with an empty chain and the wildcard
    // "***", the three cases between which the fallback decides.
    d.default_fp_list.items = {
        {"/own.php", {fp_entry("ev"), fp_start_entry()}},
        {"/nochain.php", {}},
        {"***", {fp_entry("kl"), fp_start_entry()}},
    };
    // A list whose "A" entry carries a pattern: still an "A" entry.
    qb::rule a_with_pattern = fp_entry("zz");
    // The text now begins with A while the pattern for "zz" stays in place, so the rows can show
    // which of the two decides.
    a_with_pattern.flow.text = "Abc";
    qb::rule no_text = fp_entry("ev");
    // The pattern for "ev" remains and only the text is removed, so a match on "ev|" would mean
    // that the entry was not skipped.
    no_text.flow.text.reset();
    qb::rule r = first_char_rule(1, 'a');
    r.fps.items = {{"/own.php", {no_text, a_with_pattern}}};
    d.rules = {r};
    publish(d);
    const qorv_fp_list *db_list = &db_->root()->default_fp_list;
    const qorv_fp_list *rule_list = &db_->root()->all_rules->fp_list;
    struct row {
        const char *name;
        const qorv_fp_list *list;
        const char *script;
        const char *flow;
        int use_wildcard;
        int want;
    };
    // The wildcard chain is used only when asked for and when the script has no chain of its own.
    // The script own.php has one, so "kl|" gives 0 there even with use_wildcard set, while
    // nochain.php and the unlisted x.php reach it. An A entry answers the empty flow, but only
    // from the script's own chain. Patterns have to match at the start, so "x|ev" fails.
    const row rows[] = {
        {"own entry at the start", db_list, "/srv/own.php", "ev|x", 0, 1},
        {"own entry not at the start", db_list, "/srv/own.php", "x|ev", 0, 0},
        {"own A entry on the empty flow", db_list, "/srv/own.php", "", 0, 1},
        {"own chain, no wildcard fallback", db_list, "/srv/own.php", "kl|", 1, 0},
        {"no chain: wildcard when asked", db_list, "/srv/nochain.php", "kl|", 1, 1},
        {"no chain: not without asking", db_list, "/srv/nochain.php", "kl|", 0, 0},
        {"unlisted: wildcard", db_list, "/srv/x.php", "kl|", 1, 1},
        {"wildcard A entries never apply", db_list, "/srv/x.php", "", 1, 0},
        {"entry without a text is skipped", rule_list, "/srv/own.php", "ev|", 0, 0},
        {"A entry with a pattern on the empty flow", rule_list, "/srv/own.php", "", 0, 1},
        {"A entry with a pattern is not a pattern", rule_list, "/srv/own.php", "zz|", 0, 0},
    };
    for (const row &row : rows) {
        SCOPED_TRACE(row.name);
        set_script(row.script);
        const int len = static_cast<int>(std::strlen(row.flow));
        EXPECT_EQ(qorv_check_fp_inner(row.flow, len, row.use_wildcard, row.list), row.want);
    }
    // A null list gives 0, even with the wildcard allowed.
    EXPECT_EQ(qorv_check_fp_inner("ev|", 3, 1, nullptr), 0);
    set_script("/srv/own.php");
    // No list is passed here; the default list of the published database is used, so the answers
    // equal those of the matching rows above.
    EXPECT_EQ(qorv_check_fp("ev|", 3, 0), 1);
    EXPECT_EQ(qorv_check_fp("", 0, 0), 1);
    // The list pointers taken above are no longer valid after this, so only the call that looks up
    // the database itself may follow.
    db_.reset();
    EXPECT_EQ(qorv_check_fp("ev|", 3, 0), 0) << "no database";
}

} // namespace
