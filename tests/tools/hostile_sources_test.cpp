// Sources made to exhaust the rules build tool (endless or special files, a
// growing alias expansion, deep nesting, a huge chain, outputs above the
// loader's bounds, NUL bytes in names) end in an error with its place, and
// nothing is written.
#include "tests/support/temp_dir.h"
#include "tests/support/tool_run.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <regex>
#include <string>
#include <vector>

namespace fs = std::filesystem;
using qorv_test::temp_dir;

namespace {

void write_file(const std::string &path, const std::string &text)
{
    // The temporary stream is destroyed at the end of the statement, which flushes and closes the
    // file before the tool is started on it.
    std::ofstream(path, std::ios::binary) << text;
}

// Builds a source of well under a kilobyte that grows tenfold with each level when its aliases are
// expanded: a0 holds 10 scalars, a1 stands for 100, and a9 would stand for 10^10. The bound of
// 1000000 nodes is therefore met long before the last level.
std::string alias_bomb()
{
    std::string s = "version: 1\ntests:\n  - &a0 [x, x, x, x, x, x, x, x, x, x]\n";
    // Each list refers only to the one before it, since a YAML alias must follow its anchor.
    for (int i = 1; i < 10; ++i) {
        s += "  - &a" + std::to_string(i) + " [";
        for (int j = 0; j < 10; ++j)
            s += std::string(j ? ", " : "") + "*a" + std::to_string(i - 1);
        s += "]\n";
    }
    return s;
}

std::string long_chain()
{
    std::string s = "version: 1\nfunctions:\n  - {name: eval, code: e}\nrules:\n  - id: 1\n"
                    "    chain: [";
    for (int i = 0; i < 100000; ++i)
        s += i ? ", eval" : "eval";
    return s + "]\n";
}

// One script rule file of about 73 MB from a source of about 1 MB: one
// parameter prefix of 1.1 MB repeated by aliases.
std::string huge_rule_file()
{
    std::string s = "version: 1\nfunctions:\n  - {name: exec, code: q}\nscript_rules:\n"
                    "  - file: huge\n    scripts: [\"*\"]\n    rules:\n";
    // Rule 30 carries the only full copy of the prefix and anchors it as "big", so it has to come
    // before the rules that use the alias.
    s += "      - {id: 30, first: q, param_match: {prefix: &big \"" + std::string(1100000, 'x') +
         "\"}}\n";
    // Ids 31 to 96 add 66 rules to the first, and 67 prefixes of 1100000 bytes make 73700000
    // bytes, above the bound of 67108864. The source itself stays far below that bound, so the
    // refusal comes from the size of the output.
    for (int i = 31; i < 97; ++i)
        s += "      - {id: " + std::to_string(i) + ", first: q, param_match: {prefix: *big}}\n";
    return s;
}

// One case of the table: how to make the source, and the exit status and error that the tool must
// give for it.
struct hostile {
    const char *name;
    // Takes the temporary directory of its case, so that files it creates go away with it; the
    // device cases ignore it and return a fixed path.
    std::function<std::string(temp_dir &)> make; // returns the source path
    // In this table 1 goes with a path that is not a regular file, 2 with a regular file that is
    // refused for its size or content.
    int status;
    const char *message; // a regular expression for the error line
};

} // namespace

