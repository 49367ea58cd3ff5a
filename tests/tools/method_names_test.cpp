// Class::method names in rules sources: members of the function dictionary
// like any function, compared without regard to case as PHP compares them,
// stored in lower case as the extension reports them, listed by --describe
// in both forms; a name that is neither a function nor such a pair is
// refused with its place.
#include "tests/support/temp_dir.h"
#include "tests/support/tool_run.h"

#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

using qorv_test::run_program;
using qorv_test::temp_dir;
using run_result = qorv_test::tool_result;

namespace {

run_result build_tool(const std::vector<std::string> &args)
{
    return run_program("qorv_rules_build", args, nullptr);
}

void write_text(const std::string &path, const std::string &text)
{
    std::ofstream(path, std::ios::binary) << text;
}

// The names are written in other cases in each place than in the dictionary.
const std::string methods_source = R"(functions:
  - {name: base64_decode, code: b}
  - {name: SplFileObject::fwrite, code: w}
  - {name: PDO::exec, code: q}
  - {name: 'App\Db\run_sql', code: r}
rules:
  - id: 1
    chain: [BASE64_decode, ..., splfileobject::FWrite]
    tests:
      - {function: SPLFILEOBJECT::fwrite, flow: [base64_decode, SplFileObject::FWRITE]}
      - {function: splfileobject::fwrite, flow: [splfileobject::fwrite], expect: {result: 0}}
  - id: 2
    first: q
    functions: [Pdo::Exec]
    tests:
      - {function: PDO::EXEC, flow: "q|"}
      - {name: another function with the same code, function: pdo::query, flow: "q|",
         expect: {result: 0}}
  - id: 3
    first: r
    functions: ['app\db\RUN_SQL']
    tests:
      - {function: 'App\Db\Run_Sql', flow: "r|"}
)";

TEST(MethodNames, AreFunctionsOfTheDictionaryInEveryForm)
{
    temp_dir dir("qorv-methods");
    const std::string src = dir.path("m.yaml");
    write_text(src, methods_source);
    for (const char *form : {"--top", "--compiled"}) {
        SCOPED_TRACE(form);
        run_result tested = build_tool({"--test", form, src});
        EXPECT_EQ(tested.status, 0) << tested.out << tested.err;
        EXPECT_NE(tested.out.find(" passed, 0 failed\n"), std::string::npos) << tested.out;

        const std::string out = dir.path(std::string("out") + form);
        run_result built = build_tool({"--top", form, src, "-o", out});
        ASSERT_EQ(built.status, 0) << built.err;
        run_result described = build_tool({"--describe", out});
        ASSERT_EQ(described.status, 0) << described.err;
        for (const char *line :
             {"w\tsplfileobject::fwrite\n", "q\tpdo::exec\n", "r\tapp\\db\\run_sql\n"})
            EXPECT_NE(described.out.find(line), std::string::npos) << line << described.out;
        // The flow check tool takes the name as the extension reports it.
        run_result check = run_program("qorv_flow_check", {"pdo::exec", "q|"}, out.c_str());
        EXPECT_EQ(check.out, "RECOGNIZER: 4\nCHAIN_ID: 2\nRESULT: 1\n") << check.err;
    }
}

TEST(MethodNames, NeitherAFunctionNorClassMethodIsRefused)
{
    struct row {
        std::string name, message;
    };
    const std::vector<row> rows = {
        {"'PDO::'", "2:12: functions[0].name: \"PDO::\" is neither a function name nor Class::method"},
        {"'::exec'", "2:12: functions[0].name: \"::exec\" is neither"},
        {"'A::b::c'", "2:12: functions[0].name: \"A::b::c\" is neither"},
        {"'PDO->exec'", "2:12: functions[0].name: \"PDO->exec\" is neither"},
        {"'PDO::exec()'", "2:12: functions[0].name: \"PDO::exec()\" is neither"},
        {"'\\PDO::exec'", "2:12: functions[0].name: \"\\PDO::exec\" is neither"},
        {"'Ns\\'", "2:12: functions[0].name: \"Ns\\\" is neither"},
        {"'PDO::1exec'", "2:12: functions[0].name: \"PDO::1exec\" is neither"},
        {"'2fa'", "2:12: functions[0].name: \"2fa\" is neither"},
        {"'sys tem'", "2:12: functions[0].name: \"sys tem\" is neither"},
    };
    temp_dir dir("qorv-methods");
    const std::string src = dir.path("bad.yaml");
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        write_text(src, "functions:\n  - {name: " + r.name + ", code: e}\n");
        run_result got = build_tool({"--check", src});
        EXPECT_EQ(got.status, 2);
        EXPECT_NE(got.err.find(src + ":" + r.message), std::string::npos) << got.err;
    }
    // Further codes are names too; one name in two cases is one name.
    write_text(src, "codes:\n  - {code: z, name: 'zlib decode'}\n");
    EXPECT_NE(build_tool({"--check", src})
                  .err.find(src + ":2:21: codes[0].name: \"zlib decode\" is neither"),
              std::string::npos);
    write_text(src, "functions:\n  - {name: PDO::exec, code: q}\n  - {name: pdo::EXEC, code: p}\n");
    run_result twice = build_tool({"--check", src});
    EXPECT_EQ(twice.status, 2);
    EXPECT_NE(twice.err.find(src + ":3:12: functions[1].name: function \"pdo::exec\" given twice"),
              std::string::npos)
        << twice.err;
}

} // namespace
