// Tests of the embedding entry: what a load sets up (exclude list, malware
// directory), how a call is prepared (script, parameters, the padding-proof
// flow, the parameter check) and checked, and the structures it refuses.
#include "qorv/embed.h"

#include "builder/rules_writer.h"
#include "qorv/current_script.h"
#include "qorv/danger_marks.h"
#include "qorv/exclude_list.h"
#include "qorv/func_params.h"
#include "qorv/queue_buffer.h"
#include "qorv/script_rules.h"
#include "tests/core/core_fixture.h"
#include "tests/support/install_tree.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

namespace b = qorv::builder;
using core_test::first_char_rule;
using core_test::flow_rule;
using core_test::mark_name;
using core_test::one_group_db;

namespace {

// Drives the embedding interface end to end against a small install tree written anew for each
// test. The fixture writes the rule database, the exclude list and the lock file but loads
// nothing, so a test can still change files or options before its own load. After that load,
// call() takes one function call through prepare, lookup and check and gives back the id of the
// rule that hit. The flow of earlier calls lives in the core's queue buffer, which the tests reset
// before a sequence that must stand by itself.
constexpr char script[] = "/srv/site/index.php";

// A tree whose database holds: 1 chain "e after b", 2 danger file on "i",
// 3 danger file or excluded on "j", 4 the marked code "D".
class embed_test : public core_test::core_test_base {
protected:
    void SetUp() override
    {
        core_test_base::SetUp();
        b::rule danger = first_char_rule(2, 'i');
        // With these types the first code alone is not enough: type 1 needs a marker file for the
        // path in the parameter, and type 2 is also met by a path on the exclude list.
        danger.rule_type = 1;
        b::rule excluded = first_char_rule(3, 'j');
        excluded.rule_type = 2;
        b::database db = one_group_db({flow_rule(1, "e\\|(?:[^|]\\|)*b\\|"), danger, excluded,
                                       first_char_rule(4, 'D')});
        // Each value is the code character followed by the parameter flags: "d04" gives urldecode
        // the code d and the flags 4. Names such as include and fopen are not listed, so their
        // codes come from the test's call alone.
        db.func_dict = {{"eval", "e00"}, {"base64_decode", "b00"}, {"urldecode", "d04"}};
        b::param_pattern pp;
        pp.re = b::regex{"php://", 0, false};
        db.param_patterns.push_back(pp);
        b::write_rules_database(db, tree.path(".rules"));
        b::write_exclude_list(tree.path("pd-combined-compiled"), "^/srv/excluded/");
        std::ofstream(tree.path(".qorv-lock"));
        qorv_embed_options_init(&opts);
        opts.install_dir = tree.root().c_str();
    }
    void TearDown() override
    {
        // Drops what the load set up while the install tree still exists, since the fixture's
        // members are destroyed only after TearDown.
        qorv_embed_unload();
        core_test_base::TearDown();
    }

    // Prepares and checks one call; returns the chain id (0: none).
    int32_t call(const char *name, char code, std::vector<std::string> params = {},
                 int flags = 0)
    {
        // The call block gets bare pointers into params and into this vector. Both live until the
        // function returns, so they outlast the prepare and the check.
        std::vector<const char *> texts;
        for (const std::string &p : params)
            texts.push_back(p.c_str());
        qorv_embed_call c;
        qorv_embed_call_init(&c);
        c.script = script;
        c.params = texts.data();
        c.param_count = static_cast<int>(texts.size());
        c.code = code;
        c.param_flags = flags;
        EXPECT_EQ(qorv_embed_prepare(&c), QORV_EMBED_OK);
        // Zeroed because the lookup's result is ignored here: it returns -1 for a name the
        // database doesn't know, and the check still gets the entry.
        qorv_embed_function fn{};
        qorv_embed_find_function(name, &fn);
        qorv_check_result res;
        qorv_embed_check(&res, name, &fn, 0, 0, 0);
        return res.result ? res.chain_id : 0;
    }

