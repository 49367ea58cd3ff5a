#include "tools/rules_build/source.h"

#include "tools/rules_build/bounded_read.h"
#include "tools/rules_build/slow_rules.h"
#include "tools/rules_build/yaml_value.h"

#include "qorv/queue_buffer.h"
#include "qorv/rules_layout.h"

#include <pcre.h>
#include <yaml-cpp/yaml.h>

#include <atomic>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <stdexcept>
#include <thread>
#include <tuple>

namespace qorv::rules_build {

namespace b = qorv::builder;

std::string place::text() const
{
    return file + ":" + std::to_string(line) + ":" + std::to_string(column);
}

namespace {

constexpr const char *any_calls = "...";
constexpr const char *any_code = "(?:[^|]\\|)*";
constexpr int64_t max_rule_id = INT32_MAX;

// Bits of a rule's flags.
constexpr int32_t flag_target_script = 1; // a target parameter counts unless the script is a target
constexpr int32_t flag_target_param = 2;  // no match when a parameter is a target path
constexpr int32_t flag_target_param_write = 4; // the same, except fopen for reading
constexpr int32_t flag_request_start = 8;      // tried only at the start of a request

// PHP compares the names of functions, classes and methods without regard to
// ASCII case, and the extension reports them in lower case: the databases
// hold them so, and every name of a source is compared so.
std::string php_name_key(std::string s)
{
    for (char &c : s)
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    return s;
}

// A PHP label: a letter, "_" or a byte above 0x7f, then also digits.
size_t php_label_end(const std::string &s, size_t at)
{
    auto start = [](unsigned char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || c >= 0x80;
    };
    if (at >= s.size() || !start(static_cast<unsigned char>(s[at])))
        return std::string::npos;
    while (at < s.size() && (start(static_cast<unsigned char>(s[at])) ||
                             (s[at] >= '0' && s[at] <= '9')))
        ++at;
    return at;
}

// A function name (labels joined by "\\" for a namespace) or Class::method,
// the class named as a function is and the method a plain label.
bool php_callable_name(const std::string &s)
{
    size_t at = 0;
    for (;;) {
        at = php_label_end(s, at);
        if (at == std::string::npos)
            return false;
        if (at == s.size())
            return true;
        if (s[at] == '\\') {
            ++at;
            continue;
        }
        if (s.compare(at, 2, "::") != 0)
            return false;
        at = php_label_end(s, at + 2);
        return at == s.size();
    }
}

// A problem with one item; caught where the item is read so that reading goes on.
struct bad_item {
    YAML::Mark mark;
    std::string where;
    std::string what;
};

struct func_entry {
    std::string name;
    char code = 0;
};

// Names and codes of both dictionaries, for chain translation.
struct dictionary {
    std::vector<std::pair<std::string, char>> code_of;
    std::string codes;
};

class reader {
public:
    reader(std::vector<std::string> &errors) : errors_(errors) {}

    void report(const std::string &file, const YAML::Mark &m, const std::string &where,
                const std::string &what)
    {
        place p{file, m.line + 1, m.column + 1};
        errors_.push_back(p.text() + ": " + cut_message(where, 120) + ": " + cut_message(what));
    }
    void report(const bad_item &e) { report(file_, e.mark, e.where, e.what); }
    bool failed() const { return !errors_.empty(); }

    std::vector<std::string> &errors_;
    std::string file_;
    const dictionary *dict_ = nullptr;
    // Rule ids named by whitelists, checked once every rule is known.
    struct wl_ref {
        std::string file;
        YAML::Mark mark;
        std::string where;
        uint32_t id;
    };
    std::vector<wl_ref> wl_refs_;
    // Ids of every rule read, including rules with a problem of their own.
    std::set<uint64_t> ids_seen_;
    // Rules whose slow expressions are built anyway (allow_slow: true).
    std::set<uint64_t> allow_slow_;

    // --- value readers; each throws bad_item ---

    [[noreturn]] void fail(const YAML::Node &n, const std::string &where, const std::string &what)
    {
        throw bad_item{n.Mark(), where, what};
    }

    void expect_kind(const YAML::Node &n, const std::string &where, value_kind want)
    {
        value_kind k = kind_of(n);
        if (k != want)
            fail(n, where, std::string("expected ") + kind_name(want) + ", found " + kind_name(k));
    }

    // Checks a mapping's keys: each known, none twice.
    void check_keys(const YAML::Node &n, const std::string &where,
                    std::initializer_list<const char *> known)
    {
        expect_kind(n, where, value_kind::mapping);
        std::set<std::string> seen;
        for (auto it = n.begin(); it != n.end(); ++it) {
            const YAML::Node k = it->first;
            if (kind_of(k) != value_kind::text)
                fail(k, where, "a key must be a text");
            const std::string &key = k.Scalar();
            bool ok = false;
            for (const char *c : known)
                ok = ok || key == c;
            if (!ok)
                fail(k, where, "unknown key \"" + key + "\"");
            if (!seen.insert(key).second)
                fail(k, where, "key \"" + key + "\" given twice");
        }
    }

    std::string text(const YAML::Node &n, const std::string &where, bool allow_empty = true)
    {
        expect_kind(n, where, value_kind::text);
        if (!allow_empty && n.Scalar().empty())
            fail(n, where, "must not be empty");
        return n.Scalar();
    }

    int64_t integer(const YAML::Node &n, const std::string &where, int64_t lo, int64_t hi)
    {
        expect_kind(n, where, value_kind::integer);
        errno = 0;
        char *end = nullptr;
        long long v = std::strtoll(n.Scalar().c_str(), &end, 10);
        if (errno == ERANGE || v < lo || v > hi)
            fail(n, where, "must be from " + std::to_string(lo) + " to " + std::to_string(hi));
        return v;
    }

    bool boolean(const YAML::Node &n, const std::string &where)
    {
        expect_kind(n, where, value_kind::boolean);
        const char c = n.Scalar()[0];
        return c == 't' || c == 'T';
    }

    std::vector<std::string> texts(const YAML::Node &n, const std::string &where,
                                   bool allow_empty = true)
    {
        expect_kind(n, where, value_kind::list);
        std::vector<std::string> out;
        for (size_t i = 0; i < n.size(); ++i)
            out.push_back(text(n[i], where + "[" + std::to_string(i) + "]", allow_empty));
        return out;
    }

    std::string choice(const YAML::Node &n, const std::string &where,
                       std::initializer_list<const char *> values)
    {
        std::string s = text(n, where);
        std::string all;
        for (const char *v : values) {
            if (s == v)
                return s;
            all += std::string(all.empty() ? "" : ", ") + v;
        }
        fail(n, where, "\"" + s + "\" is none of " + all);
    }

