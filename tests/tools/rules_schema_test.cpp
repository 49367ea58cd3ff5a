// The JSON Schema of rules sources and the tool's own validation agree: the
// example sources are valid by both, and each bad source of a table is
// refused by both. The checker below covers the schema keywords that
// docs/rules-format.schema.json uses.
#include "tools/rules_build/source/keys.h"
#include "tools/rules_build/yaml_value.h"
#include "tests/support/tool_run.h"
#include "tests/support/temp_dir.h"

#include <gtest/gtest.h>
#include <yaml-cpp/yaml.h>

#include <fstream>
#include <regex>
#include <set>
#include <string>
#include <vector>

namespace rb = qorv::rules_build;
using rb::value_kind;

namespace {

// Prefix of the schema and example paths, set when the tests are compiled.
const std::string source_dir = QORV_TEST_SOURCE_DIR;

// Walks a schema node and a value node side by side and collects problems instead of stopping at
// the first. A keyword that validate does not test for is passed over in silence, so a keyword
// newly used in the schema needs a branch here before the tests say anything about it.
class schema_checker {
public:
    // A YAML::Node is a handle on shared storage, so this copy keeps the tree alive after the
    // caller's node is gone; load_schema relies on that when it passes a temporary.
    explicit schema_checker(const YAML::Node &root) : root_(root) {}

    // Problems of `v` against the root schema; empty when valid.
    std::vector<std::string> check(const YAML::Node &v)
    {
        // Clearing first lets one checker serve many documents; without it the table test would
        // see the problems of earlier rows.
        problems_.clear();
        // The path grows from "$" on the way down, so an id of the first rule that is too small is
        // reported as "$.rules[0].id: below the minimum".
        validate(root_, v, "$");
        return problems_;
    }

private:
    void problem(const std::string &at, const std::string &what)
    {
        problems_.push_back(at + ": " + what);
    }

    // Only references into the root's own definitions are understood: "#/$defs/rule" loses its
    // first 8 characters and "rule" is looked up. Another prefix fails the running test but does
    // not stop it.
    const YAML::Node resolve(const std::string &ref)
    {
        const std::string prefix = "#/$defs/";
        EXPECT_EQ(ref.compare(0, prefix.size(), prefix), 0) << ref;
        return root_["$defs"][ref.substr(prefix.size())];
    }

    // An integer also satisfies "number", while a value of the number kind does not satisfy
    // "integer". A type name outside this list matches nothing and so shows up as "wrong type".
    static bool type_matches(const std::string &type, value_kind k)
    {
        return (type == "object" && k == value_kind::mapping) ||
               (type == "array" && k == value_kind::list) ||
               (type == "string" && k == value_kind::text) ||
               (type == "integer" && k == value_kind::integer) ||
               (type == "number" && (k == value_kind::integer || k == value_kind::number)) ||
               (type == "boolean" && k == value_kind::boolean) ||
               (type == "null" && k == value_kind::null);
    }

    // Kinds are compared before contents, so a text and an integer with the same digits stay
    // different. Integers are compared by value, so two spellings of one number are equal.
    static bool same_value(const YAML::Node &a, const YAML::Node &b)
    {
        value_kind ka = rb::kind_of(a), kb = rb::kind_of(b);
        if (ka != kb)
            return false;
        if (ka == value_kind::integer)
            return std::stoll(a.Scalar()) == std::stoll(b.Scalar());
        // Only scalars can be equal here: two lists or two mappings with the same contents count
        // as different, for enums and for uniqueItems alike.
        return a.IsScalar() && b.IsScalar() && a.Scalar() == b.Scalar();
    }

    static bool in_enum(const YAML::Node &list, const YAML::Node &v)
    {
        for (const YAML::Node &e : list)
            if (same_value(e, v))
                return true;
        return false;
    }

