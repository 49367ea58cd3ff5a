// Runs the built qorv_flow_check against installation directories made with
// the writer and compares its whole standard output, standard error and status.
#include "builder/pd_writer.h"
#include "builder/rules_writer.h"
#include "builder/whitelist_writer.h"
#include "qorv/pd_database.h"
#include "tests/driver/sample_tree.h"
#include "tests/support/install_tree.h"
#include "tests/support/tool_run.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

namespace b = qorv::builder;
using qorv_test::install_compiled;
using qorv_test::install_rules;
using qorv_test::install_tree;
using qorv_test::sample_database;
using qorv_test::verdict;

namespace {

// Runs the tool with `args`; `dir` (when not null) becomes QORV_PHP_OPTS_DIR.
qorv_test::tool_result run_tool(const std::vector<std::string> &args, const char *dir)
{
    return qorv_test::run_program("qorv_flow_check", args, dir);
}

// Runs the tool and expects exactly this status, standard output and standard
// error; `label` names the case in a failure.
void expect_run(const std::vector<std::string> &args, const char *dir, int status,
                const std::string &out, const std::string &err, const std::string &label)
{
    qorv_test::tool_result r = run_tool(args, dir);
    EXPECT_EQ(r.status, status) << label;
    EXPECT_EQ(r.out, out) << label;
    EXPECT_EQ(r.err, err) << label;
}

// A call that succeeds: the tool prints this verdict and nothing on standard error.
struct verdict_case {
    const char *name;
    std::vector<std::string> args;
    std::string out;
};

const std::string usage = "Should be arg 1 & 2: qorv_flow_check mail \"ev|kl|fg\"\n"
                          "First arg is function name(for is_mail rules), second - flow";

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
        {"empty flow before any database work",
         {"mail", ""},
         nullptr,
         nullptr,
         254,
         "Flow shouldn't be empty\n"},
        {"empty flow before the directory is looked at",
         {"mail", ""},
         nullptr,
         &too_long,
         254,
         "Flow shouldn't be empty\n"},
        {"no database", {"mail", "e|"}, nullptr, nullptr, 252, "Can't read .rules file\n"},
        {"plain dump that is not a dump",
         {"mail", "e|"},
         [](const install_tree &t) { install_plain_bytes(t, "not a dump", true); },
         nullptr,
         252,
         "Can't read .rules file\n"},
        {"plain dump without its lock file",
         {"mail", "e|"},
         [](const install_tree &t) {
             b::write_rules_database(sample_database(), t.path(".rules"), std::nullopt);
         },
         nullptr,
         252,
         "Can't read .rules file\n"},
        {"dump with an empty root pointer",
         {"mail", "e|"},
         [](const install_tree &t) {
             b::database db = sample_database();
             db.empty_root_pointer = true;
             b::write_file(t.path(".qorv-lock"), "");
             b::write_rules_database(db, t.path(".rules"), std::nullopt);
         },
         nullptr,
         252,
         "Can't read .rules file\n"},
        {"installation directory too long",
         {"mail", "e|"},
         nullptr,
         &too_long,
         252,
         "Can't read .rules file\n"},
    };
    for (const Case &c : cases) {
        install_tree tree;
        if (c.setup)
            c.setup(tree);
        expect_run(c.args, c.dir ? c.dir->c_str() : tree.root().c_str(), c.status, "", c.err,
                   c.name);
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
        expect_run({"eval", "e|b|"}, dir, 252, "", "Can't read .rules file\n",
                   dir ? "empty" : "unset");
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
        {"other script not whitelisted",
         {"eval", "e|b|", "/var/www/other.php"},
         verdict(4, 1001, 1)},
        {"further arguments ignored",
         {"eval", "e|b|", "/var/www/other.php", "x", "y"},
         verdict(4, 1001, 1)},
    };
    for (const Form &f : forms) {
        install_tree tree;
        install_rules(tree, f.versioned, f.mapped);
        for (const verdict_case &c : cases) {
            expect_run(c.args, tree.root().c_str(), 0, c.out, "",
                       std::string(f.name) + ": " + c.name);
        }
    }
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