TEST(HostileSources, EachEndsInAnErrorWithItsPlace)
{
    const std::vector<hostile> cases = {
        {"endless device", [](temp_dir &) { return std::string("/dev/zero"); }, 1,
         "/dev/zero: not a regular file"},
        {"random device", [](temp_dir &) { return std::string("/dev/urandom"); }, 1,
         "/dev/urandom: not a regular file"},
        {"FIFO without writer",
         [](temp_dir &d) {
             // Opening a FIFO for reading normally blocks until a writer comes, and none does
             // here. A tool that simply opened it would hang until the deadline.
             mkfifo(d.path("fifo").c_str(), 0600);
             return d.path("fifo");
         },
         1, "fifo: not a regular file"},
        {"above the size bound",
         [](temp_dir &d) {
             // 65 << 20 is 68157440 bytes, one MiB over the bound of 64 MiB, and both numbers
             // appear in the expected message.
             std::ofstream(d.path("big.yaml")).write(std::string(65 << 20, ' ').data(), 65 << 20);
             return d.path("big.yaml");
         },
         2, "big.yaml: 68157440 bytes, above the bound of 67108864 bytes"},
        {"alias bomb",
         [](temp_dir &d) {
             write_file(d.path("bomb.yaml"), alias_bomb());
             return d.path("bomb.yaml");
         },
         2, "bomb.yaml:[0-9]+:[0-9]+: \\(shape\\): the document would hold more than 1000000 nodes"},
        {"nesting 1,000 deep",
         [](temp_dir &d) {
             write_file(d.path("deep.yaml"), "version: 1\nrules: " + std::string(1000, '[') +
                                                 std::string(1000, ']') + "\n");
             return d.path("deep.yaml");
         },
         2, "deep.yaml:2:[0-9]+: \\(shape\\): nesting deeper than 64 levels"},
        {"100,000-step chain",
         [](temp_dir &d) {
             write_file(d.path("chain.yaml"), long_chain());
             return d.path("chain.yaml");
         },
         2, "chain.yaml:6:[0-9]+: rule 1 chain: a chain of 100000 steps is longer than any flow"},
        {"script rule file above the loader's bound",
         [](temp_dir &d) {
             write_file(d.path("huge.yaml"), huge_rule_file());
             return d.path("huge.yaml");
         },
         2, "huge.yaml:5:5: script_rules: the rule file \"huge\" would be [0-9]+ bytes, above "
            "the loader's bound of 67108864 bytes"},
        {"NUL in a function name",
         [](temp_dir &d) {
             // The doubled backslash leaves the YAML escape \0 in the file. The text holds no raw
             // NUL byte; the name gets one only when the parser decodes the escape.
             write_file(d.path("nul.yaml"),
                        "version: 1\nfunctions:\n  - {name: \"ev\\0al\", code: e}\n");
             return d.path("nul.yaml");
         },
         2, "nul.yaml:3:[0-9]+: functions\\[0\\].name: a function name cannot hold a NUL byte"},
        {"NUL as a code",
         [](temp_dir &d) {
             write_file(d.path("nulcode.yaml"),
                        "version: 1\nfunctions:\n  - {name: eval, code: \"\\0\"}\n");
             return d.path("nulcode.yaml");
         },
         2, "nulcode.yaml:3:[0-9]+: functions\\[0\\].code: a NUL byte cannot be a code"},
    };
    for (const hostile &c : cases) {
        // A new directory for each case guarantees that "out" does not exist beforehand, which the
        // last check of the loop relies on.
        temp_dir d("qorv-hostile");
        const std::string src = c.make(d);
        const std::string out = d.path("out");
        qorv_test::tool_result r =
            qorv_test::run_program("qorv_rules_build", {src, "-o", out}, nullptr, 30000);
        // A killed run also has status -1 and fails the next check; this one tells a hang apart
        // from a wrong exit status.
        EXPECT_FALSE(r.timed_out) << c.name;
        EXPECT_EQ(r.status, c.status) << c.name << ": " << r.err;
        // The pattern may match anywhere in the output, so the directory in front of the file name
        // need not be spelled out.
        EXPECT_TRUE(std::regex_search(r.err, std::regex(c.message))) << c.name << ": " << r.err;
        EXPECT_LT(r.err.size(), 1000u) << c.name << ": the message is cut to a sensible length";
        EXPECT_FALSE(fs::exists(out)) << c.name;
    }
}

// Expressions that a hard input makes slow are refused with the budget and
// that input, unless their rule allows it; ordinary chains build.
TEST(HostileSources, SlowExpressionsAreRefusedUnlessAllowed)
{
    struct row {
        const char *name;
        // Pasted as the single item of the "rules" list, so it must be a flow mapping that fits on
        // one line.
        const char *rule; // the YAML of one rule, id 1
        int status;
        const char *message; // expected on standard error; "" for none
    };
    // The first row's expression can split a run of "e|" pairs between its two loops in a number
    // of ways that doubles with each pair, and without a final z a backtracking matcher tries them
    // all. The "allowed" row repeats that expression with allow_slow, which turns the error into a
    // warning and the status into 0.
    const std::vector<row> rows = {
        {"nested repetition of the flow", "{id: 1, flow: \"(?:(?:[^|]\\\\|)+)+z\"}", 2,
         "slow.yaml:[0-9]+:[0-9]+: rule 1 flow: expression too slow: more than 2000000 matching "
         "steps on \"e\\|e\\|e\\|[^\"]*\" \\(1024 bytes, 512 codes\\); give allow_slow: true"},
        {"alternation of a letter and its option in a parameter",
         "{id: 1, first: e, param_match: {pattern: \"(x|x?)*y\"}}", 2,
         "rule 1 param_match: expression too slow: more than 2000000 matching steps on "
         "\"xxxx[^\"]*\" \\(1024 bytes\\)"},
        {"a quadratic script expression", "{id: 1, first: e, script: {pattern: \"a*a*a*a*b\"}}",
         2, "rule 1 script: expression too slow"},
        {"allowed", "{id: 1, flow: \"(?:(?:[^|]\\\\|)+)+z\", allow_slow: true}", 0,
         "warning: .*slow.yaml:[0-9]+:[0-9]+: rule 1 flow: expression too slow.*allow_slow is set"},
        {"an ordinary chain of three functions", "{id: 1, chain: [exec, ..., base64_decode, ..., eval]}",
         0, ""},
    };
    for (const row &r : rows) {
        temp_dir d("qorv-slow");
        write_file(d.path("slow.yaml"), std::string("version: 1\nfunctions:\n"
                                                    "  - {name: eval, code: e}\n"
                                                    "  - {name: base64_decode, code: b}\n"
                                                    "  - {name: exec, code: x}\n"
                                                    "rules:\n  - ") +
                                            r.rule + "\n");
        // With --check no output directory is given; the verdict is read from the exit status and
        // standard error alone.
        qorv_test::tool_result res =
            qorv_test::run_program("qorv_rules_build", {"--check", d.path("slow.yaml")}, nullptr);
        EXPECT_EQ(res.status, r.status) << r.name << ": " << res.err;
        // An empty pattern would match any output, so a row without a message is compared exactly:
        // an ordinary chain must not cause even a warning.
        if (r.message[0] == '\0')
            EXPECT_EQ(res.err, "") << r.name;
        else
            EXPECT_TRUE(std::regex_search(res.err, std::regex(r.message))) << r.name << ": "
                                                                             << res.err;
    }
}