    // An expression: compiled here for the message and offset of a bad one.
    std::string expression(const YAML::Node &n, const std::string &where)
    {
        std::string src = text(n, where, false);
        const char *msg = nullptr;
        int off = 0;
        pcre *re = pcre_compile(src.c_str(), 0, &msg, &off, nullptr);
        if (re == nullptr)
            fail(n, where,
                 "expression does not compile: " + std::string(msg ? msg : "?") + " at offset " +
                     std::to_string(off));
        pcre_free(re);
        if (src.find('\0') != std::string::npos)
            fail(n, where, "expression holds a NUL byte");
        return src;
    }

    // A list of function names, oldest first, with "..." between any two.
    // A step is a name, or {name: NAME, from_request: true} for a call that
    // held a request value; `newest_from_request` marks the newest call.
    std::string chain(const YAML::Node &n, const std::string &where, std::string *shown,
                      bool newest_from_request = false)
    {
        if (n.IsSequence() && n.size() > QORV_QUEUE_MAX_CODES)
            fail(n, where,
                 "a chain of " + std::to_string(n.size()) +
                     " steps is longer than any flow (at most " +
                     std::to_string(QORV_QUEUE_MAX_CODES) + " calls)");
        std::vector<std::string> names;
        std::vector<bool> marked;
        steps(n, where, names, marked);
        for (size_t i = names.size(); newest_from_request && i-- > 0;)
            if (names[i] != any_calls) {
                marked[i] = true;
                break;
            }
        bool any_name = false;
        for (const std::string &s : names)
            any_name = any_name || s != any_calls;
        if (!any_name)
            fail(n, where, "a chain names at least one function");
        std::string joined;
        for (size_t i = 0; i < names.size(); ++i)
            joined += (joined.empty() ? "" : " ") + names[i] + (marked[i] ? "(from request)" : "");
        if (shown)
            *shown = joined;
        std::string expr;
        try {
            expr = chain_expression(names, dict_->code_of, dict_->codes, &marked);
        } catch (const std::invalid_argument &e) {
            fail(n, where, e.what());
        }
        const char *msg = nullptr;
        int off = 0;
        pcre *re = pcre_compile(expr.c_str(), 0, &msg, &off, nullptr);
        if (re == nullptr)
            fail(n, where, "the chain's expression does not compile: " + std::string(msg ? msg : "?"));
        pcre_free(re);
        return expr;
    }

    void steps(const YAML::Node &n, const std::string &where, std::vector<std::string> &names,
               std::vector<bool> &marked)
    {
        expect_kind(n, where, value_kind::list);
        for (size_t i = 0; i < n.size(); ++i) {
            const std::string at = where + "[" + std::to_string(i) + "]";
            if (kind_of(n[i]) != value_kind::mapping) {
                names.push_back(text(n[i], at, false));
                marked.push_back(false);
                continue;
            }
            check_keys(n[i], at, {"name", "from_request"});
            if (!n[i]["name"])
                fail(n[i], at, "missing key \"name\"");
            names.push_back(text(n[i]["name"], at + ".name", false));
            if (names.back() == any_calls)
                fail(n[i], at, "\"...\" is no call");
            marked.push_back(n[i]["from_request"] &&
                             boolean(n[i]["from_request"], at + ".from_request"));
        }
    }

    // Flow given as codes ("e|b|") or as function names, oldest first (a
    // step {name, from_request: true} is the marked code).
    std::string flow_of_case(const YAML::Node &n, const std::string &where)
    {
        if (kind_of(n) == value_kind::text)
            return n.Scalar();
        std::vector<std::string> names;
        std::vector<bool> marked;
        steps(n, where, names, marked);
        std::string flow;
        for (size_t i = 0; i < names.size(); ++i) {
            const std::string &name = names[i];
            char code = 0;
            for (const auto &[fn, c] : dict_->code_of)
                if (fn == php_name_key(name))
                    code = c;
            if (code == 0)
                fail(n, where, "function \"" + name + "\" is not in the function dictionary");
            if (marked[i]) {
                std::string why;
                std::optional<char> m = marked_code(code, dict_->codes, why);
                if (!m)
                    fail(n, where, "from_request on \"" + name + "\": " + why);
                code = *m;
            }
            flow = std::string(1, code) + "|" + flow;
        }
        return flow;
    }

    b::text_matcher matcher(const YAML::Node &n, const std::string &where)
    {
        check_keys(n, where, {"prefix", "pattern"});
        if (n["prefix"] && n["pattern"])
            fail(n, where, "give either prefix or pattern");
        if (n["prefix"])
            return b::text_matcher::literal(text(n["prefix"], where + ".prefix", false));
        if (n["pattern"])
            return b::text_matcher::expression(expression(n["pattern"], where + ".pattern"));
        fail(n, where, "give prefix or pattern");
    }

    // False-positive items: script suffix and its entries.
    b::fp_list fp_list(const YAML::Node &n, const std::string &where)
    {
        expect_kind(n, where, value_kind::list);
        b::fp_list list;
        std::set<std::string> scripts;
        for (size_t i = 0; i < n.size(); ++i) {
            const YAML::Node item = n[i];
            const std::string at = where + "[" + std::to_string(i) + "]";
            check_keys(item, at, {"script", "flows", "chains", "request_start"});
            if (!item["script"])
                fail(item, at, "missing key \"script\"");
            b::fp_item fp;
            fp.script = text(item["script"], at + ".script", false);
            if (!scripts.insert(fp.script).second)
                fail(item["script"], at + ".script", "script \"" + fp.script + "\" listed twice");
            if (item["request_start"] && boolean(item["request_start"], at + ".request_start")) {
                b::rule e;
                e.flow.text = "A"; // an entry for the request start (empty flow)
                fp.entries.push_back(e);
            }
            auto add = [&](const std::string &expr) {
                b::rule e;
                // The entry's text must be set and must not begin with "A".
                e.flow.text = "flow " + expr;
                e.flow.re = b::regex{expr, 0, false};
                fp.entries.push_back(e);
            };
            if (item["flows"]) {
                const YAML::Node flows = item["flows"];
                expect_kind(flows, at + ".flows", value_kind::list);
                for (size_t j = 0; j < flows.size(); ++j)
                    add(expression(flows[j], at + ".flows[" + std::to_string(j) + "]"));
            }
            if (item["chains"]) {
                const YAML::Node chains = item["chains"];
                expect_kind(chains, at + ".chains", value_kind::list);
                for (size_t j = 0; j < chains.size(); ++j)
                    add(chain(chains[j], at + ".chains[" + std::to_string(j) + "]", nullptr));
            }
            if (fp.entries.empty())
                fail(item, at, "give flows, chains or request_start");
            list.items.push_back(std::move(fp));
        }
        return list;
    }

