// Runs the built qorv_flow_check against installation directories made with
// the writer and compares its whole standard output, standard error and status.
#include "builder/pd_writer.h"
#include "builder/rules_writer.h"
#include "builder/whitelist_writer.h"
#include "qorv/pd_database.h"
#include "tests/support/install_tree.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

namespace b = qorv::builder;
using qorv_test::install_tree;

namespace {

struct run_result {
    int status = -1;
    std::string out, err;
};

std::string slurp(int fd)
{
    std::string s;
    char buf[4096];
    ssize_t n;
    while ((n = read(fd, buf, sizeof buf)) > 0)
        s.append(buf, static_cast<size_t>(n));
    return s;
}

// Runs the tool with `args`; `dir` (when not null) becomes QORV_PHP_OPTS_DIR.
run_result run_tool(const std::vector<std::string> &args, const char *dir)
{
    std::string tool = std::string(QORV_TEST_BIN_DIR) + "/qorv_flow_check";
    int out[2], err[2];
    run_result r;
    if (pipe(out) != 0 || pipe(err) != 0)
        return r;
    pid_t pid = fork();
    if (pid == 0) {
        dup2(out[1], 1);
        dup2(err[1], 2);
        close(out[0]);
        close(err[0]);
        if (dir)
            setenv("QORV_PHP_OPTS_DIR", dir, 1);
        else
            unsetenv("QORV_PHP_OPTS_DIR");
        std::vector<char *> argv;
        argv.push_back(const_cast<char *>(tool.c_str()));
        for (const std::string &a : args)
            argv.push_back(const_cast<char *>(a.c_str()));
        argv.push_back(nullptr);
        execv(tool.c_str(), argv.data());
        _exit(127);
    }
    close(out[1]);
    close(err[1]);
    // The outputs are small: read one, then the other.
    r.out = slurp(out[0]);
    r.err = slurp(err[0]);
    close(out[0]);
    close(err[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return r;
}

// Runs the tool and expects exactly this status, standard output and standard
// error; `label` names the case in a failure.
void expect_run(const std::vector<std::string> &args, const char *dir, int status, const std::string &out,
                const std::string &err, const std::string &label)
{
    run_result r = run_tool(args, dir);
    EXPECT_EQ(r.status, status) << label;
    EXPECT_EQ(r.out, out) << label;
    EXPECT_EQ(r.err, err) << label;
}

std::string verdict(int recognizer, int chain_id, int result)
{
    return "RECOGNIZER: " + std::to_string(recognizer) + "\nCHAIN_ID: " + std::to_string(chain_id) +
           "\nRESULT: " + std::to_string(result) + "\n";
}

// A call that succeeds: the tool prints this verdict and nothing on standard error.
struct verdict_case {
    const char *name;
    std::vector<std::string> args;
    std::string out;
};

const std::string usage = "Should be arg 1 & 2: qorv_flow_check mail \"ev|kl|fg\"\n"
                          "First arg is function name(for is_mail rules), second - flow";

b::database sample_database()
{
    b::database db;
    b::rule common;
    common.id = 1001;
    common.flow.re = b::regex{"e\\|b\\|", 0, false};
    db.rules.push_back(common);
    b::rule internal;
    internal.id = 120001;
    internal.flow_kind = 1;
    internal.prefix = "s|u|";
    db.rules.push_back(internal);
    b::rule only_mail;
    only_mail.id = 3003;
    only_mail.flow_kind = 2;
    only_mail.first_char = 'm';
    only_mail.funcs = std::vector<std::string>{"mail"};
    only_mail.funcs_only = 1;
    db.rules.push_back(only_mail);
    b::group g;
    g.is_group = 1;
    g.rules = {0, 1, 2};
    db.groups.push_back(g);
    return db;
}

// Makes the script rules folder with every.srule: rule 2001, matching a flow
// whose newest call has code 'a'. The caller writes the script map.
void write_every_script_rule(const install_tree &tree)
{
    std::filesystem::create_directories(tree.path("velmora.compiled.rules"));
    b::rule any;
    any.id = 2001;
    any.flow_kind = 2;
    any.first_char = 'a';
    b::write_script_rules({any}, tree.path("velmora.compiled.rules/every.srule"));
}

// An installation directory holding the sample database in the given form.
void install_rules(const install_tree &tree, bool versioned, bool mapped)
{
    b::write_file(tree.path(".qorv-lock"), "");
    std::string rules = versioned ? tree.versioned(".rules") : tree.path(".rules");
    b::write_rules_database(sample_database(), rules,
                            mapped ? std::optional<std::string>(rules + "dump") : std::nullopt);
    write_every_script_rule(tree);
    b::rule fixed;
    fixed.id = 2002;
    fixed.flow_kind = 2;
    fixed.first_char = 'z';
    b::write_script_rules({fixed}, tree.path("velmora.compiled.rules/fixed.srule"));
    b::write_script_map({{"*", "every"}, {"test_1234567890_asdfghjdggdfgdhsgahgfdh.p3hp333", "fixed"}},
                        tree.path("velmora.compiled.rules/autorules.slist"));
    b::write_whitelist_v4(tree.path("rules_whitelist"), {{"/var/www/trusted.php", {1001}}});
}

// An installation directory whose plain dump is the given bytes.
void install_plain_bytes(const install_tree &tree, const std::string &bytes, bool lock_file)
{
    if (lock_file)
        b::write_file(tree.path(".qorv-lock"), "");
    b::write_file(tree.path(".rules"), bytes);
}

TEST(FlowCheckTool, ArgumentAndLoadErrors)
{
    const std::string too_long = "/" + std::string(QORV_INSTALL_DIR_MAX, 'd');
    struct Case {
        const char *name;
        std::vector<std::string> args;
        void (*setup)(const install_tree &);
        const std::string *dir; // null: the tree's root
        int status;
        std::string err;
    } cases[] = {
        {"no arguments", {}, nullptr, nullptr, 255, usage},
        {"function only", {"mail"}, nullptr, nullptr, 255, usage},
        {"empty flow before any database work", {"mail", ""}, nullptr, nullptr, 254,
         "Flow shouldn't be empty\n"},
        {"empty flow before the directory is looked at", {"mail", ""}, nullptr, &too_long, 254,
         "Flow shouldn't be empty\n"},
        {"no database", {"mail", "e|"}, nullptr, nullptr, 252, "Can't read .rules file\n"},
        {"plain dump that is not a dump", {"mail", "e|"},
         [](const install_tree &t) { install_plain_bytes(t, "not a dump", true); }, nullptr, 252,
         "Can't read .rules file\n"},
        {"plain dump without its lock file", {"mail", "e|"},
         [](const install_tree &t) {
             b::write_rules_database(sample_database(), t.path(".rules"), std::nullopt);
         },
         nullptr, 252, "Can't read .rules file\n"},
        {"dump with an empty root pointer", {"mail", "e|"},
         [](const install_tree &t) {
             b::database db = sample_database();
             db.empty_root_pointer = true;
             b::write_file(t.path(".qorv-lock"), "");
             b::write_rules_database(db, t.path(".rules"), std::nullopt);
         },
         nullptr, 252, "Can't read .rules file\n"},
        {"installation directory too long", {"mail", "e|"}, nullptr, &too_long, 252,
         "Can't read .rules file\n"},
    };
    for (const Case &c : cases) {
        install_tree tree;
        if (c.setup)
            c.setup(tree);
        expect_run(c.args, c.dir ? c.dir->c_str() : tree.root().c_str(), c.status, "", c.err, c.name);
    }
}

// An empty QORV_PHP_OPTS_DIR counts as unset: the default directory is used.
TEST(FlowCheckTool, EmptyDirectoryVariableMeansTheDefault)
{
    if (std::filesystem::exists(QORV_DEFAULT_INSTALL_DIR))
        GTEST_SKIP() << QORV_DEFAULT_INSTALL_DIR " exists on this machine";
    install_tree tree;
    install_rules(tree, false, false);
    for (const char *dir : {"", static_cast<const char *>(nullptr)}) {
        expect_run({"eval", "e|b|"}, dir, 252, "", "Can't read .rules file\n", dir ? "empty" : "unset");
    }
}

TEST(FlowCheckTool, VerdictsOnEveryDatabaseForm)
{
    struct Form {
        const char *name;
        bool versioned, mapped;
    } forms[] = {
        {"top plain dump", false, false},
        {"top mapped dump", false, true},
        {"versioned plain dump", true, false},
        {"versioned mapped dump", true, true},
    };
    const verdict_case cases[] = {
        {"no rule matches", {"eval", "x|y|"}, verdict(0, 0, 0)},
        {"common recognizer", {"eval", "e|b|x|"}, verdict(4, 1001, 1)},
        {"anchored at the newest call", {"eval", "x|e|b|"}, verdict(0, 0, 0)},
        {"internal recognizer above 119999", {"system", "s|u|"}, verdict(5, 120001, 1)},
        {"function-limited rule, other function", {"eval", "m|"}, verdict(0, 0, 0)},
        {"function-limited rule", {"mail", "m|"}, verdict(4, 3003, 1)},
        {"script rule for every script", {"assert", "a|"}, verdict(4, 2001, 1)},
        {"fixed test script name without SCRIPT", {"eval", "z|"}, verdict(4, 2002, 1)},
        {"SCRIPT replaces the fixed name", {"eval", "z|", "/var/www/other.php"}, verdict(0, 0, 0)},
        {"whitelisted for the script", {"eval", "e|b|", "/var/www/trusted.php"}, verdict(0, 0, 0)},
        {"other script not whitelisted", {"eval", "e|b|", "/var/www/other.php"}, verdict(4, 1001, 1)},
        {"further arguments ignored", {"eval", "e|b|", "/var/www/other.php", "x", "y"},
         verdict(4, 1001, 1)},
    };
    for (const Form &f : forms) {
        install_tree tree;
        install_rules(tree, f.versioned, f.mapped);
        for (const verdict_case &c : cases) {
            expect_run(c.args, tree.root().c_str(), 0, c.out, "", std::string(f.name) + ": " + c.name);
        }
    }
}

// A compiled pattern database with an entry for eval: its flow scan sets bit
// 5 on "e|b|" at the start, and rule 1005 asks for bit 5. Other functions have
// no entry and are answered by the rule walk (empty) and the script rules.
void install_compiled(const install_tree &tree)
{
    b::pd_database pd;
    pd.db_sig = 5;
    pd.cond_words = 1;
    pd.scan_dbs = {{{{"^e\\|b\\|", 5, 0}}}};
    b::pd_func eval;
    eval.name = "eval";
    eval.code = 'e';
    eval.flags = QORV_PD_F_LISTED | QORV_PD_F_FLOW;
    eval.flow_db = 0;
    eval.rules = {{1005, 0, 0, b::pd_group{0, 1}, std::nullopt, {uint64_t{1} << 5}}};
    pd.funcs = {eval};
    pd.listed_funcs = {0};
    b::write_pd_database(pd, tree.path(".rules.v2"));
    write_every_script_rule(tree);
    b::write_script_map({{"*", "every"}}, tree.path("velmora.compiled.rules/autorules.slist"));
}

TEST(FlowCheckTool, CompiledPatternDatabase)
{
    install_tree tree;
    install_compiled(tree);
    const verdict_case cases[] = {
        {"entry, flow scan hits", {"eval", "e|b|x|"}, verdict(4, 1005, 1)},
        {"entry, no hit", {"eval", "b|e|"}, verdict(0, 0, 0)},
        {"no entry: script rules answer", {"assert", "a|"}, verdict(4, 2001, 1)},
        {"no entry, nothing matches", {"system", "e|b|"}, verdict(0, 0, 0)},
    };
    for (const verdict_case &c : cases) {
        expect_run(c.args, tree.root().c_str(), 0, c.out, "", c.name);
    }
}

} // namespace
