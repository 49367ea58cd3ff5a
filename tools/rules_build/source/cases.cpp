// The reader of the key `tests`, and of one test case (an item of `tests`,
// or of a rule's own `tests`): the call, its flow, parameters and request,
// and the verdict expected.
#include "tools/rules_build/source/keys.h"

namespace qorv::rules_build::source {

namespace {

expected_verdict read_verdict(reader &rd, const YAML::Node &n, const std::string &where)
{
    rd.check_keys(n, where, {"recognizer", "chain_id", "result", "action"});
    expected_verdict v;
    if (n["recognizer"])
        v.recognizer = static_cast<int>(rd.integer(n["recognizer"], where + ".recognizer", 0, 5));
    if (n["chain_id"])
        v.chain_id =
            static_cast<int>(rd.integer(n["chain_id"], where + ".chain_id", 0, max_rule_id));
    if (n["result"])
        v.result = static_cast<int>(rd.integer(n["result"], where + ".result", 0, 1));
    if (n["action"])
        v.action = static_cast<int>(rd.integer(n["action"], where + ".action", 0, 2));
    if (!v.recognizer && !v.chain_id && !v.result && !v.action)
        rd.fail(n, where, "expect names at least one of recognizer, chain_id, result, action");
    return v;
}

// The request of a case: its values, as the extension gathers them.
test_case::request_values read_request(reader &rd, const YAML::Node &q, const std::string &at)
{
    rd.check_keys(q, at, {"get", "post", "cookie", "body", "uri", "headers"});
    test_case::request_values v;
    for (const char *k : {"get", "post"})
        if (q[k])
            v.queries.push_back(rd.text(q[k], at + "." + k));
    if (q["cookie"])
        v.cookies.push_back(rd.text(q["cookie"], at + ".cookie"));
    for (const char *k : {"body", "uri"})
        if (q[k])
            v.whole.push_back(rd.text(q[k], at + "." + k));
    if (const YAML::Node h = q["headers"]) {
        rd.expect_kind(h, at + ".headers", value_kind::mapping);
        for (auto it = h.begin(); it != h.end(); ++it)
            v.whole.push_back(rd.text(it->second, at + ".headers." + it->first.Scalar()));
    }
    return v;
}

} // namespace

test_case read_case(reader &rd, const YAML::Node &n, const std::string &where,
                    const std::string &label, uint64_t rule_id)
{
    rd.check_keys(n, where,
                  {"name", "function", "flow", "script", "params", "level", "function_id",
                   "application", "request_start", "marked", "from_request", "request",
                   "expect"});
    test_case t;
    t.where = place{rd.file_, n.Mark().line + 1, n.Mark().column + 1};
    t.rule_id = rule_id;
    t.label = n["name"] ? label + " \"" + rd.text(n["name"], where + ".name") + "\"" : label;
    t.request_start =
        n["request_start"] && rd.boolean(n["request_start"], where + ".request_start");
    if (n["function"])
        t.function = php_name_key(rd.text(n["function"], where + ".function", false));
    else if (!t.request_start)
        rd.fail(n, where, "missing key \"function\"");
    if (n["flow"])
        t.flow = read_case_flow(rd, n["flow"], where + ".flow");
    if (t.flow.empty() && !t.request_start)
        rd.fail(n, where, "a case needs a flow that is not empty");
    if (n["script"])
        t.script = rd.text(n["script"], where + ".script", false);
    if (n["params"])
        t.params = rd.texts(n["params"], where + ".params");
    if (t.params.size() > 10)
        rd.fail(n["params"], where + ".params", "at most 10 parameters");
    if (n["marked"])
        t.marked = rd.texts(n["marked"], where + ".marked", false);
    if (n["level"])
        t.level = static_cast<int32_t>(
            rd.integer(n["level"], where + ".level", INT32_MIN, INT32_MAX));
    if (n["function_id"])
        t.function_id = static_cast<int32_t>(
            rd.integer(n["function_id"], where + ".function_id", 0, INT32_MAX));
    if (n["application"])
        t.application = rd.text(n["application"], where + ".application", false);
    t.from_request =
        n["from_request"] && rd.boolean(n["from_request"], where + ".from_request");
    if (const YAML::Node q = n["request"])
        t.request = read_request(rd, q, where + ".request");
    if ((t.from_request || t.request) && t.request_start)
        rd.fail(n, where, "a request-start case has no call to hold request input");
    if (n["expect"])
        t.expect = read_verdict(rd, n["expect"], where + ".expect");
    else if (rule_id != 0) {
        t.expect.chain_id = static_cast<int>(rule_id);
        t.expect.result = 1;
    } else
        rd.fail(n, where, "missing key \"expect\"");
    return t;
}

void read_tests(reader &rd, sources_state &st, const YAML::Node &n, const char *key)
{
    for_each_item(rd, n, key, [&](const YAML::Node &item, const std::string &at) {
        st.set.tests.push_back(read_case(rd, item, at, rd.file_ + " " + at, 0));
    });
}

} // namespace qorv::rules_build::source
