// The rules build tool, run as a program: sources into installation
// directories whose verdicts (through qorv_flow_check) are the ones their own
// cases expect, errors with their places and statuses that leave the target
// as it was, and the replacement of a directory in use.
#include "tools/rules_build/install.h"
#include "tools/rules_build/source.h"
#include "tests/support/tool_run.h"
#include "tests/support/temp_dir.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace rb = qorv::rules_build;
namespace fs = std::filesystem;
using qorv_test::run_program;
using run_result = qorv_test::tool_result;
using qorv_test::temp_dir;

namespace {

// The good source that most build tests install first. Its content is pinned elsewhere: the dry
// run expects 10 rules, 1 script rule file and 30 cases, and the describe test expects its
// signature, rule ids and expressions, so an edit to it needs matching edits there.
const std::string example = std::string(QORV_TEST_SOURCE_DIR) + "/examples/php-app.rules.yaml";
// A second good source. ReplacementWaitsForReadersAndKeepsOldFilesIntact relies on how it differs
// from the example: signature -42, its own every.srule, and no legacy-admin.srule.
const std::string every_field =
    std::string(QORV_TEST_SOURCE_DIR) + "/tests/tools/data/every-field.rules.yaml";

// Waits for the tool to end and gives back its status and both output streams. No directory is
// handed to run_program here, because the tool gets its target through -o;
// check_cases_with_flow_tool passes the installation directory in that place instead.
run_result build_tool(const std::vector<std::string> &args)
{
    return run_program("qorv_rules_build", args, nullptr);
}

// Starts qorv_rules_build with `args` and does not wait for it.
pid_t start_build_tool(const std::vector<std::string> &args)
{
    const std::string path = std::string(QORV_TEST_BIN_DIR) + "/qorv_rules_build";
    // The parent returns at once with the child's pid, and a failed fork returns -1 by the same
    // path, so callers have to check for a value above 0. Only the child goes on below.
    pid_t pid = fork();
    if (pid != 0)
        return pid;
    // The pointers lead into `path` and `args`, which stay alive until execv replaces the process
    // image. The casts only satisfy execv's signature; it does not write to the strings.
    std::vector<char *> argv = {const_cast<char *>(path.c_str())};
    for (const std::string &a : args)
        argv.push_back(const_cast<char *>(a.c_str()));
    // execv finds the end of the argument list by this null pointer.
    argv.push_back(nullptr);
    execv(path.c_str(), argv.data());
    // Reached only when execv fails. _exit skips the exit handlers and stream buffers copied from
    // the test process, which would otherwise run and flush a second time in the child; 127 is the
    // shell's usual status for a program that could not be started.
    _exit(127);
}

// Blocks until the child ends. A child killed by a signal gives -1, as a failed waitpid does, so a
// crash cannot be taken for an exit status, which lies in 0 to 255.
int wait_status(pid_t pid)
{
    int status = 0;
    if (waitpid(pid, &status, 0) != pid)
        return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// The unnamed stream is closed at the end of the statement, so the text is in the file before the
// caller starts a tool that reads it. An existing file is truncated; parent directories are not
// made.
void write_text(const std::string &path, const std::string &text)
{
    std::ofstream(path, std::ios::binary) << text;
}

// A file that cannot be opened gives an empty string, not an error, so callers that need the file
// to exist must check that by other means.
std::string read_text(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// What a directory holds: every entry's path, type, inode, time and content.
std::map<std::string, std::string> snapshot(const std::string &dir)
{
    // A missing directory gives an empty map. The directory itself gets no entry, only what lies
    // below it, so adding a file directly in it changes no other entry; the modification times of
    // its subdirectories are recorded.
    std::map<std::string, std::string> out;
    if (!fs::exists(dir))
        return out;
    for (const auto &e : fs::recursive_directory_iterator(dir)) {
        struct stat st;
        // lstat describes a symbolic link itself and not its target, so a link that was replaced
        // shows by its inode or time. Inode and time also reveal a file rewritten with the same
        // bytes, which content alone would miss.
        lstat(e.path().c_str(), &st);
        std::string v = std::to_string(st.st_mode) + " " + std::to_string(st.st_ino) + " " +
                        std::to_string(st.st_mtim.tv_sec) + "." +
                        std::to_string(st.st_mtim.tv_nsec);
        // Only regular files have their content read; links and directories are compared by mode,
        // inode and time.
        if (S_ISREG(st.st_mode))
            v += " " + read_text(e.path());
        out[e.path().string()] = v;
    }
    return out;
}

// Parses a source inside the test process, so that expectations come from the parsed rules and not
// from the tool's output. A source that does not parse throws, which gtest reports as a failure of
// the running test, with the first error in the text.
rb::rules_set read_set(const std::string &source)
{
    std::vector<std::string> errors;
    // read_sources needs this flag, but it is not looked at: whatever the cause, a missing set
    // ends in the same throw.
    bool io = false;
    std::optional<rb::rules_set> set = rb::read_sources({source}, errors, io);
    if (!set)
        throw std::runtime_error(source + " does not read: " + (errors.empty() ? "" : errors[0]));
    return *set;
}

std::vector<rb::test_case> cases_of(const std::string &source)
{
    return read_set(source).tests;
}

// Every case that the flow check tool can run (function, flow and script
// only; no parameters, whitelist of an application, level or function id)
// gives the verdict it expects in the installation directory `dir`; cases of
// the rules in `left_out` are not run.
size_t check_cases_with_flow_tool(const std::string &source, const std::string &dir,
                                  const std::set<uint64_t> &left_out = {})
{
    // Returned so that callers can demand a minimum. Without that, a source whose cases are all
    // filtered out would pass with nothing checked.
    size_t ran = 0;
    for (const rb::test_case &t : cases_of(source)) {
        if (!t.params.empty() || t.application || t.request_start || t.level != 0 ||
            t.function_id != 0)
            continue;
        // A case is skipped when it belongs to a left-out rule or when it expects one to answer.
        // With rule 7 left out, a case listed elsewhere that expects chain id 7 is skipped too.
        // The optional is tested before it is read.
        if (left_out.count(t.rule_id) ||
            (t.expect.chain_id && left_out.count(uint64_t(*t.expect.chain_id))))
            continue;
        // The script is the optional third argument, added only when the case names one.
        std::vector<std::string> args = {t.function, t.flow};
        if (!t.script.empty())
            args.push_back(t.script);
        run_result r = run_program("qorv_flow_check", args, dir.c_str());
        EXPECT_EQ(r.status, 0) << t.label << ": " << r.err;
        // The -1 values remain for whatever sscanf does not reach, so garbled output cannot pass
        // as a real verdict. A return of 3 means that all three labels were found in this order,
        // each with a number.
        int recognizer = -1, chain_id = -1, result = -1;
        EXPECT_EQ(std::sscanf(r.out.c_str(), "RECOGNIZER: %d\nCHAIN_ID: %d\nRESULT: %d\n",
                              &recognizer, &chain_id, &result),
                  3)
            << t.label << ": " << r.out;
        // A field that the case leaves out falls back to the value just read and so compares equal
        // to itself. A case that expects only a result therefore says nothing about recognizer or
        // chain id.
        EXPECT_EQ(recognizer, t.expect.recognizer.value_or(recognizer)) << t.label;
        EXPECT_EQ(chain_id, t.expect.chain_id.value_or(chain_id)) << t.label;
        EXPECT_EQ(result, t.expect.result.value_or(result)) << t.label;
        // Counts cases run, not cases passed: the EXPECT checks above record a failure and let the
        // loop go on.
        ++ran;
    }
    return ran;
}

// Builds each source once as rule records and once as the compiled form, in two separate
// directories, so that a verdict from one form cannot come from the other's database. The tool's
// own --test runner then covers the cases that the flow check tool cannot take.
TEST(RulesBuild, SourcesRoundTripIntoTheVerdictsTheirCasesExpect)
{
    for (const std::string &source : {example, every_field}) {
        SCOPED_TRACE(source);
        temp_dir dir("qorv-rules");
        run_result built = build_tool({source, "-o", dir.root()});
        ASSERT_EQ(built.status, 0) << built.err;
        EXPECT_EQ(built.out, "");
        EXPECT_EQ(built.err, "");
        // Guards against the case filter quietly skipping nearly everything.
        EXPECT_GE(check_cases_with_flow_tool(source, dir.root()), 5u);

        // The compiled form, which the loader prefers, for every rule it holds.
        // The rules that the compiled form cannot express must be named to
        // stay in the rule records only (every-field holds two on purpose).
        std::vector<std::string> keep;
        // The library is asked in process which rules cannot be translated, since the tool refuses
        // a --compiled run with status 2 when such a rule is not named.
        for (const auto &u : rb::compiled_form(read_set(source)).untranslated)
            keep.push_back(std::to_string(u.id));
        std::vector<std::string> records_only;
        // The option is added only when there are ids to follow it; for a source that translates
        // fully the argument list stays as it was.
        if (!keep.empty()) {
            records_only = {"--rule-records-only-for"};
            records_only.insert(records_only.end(), keep.begin(), keep.end());
        }
        auto with = [&](std::vector<std::string> args) {
            // Inserts the option and its ids after the first argument, which must therefore exist:
            // {--compiled, SOURCE} becomes {--compiled, --rule-records-only-for, ID..., SOURCE}.
            // `args` is a copy, so the caller's list is untouched.
            args.insert(args.begin() + 1, records_only.begin(), records_only.end());
            return args;
        };
        temp_dir compiled("qorv-rules");
        built = build_tool(with({"--compiled", source, "-o", compiled.root()}));
        ASSERT_EQ(built.status, 0) << built.err;
        ASSERT_TRUE(fs::exists(compiled.path("sigs/PA_RULES_VERSION/.rules.v2")));
        std::set<uint64_t> left_out;
        // Every rule that was kept out must also be announced on standard error, and its id is
        // gathered so that its cases are not run against a database that lacks it.
        for (const auto &u : rb::compiled_form(read_set(source)).untranslated) {
            left_out.insert(u.id);
            EXPECT_NE(built.err.find("note: rule " + std::to_string(u.id) +
                                     " is left out of the compiled form: "),
                      std::string::npos);
        }
        // The example is written so that the compiled form holds every rule.
        EXPECT_TRUE(source != example || left_out.empty());
        // The minimum is lower for every_field because its untranslatable rules take their cases
        // with them.
        EXPECT_GE(check_cases_with_flow_tool(source, compiled.root(), left_out),
                  source == example ? 10u : 1u);
        // Confirms that the loader really chose the compiled database here; otherwise the verdicts
        // above could have come from the rule records unnoticed.
        run_result described = build_tool({"--describe", compiled.root()});
        EXPECT_NE(described.out.find("(compiled pattern database)"), std::string::npos)
            << described.out;
        // Entries with the same rules share their scanning images.
        if (source == example) {
            // The number depends on the rules of the example: a change that makes other functions
            // end up with equal rule sets alters it.
            EXPECT_NE(described.out.find(" function entries, 2 of them shared by more than one "
                                         "entry\n"),
                      std::string::npos)
                << described.out;
        }

        // Every case, parameters and whitelists included, through the tool's own runner.
        run_result tested = build_tool({"--test", source});
        EXPECT_EQ(tested.status, 0) << tested.out << tested.err;
        // The total comes from the parsed source, so the exact comparison also fails when the
        // runner drops a case without saying so.
        const std::string total = std::to_string(cases_of(source).size());
        EXPECT_EQ(tested.out, total + " passed, 0 failed\n");
        tested = build_tool(with({"--compiled", "--test", source}));
        EXPECT_EQ(tested.status, 0) << tested.out << tested.err;
        // Looser than the check above on purpose: with --compiled a case can count once per form,
        // and the summary may go on with the cases run on the rule records only.
        EXPECT_NE(tested.out.find(" passed, 0 failed"), std::string::npos) << tested.out;
    }
}

// Every example source of docs/rules-format.md builds with --compiled (no
// rule left out) and holds its own cases on both forms.
TEST(RulesBuild, DocumentedExamplesBuildCompiledAndHoldTheirCases)
{
    // If the document cannot be read, this is an empty string, the loop finds nothing, and the
    // minimum after the loop reports it.
    const std::string doc = read_text(std::string(QORV_TEST_SOURCE_DIR) + "/docs/rules-format.md");
    size_t examples = 0;
    for (size_t start = doc.find("```yaml\n"); start != std::string::npos;
         start = doc.find("```yaml\n", start + 1)) {
        // 8 is the length of the opening fence with its newline, so the search begins at the first
        // character of the example and cannot match the opening fence. The same 8 is taken off the
        // length of the text below.
        const size_t end = doc.find("```\n", start + 8);
        ASSERT_NE(end, std::string::npos);
        // The increment inside the trace text is what counts the examples, so removing the trace
        // would also break the minimum checked at the end.
        SCOPED_TRACE("example " + std::to_string(++examples));
        temp_dir dir("qorv-rules");
        write_text(dir.path("doc.yaml"), doc.substr(start + 8, end - start - 8));
        run_result r = build_tool({"--compiled", dir.path("doc.yaml"), "-o", dir.path("out")});
        EXPECT_EQ(r.status, 0) << r.err;
        // A rule left out of the compiled form would print a note, so empty standard error shows
        // that each rule was translated.
        EXPECT_EQ(r.err, "");
        r = build_tool({"--test", "--compiled", dir.path("doc.yaml")});
        EXPECT_EQ(r.status, 0) << r.out << r.err;
        EXPECT_TRUE(r.out.find(" passed, 0 failed\n") != std::string::npos &&
                    r.out.find("FAIL") == std::string::npos && r.out.find("not run") == std::string::npos)
            << r.out;
        // atoi reads the number that opens the summary. An example without cases would print \"0
        // passed, 0 failed\" and satisfy the check above, but not this one.
        EXPECT_GT(std::atoi(r.out.c_str()), 0) << r.out;
    }
    EXPECT_GE(examples, 2u);
}

TEST(RulesBuild, FailingCasesAreListedWithTheirPlace)
{
    temp_dir dir("qorv-rules");
    const std::string src = dir.path("r.yaml");
    // Places count from 1: the failing case is on the seventh line of this text, and its opening
    // brace, after six spaces and a dash, is at column 9. The first case gives no expectation of
    // its own and still passes.
    write_text(src, "functions: [{name: eval, code: e}]\n"
                    "rules:\n"
                    "  - id: 7\n"
                    "    first: e\n"
                    "    tests:\n"
                    "      - {function: eval, flow: \"e|\"}\n"
                    "      - {name: wrong, function: eval, flow: [eval], expect: {result: 0}}\n");
    run_result r = build_tool({"--test", src});
    // Failed cases share status 2 with bad sources; status 1 is kept for input and output
    // failures. The list of failures goes to standard output, not standard error.
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.out, "FAIL " + src +
                         ":7:9: rule 7, case 2 \"wrong\" [rule records]: expected result 0; "
                         "got recognizer 4, chain id 7, result 1, action 0\n1 passed, 1 failed\n");
}

// Several sources make one set: the dictionary of one serves the chains of
// another; a single value given twice and a rule id used twice are refused.
TEST(RulesBuild, SourcesMergeInOrder)
{
    temp_dir dir("qorv-rules");
    write_text(dir.path("dict.yaml"), "signature: 5\nfunctions:\n  - {name: eval, code: e}\n"
                                      "  - {name: base64_decode, code: b}\n");
    // Names functions but has no dictionary, so it can only be read together with dict.yaml.
    const std::string rules = "rules:\n  - id: 1\n    chain: [base64_decode, eval]\n"
                              "    tests: [{function: eval, flow: [base64_decode, eval]}]\n";
    write_text(dir.path("rules.yaml"), rules);
    write_text(dir.path("sig.yaml"), "signature: 6\n");
    run_result r = build_tool({"--test", dir.path("dict.yaml"), dir.path("rules.yaml")});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "1 passed, 0 failed\n");

    r = build_tool({"--check", dir.path("dict.yaml"), dir.path("sig.yaml")});
    EXPECT_EQ(r.status, 2);
    // The later source is blamed, at the position of its value: \"signature: \" takes 11 columns,
    // so the 6 stands at column 12.
    EXPECT_EQ(r.err, "qorv_rules_build: " + dir.path("sig.yaml") +
                         ":1:12: signature: given by more than one source\n");
    r = build_tool(
        {"--check", dir.path("dict.yaml"), dir.path("rules.yaml"), dir.path("rules.yaml")});
    EXPECT_EQ(r.status, 2);
    // The same file is given twice, which is why both places are equal: the first is the repeated
    // reading, and the one in parentheses is where the id was first taken.
    EXPECT_EQ(r.err, "qorv_rules_build: " + dir.path("rules.yaml") +
                         ":2:5: rule 1: duplicate rule id (first at " + dir.path("rules.yaml") +
                         ":2:5)\n");
}

// One row of the table below. The message is searched for as a part of standard error, so it may
// stop early where the rest is known only at run time, as in \"first at \", which the temporary
// path follows.
struct bad_source {
    const char *name;
    std::string text;
    std::string message; // expected in standard error, after "r.yaml:"
    int status;
};

TEST(RulesBuild, BadSourcesNameThePlaceAndLeaveTheDirectoryAsItWas)
{
    const std::string fn =
        "functions:\n  - {name: eval, code: e}\n  - {name: base64_decode, code: b}\n";
    // Places refer to the YAML text, but the offset in the expression row refers to the decoded
    // expression. C++ and YAML each strip one level of backslashes, leaving e\|(b, which has 5
    // characters, so the missing parenthesis is noticed at offset 5, its end.
    const std::vector<bad_source> rows = {
        {"syntax", "rules: [\n  {id: 1, first: e\n", "3:1: (syntax): end of map flow not found", 2},
        {"unknown key", fn + "rules:\n  - {id: 1, first: e, frist: e}\n",
         "5:23: rule 1: unknown key \"frist\"", 2},
        {"duplicate id", fn + "rules:\n  - {id: 1, first: e}\n  - {id: 1, first: b}\n",
         "6:5: rule 1: duplicate rule id (first at ", 2},
        {"group names a missing rule",
         fn + "rules:\n  - {id: 1, first: e}\ngroups:\n  - {name: g, all_calls: true, rules: [1, "
              "9]}\n",
         "7:43: groups[0]: group \"g\" names missing rule 9", 2},
        {"code of two characters", "functions:\n  - {name: eval, code: ev}\n",
         "2:24: functions[0].code: code \"ev\" is not one character", 2},
        {"two functions with one code",
         "functions:\n  - {name: eval, code: e}\n  - {name: exec, code: e}\n",
         "3:24: functions[1].code: two functions with one code: \"e\" is also the code of eval", 2},
        {"chain names a missing function",
         fn + "rules:\n  - {id: 4, chain: [gzinflate, ..., eval]}\n",
         "5:20: rule 4 chain: function \"gzinflate\" is not in the function dictionary", 2},
        {"expression does not compile", fn + "rules:\n  - {id: 5, flow: \"e\\\\|(b\"}\n",
         "5:19: rule 5 flow: expression does not compile: missing ) at offset 5", 2},
        {"wrong type", fn + "rules:\n  - {id: five, first: e}\n",
         "5:10: rules[0].id: expected an integer, found a text", 2},
        {"no flow test", fn + "rules:\n  - {id: 6}\n", "5:5: rule 6: give a flow test", 2},
        {"whitelist names a missing rule",
         fn + "rules:\n  - {id: 1, first: e}\nwhitelist:\n  entries:\n    - {script: /a.php, "
              "rules: [3]}\n",
         "8:32: whitelist.entries[0].rules[0]: whitelists missing rule 3", 2},
        {"application name with a slash",
         fn + "rules:\n  - {id: 1, first: e}\napplications:\n  - {name: ../x, entries: []}\n",
         "7:12: applications[0].name: not a plain file name", 2},
    };
    for (const bad_source &row : rows) {
        SCOPED_TRACE(row.name);
        temp_dir dir("qorv-rules");
        const std::string target = dir.path("install");
        // A good installation has to exist first, or there would be nothing that a failed build
        // could damage.
        ASSERT_EQ(build_tool({example, "-o", target}).status, 0);
        // Taken over the whole temporary directory and not just the target, so that files left
        // beside the target show as well. The source is written after this and is therefore
        // removed from the second snapshot before the comparison.
        const auto before = snapshot(dir.root());
        const std::string src = dir.path("r.yaml");
        write_text(src, row.text);
        // Build, dry run and test run all have to stop at the same error, and only the first of
        // them names the target.
        for (const std::vector<std::string> &args :
             {std::vector<std::string>{src, "-o", target}, {"--check", src}, {"--test", src}}) {
            run_result r = build_tool(args);
            EXPECT_EQ(r.status, row.status) << r.err;
            EXPECT_NE(r.err.find("qorv_rules_build: " + src + ":" + row.message), std::string::npos)
                << r.err;
            EXPECT_EQ(r.out, "");
        }
        // Not a file of the target changed, and nothing was added beside it.
        auto after = snapshot(dir.root());
        after.erase(src);
        auto expected = before;
        EXPECT_EQ(after, expected);
    }
}

// The errors of rules that would act otherwise than their source says: a
// rule the compiled form cannot express (in every run that builds that
// form), ids of the report-only range, and request-input marks that no
// flow can carry. Each names its place; the target is left as it was.
TEST(RulesBuild, BadSourcesOfModesMarksAndTheCompiledForm)
{
    const std::string fn = "functions:\n  - {name: eval, code: e}\n  - {name: base64_decode, "
                           "code: b}\n  - {name: echo, code: E}\n  - {name: dot, code: \".\"}\n";
    // A false-positive list beside script rules: the compiled form cannot express it.
    const std::string untranslatable =
        fn + "rules:\n  - id: 7\n    first: b\n    false_positives: [{script: /a.php, flows: "
             "[\"b\"]}]\nscript_rules:\n  - {file: f, scripts: [/s.php], rules: [{id: 8, first: "
             "e}]}\n";
    // Unlike bad_source it has no status, since every row here is expected to end with 2.
    struct row {
        const char *name;
        std::string text;
        std::vector<std::string> options; // before the source; runs with -o, --check and --test
        std::string message;              // after "r.yaml:", or the whole line when it starts "--"
    };
    // The mode rows test the id range from both sides: 120005 is refused with mode: block because
    // its range only reports, and 1005 is refused with mode: log because it lies below that range.
    // In the second row 7 is a valid id, so only 99 is reported.
    const std::vector<row> rows = {
        {"untranslatable rule, --compiled", untranslatable, {"--compiled"},
         "7:5: rule 7: the compiled form cannot express it: false-positive list: its suppression "
         "would also skip the script rules (keep it out with --rule-records-only-for 7, or "
         "change the rule)"},
        {"--rule-records-only-for names no rule", untranslatable,
         {"--compiled", "--rule-records-only-for", "7", "99"},
         "--rule-records-only-for 99: no rule has this id"},
        {"id 127510 without mode: log", fn + "rules:\n  - {id: 127510, first: e}\n", {},
         "7:10: rule 127510: id 127510 never acts (it lies in the report-only range "
         "120000-2147483647): give mode: log, or an id below 120000"},
        {"report-only id without mode: log", fn + "rules:\n  - {id: 120005, first: e, mode: block}\n", {},
         "7:10: rule 120005: id 120005 lies in the report-only range 120000-2147483647, whose "
         "rules only report: give mode: log, or an id below 120000"},
        {"mode: log below the range", fn + "rules:\n  - {id: 1005, first: e, mode: log}\n", {},
         "7:32: rule 1005 mode: a rule that only reports needs an id in the report-only range "
         "120000-2147483647"},
        {"unknown mode", fn + "rules:\n  - {id: 1005, first: e, mode: quiet}\n", {},
         "7:32: rule 1005 mode: \"quiet\" is none of block, log"},
        {"from_request on a flow expression",
         fn + "rules:\n  - {id: 5, flow: \"e\\\\|\", from_request: true}\n", {},
         "7:41: rule 5 from_request: cannot be added to a flow expression"},
        {"from_request on a request-start rule",
         fn + "rules:\n  - {id: 5, flags: [request_start], from_request: true}\n", {},
         "7:51: rule 5 from_request: a request-start rule has no call to hold request input"},
        {"marked form is another code", fn + "rules:\n  - {id: 5, first: e, from_request: true}\n", {},
         "7:37: rule 5 from_request: the marked form \"E\" of code \"e\" is another code of the "
         "dictionaries"},
        {"code without a marked form", fn + "rules:\n  - {id: 5, prefix: \".|\", from_request: true}\n", {},
         "7:41: rule 5 from_request: code \".\" has no marked form"},
        {"chain step whose marked form is taken",
         fn + "rules:\n  - {id: 5, chain: [{name: eval, from_request: true}]}\n", {},
         "7:20: rule 5 chain: from_request on \"eval\": the marked form \"E\" of code \"e\""},
        {"chain step with an unknown key",
         fn + "rules:\n  - {id: 5, chain: [{name: eval, from: request}]}\n", {},
         "7:34: rule 5 chain[0]: unknown key \"from\""},
        {"request-start case with request input",
         fn + "tests:\n  - {request_start: true, from_request: true, expect: {result: 0}}\n", {},
         "7:5: tests[0]: a request-start case has no call to hold request input"},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        temp_dir dir("qorv-rules");
        const std::string target = dir.path("install");
        ASSERT_EQ(build_tool({example, "-o", target}).status, 0);
        const auto before = snapshot(dir.root());
        const std::string src = dir.path("r.yaml");
        write_text(src, r.text);
        // Errors about an option have no place in a source, so for messages that start with \"--\"
        // the path is left out of the expected text.
        const std::string want = r.message.compare(0, 2, "--") == 0
                                     ? "qorv_rules_build: " + r.message
                                     : "qorv_rules_build: " + src + ":" + r.message;
        for (const std::vector<std::string> &tail :
             {std::vector<std::string>{src, "-o", target}, {"--check", src}, {"--test", src}}) {
            // The row's options go before each of the three argument lists, so a --compiled row
            // checks that --check and --test refuse the rule as the build does.
            std::vector<std::string> args = r.options;
            args.insert(args.end(), tail.begin(), tail.end());
            run_result got = build_tool(args);
            EXPECT_EQ(got.status, 2) << got.err;
            EXPECT_NE(got.err.find(want), std::string::npos) << want << "\nin: " << got.err;
            EXPECT_EQ(got.out, "");
        }
        auto after = snapshot(dir.root());
        after.erase(src);
        EXPECT_EQ(after, before);
    }
    // --rule-records-only-for belongs to --compiled.
    EXPECT_EQ(build_tool({"--rule-records-only-for", "7", "--check", example}).status, 2);
}

// A rule kept in the rule records only on purpose: the build and its cases
// pass, and say so; without the option the same source fails.
TEST(RulesBuild, RuleRecordsOnlyForKeepsAnUntranslatableRule)
{
    temp_dir dir("qorv-rules");
    const std::string src = dir.path("r.yaml");
    // Rule 7 cannot be translated because its info is a number; rule 8 can. Each has one case,
    // which is what the totals below count.
    write_text(src, "functions:\n  - {name: eval, code: e}\n  - {name: base64_decode, code: b}\n"
                    "rules:\n  - id: 7\n    info: 12\n    first: b\n"
                    "    tests: [{function: base64_decode, flow: \"b|\"}]\n"
                    "  - id: 8\n    first: e\n    tests: [{function: eval, flow: \"e|\"}]\n");
    run_result r = build_tool({"--test", "--compiled", src});
    EXPECT_EQ(r.status, 2);
    EXPECT_NE(r.err.find(":5:5: rule 7: the compiled form cannot express it: numeric info"),
              std::string::npos)
        << r.err;
    r = build_tool({"--test", "--compiled", "--rule-records-only-for", "7", src});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    // The 3 are runs and not cases: both cases run on the rule records, and rule 8's case runs
    // again on the compiled form. Rule 7's case is the one run on the records only.
    EXPECT_EQ(r.out, "3 passed, 0 failed, 1 run on the rule records only (--rule-records-only-for)\n");
    // Naming rule 8 without need gives a note and status 0, whereas an id that no rule has is an
    // error.
    r = build_tool({"--compiled", "--rule-records-only-for", "7", "8", src, "-o", dir.path("out")});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.err.find("note: rule 7 is left out of the compiled form"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("note: rule 8 is named by --rule-records-only-for but the compiled form "
                         "expresses it"),
              std::string::npos)
        << r.err;
}

// --describe says how each rule acts and which chain steps need request input.
TEST(RulesBuild, DescribeShowsReportOnlyRulesAndRequestInput)
{
    temp_dir dir("qorv-rules");
    const std::string src = dir.path("r.yaml");
    // from_request narrows a code to its marked form. The base64_decode step becomes B alone,
    // while the unmarked eval step accepts [eE]. In the prefix s|b| only the first code is marked,
    // giving S|b|.
    write_text(src, "functions:\n  - {name: eval, code: e}\n  - {name: base64_decode, code: b}\n"
                    "  - {name: system, code: s}\n"
                    "rules:\n  - {id: 7, chain: [{name: base64_decode, from_request: true}, ..., "
                    "eval]}\n  - {id: 120007, mode: log, first: s, from_request: true}\n"
                    "  - {id: 127510, mode: log, prefix: \"s|b|\", from_request: true}\n");
    // The target is the directory that also holds the source. The compiled build further down
    // reads r.yaml again, so this build must leave files that are not its own in place.
    ASSERT_EQ(build_tool({src, "-o", dir.root()}).status, 0);
    run_result r = build_tool({"--describe", dir.root()});
    // Each element is spelled as std::string because the type of a braced list in a range-for is
    // deduced, and that needs one common type.
    for (const std::string &line :
         {std::string("  7: expression [eE]\\|(?:[^|]\\|)*B\\| (chain base64_decode(from request) "
                      "... eval)\n"),
          std::string("  120007: first code S [mode log: report-only id range]\n"),
          std::string("  127510: prefix S|b| [mode log: id 127510 never acts]\n"),
          std::string("report-only rules (mode: log, ids 120000-2147483647): 2\n")})
        EXPECT_NE(r.out.find(line), std::string::npos) << line << "in:\n" << r.out;
    // The compiled form: each function with the ids of its rules.
    ASSERT_EQ(build_tool({"--compiled", src, "-o", dir.root()}).status, 0);
    r = build_tool({"--describe", dir.root()});
    for (const std::string &line :
         {std::string("  s\tsystem\n    rules: 7 120007(log) 127510(log)\n"), std::string("rules: 3 "),
          std::string("report-only rules (mode: log, ids 120000-2147483647): 2\n")})
        EXPECT_NE(r.out.find(line), std::string::npos) << line << "in:\n" << r.out;
}

TEST(RulesBuild, InputOutputFailuresExitWithOne)
{
    temp_dir dir("qorv-rules");
    // An unreadable source ends with 1, unlike a source that is read but wrong, which ends with 2.
    // The output directory must not even be made.
    run_result missing = build_tool({dir.path("none.yaml"), "-o", dir.path("out")});
    EXPECT_EQ(missing.status, 1);
    EXPECT_EQ(missing.err, "qorv_rules_build: " + dir.path("none.yaml") + ": cannot be read\n");
    EXPECT_FALSE(fs::exists(dir.path("out")));

    write_text(dir.path("file"), "x");
    const auto before = snapshot(dir.root());
    // A path below a regular file cannot become a directory whoever runs the test. Removing write
    // permission would not stop a test run as root.
    run_result below_file = build_tool({example, "-o", dir.path("file/install")});
    EXPECT_EQ(below_file.status, 1);
    EXPECT_NE(below_file.err.find(dir.path("file/install") + ": cannot make directory: Not a directory"),
              std::string::npos)
        << below_file.err;
    EXPECT_EQ(snapshot(dir.root()), before);

    // A directory whose generations cannot be made is left as it was.
    fs::create_directories(dir.path("ro"));
    // Builds keep their output in numbered directories under generations, so a plain file of that
    // name blocks the build for any user.
    write_text(dir.path("ro/generations"), "not a directory");
    // A new snapshot is needed because the directory and the file were added after the first one.
    const auto before_ro = snapshot(dir.root());
    EXPECT_EQ(build_tool({example, "-o", dir.path("ro")}).status, 1);
    EXPECT_EQ(snapshot(dir.root()), before_ro);
}

TEST(RulesBuild, UsageHelpVersionAndDryRun)
{
    struct row {
        const char *name;
        std::vector<std::string> args;
        int status;
        std::string out_start, err_start;
    };
    // The counts in the dry run row are those of the example source and change with it.
    const std::vector<row> rows = {
        {"help",
         {"--help"},
         0,
         "Usage: qorv_rules_build [--check] [--top] [--compiled] SOURCE... -o DIR\n",
         ""},
        {"version", {"--version"}, 0, "qorv_rules_build ", ""},
        {"no source", {}, 2, "", "qorv_rules_build: no rules source given"},
        {"no output", {example}, 2, "", "qorv_rules_build: give -o DIR, or --check"},
        {"unknown option",
         {"--frobnicate", example},
         2,
         "",
         "qorv_rules_build: unknown option --frobnicate"},
        {"-o without value", {example, "-o"}, 2, "", "qorv_rules_build: -o needs a value"},
        {"dry run",
         {"--check", example},
         0,
         "qorv_rules_build: 10 rules, 1 script rule files, 30 test cases: no problem found\n",
         ""},
    };
    for (const row &r : rows) {
        run_result got = build_tool(r.args);
        EXPECT_EQ(got.status, r.status) << r.name;
        // Only the beginning of each stream is compared, so an empty expected text accepts any
        // output. Output shorter than expected is compared whole and fails, without substr
        // throwing.
        EXPECT_EQ(got.out.substr(0, r.out_start.size()), r.out_start) << r.name;
        EXPECT_EQ(got.err.substr(0, r.err_start.size()), r.err_start) << r.name;
    }
    temp_dir dir("qorv-rules");
    // --check wins over -o: the run succeeds and the output directory is not made.
    EXPECT_EQ(build_tool({"--check", example, "-o", dir.path("out")}).status, 0);
    EXPECT_FALSE(fs::exists(dir.path("out")));
}

TEST(RulesBuild, DescribeShowsWhatTheLoaderChose)
{
    temp_dir dir("qorv-rules");
    ASSERT_EQ(build_tool({example, "-o", dir.root()}).status, 0);
    run_result r = build_tool({"--describe", dir.root()});
    ASSERT_EQ(r.status, 0) << r.err;
    // The chain shows how names turn into an expression: flows hold the newest call first, so
    // base64_decode ... eval is written with eval's [eE] in front, then any number of calls, then
    // [bB].
    for (const std::string &line :
         {"directory: " + dir.root() + "/\n",
          "database: " + dir.root() + "/generations/1/sigs/PA_RULES_VERSION/.rules (rule records)\n",
          std::string("signature: 2026122101\n"), std::string("e\teval\n"),
          std::string("0\tcode evaluation\n"),
          std::string("  shell and mail (every call, function id 0): 1101 1102 1201 1202\n"),
          std::string("rules: 10\n"),
          std::string(
              "  1001: expression [eE]\\|(?:[^|]\\|)*[bB]\\| (chain base64_decode ... eval)\n"),
          std::string("  1002: expression [eac]\\|(?:[^|]\\|)*G\\|\n"),
          std::string("  1102: prefix x|\n")})
        EXPECT_NE(r.out.find(line), std::string::npos) << line << "in:\n" << r.out;

    // --top puts the database at the top, and the versioned one of the earlier build goes.
    ASSERT_EQ(build_tool({"--top", example, "-o", dir.root()}).status, 0);
    // Looked up by the path outside generations, which is the one that must follow the newest
    // build. Below, the directory number has gone from 1 to 2, as each build makes a new
    // generation.
    EXPECT_FALSE(fs::exists(dir.path("sigs/PA_RULES_VERSION/.rules")));
    r = build_tool({"--describe", dir.root()});
    EXPECT_NE(r.out.find("database: " + dir.root() + "/generations/2/.rules (rule records)\n"),
              std::string::npos)
        << r.out;

    EXPECT_EQ(build_tool({"--describe", dir.path("none")}).status, 1);
}

// Whether the tool has its new generation complete and waits to switch to it.
bool has_switch_pending(const std::string &dir)
{
    // Looks only at the top level of the directory, where the temporary link appears. The
    // directory must exist, or the iterator throws.
    for (const auto &e : fs::directory_iterator(dir))
        if (e.path().filename().string().find(".link-tmp-") != std::string::npos)
            return true;
    return false;
}

// The tool switches to its new generation only while it holds the write lock,
// and never writes into a file that a worker may have mapped; files of the
// earlier build that the new one lacks are gone.
TEST(RulesBuild, ReplacementWaitsForReadersAndKeepsOldFilesIntact)
{
    temp_dir dir("qorv-rules");
    ASSERT_EQ(build_tool({example, "-o", dir.root()}).status, 0);
    const std::string dump = dir.path("sigs/PA_RULES_VERSION/.rulesdump");
    const std::string plain = dir.path("sigs/PA_RULES_VERSION/.rules");
    const std::string old_dump = read_text(dump), old_plain = read_text(plain);
    // The descriptor stays tied to the file opened now, even after the path leads to another one,
    // so it can show later whether the old bytes were touched.
    const int held = open(dump.c_str(), O_RDONLY); // as a worker that mapped it
    ASSERT_GE(held, 0);
    // The coming build has no file of this name at the top, so it has to survive while the tool
    // waits and be gone after the switch.
    write_text(dir.path(".rules.v2"), "a compiled database of an earlier build");

    // A reader holds the shared lock, as the loader does while it reads a plain dump.
    const int lock = open(dir.path(".qorv-lock").c_str(), O_RDONLY);
    ASSERT_GE(lock, 0);
    // Zero for both start and length makes the lock cover the whole file, whatever its size.
    struct flock fl = {};
    fl.l_type = F_RDLCK;
    fl.l_whence = SEEK_SET;
    // These locks belong to the process and are not inherited through fork, so the tool started
    // below does meet this one. Closing any descriptor of the lock file in this process would
    // release the lock, so nothing before the unlock may open and close that file, as snapshot()
    // on this directory would do.
    ASSERT_EQ(fcntl(lock, F_SETLK, &fl), 0);

    pid_t pid = start_build_tool({every_field, "-o", dir.root()});
    ASSERT_GT(pid, 0);
    // Waits up to 10 seconds (1000 times 10 ms) for the new generation to be ready, so that the
    // checks below look at a tool held back by the lock and not at one that is still building.
    for (int i = 0; i < 1000 && !has_switch_pending(dir.root()); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    // Gives a tool that ignores the lock time to switch and be caught by the checks below.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    int status = 0;
    // With WNOHANG, 0 means that the child is still running. Had it ended, this call would reap
    // it, and wait_status below would then return -1.
    EXPECT_EQ(waitpid(pid, &status, WNOHANG), 0) << "the tool did not wait for the reader";
    EXPECT_EQ(read_text(plain), old_plain);
    EXPECT_EQ(read_text(dump), old_dump);
    EXPECT_TRUE(fs::exists(dir.path(".rules.v2")));

    // Releasing the lock is all the tool waits for; wait_status then blocks until it has switched
    // and ended.
    fl.l_type = F_UNLCK;
    ASSERT_EQ(fcntl(lock, F_SETLK, &fl), 0);
    EXPECT_EQ(wait_status(pid), 0);
    close(lock);

    EXPECT_NE(read_text(plain), old_plain);
    EXPECT_NE(read_text(dump), old_dump);
    // The file the worker holds still has the old database, byte for byte.
    std::string still(old_dump.size() + 1, '\0');
    // The buffer has one byte more than the old dump, so a file that had grown would return a
    // larger count instead of passing as equal. The spare byte is cut off before the contents are
    // compared.
    EXPECT_EQ(pread(held, still.data(), still.size(), 0), static_cast<ssize_t>(old_dump.size()));
    still.resize(old_dump.size());
    EXPECT_EQ(still, old_dump);
    close(held);

    EXPECT_FALSE(fs::exists(dir.path(".rules.v2")));
    // legacy-admin.srule came with the example and every.srule comes with the new source, so
    // together they show that the script rules were replaced and not merged.
    EXPECT_FALSE(fs::exists(dir.path("velmora.compiled.rules/legacy-admin.srule")));
    EXPECT_TRUE(fs::exists(dir.path("velmora.compiled.rules/every.srule")));
    // Covers every depth, and the pattern also matches the \".link-tmp-\" names that
    // has_switch_pending looks for.
    for (const auto &e : fs::recursive_directory_iterator(dir.root()))
        EXPECT_EQ(e.path().filename().string().find("tmp-"), std::string::npos) << e.path();
    run_result r = build_tool({"--describe", dir.root()});
    EXPECT_NE(r.out.find("signature: -42\n"), std::string::npos) << r.out;
}

TEST(ChainExpression, NamesBecomeTheAnchoredExpressionOverTheNewestFirstFlow)
{
    // Because E_helper owns E, the code e has no free marked form and stands alone in the
    // expressions, while b, whose B is free, becomes [bB]. The dot is there to check escaping,
    // since a bare dot would match any character.
    const std::vector<std::pair<std::string, char>> code_of = {
        {"base64_decode", 'b'}, {"eval", 'e'}, {"E_helper", 'E'}, {"dot", '.'}};
    const std::string codes = "beE.";
    struct row {
        std::vector<std::string> chain;
        std::string expression;
        std::string shown; // by chain_of_expression
    };
    // In the third row the order is reversed: the last \"...\" becomes the leading group, the two
    // in the middle fold into one, and the first is dropped because nothing anchors the oldest
    // end. The way back therefore shows fewer dots than the chain had.
    const std::vector<row> rows = {
        // 'E' is a code of its own: the marked form of 'e' is not accepted.
        {{"base64_decode", "eval"}, "e\\|[bB]\\|", "base64_decode eval"},
        {{"base64_decode", "...", "eval"}, "e\\|(?:[^|]\\|)*[bB]\\|", "base64_decode ... eval"},
        // Calls before the oldest name do not matter; calls after the newest one do.
        {{"...", "base64_decode", "...", "...", "eval", "..."},
         "(?:[^|]\\|)*e\\|(?:[^|]\\|)*[bB]\\|",
         "base64_decode ... eval ..."},
        {{"dot"}, "\\.\\|", "dot"},
    };
    // The reverse direction looks names up by code, so the same pairs are turned round.
    std::vector<std::pair<char, std::string>> name_of;
    for (const auto &[n, c] : code_of)
        name_of.emplace_back(c, n);
    for (const row &r : rows) {
        EXPECT_EQ(rb::chain_expression(r.chain, code_of, codes), r.expression);
        // Reads the expected expression and not the one just produced, so a fault in one direction
        // does not hide or cause a failure in the other.
        EXPECT_EQ(rb::chain_of_expression(r.expression, name_of), r.shown);
    }
    // The two directions refuse differently: an unknown name throws, while an expression that is
    // no chain gives an empty result. The first one below lacks the separator after its last code,
    // and the second uses a code that the dictionary does not have.
    EXPECT_THROW(rb::chain_expression({"eval", "missing"}, code_of, codes), std::invalid_argument);
    EXPECT_FALSE(rb::chain_of_expression("e\\|b", name_of));
    EXPECT_FALSE(rb::chain_of_expression("x\\|", name_of));
}

} // namespace