    expected_verdict verdict(const YAML::Node &n, const std::string &where)
    {
        check_keys(n, where, {"recognizer", "chain_id", "result", "action"});
        expected_verdict v;
        if (n["recognizer"])
            v.recognizer = static_cast<int>(integer(n["recognizer"], where + ".recognizer", 0, 5));
        if (n["chain_id"])
            v.chain_id =
                static_cast<int>(integer(n["chain_id"], where + ".chain_id", 0, max_rule_id));
        if (n["result"])
            v.result = static_cast<int>(integer(n["result"], where + ".result", 0, 1));
        if (n["action"])
            v.action = static_cast<int>(integer(n["action"], where + ".action", 0, 2));
        if (!v.recognizer && !v.chain_id && !v.result && !v.action)
            fail(n, where, "expect names at least one of recognizer, chain_id, result, action");
        return v;
    }

    // A test case; `rule_id` non-zero for a rule's own case (expect may then be left out).
    test_case test(const YAML::Node &n, const std::string &where, const std::string &label,
                   uint64_t rule_id)
    {
        check_keys(n, where,
                   {"name", "function", "flow", "script", "params", "level", "function_id",
                    "application", "request_start", "marked", "from_request", "request",
                    "expect"});
        test_case t;
        t.where = place{file_, n.Mark().line + 1, n.Mark().column + 1};
        t.rule_id = rule_id;
        t.label = n["name"] ? label + " \"" + text(n["name"], where + ".name") + "\"" : label;
        t.request_start =
            n["request_start"] && boolean(n["request_start"], where + ".request_start");
        if (n["function"])
            t.function = php_name_key(text(n["function"], where + ".function", false));
        else if (!t.request_start)
            fail(n, where, "missing key \"function\"");
        if (n["flow"])
            t.flow = flow_of_case(n["flow"], where + ".flow");
        if (t.flow.empty() && !t.request_start)
            fail(n, where, "a case needs a flow that is not empty");
        if (n["script"])
            t.script = text(n["script"], where + ".script", false);
        if (n["params"])
            t.params = texts(n["params"], where + ".params");
        if (t.params.size() > 10)
            fail(n["params"], where + ".params", "at most 10 parameters");
        if (n["marked"])
            t.marked = texts(n["marked"], where + ".marked", false);
        if (n["level"])
            t.level =
                static_cast<int32_t>(integer(n["level"], where + ".level", INT32_MIN, INT32_MAX));
        if (n["function_id"])
            t.function_id = static_cast<int32_t>(
                integer(n["function_id"], where + ".function_id", 0, INT32_MAX));
        if (n["application"])
            t.application = text(n["application"], where + ".application", false);
        t.from_request = n["from_request"] && boolean(n["from_request"], where + ".from_request");
        if (const YAML::Node q = n["request"]) {
            const std::string at = where + ".request";
            check_keys(q, at, {"get", "post", "cookie", "body", "uri", "headers"});
            test_case::request_values v;
            for (const char *k : {"get", "post"})
                if (q[k])
                    v.queries.push_back(text(q[k], at + "." + k));
            if (q["cookie"])
                v.cookies.push_back(text(q["cookie"], at + ".cookie"));
            for (const char *k : {"body", "uri"})
                if (q[k])
                    v.whole.push_back(text(q[k], at + "." + k));
            if (const YAML::Node h = q["headers"]) {
                expect_kind(h, at + ".headers", value_kind::mapping);
                for (auto it = h.begin(); it != h.end(); ++it)
                    v.whole.push_back(text(it->second, at + ".headers." + it->first.Scalar()));
            }
            t.request = std::move(v);
        }
        if ((t.from_request || t.request) && t.request_start)
            fail(n, where, "a request-start case has no call to hold request input");
        if (n["expect"])
            t.expect = verdict(n["expect"], where + ".expect");
        else if (rule_id != 0) {
            t.expect.chain_id = static_cast<int>(rule_id);
            t.expect.result = 1;
        } else
            fail(n, where, "missing key \"expect\"");
        return t;
    }

    // `from_request: true` on a rule: the current call (the flow's newest
    // code) must hold a request value. A chain marks its newest step where
    // it is read; a prefix or first code is marked here.
    void mark_newest(const YAML::Node &n, const std::string &at, b::rule &r, bool request_start)
    {
        const YAML::Node f = n["from_request"];
        if (request_start)
            fail(f, at + " from_request", "a request-start rule has no call to hold request input");
        if (n["flow"])
            fail(f, at + " from_request",
                 "cannot be added to a flow expression: test the marked (upper-case) code in "
                 "the expression itself");
        char *code = n["prefix"] ? &(*r.prefix)[0] : n["first"] ? &r.first_char : nullptr;
        if (code == nullptr)
            return; // a chain, marked by chain()
        std::string why;
        std::optional<char> m = marked_code(*code, dict_->codes, why);
        if (!m)
            fail(f, at + " from_request", why);
        *code = *m;
    }

    // A rule's mode against its id: ids of the report-only range never act,
    // so a rule there must say `mode: log`, and only there can it say so.
    void check_mode(const YAML::Node &n, const std::string &at, uint64_t id, bool log_only)
    {
        const std::string range = "the report-only range " + std::to_string(report_only_first) +
                                  "-" + std::to_string(max_rule_id);
        if (!log_only && id == no_action_id)
            fail(n["id"], at,
                 "id " + std::to_string(id) +
                     " never acts (it lies in " + range +
                     "): give mode: log, or an id below " + std::to_string(report_only_first));
        if (!log_only && id >= report_only_first)
            fail(n["id"], at,
                 "id " + std::to_string(id) + " lies in " + range +
                     ", whose rules only report: give mode: log, or an id below " +
                     std::to_string(report_only_first));
        if (log_only && id < report_only_first)
            fail(n["mode"], at + " mode",
                 "a rule that only reports needs an id in " + range +
                     " (both database forms carry the mode in the id)");
    }