    // Applies one schema node to one value and calls itself for referenced, combined and nested
    // schemas. All of them append to the same list, so a value is valid only if no branch adds a
    // problem.
    void validate(const YAML::Node &s, const YAML::Node &v, const std::string &at)
    {
        // A scalar schema ends the walk without a problem, whatever its text. This is why the
        // mapping branch handles `additionalProperties: false` itself instead of recursing into
        // it.
        if (s.IsScalar()) // the schema `true`
            return;
        // There is no return after a reference or after allOf: keywords written beside them apply
        // to the same value as well.
        if (s["$ref"])
            validate(resolve(s["$ref"].Scalar()), v, at);
        if (s["allOf"])
            for (const YAML::Node &sub : s["allOf"])
                validate(sub, v, at);
        const value_kind k = rb::kind_of(v);
        // The type may be one name or a list of names, of which one has to match. After a mismatch
        // this schema node stops, so the wrong type is not followed by complaints from its other
        // keywords.
        if (const YAML::Node t = s["type"]) {
            bool ok = false;
            if (t.IsSequence()) {
                for (const YAML::Node &one : t)
                    ok = ok || type_matches(one.Scalar(), k);
            } else {
                ok = type_matches(t.Scalar(), k);
            }
            if (!ok) {
                problem(at, "wrong type");
                return;
            }
        }
        // These two come before the branches by kind because an enum may hold values of several
        // kinds.
        if (s["enum"] && !in_enum(s["enum"], v))
            problem(at, "not one of the allowed values");
        // The one form of `not` that is understood is a list of forbidden values.
        if (s["not"] && s["not"]["enum"] && in_enum(s["not"]["enum"], v))
            problem(at, "a value that is not allowed");
        if (k == value_kind::text) {
            // Lengths are counted in bytes of UTF-8: an accented letter of two bytes is "too long"
            // for a maxLength of 1.
            const std::string &text = v.Scalar();
            if (s["minLength"] && text.size() < s["minLength"].as<size_t>())
                problem(at, "too short");
            if (s["maxLength"] && text.size() > s["maxLength"].as<size_t>())
                problem(at, "too long");
            // The search finds a match anywhere in the text, as JSON Schema defines it, so a
            // pattern that must cover the whole value needs its own ^ and $.
            if (s["pattern"] && !std::regex_search(text, std::regex(s["pattern"].Scalar())))
                problem(at, "does not match the pattern");
        }
        if (k == value_kind::integer) {
            // A long long holds 2147483648 from the table below exactly, so it can be compared
            // with a limit instead of overflowing 32 bits.
            const long long n = std::stoll(v.Scalar());
            if (s["minimum"] && n < s["minimum"].as<long long>())
                problem(at, "below the minimum");
            if (s["maximum"] && n > s["maximum"].as<long long>())
                problem(at, "above the maximum");
        }
        if (k == value_kind::list) {
            if (s["minItems"] && v.size() < s["minItems"].as<size_t>())
                problem(at, "too few items");
            if (s["maxItems"] && v.size() > s["maxItems"].as<size_t>())
                problem(at, "too many items");
            // Each pair is compared once, so three equal items give three problems, for the pairs
            // 0-1, 0-2 and 1-2.
            if (s["uniqueItems"] && s["uniqueItems"].as<bool>())
                for (size_t i = 0; i < v.size(); ++i)
                    for (size_t j = i + 1; j < v.size(); ++j)
                        if (same_value(v[i], v[j]))
                            problem(at, "items repeat");
            if (s["items"])
                for (size_t i = 0; i < v.size(); ++i)
                    validate(s["items"], v[i], at + "[" + std::to_string(i) + "]");
        }
        if (k == value_kind::mapping) {
            if (s["minProperties"] && v.size() < s["minProperties"].as<size_t>())
                problem(at, "too few keys");
            if (s["maxProperties"] && v.size() > s["maxProperties"].as<size_t>())
                problem(at, "too many keys");
            // A required key with a null value counts as there, since only an undefined node tests
            // false. As `v` is const, looking up a missing key does not add it to the document.
            if (s["required"])
                for (const YAML::Node &r : s["required"])
                    if (!v[r.Scalar()])
                        problem(at, "missing " + r.Scalar());
            // A declared key is checked by its own schema. For other keys additionalProperties
            // decides: `false` makes the key a problem, a mapping is used as the schema of its
            // value, and anything else lets it through.
            for (auto it = v.begin(); it != v.end(); ++it) {
                const std::string key = it->first.Scalar();
                const YAML::Node props = s["properties"];
                if (props && props[key])
                    validate(props[key], it->second, at + "." + key);
                else if (s["additionalProperties"] && s["additionalProperties"].IsScalar() &&
                         s["additionalProperties"].Scalar() == "false")
                    problem(at, "unknown key " + key);
                else if (s["additionalProperties"] && s["additionalProperties"].IsMap())
                    validate(s["additionalProperties"], it->second, at + "." + key);
            }
        }
    }

