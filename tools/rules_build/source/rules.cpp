// The reader of the key `rules`, and of one rule (an item of `rules`, or of
// a script rule file's `rules`): its flow test, its mode against its id, its
// parameter and script tests, where it applies, its false positives and its
// own test cases.
#include "tools/rules_build/source/keys.h"

namespace qorv::rules_build::source {

namespace {

// Bits of a rule's flags.
constexpr int32_t flag_target_script = 1; // a target parameter counts unless the script is a target
constexpr int32_t flag_target_param = 2;  // no match when a parameter is a target path
constexpr int32_t flag_target_param_write = 4; // the same, except fopen for reading
constexpr int32_t flag_request_start = 8;      // tried only at the start of a request

// Whether the rule's flags name request_start (such a rule needs no flow test).
bool is_request_start_rule(reader &rd, const YAML::Node &n, const std::string &at)
{
    if (!n["flags"])
        return false;
    for (const std::string &f : rd.texts(n["flags"], at + " flags"))
        if (f == "request_start")
            return true;
    return false;
}

// `from_request: true` on a rule: the current call (the flow's newest
// code) must hold a request value. A chain marks its newest step where
// it is read; a prefix or first code is marked here.
void mark_newest(reader &rd, const YAML::Node &n, const std::string &at, b::rule &r,
                 bool request_start)
{
    const YAML::Node f = n["from_request"];
    if (request_start)
        rd.fail(f, at + " from_request", "a request-start rule has no call to hold request input");
    if (n["flow"])
        rd.fail(f, at + " from_request",
                "cannot be added to a flow expression: test the marked (upper-case) code in "
                "the expression itself");
    char *code = n["prefix"] ? &(*r.prefix)[0] : n["first"] ? &r.first_char : nullptr;
    if (code == nullptr)
        return; // a chain, marked by read_chain()
    std::string why;
    std::optional<char> m = marked_code(*code, rd.dict_->codes, why);
    if (!m)
        rd.fail(f, at + " from_request", why);
    *code = *m;
}

// The flow test: one of flow, prefix, first and chain (none for a
// request-start rule), and `from_request` on it.
void read_flow_test(reader &rd, const YAML::Node &n, const std::string &at, b::rule &r,
                    std::vector<chain_note> &chains)
{
    int flow_tests = 0;
    for (const char *k : {"flow", "prefix", "first", "chain"})
        flow_tests += n[k] ? 1 : 0;
    const bool request_start_rule = is_request_start_rule(rd, n, at);
    if (flow_tests > 1)
        rd.fail(n, at, "give only one of flow, prefix, first and chain");
    if (flow_tests == 0 && !request_start_rule)
        rd.fail(n, at, "give a flow test: flow, prefix, first or chain");
    const bool study = n["study"] && rd.boolean(n["study"], at + " study");
    if (n["flow"]) {
        r.flow_kind = 0;
        std::string src = rd.expression(n["flow"], at + " flow");
        r.flow.text = src;
        r.flow.re = b::regex{src, 0, study};
    } else if (n["chain"]) {
        r.flow_kind = 0;
        std::string shown;
        const bool newest = n["from_request"] &&
                            kind_of(n["from_request"]) == value_kind::boolean &&
                            rd.boolean(n["from_request"], at + " from_request");
        std::string src = read_chain(rd, n["chain"], at + " chain", &shown, newest);
        r.flow.text = src;
        r.flow.re = b::regex{src, 0, study};
        chains.push_back({r.id, shown, src});
    } else if (n["prefix"]) {
        r.flow_kind = 1;
        r.prefix = rd.text(n["prefix"], at + " prefix", false);
    } else if (n["first"]) {
        r.flow_kind = 2;
        std::string c = rd.text(n["first"], at + " first");
        if (c.size() != 1)
            rd.fail(n["first"], at + " first", "must be one character");
        r.first_char = c[0];
    }
    if (n["from_request"] && rd.boolean(n["from_request"], at + " from_request"))
        mark_newest(rd, n, at, r, request_start_rule);
}

// A rule's mode against its id: ids of the report-only range never act,
// so a rule there must say `mode: log`, and only there can it say so.
void check_mode(reader &rd, const YAML::Node &n, const std::string &at, uint64_t id)
{
    const bool log_only =
        n["mode"] && rd.choice(n["mode"], at + " mode", {"block", "log"}) == "log";
    const std::string range = "the report-only range " + std::to_string(report_only_first) +
                              "-" + std::to_string(max_rule_id);
    if (!log_only && id == no_action_id)
        rd.fail(n["id"], at,
                "id " + std::to_string(id) + " never acts (it lies in " + range +
                    "): give mode: log, or an id below " + std::to_string(report_only_first));
    if (!log_only && id >= report_only_first)
        rd.fail(n["id"], at,
                "id " + std::to_string(id) + " lies in " + range +
                    ", whose rules only report: give mode: log, or an id below " +
                    std::to_string(report_only_first));
    if (log_only && id < report_only_first)
        rd.fail(n["mode"], at + " mode",
                "a rule that only reports needs an id in " + range +
                    " (both database forms carry the mode in the id)");
}

// What the call's parameters and script must hold: mark, param_match, the
// two filters, param_suffix, script and mail.
void read_call_tests(reader &rd, const YAML::Node &n, const std::string &at, b::rule &r)
{
    if (n["mark"]) {
        std::string m = rd.choice(n["mark"], at + " mark", {"none", "mark", "mark_no_fp"});
        r.mark_mode = m == "none" ? 0 : m == "mark" ? 2 : 1;
    }
    if (n["param_match"])
        r.param_match = rd.matcher(n["param_match"], at + " param_match");
    if (n["param0_filter"])
        r.param0_filter = rd.matcher(n["param0_filter"], at + " param0_filter");
    if (n["param1_filter"])
        r.param1_filter = rd.matcher(n["param1_filter"], at + " param1_filter");
    if (n["param_suffix"])
        r.param_suffix = rd.text(n["param_suffix"], at + " param_suffix", false);
    if (const YAML::Node s = n["script"]) {
        rd.check_keys(s, at + " script", {"suffix", "pattern"});
        if (s["suffix"] && s["pattern"])
            rd.fail(s, at + " script", "give either suffix or pattern");
        if (s["suffix"]) {
            r.script_kind = 1;
            r.script_text = rd.text(s["suffix"], at + " script.suffix", false);
        } else if (s["pattern"]) {
            r.script_kind = 2;
            r.script_re =
                b::regex{rd.expression(s["pattern"], at + " script.pattern"), 0, false};
        } else
            rd.fail(s, at + " script", "give suffix or pattern");
    }
    if (n["mail"])
        r.mail_heuristic = rd.boolean(n["mail"], at + " mail") ? 1 : 0;
}

// Where and how the rule applies: level, functions, action_mode, type,
// param_paths and flags.
void read_scope(reader &rd, const YAML::Node &n, const std::string &at, b::rule &r)
{
    if (n["level"])
        r.level =
            static_cast<int32_t>(rd.integer(n["level"], at + " level", INT32_MIN, INT32_MAX));
    if (n["functions"]) {
        r.funcs = rd.texts(n["functions"], at + " functions", false);
        for (std::string &f : *r.funcs)
            f = php_name_key(f);
        r.funcs_only = 1;
    }
    if (n["action_mode"]) {
        int64_t a = rd.integer(n["action_mode"], at + " action_mode", 0, 4);
        if (a != 0 && a != 1 && a != 4)
            rd.fail(n["action_mode"], at + " action_mode", "must be 0, 1 or 4");
        r.action_mode = static_cast<int32_t>(a);
    }
    if (n["type"]) {
        std::string t = rd.choice(n["type"], at + " type",
                                  {"chain", "danger_file", "danger_file_or_excluded"});
        r.rule_type = t == "chain" ? 0 : t == "danger_file" ? 1 : 2;
    }
    if (n["param_paths"]) {
        r.param_paths = rd.texts(n["param_paths"], at + " param_paths", false);
        r.param_paths_only = 1;
    }
    if (n["flags"]) {
        const YAML::Node f = n["flags"];
        for (size_t i = 0; i < f.size(); ++i) {
            std::string name = rd.choice(
                f[i], at + " flags",
                {"target_script", "target_param", "target_param_write", "request_start"});
            int bit = name == "target_script"        ? flag_target_script
                      : name == "target_param"       ? flag_target_param
                      : name == "target_param_write" ? flag_target_param_write
                                                     : flag_request_start;
            if (r.flags & bit)
                rd.fail(f[i], at + " flags", "flag \"" + name + "\" given twice");
            r.flags |= bit;
        }
    }
}

// The rule's own cases; a bad case is reported and the others are read.
void read_rule_cases(reader &rd, const YAML::Node &cases, const std::string &at, uint64_t id,
                     std::vector<test_case> &tests)
{
    rd.expect_kind(cases, at + " tests", value_kind::list);
    for (size_t i = 0; i < cases.size(); ++i) {
        const std::string label = at + ", case " + std::to_string(i + 1);
        guarded(rd, [&] {
            tests.push_back(
                read_case(rd, cases[i], at + " tests[" + std::to_string(i) + "]", label, id));
        });
    }
}

} // namespace

b::rule read_rule(reader &rd, const YAML::Node &n, const std::string &where,
                  std::vector<chain_note> &chains, std::vector<test_case> &tests)
{
    rd.expect_kind(n, where, value_kind::mapping);
    if (!n["id"])
        rd.fail(n, where, "missing key \"id\"");
    b::rule r;
    r.id = static_cast<uint64_t>(rd.integer(n["id"], where + ".id", 1, max_rule_id));
    rd.ids_seen_.insert(r.id);
    const std::string at = "rule " + std::to_string(r.id);
    rd.check_keys(n, at,
                  {"id",          "info",          "flow",          "prefix",
                   "first",       "chain",         "study",         "mark",
                   "param_match", "param0_filter", "param1_filter", "param_suffix",
                   "script",      "mail",          "level",         "functions",
                   "action_mode", "type",          "param_paths",   "flags",
                   "false_positives", "allow_slow", "from_request", "mode",
                   "tests"});
    if (const YAML::Node slow = n["allow_slow"])
        if (rd.boolean(slow, at + ".allow_slow"))
            rd.allow_slow_.insert(r.id);
    if (const YAML::Node info = n["info"]) {
        if (kind_of(info) == value_kind::integer)
            r.info = static_cast<uint64_t>(rd.integer(info, at + " info", 0, INT64_MAX));
        else
            r.info_text = rd.text(info, at + " info");
    }
    read_flow_test(rd, n, at, r, chains);
    check_mode(rd, n, at, r.id);
    read_call_tests(rd, n, at, r);
    read_scope(rd, n, at, r);
    if (n["false_positives"])
        r.fps = read_fp_list(rd, n["false_positives"], at + " false_positives");
    if (const YAML::Node cases = n["tests"])
        read_rule_cases(rd, cases, at, r.id, tests);
    return r;
}

void read_rules(reader &rd, sources_state &st, const YAML::Node &n, const char *key)
{
    for_each_item(rd, n, key, [&](const YAML::Node &item, const std::string &at) {
        b::rule r = read_rule(rd, item, at, st.set.chains, st.set.tests);
        st.rule_places.push_back({r.id, rd.file_, item.Mark(), at});
        st.set.rule_at.emplace(r.id,
                               place{rd.file_, item.Mark().line + 1, item.Mark().column + 1});
        st.set.db.rules.push_back(std::move(r));
    });
}

} // namespace qorv::rules_build::source