    // A rule; chain translations are noted in `chains`, cases appended to `tests`.
    b::rule rule(const YAML::Node &n, const std::string &where, std::vector<chain_note> &chains,
                 std::vector<test_case> &tests)
    {
        expect_kind(n, where, value_kind::mapping);
        if (!n["id"])
            fail(n, where, "missing key \"id\"");
        b::rule r;
        r.id = static_cast<uint64_t>(integer(n["id"], where + ".id", 1, max_rule_id));
        ids_seen_.insert(r.id);
        const std::string at = "rule " + std::to_string(r.id);
        check_keys(n, at,
                   {"id",
                    "info",
                    "flow",
                    "prefix",
                    "first",
                    "chain",
                    "study",
                    "mark",
                    "param_match",
                    "param0_filter",
                    "param1_filter",
                    "param_suffix",
                    "script",
                    "mail",
                    "level",
                    "functions",
                    "action_mode",
                    "type",
                    "param_paths",
                    "flags",
                    "false_positives",
                    "allow_slow",
                    "from_request",
                    "mode",
                    "tests"});
        if (const YAML::Node slow = n["allow_slow"])
            if (boolean(slow, at + ".allow_slow"))
                allow_slow_.insert(r.id);

        if (const YAML::Node info = n["info"]) {
            if (kind_of(info) == value_kind::integer)
                r.info = static_cast<uint64_t>(integer(info, at + " info", 0, INT64_MAX));
            else
                r.info_text = text(info, at + " info");
        }

        int flow_tests = 0;
        for (const char *k : {"flow", "prefix", "first", "chain"})
            flow_tests += n[k] ? 1 : 0;
        const bool request_start_rule = [&] {
            if (!n["flags"])
                return false;
            for (const std::string &f : texts(n["flags"], at + " flags"))
                if (f == "request_start")
                    return true;
            return false;
        }();
        if (flow_tests > 1)
            fail(n, at, "give only one of flow, prefix, first and chain");
        if (flow_tests == 0 && !request_start_rule)
            fail(n, at, "give a flow test: flow, prefix, first or chain");
        const bool study = n["study"] && boolean(n["study"], at + " study");
        if (n["flow"]) {
            r.flow_kind = 0;
            std::string src = expression(n["flow"], at + " flow");
            r.flow.text = src;
            r.flow.re = b::regex{src, 0, study};
        } else if (n["chain"]) {
            r.flow_kind = 0;
            std::string shown;
            const bool newest = n["from_request"] && kind_of(n["from_request"]) == value_kind::boolean &&
                                boolean(n["from_request"], at + " from_request");
            std::string src = chain(n["chain"], at + " chain", &shown, newest);
            r.flow.text = src;
            r.flow.re = b::regex{src, 0, study};
            chains.push_back({r.id, shown, src});
        } else if (n["prefix"]) {
            r.flow_kind = 1;
            r.prefix = text(n["prefix"], at + " prefix", false);
        } else if (n["first"]) {
            r.flow_kind = 2;
            std::string c = text(n["first"], at + " first");
            if (c.size() != 1)
                fail(n["first"], at + " first", "must be one character");
            r.first_char = c[0];
        }

        if (n["from_request"] && boolean(n["from_request"], at + " from_request"))
            mark_newest(n, at, r, request_start_rule);
        const bool log_only =
            n["mode"] && choice(n["mode"], at + " mode", {"block", "log"}) == "log";
        check_mode(n, at, r.id, log_only);
        if (n["mark"]) {
            std::string m = choice(n["mark"], at + " mark", {"none", "mark", "mark_no_fp"});
            r.mark_mode = m == "none" ? 0 : m == "mark" ? 2 : 1;
        }
        if (n["param_match"])
            r.param_match = matcher(n["param_match"], at + " param_match");
        if (n["param0_filter"])
            r.param0_filter = matcher(n["param0_filter"], at + " param0_filter");
        if (n["param1_filter"])
            r.param1_filter = matcher(n["param1_filter"], at + " param1_filter");
        if (n["param_suffix"])
            r.param_suffix = text(n["param_suffix"], at + " param_suffix", false);
        if (const YAML::Node s = n["script"]) {
            check_keys(s, at + " script", {"suffix", "pattern"});
            if (s["suffix"] && s["pattern"])
                fail(s, at + " script", "give either suffix or pattern");
            if (s["suffix"]) {
                r.script_kind = 1;
                r.script_text = text(s["suffix"], at + " script.suffix", false);
            } else if (s["pattern"]) {
                r.script_kind = 2;
                r.script_re = b::regex{expression(s["pattern"], at + " script.pattern"), 0, false};
            } else
                fail(s, at + " script", "give suffix or pattern");
        }
        if (n["mail"])
            r.mail_heuristic = boolean(n["mail"], at + " mail") ? 1 : 0;
        if (n["level"])
            r.level =
                static_cast<int32_t>(integer(n["level"], at + " level", INT32_MIN, INT32_MAX));
        if (n["functions"]) {
            r.funcs = texts(n["functions"], at + " functions", false);
            for (std::string &f : *r.funcs)
                f = php_name_key(f);
            r.funcs_only = 1;
        }
        if (n["action_mode"]) {
            int64_t a = integer(n["action_mode"], at + " action_mode", 0, 4);
            if (a != 0 && a != 1 && a != 4)
                fail(n["action_mode"], at + " action_mode", "must be 0, 1 or 4");
            r.action_mode = static_cast<int32_t>(a);
        }
        if (n["type"]) {
            std::string t = choice(n["type"], at + " type",
                                   {"chain", "danger_file", "danger_file_or_excluded"});
            r.rule_type = t == "chain" ? 0 : t == "danger_file" ? 1 : 2;
        }
        if (n["param_paths"]) {
            r.param_paths = texts(n["param_paths"], at + " param_paths", false);
            r.param_paths_only = 1;
        }
        if (n["flags"]) {
            const YAML::Node f = n["flags"];
            for (size_t i = 0; i < f.size(); ++i) {
                std::string name = choice(
                    f[i], at + " flags",
                    {"target_script", "target_param", "target_param_write", "request_start"});
                int bit = name == "target_script"        ? flag_target_script
                          : name == "target_param"       ? flag_target_param
                          : name == "target_param_write" ? flag_target_param_write
                                                         : flag_request_start;
                if (r.flags & bit)
                    fail(f[i], at + " flags", "flag \"" + name + "\" given twice");
                r.flags |= bit;
            }
        }
        if (n["false_positives"])
            r.fps = fp_list(n["false_positives"], at + " false_positives");
        if (const YAML::Node cases = n["tests"]) {
            expect_kind(cases, at + " tests", value_kind::list);
            for (size_t i = 0; i < cases.size(); ++i) {
                const std::string label = at + ", case " + std::to_string(i + 1);
                try {
                    tests.push_back(
                        test(cases[i], at + " tests[" + std::to_string(i) + "]", label, r.id));
                } catch (const bad_item &e) {
                    report(e);
                }
            }
        }
        return r;
    }