    // The whole schema is kept because references are resolved from the root at whatever depth
    // they occur.
    YAML::Node root_;
    std::vector<std::string> problems_;
};

// Runs the real program and returns its exit status. The tests expect 0 for a valid source and
// exactly 2 for a refused one, so ending with another status does not pass as a refusal.
int tool_check(const std::string &path)
{
    return qorv_test::run_program("qorv_rules_build", {"--check", path}, nullptr).status;
}

// The YAML parser reads the JSON file too, which gives schema and sources the same node type. A
// file that cannot be opened throws, and the test fails with that exception.
schema_checker load_schema()
{
    return schema_checker(YAML::LoadFile(source_dir + "/docs/rules-format.schema.json"));
}

// Shows that neither side is too strict for these sources; the table of bad sources tests the
// opposite direction.
TEST(RulesSchema, ExampleSourcesAreValidByBoth)
{
    schema_checker schema = load_schema();
    for (const std::string &path : {source_dir + "/examples/php-app.rules.yaml",
                                    source_dir + "/rulesets/default/default.rules.yaml",
                                    source_dir + "/tests/tools/data/every-field.rules.yaml",
                                    source_dir + "/php/tests/rules/methods.rules.yaml"}) {
        std::vector<std::string> problems = schema.check(YAML::LoadFile(path));
        EXPECT_TRUE(problems.empty()) << path << ": " << (problems.empty() ? "" : problems[0]);
        EXPECT_EQ(tool_check(path), 0) << path;
    }
}

TEST(RulesSchema, BadSourcesAreRefusedByBoth)
{
    // A complete source by itself, with one function whose code is `e`.
    const std::string fn = "functions: [{name: eval, code: e}]\n";
    // The text ends inside rule 1. A row that appends a line indented by four spaces adds a key to
    // that rule, and one that appends an unindented line adds a top-level key.
    const std::string rule = fn + "rules:\n  - id: 1\n    first: e\n";
    // Quotes inside a row matter: they turn 1 and yes into texts, which is what those rows test.
    // The id 2147483648 is 2^31, the first value that needs more than 31 bits.
    const std::vector<std::pair<const char *, std::string>> rows = {
        {"unknown top key", fn + "rulez: []\n"},
        {"code of two characters", "functions: [{name: eval, code: ev}]\n"},
        {"code |", "functions: [{name: eval, code: \"|\"}]\n"},
        {"function without code", "functions: [{name: eval}]\n"},
        {"method without a class", "functions: [{name: \"::exec\", code: e}]\n"},
        {"function info of one character", "functions: [{name: eval, code: e, info: \"0\"}]\n"},
        {"version 2", fn + "version: 2\n"},
        {"rule id 0", fn + "rules: [{id: 0, first: e}]\n"},
        {"rule id above 31 bits", fn + "rules: [{id: 2147483648, first: e}]\n"},
        {"rule id as text", fn + "rules: [{id: \"1\", first: e}]\n"},
        {"rule without id", fn + "rules: [{first: e}]\n"},
        {"unknown mark", rule + "    mark: sometimes\n"},
        {"unknown flag", rule + "    flags: [sometimes]\n"},
        {"flag twice", rule + "    flags: [target_param, target_param]\n"},
        {"action mode 3", rule + "    action_mode: 3\n"},
        {"unknown mode", rule + "    mode: quiet\n"},
        {"from_request as a text", rule + "    from_request: \"yes\"\n"},
        {"chain step with an unknown key",
         fn + "rules: [{id: 1, chain: [{name: eval, from: request}]}]\n"},
        {"chain step without a name", fn + "rules: [{id: 1, chain: [{from_request: true}]}]\n"},
        {"request header value as a list",
         fn + "tests: [{function: eval, flow: \"e|\", request: {headers: {X-A: [b]}}, expect: "
              "{result: 0}}]\n"},
        {"unknown type", rule + "    type: dangerous\n"},
        {"matcher with prefix and pattern", rule + "    param_match: {prefix: a, pattern: b}\n"},
        {"empty matcher", rule + "    param_match: {}\n"},
        {"first of two characters", fn + "rules: [{id: 1, first: ev}]\n"},
        {"info as a list", rule + "    info: [1]\n"},
        {"false positive without flows", rule + "    false_positives: [{script: /a.php}]\n"},
        {"case with an empty expectation",
         rule + "    tests: [{function: eval, flow: \"e|\", expect: {}}]\n"},
        {"case with eleven parameters", rule + "    tests: [{function: eval, flow: \"e|\", params: "
                                               "[a, b, c, d, e, f, g, h, i, j, k]}]\n"},
        {"case with result 2",
         rule + "    tests: [{function: eval, flow: \"e|\", expect: {result: 2}}]\n"},
        {"file case without expectation", rule + "tests: [{function: eval, flow: \"e|\"}]\n"},
        {"whitelist version 5", rule + "whitelist: {version: 5, entries: []}\n"},
        {"whitelist with a name", rule + "whitelist: {name: x, entries: []}\n"},
        {"application named -1x", rule + "applications: [{name: -1x, entries: []}]\n"},
        {"application without name", rule + "applications: [{entries: []}]\n"},
        {"rule file name with a slash",
         fn + "script_rules: [{file: a/b, scripts: [\"*\"], rules: [{id: 2, first: e}]}]\n"},
        {"group without rules", rule + "groups: [{name: g, all_calls: true}]\n"},
        {"group function id as text", rule + "groups: [{name: g, function_id: x, rules: [1]}]\n"},
    };
    schema_checker schema = load_schema();
    qorv_test::temp_dir dir("qorv-schema");
    const std::string path = dir.path("r.yaml");
    {
        // The stream is a temporary that closes at the end of the statement, so the text is in the
        // file before the parser and the child process open it. The base is tried first because a
        // fault in it would make the rows built on it fail for the wrong reason.
        std::ofstream(path) << rule;
        EXPECT_TRUE(schema.check(YAML::LoadFile(path)).empty());
        EXPECT_EQ(tool_check(path), 0) << "the base of the table is valid";
    }
    for (const auto &[name, text] : rows) {
        std::ofstream(path, std::ios::trunc) << text;
        EXPECT_FALSE(schema.check(YAML::LoadFile(path)).empty())
            << name << ": the schema accepts it";
        EXPECT_EQ(tool_check(path), 2) << name << ": the tool accepts it";
    }
}

// The reader's table of top-level keys is the schema's list of them: a key
// added to one and not the other would be refused by one of the two.
TEST(RulesSchema, TopLevelKeysAreTheReadersTable)
{
    const YAML::Node schema = YAML::LoadFile(source_dir + "/docs/rules-format.schema.json");
    ASSERT_TRUE(schema["properties"].IsMap());
    // Without this the two lists could agree while the schema still let unknown keys through.
    EXPECT_FALSE(schema["additionalProperties"].as<bool>());
    std::set<std::string> in_schema, in_table;
    for (auto it = schema["properties"].begin(); it != schema["properties"].end(); ++it)
        in_schema.insert(it->first.Scalar());
    for (const rb::source::top_key &k : rb::source::top_keys()) {
        // A set would hide a key listed twice, so the result of the insertion is checked here,
        // before the sets are compared.
        EXPECT_TRUE(in_table.insert(k.name).second) << k.name << " has two readers";
        EXPECT_NE(k.read, nullptr) << k.name;
        EXPECT_TRUE(k.pass == 1 || k.pass == 2) << k.name;
    }
    // Sets are compared, so the order of the keys on either side does not matter.
    EXPECT_EQ(in_table, in_schema);
}

} // namespace