    qorv_test::install_tree tree;
    qorv_embed_options opts;
};

TEST_F(embed_test, RefusesBadStructures)
{
    qorv_embed_options small = opts;
    // One byte short, and the other copy one version ahead: everything else stays valid, so each
    // refusal can only come from that one field.
    small.size = sizeof small - 1;
    qorv_embed_options later = opts;
    later.version = QORV_EMBED_VERSION + 1;
    EXPECT_EQ(qorv_embed_load(nullptr, nullptr), QORV_EMBED_BAD_ARGUMENT);
    EXPECT_EQ(qorv_embed_load(&small, nullptr), QORV_EMBED_BAD_ARGUMENT);
    EXPECT_EQ(qorv_embed_reload(&later, nullptr), QORV_EMBED_BAD_ARGUMENT);
    qorv_embed_options bad_dir = opts;
    // One character past the longest directory name allowed, the nearest length that must be
    // refused.
    std::string long_dir(QORV_INSTALL_DIR_MAX + 1, 'd');
    bad_dir.install_dir = long_dir.c_str();
    EXPECT_EQ(qorv_embed_load(&bad_dir, nullptr), QORV_EMBED_BAD_DIR);
    qorv_embed_call c;
    qorv_embed_call_init(&c);
    c.version = 0;
    EXPECT_EQ(qorv_embed_prepare(&c), QORV_EMBED_BAD_ARGUMENT);
    EXPECT_EQ(qorv_embed_prepare(nullptr), QORV_EMBED_BAD_ARGUMENT);
}

TEST_F(embed_test, LoadSetsUpExcludeListAndTheDefaultMalwareDirectory)
{
    std::filesystem::create_directory(tree.path("malware"));
    int status = -1;
    ASSERT_EQ(qorv_embed_load(&opts, &status), QORV_EMBED_OK);
    EXPECT_EQ(status, 0);
    EXPECT_NE(qorv_exclude_list.pattern, nullptr);
    ASSERT_NE(qorv_malware_dir_path, nullptr);
    EXPECT_EQ(std::string(qorv_malware_dir_path), tree.root() + "/malware");
    EXPECT_GE(qorv_malware_dir_fd, 0);

    qorv_queue_buffer_init(0);
    // The marker is made after the load, so the check has to look into the directory at call time.
    // Its name is derived from the full path of x.php; y.php has no marker, so the same rule gives
    // 0 for it.
    std::ofstream(tree.path("malware/" + mark_name("/srv/up/x.php")));
    EXPECT_EQ(call("include", 'i', {"/srv/up/x.php"}), 2);
    EXPECT_EQ(call("include", 'i', {"/srv/up/y.php"}), 0);
    EXPECT_EQ(call("include_once", 'j', {"/srv/excluded/a.php"}), 3);
    EXPECT_EQ(call("include_once", 'j', {"/srv/site/a.php"}), 0);

    // Switched off, the exclusion test finds nothing; "" names no directory.
    qorv_embed_options off = opts;
    off.exclude_list = 0;
    off.malware_dir = "";
    // Loads again without an unload: the new options replace the old ones. The marker file and the
    // exclude list are still on disk, so the zeros below come from the options alone.
    ASSERT_EQ(qorv_embed_load(&off, nullptr), QORV_EMBED_OK);
    EXPECT_EQ(qorv_malware_dir_path, nullptr);
    EXPECT_EQ(call("include_once", 'j', {"/srv/excluded/a.php"}), 0);
    EXPECT_EQ(call("include", 'i', {"/srv/up/x.php"}), 0);
}

TEST_F(embed_test, ReloadOpensAMalwareDirectoryMadeAfterTheLoad)
{
    ASSERT_EQ(qorv_embed_load(&opts, nullptr), QORV_EMBED_OK);
    EXPECT_LT(qorv_malware_dir_fd, 0);
    std::filesystem::create_directory(tree.path("malware"));
    // The result speaks of the rule database, which is the same as before; the malware directory
    // is tried again all the same.
    EXPECT_EQ(qorv_embed_reload(&opts, nullptr), QORV_EMBED_UNCHANGED);
    EXPECT_GE(qorv_malware_dir_fd, 0);
}

TEST_F(embed_test, MissingDatabaseStillSetsUpTheRest)
{
    std::filesystem::remove(tree.path(".rules"));
    int status = -1;
    // The failure is reported through both the return value and a nonzero status, but it does not
    // end the load early.
    EXPECT_EQ(qorv_embed_load(&opts, &status), QORV_EMBED_LOAD_FAILED);
    EXPECT_NE(status, 0);
    EXPECT_NE(qorv_exclude_list.pattern, nullptr);
}

TEST_F(embed_test, PreparedCallsKeepAChainThroughPadding)
{
    ASSERT_EQ(qorv_embed_load(&opts, nullptr), QORV_EMBED_OK);
    for (const std::string pad : {"f", "fn"}) {
        // Starts each padding from an empty flow, so that the hit at the end rests on this round's
        // own b.
        qorv_queue_buffer_init(0);
        call("base64_decode", 'b');
        // "f" repeats a single code, while "fn" alternates f and n, because i % 2 picks each in
        // turn; a flow that merely merged equal neighbours would pass the first and fail the
        // second. No rule starts with f or n, so each padding call gives 0.
        for (int i = 0; i < 100000; ++i)
            EXPECT_EQ(call("fopen", pad[i % pad.size()]), 0) << pad;
        // The flow has the newest code first, so it reads e|, then padding, then b|. Rule 1 lets
        // any number of codes stand between the two, and hits only if the b is still known after
        // 100000 calls.
        EXPECT_EQ(call("eval", 'e'), 1) << pad;
    }
}

// A name only listed among the extra functions has no code, but a rule whose
// function set names it applies to its calls: the enumeration hands it out,
// so that an embedder watches it, and its check finds the rule.
TEST_F(embed_test, ListedOnlyFunctionsAreHandedOutAndChecked)
{
    b::rule after_decode = flow_rule(5, "b\\|");
    after_decode.funcs = std::vector<std::string>{"phpinfo"};
    b::database db = one_group_db({after_decode});
    db.func_dict = {{"base64_decode", "b00"}};
    db.extra_funcs = {"phpinfo"};
    // Replaces the database written by SetUp, which works because nothing has been loaded yet.
    b::write_rules_database(db, tree.path(".rules"));
    ASSERT_EQ(qorv_embed_load(&opts, nullptr), QORV_EMBED_OK);
    std::map<std::string, int> seen;
    // Captures nothing, so that it converts to the plain function pointer of the callback; the map
    // travels through the payload instead.
    auto note = [](const char *name, const qorv_embed_function *fn, void *payload) {
        (*static_cast<std::map<std::string, int> *>(payload))[name] = fn->code;
    };
    EXPECT_EQ(qorv_embed_foreach_function(note, &seen), 2);
    EXPECT_EQ(seen, (std::map<std::string, int>{{"base64_decode", 'b'}, {"phpinfo", 0}}));
    qorv_queue_buffer_init(0);
    EXPECT_EQ(call("phpinfo", 0), 0);
    // Only puts b| into the flow; its own result is not looked at. The phpinfo call before it met
    // an empty flow and gave 0, the one after it meets the b| and gives 5.
    call("base64_decode", 'b');
    EXPECT_EQ(call("phpinfo", 0), 5);
}

TEST_F(embed_test, ParameterCheckMarksTheCallInTheFlow)
{
    ASSERT_EQ(qorv_embed_load(&opts, nullptr), QORV_EMBED_OK);
    qorv_embed_function fn{};
    ASSERT_EQ(qorv_embed_find_function("urldecode", &fn), 0);
    EXPECT_EQ(fn.code, 'd');
    EXPECT_EQ(fn.param_flags, 4);
    EXPECT_EQ(qorv_embed_find_function("nothing", &fn), -1);
    qorv_queue_buffer_init(0);
    EXPECT_EQ(call("urldecode", 'd', {"a%20b"}, 4), 0);
    EXPECT_EQ(call("urldecode", 'd', {"php://input"}, 4), 4);
    EXPECT_EQ(std::string(qorv_queue_buffer_string()), "D|d|");
    EXPECT_EQ(call("urldecode", 'd', {"php://input"}, 0), 0);
    EXPECT_EQ(std::string(qorv_get_cur_php_fname()), script);
}

// The script-rule cache knows a script by the pointer of its name: every
// changed name must reach the core in another buffer, or the rule file of an
// earlier script would be used for the next one.
TEST_F(embed_test, ScriptRulesFollowTheScriptOfEachCall)
{
    const std::string sdir = tree.path(QORV_SCRIPT_RULES_DIR);
    std::filesystem::create_directories(sdir);
    b::write_script_rules({first_char_rule(9, 'x')}, sdir + "admin.srule");
    // Ties admin.php to admin.srule. The main database has no rule for the code x, so a 9 can come
    // only from this file.
    b::write_script_map({{"/srv/site/admin.php", "admin"}}, sdir + "autorules.slist");
    ASSERT_EQ(qorv_embed_load(&opts, nullptr), QORV_EMBED_OK);
    qorv_queue_buffer_init(0);
    auto from = [](const char *file) {
        qorv_embed_call c;
        qorv_embed_call_init(&c);
        c.script = file;
        c.code = 'x';
        EXPECT_EQ(qorv_embed_prepare(&c), QORV_EMBED_OK);
        qorv_check_result res;
        qorv_embed_check(&res, "exec", nullptr, 0, 0, 0);
        return res.result ? res.chain_id : 0;
    };
    // Visits admin.php after one other script, twice in a row, and after three others, so that a
    // name buffer used again too early shows up. A stale rule set would give 9 for another script
    // or 0 for admin.php.
    const char *order[] = {"/srv/site/index.php", "/srv/site/admin.php", "/srv/site/lib.php",
                           "/srv/site/admin.php", "/srv/site/admin.php", "/srv/site/a.php",
                           "/srv/site/b.php",     "/srv/site/c.php",     "/srv/site/admin.php"};
    for (const char *file : order)
        EXPECT_EQ(from(file), std::string(file) == "/srv/site/admin.php" ? 9 : 0) << file;
}

} // namespace