    whitelist_file whitelist(const YAML::Node &n, const std::string &where, bool named)
    {
        if (named)
            check_keys(n, where, {"name", "version", "entries"});
        else
            check_keys(n, where, {"version", "entries"});
        whitelist_file w;
        if (n["version"]) {
            int64_t v = integer(n["version"], where + ".version", 3, 4);
            w.version = static_cast<int>(v);
        }
        if (!n["entries"])
            fail(n, where, "missing key \"entries\"");
        const YAML::Node entries = n["entries"];
        expect_kind(entries, where + ".entries", value_kind::list);
        std::set<std::string> seen;
        for (size_t i = 0; i < entries.size(); ++i) {
            const YAML::Node e = entries[i];
            const std::string at = where + ".entries[" + std::to_string(i) + "]";
            check_keys(e, at, {"script", "rules"});
            if (!e["script"] || !e["rules"])
                fail(e, at, "an entry needs script and rules");
            b::wl_record rec;
            rec.name = text(e["script"], at + ".script");
            if (!seen.insert(rec.name).second)
                fail(e["script"], at + ".script", "script \"" + rec.name + "\" listed twice");
            if (rec.name.size() > (w.version == 3 ? 4096u : 65534u))
                fail(e["script"], at + ".script", "script name too long for this version");
            const YAML::Node ids = e["rules"];
            expect_kind(ids, at + ".rules", value_kind::list);
            if (ids.size() > (w.version == 3 ? 32u : 255u))
                fail(ids, at + ".rules",
                     w.version == 3 ? "at most 32 rule ids in version 3" : "at most 255 rule ids");
            for (size_t j = 0; j < ids.size(); ++j) {
                const std::string jat = at + ".rules[" + std::to_string(j) + "]";
                rec.ids.push_back(static_cast<uint32_t>(integer(ids[j], jat, 1, max_rule_id)));
                wl_refs_.push_back({file_, ids[j].Mark(), jat, rec.ids.back()});
            }
            w.records.push_back(std::move(rec));
        }
        return w;
    }
};

// A base name for files inside the installation directory.
bool safe_file_name(const std::string &s)
{
    return !s.empty() && s != "." && s != ".." && s.find('/') == std::string::npos &&
           s.find('\0') == std::string::npos;
}

// A name of the function dictionary, in lower case.
std::string dictionary_name(reader &rd, const YAML::Node &n, const std::string &where)
{
    std::string name = rd.text(n, where, false);
    if (name.find('\0') != std::string::npos)
        rd.fail(n, where, "a function name cannot hold a NUL byte");
    if (!php_callable_name(name))
        rd.fail(n, where, "\"" + name + "\" is neither a function name nor Class::method");
    return php_name_key(name);
}

template <typename F>
void guarded(reader &rd, F &&f)
{
    try {
        f();
    } catch (const bad_item &e) {
        rd.report(e);
    }
}

// Per file: positions of rules for later checks.
struct rule_place {
    uint64_t id;
    std::string file;
    YAML::Mark mark;
    std::string where;
};

} // namespace

std::optional<char> marked_code(char code, const std::string &codes_in_use, std::string &why)
{
    const char upper = static_cast<char>(std::toupper(static_cast<unsigned char>(code)));
    if (upper == code || !std::islower(static_cast<unsigned char>(code))) {
        why = std::string("code \"") + code +
              "\" has no marked form (only a lower-case letter code can be marked)";
        return std::nullopt;
    }
    if (codes_in_use.find(upper) != std::string::npos) {
        why = std::string("the marked form \"") + upper + "\" of code \"" + code +
              "\" is another code of the dictionaries";
        return std::nullopt;
    }
    return upper;
}

std::string chain_expression(const std::vector<std::string> &chain,
                             const std::vector<std::pair<std::string, char>> &code_of,
                             const std::string &codes_in_use,
                             const std::vector<bool> *from_request)
{
    // Newest call first: walk the chain backwards.
    std::string expr;
    bool gap = false; // "..." seen since the last name
    bool started = false;
    for (auto it = chain.rbegin(); it != chain.rend(); ++it) {
        const bool marked =
            from_request != nullptr && (*from_request)[size_t(chain.rend() - it) - 1];
        if (*it == any_calls) {
            gap = true;
            continue;
        }
        char code = 0;
        for (const auto &[name, c] : code_of)
            if (name == php_name_key(*it))
                code = c;
        if (code == 0)
            throw std::invalid_argument("function \"" + *it +
                                        "\" is not in the function dictionary");
        if (gap)
            expr += any_code;
        gap = false;
        started = true;
        const unsigned char uc = static_cast<unsigned char>(code);
        const char upper = static_cast<char>(std::toupper(uc));
        auto lit = [](char c) {
            return std::isalnum(static_cast<unsigned char>(c)) ? std::string(1, c)
                                                               : "\\" + std::string(1, c);
        };
        if (marked) {
            std::string why;
            if (!marked_code(code, codes_in_use, why))
                throw std::invalid_argument("from_request on \"" + *it + "\": " + why);
            expr += lit(upper);
        } else if (upper != code && codes_in_use.find(upper) == std::string::npos)
            expr += "[" + lit(code) + lit(upper) + "]";
        else
            expr += lit(code);
        expr += "\\|";
    }
    (void)started;
    return expr;
}

std::optional<std::string>
chain_of_expression(const std::string &e, const std::vector<std::pair<char, std::string>> &name_of)
{
    const std::string any = any_code;
    std::vector<std::string> newest_first;
    size_t i = 0;
    auto name = [&](char c) -> std::optional<std::string> {
        for (const auto &[code, n] : name_of)
            if (code == c)
                return n;
        return std::nullopt;
    };
    auto code_at = [&](size_t &p) -> std::optional<char> {
        if (p < e.size() && e[p] == '\\' && p + 1 < e.size()) {
            p += 2;
            return e[p - 1];
        }
        if (p < e.size() && std::isalnum(static_cast<unsigned char>(e[p])))
            return e[p++];
        return std::nullopt;
    };
    while (i < e.size()) {
        if (e.compare(i, any.size(), any) == 0) {
            newest_first.push_back(any_calls);
            i += any.size();
            continue;
        }
        std::optional<char> c;
        if (e[i] == '[') {
            size_t p = i + 1;
            c = code_at(p);
            if (!c || !code_at(p) || p >= e.size() || e[p] != ']')
                return std::nullopt;
            i = p + 1;
        } else {
            c = code_at(i);
            if (!c)
                return std::nullopt;
        }
        if (e.compare(i, 2, "\\|") != 0)
            return std::nullopt;
        i += 2;
        std::optional<std::string> n = name(*c);
        if (!n && std::isupper(static_cast<unsigned char>(*c)))
            if ((n = name(static_cast<char>(std::tolower(static_cast<unsigned char>(*c))))))
                *n += "(from request)";
        if (!n)
            return std::nullopt;
        newest_first.push_back(*n);
    }
    if (newest_first.empty())
        return std::nullopt;
    std::string out;
    for (auto it = newest_first.rbegin(); it != newest_first.rend(); ++it)
        out += (out.empty() ? "" : " ") + *it;
    return out;
}

std::optional<rules_set> read_sources(const std::vector<std::string> &files,
                                      std::vector<std::string> &errors, bool &io_failed,
                                      uint64_t max_source_size)
{
    io_failed = false;
    reader rd(errors);
    std::vector<std::pair<std::string, YAML::Node>> docs;
    for (const std::string &f : files) {
        source_text src = read_source_file(f, max_source_size);
        if (!src.error.empty()) {
            errors.push_back(src.error);
            io_failed = io_failed || src.io;
            continue;
        }
        // Aliases may repeat a text, within twice the bound of a source.
        if (std::optional<std::string> bad = check_source_shape(f, src.bytes, 2 * max_source_size)) {
            errors.push_back(*bad);
            continue;
        }
        try {
            YAML::Node root = YAML::Load(src.bytes);
            if (!root.IsMap()) {
                rd.report(f, root.Mark(), "(top)", "a rules source is a mapping");
                continue;
            }
            docs.emplace_back(f, root);
        } catch (const YAML::Exception &e) {
            rd.report(f, e.mark, "(syntax)", e.msg);
        }
    }
    if (!errors.empty())
        return std::nullopt;

    rules_set set;
    b::database &db = set.db;

    // Pass 1: the dictionaries, which chains and cases of every file use.
    dictionary dict;
    std::map<std::string, std::pair<std::string, YAML::Mark>> code_owner; // code -> name
    std::set<std::string> func_names;
    for (auto &[file, root] : docs) {
        rd.file_ = file;
        guarded(rd, [&] {
            rd.check_keys(root, "(top)",
                          {"version", "signature", "functions", "codes", "extra_functions",
                           "domain_black_list", "targets", "param_patterns", "false_positives",
                           "rules", "groups", "script_rules", "whitelist", "applications",
                           "exclude_list", "tests"});
        });
        if (root["version"])
            guarded(rd, [&] { rd.integer(root["version"], "version", 1, 1); });
        auto add_code = [&](const YAML::Node &n, const std::string &at, const std::string &name,
                            bool is_function) {
            std::string code = rd.text(n, at);
            if (code.size() != 1)
                rd.fail(n, at, "code \"" + code + "\" is not one character");
            if (code[0] == '|')
                rd.fail(n, at, "\"|\" cannot be a code");
            if (code[0] == '\0')
                rd.fail(n, at, "a NUL byte cannot be a code");
            auto [it, fresh] = code_owner.emplace(code, std::make_pair(name, n.Mark()));
            if (!fresh)
                rd.fail(n, at,
                        std::string(is_function ? "two functions with" : "") +
                            (is_function ? " one code: " : "code already used: ") + "\"" + code +
                            "\" is also the code of " + it->second.first);
            dict.code_of.emplace_back(name, code[0]);
            dict.codes += code;
            db.code_dict.emplace_back(code, name);
            return code[0];
        };
        if (const YAML::Node fns = root["functions"]) {
            guarded(rd, [&] { rd.expect_kind(fns, "functions", value_kind::list); });
            for (size_t i = 0; fns.IsSequence() && i < fns.size(); ++i) {
                const std::string at = "functions[" + std::to_string(i) + "]";
                guarded(rd, [&] {
                    const YAML::Node f = fns[i];
                    rd.check_keys(f, at, {"name", "code", "info", "param_check"});
                    if (!f["name"] || !f["code"])
                        rd.fail(f, at, "a function needs name and code");
                    std::string name = dictionary_name(rd, f["name"], at + ".name");
                    if (!func_names.insert(name).second)
                        rd.fail(f["name"], at + ".name", "function \"" + name + "\" given twice");
                    std::string info = "00";
                    if (f["info"]) {
                        info = rd.text(f["info"], at + ".info");
                        if (info.size() != 2)
                            rd.fail(f["info"], at + ".info", "info is two characters");
                    }
                    if (const YAML::Node pc = f["param_check"]) {
                        if (f["info"])
                            rd.fail(pc, at + ".param_check", "give info or param_check, not both");
                        int digit = 0;
                        for (const std::string &t : rd.texts(pc, at + ".param_check", false))
                            digit |= t == "patterns" ? 4 : t == "domains" ? 2 : -1;
                        if (digit < 0)
                            rd.fail(pc, at + ".param_check", "name patterns and/or domains");
                        info[1] = static_cast<char>('0' + digit);
                    }
                    char code = add_code(f["code"], at + ".code", name, true);
                    db.func_dict.emplace_back(name, std::string(1, code) + info);
                });
            }
        }
        if (const YAML::Node codes = root["codes"]) {
            guarded(rd, [&] { rd.expect_kind(codes, "codes", value_kind::list); });
            for (size_t i = 0; codes.IsSequence() && i < codes.size(); ++i) {
                const std::string at = "codes[" + std::to_string(i) + "]";
                guarded(rd, [&] {
                    const YAML::Node c = codes[i];
                    rd.check_keys(c, at, {"code", "name"});
                    if (!c["name"] || !c["code"])
                        rd.fail(c, at, "a code needs code and name");
                    std::string name = dictionary_name(rd, c["name"], at + ".name");
                    add_code(c["code"], at + ".code", name, false);
                });
            }
        }
    }
    if (rd.failed())
        return std::nullopt;
    rd.dict_ = &dict;

    // Pass 2: everything else.
    std::vector<rule_place> rule_places;
    bool have_sig = false, have_wl = false, have_excl = false, have_groups = false;
    std::vector<std::tuple<std::string, YAML::Node, std::string>> group_nodes;
    std::set<std::string> app_names, file_names;
    std::map<std::string, std::string> script_keys; // script map key -> rule file
    for (auto &[file, root] : docs) {
        rd.file_ = file;
        auto single = [&](const char *key, bool &seen) {
            if (root[key] && seen)
                guarded(rd, [&] { rd.fail(root[key], key, "given by more than one source"); });
            if (root[key])
                seen = true;
        };
        single("signature", have_sig);
        single("whitelist", have_wl);
        single("exclude_list", have_excl);
        if (root["signature"])
            guarded(rd, [&] {
                db.db_sig = rd.integer(root["signature"], "signature", INT64_MIN, INT64_MAX);
            });
        for (const char *key : {"extra_functions", "domain_black_list", "targets"}) {
            if (!root[key])
                continue;
            guarded(rd, [&] {
                std::vector<std::string> v = rd.texts(root[key], key, false);
                std::vector<std::string> &dst =
                    std::string(key) == "extra_functions" ? db.extra_funcs
                    : std::string(key) == "targets"       ? db.targets
                                                          : db.domain_black_list;
                for (std::string &s : v) {
                    if (&dst == &db.extra_funcs)
                        s = php_name_key(s);
                    for (const std::string &d : dst)
                        if (d == s)
                            rd.fail(root[key], key, "\"" + s + "\" listed twice");
                    dst.push_back(s);
                }
            });
        }
        if (const YAML::Node pp = root["param_patterns"]) {
            guarded(rd, [&] { rd.expect_kind(pp, "param_patterns", value_kind::list); });
            for (size_t i = 0; pp.IsSequence() && i < pp.size(); ++i) {
                const std::string at = "param_patterns[" + std::to_string(i) + "]";
                guarded(rd, [&] {
                    const YAML::Node p = pp[i];
                    rd.check_keys(p, at, {"pattern", "rce", "study"});
                    if (!p["pattern"])
                        rd.fail(p, at, "missing key \"pattern\"");
                    b::param_pattern out;
                    out.re = b::regex{rd.expression(p["pattern"], at + ".pattern"), 0,
                                      p["study"] && rd.boolean(p["study"], at + ".study")};
                    out.rce_mode = p["rce"] && rd.boolean(p["rce"], at + ".rce") ? 1 : 0;
                    db.param_patterns.push_back(out);
                });
            }
        }
        if (root["false_positives"])
            guarded(rd, [&] {
                b::fp_list l = rd.fp_list(root["false_positives"], "false_positives");
                for (auto &item : l.items) {
                    for (const auto &old : db.default_fp_list.items)
                        if (old.script == item.script)
                            rd.fail(root["false_positives"], "false_positives",
                                    "script \"" + item.script + "\" listed twice");
                    db.default_fp_list.items.push_back(std::move(item));
                }
            });
        if (const YAML::Node rules = root["rules"]) {
            guarded(rd, [&] { rd.expect_kind(rules, "rules", value_kind::list); });
            for (size_t i = 0; rules.IsSequence() && i < rules.size(); ++i) {
                const std::string at = "rules[" + std::to_string(i) + "]";
                guarded(rd, [&] {
                    b::rule r = rd.rule(rules[i], at, set.chains, set.tests);
                    rule_places.push_back({r.id, file, rules[i].Mark(), at});
                    set.rule_at.emplace(r.id, place{file, rules[i].Mark().line + 1,
                                                    rules[i].Mark().column + 1});
                    db.rules.push_back(std::move(r));
                });
            }
        }
        if (const YAML::Node groups = root["groups"]) {
            have_groups = true;
            guarded(rd, [&] { rd.expect_kind(groups, "groups", value_kind::list); });
            for (size_t i = 0; groups.IsSequence() && i < groups.size(); ++i)
                group_nodes.emplace_back(file, groups[i], "groups[" + std::to_string(i) + "]");
        }
        if (const YAML::Node sr = root["script_rules"]) {
            guarded(rd, [&] { rd.expect_kind(sr, "script_rules", value_kind::list); });
            for (size_t i = 0; sr.IsSequence() && i < sr.size(); ++i) {
                const std::string at = "script_rules[" + std::to_string(i) + "]";
                guarded(rd, [&] {
                    const YAML::Node s = sr[i];
                    rd.check_keys(s, at, {"file", "scripts", "rules"});
                    if (!s["file"] || !s["scripts"] || !s["rules"])
                        rd.fail(s, at, "script rules need file, scripts and rules");
                    script_rule_file f;
                    f.where = place{file, s.Mark().line + 1, s.Mark().column + 1};
                    f.name = rd.text(s["file"], at + ".file", false);
                    if (!safe_file_name(f.name))
                        rd.fail(s["file"], at + ".file", "not a plain file name");
                    if (!file_names.insert(f.name).second)
                        rd.fail(s["file"], at + ".file",
                                "rule file \"" + f.name + "\" given twice");
                    f.scripts = rd.texts(s["scripts"], at + ".scripts", false);
                    for (const std::string &k : f.scripts) {
                        auto [it, fresh] = script_keys.emplace(k, f.name);
                        if (!fresh)
                            rd.fail(s["scripts"], at + ".scripts",
                                    "script \"" + k + "\" already maps to rule file " + it->second);
                    }
                    const YAML::Node rules = s["rules"];
                    rd.expect_kind(rules, at + ".rules", value_kind::list);
                    for (size_t j = 0; j < rules.size(); ++j) {
                        const std::string rat = at + ".rules[" + std::to_string(j) + "]";
                        guarded(rd, [&] {
                            b::rule r = rd.rule(rules[j], rat, set.chains, set.tests);
                            rule_places.push_back({r.id, file, rules[j].Mark(), rat});
                            f.rules.push_back(std::move(r));
                        });
                    }
                    set.script_files.push_back(std::move(f));
                });
            }
        }
        if (root["whitelist"])
            guarded(rd,
                    [&] { set.whitelist = rd.whitelist(root["whitelist"], "whitelist", false); });
        if (const YAML::Node apps = root["applications"]) {
            guarded(rd, [&] { rd.expect_kind(apps, "applications", value_kind::list); });
            for (size_t i = 0; apps.IsSequence() && i < apps.size(); ++i) {
                const std::string at = "applications[" + std::to_string(i) + "]";
                guarded(rd, [&] {
                    const YAML::Node a = apps[i];
                    whitelist_file w = rd.whitelist(a, at, true);
                    if (!a["name"])
                        rd.fail(a, at, "missing key \"name\"");
                    std::string name = rd.text(a["name"], at + ".name", false);
                    if (!safe_file_name(name) || name.compare(0, 2, "-1") == 0)
                        rd.fail(a["name"], at + ".name",
                                "not a plain file name (and not starting with \"-1\")");
                    if (!app_names.insert(name).second)
                        rd.fail(a["name"], at + ".name",
                                "application \"" + name + "\" given twice");
                    set.applications.emplace_back(name, std::move(w));
                });
            }
        }
        if (root["exclude_list"])
            guarded(rd, [&] {
                set.exclude_list = rd.expression(root["exclude_list"], "exclude_list");
            });
        if (const YAML::Node tests = root["tests"]) {
            guarded(rd, [&] { rd.expect_kind(tests, "tests", value_kind::list); });
            for (size_t i = 0; tests.IsSequence() && i < tests.size(); ++i) {
                const std::string at = "tests[" + std::to_string(i) + "]";
                guarded(rd,
                        [&] { set.tests.push_back(rd.test(tests[i], at, file + " " + at, 0)); });
            }
        }
    }

    // Rule ids are unique over the database and the script rule files.
    std::map<uint64_t, const rule_place *> by_id;
    for (const rule_place &p : rule_places) {
        auto [it, fresh] = by_id.emplace(p.id, &p);
        if (!fresh)
            rd.report(p.file, p.mark, "rule " + std::to_string(p.id),
                      "duplicate rule id (first at " + it->second->file + ":" +
                          std::to_string(it->second->mark.line + 1) + ":" +
                          std::to_string(it->second->mark.column + 1) + ")");
    }
    // Rule functions sets name known functions only.
    auto check_funcs = [&](const b::rule &r) {
        if (!r.funcs)
            return;
        for (const std::string &f : *r.funcs)
            if (!func_names.count(f) && std::find(db.extra_funcs.begin(), db.extra_funcs.end(),
                                                  f) == db.extra_funcs.end()) {
                const rule_place *p = by_id[r.id];
                rd.report(p->file, p->mark, "rule " + std::to_string(r.id),
                          "functions: \"" + f + "\" is not in the function dictionary");
            }
    };
    for (const b::rule &r : db.rules)
        check_funcs(r);
    for (const script_rule_file &f : set.script_files)
        for (const b::rule &r : f.rules)
            check_funcs(r);

    // Groups name database rules by id; without groups every rule serves every call.
    std::map<uint64_t, size_t> index_of;
    for (size_t i = 0; i < db.rules.size(); ++i)
        index_of.emplace(db.rules[i].id, i);
    for (auto &[file, g, at] : group_nodes) {
        rd.file_ = file;
        guarded(rd, [&] {
            rd.check_keys(g, at, {"name", "function_id", "all_calls", "rules"});
            if (!g["name"] || !g["rules"])
                rd.fail(g, at, "a group needs name and rules");
            b::group out;
            out.name = rd.text(g["name"], at + ".name");
            if (g["function_id"])
                out.func_id = static_cast<uint32_t>(
                    rd.integer(g["function_id"], at + ".function_id", 0, UINT32_MAX));
            out.is_group = g["all_calls"] && rd.boolean(g["all_calls"], at + ".all_calls") ? 1 : 0;
            if (out.func_id == 0 && !out.is_group)
                rd.fail(g, at, "group \"" + out.name + "\" needs a function_id or all_calls: true");
            const YAML::Node ids = g["rules"];
            rd.expect_kind(ids, at + ".rules", value_kind::list);
            for (size_t j = 0; j < ids.size(); ++j) {
                const std::string jat = at + ".rules[" + std::to_string(j) + "]";
                uint64_t id = static_cast<uint64_t>(rd.integer(ids[j], jat, 1, max_rule_id));
                auto it = index_of.find(id);
                if (it != index_of.end())
                    out.rules.push_back(it->second);
                else if (!rd.ids_seen_.count(id)) // a bad rule was reported already
                    rd.fail(ids[j], at,
                            "group \"" + out.name + "\" names missing rule " + std::to_string(id));
            }
            db.groups.push_back(std::move(out));
        });
    }
    if (!have_groups && !db.rules.empty()) {
        b::group all;
        all.name = "every call";
        all.is_group = 1;
        for (size_t i = 0; i < db.rules.size(); ++i)
            all.rules.push_back(i);
        db.groups.push_back(std::move(all));
    }
    // Whitelists name rules that exist.
    for (const auto &ref : rd.wl_refs_)
        if (!rd.ids_seen_.count(ref.id))
            rd.report(ref.file, ref.mark, ref.where,
                      "whitelists missing rule " + std::to_string(ref.id));

    // No expression that a hard input makes slow, unless its rule allows it.
    if (!rd.failed()) {
        std::map<uint64_t, const rule_place *> place_of;
        for (const rule_place &p : rule_places)
            place_of.emplace(p.id, &p);
        // Every expression once (rule sets repeat them), measured in parallel.
        struct expression_use {
            uint64_t rule;
            const char *what;
            size_t measure;
        };
        std::vector<expression_use> uses;
        std::vector<std::tuple<bool, std::string, int>> measures; // flow?, source, options
        std::map<std::tuple<bool, std::string, int>, size_t> index;
        auto use = [&](uint64_t id, const char *what, bool flow, const b::regex &re) {
            auto key = std::make_tuple(flow, re.source, re.options);
            auto [it, fresh] = index.emplace(key, measures.size());
            if (fresh)
                measures.push_back(key);
            uses.push_back({id, what, it->second});
        };
        auto collect = [&](const b::rule &r) {
            if (r.flow_kind == 0 && r.flow.re)
                use(r.id, "flow", true, *r.flow.re);
            const std::pair<const char *, const b::text_matcher *> params[] = {
                {"param_match", &r.param_match},
                {"param0_filter", &r.param0_filter},
                {"param1_filter", &r.param1_filter}};
            for (const auto &[name, m] : params)
                if (m->kind == QORV_MATCH_PATTERN && m->pat.re)
                    use(r.id, name, false, *m->pat.re);
            if (r.script_re)
                use(r.id, "script", false, *r.script_re);
        };
        for (const b::rule &r : db.rules)
            collect(r);
        for (const script_rule_file &f : set.script_files)
            for (const b::rule &r : f.rules)
                collect(r);
        std::vector<std::optional<slow_run>> found(measures.size());
        std::atomic<size_t> next{0};
        auto work = [&] {
            for (size_t i; (i = next++) < measures.size();) {
                const auto &[flow, source, options] = measures[i];
                found[i] = flow ? slow_flow_input(source, options, dict.codes)
                                : slow_text_input(source, options, false);
            }
        };
        const unsigned threads =
            std::min<unsigned>(8, std::max(1u, std::thread::hardware_concurrency()));
        std::vector<std::thread> pool;
        for (unsigned t = 1; t < threads && t < measures.size(); ++t)
            pool.emplace_back(work);
        work();
        for (std::thread &t : pool)
            t.join();
        for (const expression_use &u : uses) {
            const rule_place *p = place_of[u.rule];
            const std::optional<slow_run> &slow = found[u.measure];
            if (!slow || p == nullptr)
                continue;
            const std::string at = "rule " + std::to_string(u.rule) + " " + u.what;
            if (rd.allow_slow_.count(u.rule) != 0)
                set.warnings.push_back(place{p->file, p->mark.line + 1, p->mark.column + 1}.text() +
                                       ": " + at + ": " + slow_message(*slow) +
                                       " (built: allow_slow is set)");
            else
                rd.report(p->file, p->mark, at, slow_message(*slow));
        }
    }

    if (rd.failed())
        return std::nullopt;
    return set;
}

} // namespace qorv::rules_build
