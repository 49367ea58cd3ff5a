// The translation into the compiled pattern database form, tested against
// the rule-record form: both forms of one source are written, loaded with the
// library's loader and asked the same random calls, which must get the same
// verdicts.
#include "builder/pd_translate.h"

#include "builder/pd_patterns.h"
#include "builder/pd_writer.h"
#include "builder/rules_writer.h"
#include "builder/whitelist_writer.h"
#include "qorv/check.h"
#include "qorv/current_script.h"
#include "qorv/danger_marks.h"
#include "qorv/exclude_list.h"
#include "qorv/func_params.h"
#include "qorv/loader.h"
#include "qorv/pd_scan.h"
#include "qorv/script_rules.h"
#include "tests/support/install_tree.h"
#include "tests/support/temp_dir.h"

#include <gtest/gtest.h>
#include <pcre.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace qb = qorv::builder;

namespace {

struct call {
    std::string func;
    std::string flow;
    std::string script;
    std::vector<std::string> params;
    int32_t level = 0;
    int32_t func_id = 0;
};

std::string describe(const call &c)
{
    std::ostringstream s;
    s << c.func << " flow '" << c.flow << "' script '" << c.script << "' level " << c.level
      << " func_id " << c.func_id << " params";
    for (const std::string &p : c.params)
        s << " '" << p << "'";
    return s.str();
}

struct verdict {
    int result = 0;
    int recognizer = 0;
    int chain_id = 0;
    int action = 0;
    std::string info; // the rule's info text

    bool operator==(const verdict &) const = default;
};

std::ostream &operator<<(std::ostream &o, const verdict &v)
{
    return o << "{result " << v.result << ", recognizer " << v.recognizer << ", chain "
             << v.chain_id << ", action " << v.action << ", info '" << v.info << "'}";
}

// A source database and what its calls are drawn from.
struct source {
    qb::database db;
    std::vector<std::string> scripts; // current script names
    std::vector<std::string> params;  // parameter values
    std::vector<int32_t> func_ids;
    std::vector<qb::wl_record> whitelist;
    std::vector<std::pair<std::string, std::vector<qb::rule>>> script_rules; // key -> its rules
    std::optional<std::string> exclude_list; // expression of the exclude-list file
    std::string extra_codes = "zE";          // flow codes beside the dictionary's
};

qb::rule flow_rule(uint64_t id, std::string expression, int options = 0)
{
    qb::rule r;
    r.id = id;
    r.flow.re = qb::regex{std::move(expression), options, true};
    return r;
}

qb::rule first_char_rule(uint64_t id, char c)
{
    qb::rule r;
    r.id = id;
    r.flow_kind = 2;
    r.first_char = c;
    return r;
}

qb::rule prefix_rule(uint64_t id, std::string prefix)
{
    qb::rule r;
    r.id = id;
    r.flow_kind = 1;
    r.prefix = std::move(prefix);
    return r;
}

qb::group group_of(uint32_t func_id, int32_t is_group, std::vector<size_t> rules)
{
    return {func_id, "g" + std::to_string(func_id), is_group, std::move(rules)};
}

// Calls drawn with a fixed seed: a dictionary function, a flow of dictionary
// codes (mostly starting with the function's own), a script, parameters.
std::vector<call> draw_calls(const source &src, uint32_t seed, size_t count)
{
    std::mt19937 rng(seed);
    auto pick = [&](const auto &v) -> const auto &
    {
        return v[rng() % v.size()];
    };
    std::vector<std::pair<std::string, char>> funcs;
    for (const auto &[name, info] : src.db.func_dict)
        funcs.emplace_back(name, info[0]);
    for (const std::string &name : src.db.extra_funcs)
        funcs.emplace_back(name, 'z');
    std::string codes = src.extra_codes;
    for (const auto &f : funcs)
        codes += f.second;

    std::vector<call> calls;
    for (size_t i = 0; i < count; ++i) {
        call c;
        const auto &f = pick(funcs);
        c.func = f.first;
        size_t len = rng() % 6;
        for (size_t k = 0; k < len; ++k) {
            c.flow += (k == 0 && rng() % 3 != 0) ? f.second : codes[rng() % codes.size()];
            c.flow += '|';
        }
        if (!c.flow.empty() && rng() % 10 == 0)
            c.flow.pop_back();
        c.script = pick(src.scripts);
        size_t n = rng() % 4;
        for (size_t k = 0; k < n; ++k)
            c.params.push_back(pick(src.params));
        c.level = static_cast<int32_t>(rng() % 4);
        c.func_id = pick(src.func_ids);
        calls.push_back(std::move(c));
    }
    return calls;
}

std::map<std::string, const qorv_pd_func *> g_entries;
std::multiset<std::string> g_enumerated; // name, in_dict and listed of each function

void collect_entry(const char *name, const char *, int in_dict, int listed,
                   const qorv_pd_func *entry)
{
    g_enumerated.insert(std::string(name ? name : "(null)") + " " + std::to_string(in_dict) + " " +
                        std::to_string(listed));
    if (name != nullptr && entry != nullptr)
        g_entries.emplace(name, entry);
}

verdict verdict_of(const qorv_check_result &res)
{
    verdict v{res.result, res.recognizer, res.chain_id, res.action, ""};
    if (res.rule_info != 0)
        v.info = reinterpret_cast<const char *>(static_cast<uintptr_t>(res.rule_info));
    return v;
}

// What one call gets: the request-start check of its script, then the check
// of the call itself.
struct verdicts {
    verdict start, call;
    bool operator==(const verdicts &) const = default;
};

std::ostream &operator<<(std::ostream &o, const verdicts &v)
{
    return o << "request start " << v.start << ", call " << v.call;
}

// Writes one form of `src` into a fresh installation directory, loads it and
// checks every call as a request would: the request start of its script with
// qorv_check_chain_rinit (which asks the compiled form when it is loaded),
// then the call, on the rule-record form with qorv_check_chain, on the
// compiled form with qorv_pd_database_check on the function's entry.
std::vector<verdicts> run_form(const source &src, const qb::pd_database *compiled,
                               const std::vector<call> &calls)
{
    qorv_test::install_tree tree;
    std::ofstream(tree.path(".qorv-lock")).put('\n');
    if (compiled)
        qb::write_pd_database(*compiled, tree.versioned(".rules.v2"));
    else
        qb::write_rules_database(src.db, tree.versioned(".rules"));
    if (!src.whitelist.empty())
        qb::write_whitelist_v4(tree.path("rules_whitelist"), src.whitelist);
    if (!src.script_rules.empty()) {
        std::string dir = tree.path(QORV_SCRIPT_RULES_DIR);
        std::filesystem::create_directories(dir);
        std::vector<std::pair<std::string, std::string>> map;
        for (size_t i = 0; i < src.script_rules.size(); ++i) {
            std::string base = "r" + std::to_string(i);
            qb::write_script_rules(src.script_rules[i].second, dir + base + ".srule");
            map.emplace_back(src.script_rules[i].first, base);
        }
        qb::write_script_map(map, dir + "autorules.slist");
    }
    if (src.exclude_list) {
        // Each file newer than the last, so that every load reads it.
        static time_t stamp = time(nullptr);
        qb::write_exclude_list(tree.path(QORV_EXCLUDE_LIST_FILE), *src.exclude_list);
        qorv_test::set_mtime(tree.path(QORV_EXCLUDE_LIST_FILE), ++stamp);
        qorv_load_exclude_list(tree.root().c_str());
        EXPECT_NE(qorv_exclude_list.pattern, nullptr);
    }
    std::vector<verdicts> out;
    if (qorv_make_global_copy(nullptr) != QORV_LOAD_OK) {
        ADD_FAILURE() << "load failed";
        return out;
    }
    EXPECT_EQ(qorv_get_database_version(), compiled ? 1 : 0);
    g_entries.clear();
    g_enumerated.clear();
    qorv_func_foreach(collect_entry);

    for (const call &c : calls) {
        qorv_free_func_params_new();
        for (const std::string &p : c.params)
            qorv_add_func_param_new(p.c_str(), p.size());
        qorv_set_cur_php_fname(c.script.c_str(), nullptr, 1);
        std::string flow = c.flow;
        qorv_check_result start{};
        qorv_check_chain_rinit(&start, 0, c.level, c.func_id, c.script.c_str());
        qorv_check_result res{};
        if (compiled) {
            auto it = g_entries.find(c.func);
            if (it == g_entries.end()) {
                ADD_FAILURE() << "no entry for " << c.func;
                break;
            }
            qorv_pd_database_check(&res, it->second, flow.data(), flow.size(), 0, c.level,
                                   c.func_id);
        } else {
            qorv_check_chain(0, &res, 0, c.func.c_str(), flow.data(), flow.size(), c.level,
                             c.func_id);
        }
        out.push_back({verdict_of(start), verdict_of(res)});
    }
    qorv_free_func_params_new();
    qorv_set_cur_php_fname("", nullptr, 1);
    qorv_free_queue();
    qorv_free_global_copy();
    return out;
}

// Runs `calls` through both forms; every verdict must agree, and every id of
// `must_match` must have been matched by some call.
void expect_same_verdicts(const source &src, const qb::pd_database &compiled, size_t count,
                          const std::set<uint64_t> &must_match)
{
    std::vector<call> calls = draw_calls(src, 20261221, count);
    std::vector<verdicts> records = run_form(src, nullptr, calls);
    const std::multiset<std::string> functions = g_enumerated;
    std::vector<verdicts> patterns = run_form(src, &compiled, calls);
    EXPECT_EQ(functions, g_enumerated) << "both forms enumerate the same functions";
    ASSERT_EQ(records.size(), calls.size());
    ASSERT_EQ(patterns.size(), calls.size());
    int failures = 0;
    std::set<uint64_t> matched;
    for (size_t i = 0; i < calls.size() && failures < 10; ++i) {
        for (const verdict &v : {records[i].start, records[i].call})
            if (v.result)
                matched.insert(static_cast<uint32_t>(v.chain_id));
        if (!(records[i] == patterns[i])) {
            ++failures;
            ADD_FAILURE() << describe(calls[i]) << "\n  rule records: " << records[i]
                          << "\n  compiled:     " << patterns[i];
        }
    }
    for (uint64_t id : must_match)
        EXPECT_TRUE(matched.count(id)) << "no call matched rule " << id;
}

class PdTranslate : public ::testing::Test {
protected:
    void TearDown() override
    {
        qorv_set_malware_directory_config(nullptr);
        qorv_free_exclude_list();
    }
    qorv_test::temp_dir env{"qorv-pdx"};
};

// Flow tests of every kind, groups by function id and for all calls, levels,
// action modes, chain id ranges, info texts, function sets, the mail
// heuristic, the per-script whitelist and the script-rules fallback.
source chains_source()
{
    source s;
    qb::database &db = s.db;
    db.func_dict = {{"eval", "e00"},   {"base64_decode", "b00"},      {"system", "s00"},
                    {"assert", "a00"}, {"move_uploaded_file", "u00"}, {"include", "i00"},
                    {"mail", "m00"},   {"fsockopen", "k00"}};
    db.extra_funcs = {"create_function"};
    db.db_sig = -7;

    std::vector<qb::rule> &r = db.rules;
    r.push_back(flow_rule(1001, "e\\|b\\|")); // 0
    r.back().funcs = std::vector<std::string>{"eval"};
    r.back().funcs_only = 1;
    r.back().info_text = "eval after decode";
    r.push_back(prefix_rule(1002, "s|u|")); // 1
    r.back().action_mode = 1;
    r.push_back(first_char_rule(1003, 'a')); // 2
    r.back().level = 2;
    r.push_back(flow_rule(80500, "(?:[a-z]\\|){2}b\\|")); // 3: action 1 by its id
    r.push_back(flow_rule(125000, "i\\|"));               // 4: internal recognizer
    r.push_back(flow_rule(1005, "E\\|", PCRE_CASELESS));  // 5
    r.back().funcs = std::vector<std::string>{"eval", "assert"};
    r.back().funcs_only = 1;
    r.back().action_mode = 4;
    r.push_back(flow_rule(1006, "(.)\\|\\1\\|")); // 6: back reference
    r.push_back(flow_rule(1007, "[km]\\|(?!m)")); // 7: mail heuristic
    r.back().mail_heuristic = 1;
    r.push_back(flow_rule(1009, "(?:z\\|)*")); // 8: matches the empty flow
    r.back().funcs = std::vector<std::string>{"create_function"};
    r.back().funcs_only = 1;
    r.push_back(first_char_rule(1010, 'e')); // 9
    r.back().level = 1;
    r.push_back(flow_rule(1011, "(u\\|)?(?(1)s|b)\\|")); // 10: refused by the scanning runtime
    r.push_back(flow_rule(1012, "x"));                   // 11: no pattern: never matches
    r.back().flow.re.reset();
    r.push_back(prefix_rule(1013, ""));      // 12: empty prefix: never matches
    r.push_back(first_char_rule(1014, 'b')); // 13: request start
    r.back().flags = 8;
    r.push_back(first_char_rule(1015, 'u')); // 14: function set naming no entry
    r.back().funcs = std::vector<std::string>{"unknown"};
    r.back().funcs_only = 1;

    db.groups = {group_of(0, 1, {0, 1, 2, 5, 6, 7, 8, 11, 12, 13, 14, 4, 3}),
                 group_of(7, 0, {9, 0}), group_of(9, 0, {10})};
    s.func_ids = {0, 7, 9, 11};
    s.scripts = {"/var/www/index.php", "/var/www/wl.php", "/var/www/s.php", ""};
    s.params = {"25", "587", "80", "smtp:25", ""};
    s.whitelist = {{"/var/www/wl.php", {1001, 80500}}};
    s.script_rules = {{"*", {first_char_rule(5001, 'z')}},
                      {"/var/www/s.php", {first_char_rule(5002, 's')}}};
    return s;
}

TEST_F(PdTranslate, ChainsGetTheSameVerdictsInBothForms)
{
    source src = chains_source();
    qb::pd_translation t = qb::translate_to_pd(src.db);
    EXPECT_TRUE(t.untranslated.empty()) << t.untranslated[0].id << ": " << t.untranslated[0].reason;
    EXPECT_EQ(t.db.db_sig, -7);
    expect_same_verdicts(
        src, t.db, 4000,
        {1001, 1002, 1003, 80500, 125000, 1005, 1006, 1007, 1009, 1010, 1011, 1014, 5001, 5002});
}

// Parameter suffixes, literal and expression parameter matches and filters,
// script-name tests, path suffixes, marking, target flags over an empty target
// set, the fopen read-mode exemption and both danger-file rule types.
source calls_source(const std::string &env)
{
    source s;
    qb::database &db = s.db;
    db.func_dict = {{"fopen", "f00"},  {"file_put_contents", "p00"},
                    {"system", "s00"}, {"include", "i00"},
                    {"unlink", "d00"}, {"curl_exec", "c00"}};

    std::vector<qb::rule> &r = db.rules;
    r.push_back(prefix_rule(2001, "p|")); // 0
    r.back().param_suffix = ".htaccess";
    r.push_back(first_char_rule(2002, 's')); // 1
    r.back().param_match = qb::text_matcher::expression("base64_decode\\s*\\(", false);
    r.back().param_match.pat.re->options = PCRE_CASELESS;
    r.push_back(first_char_rule(2003, 'f')); // 2: only parameter 0, target flag over no targets
    r.back().param_match = qb::text_matcher::literal("/tmp/");
    r.back().flags = 2;
    r.push_back(first_char_rule(2004, 'f')); // 3: read-mode exemption
    r.back().flags = 1;
    r.back().mark_mode = 1;
    r.back().funcs = std::vector<std::string>{"fopen"};
    r.back().funcs_only = 1;
    r.push_back(first_char_rule(2005, 'i')); // 4
    r.back().script_kind = 2;
    r.back().script_re = qb::regex{"/uploads/"};
    r.back().param0_filter = qb::text_matcher::literal("http");
    r.push_back(first_char_rule(2006, 'i')); // 5
    r.back().script_kind = 1;
    r.back().script_text = ".phtml";
    r.back().param1_filter = qb::text_matcher::expression("^w");
    r.push_back(first_char_rule(2007, 'd')); // 6: danger-file rule
    r.back().rule_type = 1;
    r.push_back(first_char_rule(2008, 'c')); // 7: danger-file-or-exclusion rule with path suffixes
    r.back().rule_type = 2;
    r.back().param_paths_only = 1;
    r.back().param_paths = {".ini", "/.htaccess", "/evil.php", "file.txt"};
    r.push_back(first_char_rule(2009, 'p')); // 8: path suffixes mark the flow
    r.back().param_paths_only = 1;
    r.back().param_paths = {"config.php", "wp-login.php", "x"};
    r.back().mark_mode = 2;
    r.push_back(first_char_rule(2010, 'c')); // 9: a literal cut to its length, every parameter
    r.back().param_match = qb::text_matcher::literal("http://");
    r.back().param_match.text_len = 4;
    r.back().flags = -16;                    // no target tests, every parameter
    r.push_back(first_char_rule(2011, 's')); // 10: no target bit: never matches
    r.back().flags = 16;
    r.push_back(first_char_rule(2012, 's')); // 11: a start setting before an unanchored expression
    r.back().param_match = qb::text_matcher::expression("(*UCP)\\bsh\\b");
    r.push_back(first_char_rule(2013, 'u')); // 12: an empty literal filter passes any parameter 0
    r.back().param0_filter = qb::text_matcher::literal("");
    r.push_back(first_char_rule(2014, 'p')); // 13: extended syntax, unanchored
    r.back().param_match = qb::text_matcher::expression("php \\. ini  # a comment");
    r.back().param_match.pat.re->options = PCRE_EXTENDED;
    r.push_back(first_char_rule(2015, 'c')); // 14: anchored by its options
    r.back().param_match = qb::text_matcher::expression("cd");
    r.back().param_match.pat.re->options = PCRE_ANCHORED;
    db.func_dict.emplace_back("unserialize", "u00");

    for (qb::rule &rule : r)
        rule.level = 3; // tried at every level
    db.groups = {group_of(0, 1, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14})};
    s.func_ids = {0};
    s.scripts = {"",
                 "/var/www/site/index.php",
                 "/var/www/site/uploads/x.php",
                 "/var/www/site/a.phtml",
                 "/var/www/site/ok.phtml",
                 "/x/uploads/y.phtml"};
    s.params = {"/var/www/site/.htaccess",
                ".htaccess",
                "/tmp/x",
                "/tmp/",
                "eval(base64_decode ($x))",
                "BASE64_DECODE(",
                "r",
                "rb",
                "rb+",
                "w",
                "wb",
                "http://evil.com/",
                "https://x",
                "htt",
                "/etc/php.ini",
                "x.ini",
                ".ini",
                "config.php",
                "/srv/wp-login.php",
                "abcdx",
                "xx",
                env + "/evil.php",
                env + "/excluded/file.txt",
                "",
                "abcd",
                "abcx",
                "cdx",
                "sh -c",
                "bash",
                "a.php.ini"};
    s.whitelist = {{"/var/www/site/ok.phtml", {2006}}};
    return s;
}

TEST_F(PdTranslate, CallTestsGetTheSameVerdictsInBothForms)
{
    // A marked file and an exclude list for the danger-file rule types.
    const std::string marked = env.path("evil.php");
    std::ofstream(marked).put('\n');
    std::filesystem::create_directories(env.path("malware"));
    std::filesystem::create_directories(env.path("excluded"));
    std::ofstream(env.path("excluded/file.txt")).put('\n');
    char hex[65] = {};
    qorv_make_sha256_ex(marked.data(), marked.size(), hex);
    std::ofstream(env.path("malware/") + hex).put('\n');
    qorv_set_malware_directory_config(env.path("malware").c_str());
    source src = calls_source(env.root());
    src.exclude_list = "/excluded/";
    qb::pd_translation t = qb::translate_to_pd(src.db);
    EXPECT_TRUE(t.untranslated.empty()) << t.untranslated[0].id << ": " << t.untranslated[0].reason;
    expect_same_verdicts(
        src, t.db, 6000,
        {2001, 2002, 2003, 2004, 2005, 2006, 2007, 2008, 2009, 2010, 2012, 2013, 2014, 2015});
}

// `db` without the rules of `ids`, as the compiled form holds it.
qb::database without(qb::database db, const std::vector<qb::untranslated_rule> &left_out)
{
    for (qb::group &g : db.groups)
        std::erase_if(g.rules, [&](size_t i) {
            return std::any_of(
                left_out.begin(), left_out.end(),
                [&](const qb::untranslated_rule &u) { return u.id == db.rules[i].id; });
        });
    return db;
}

TEST_F(PdTranslate, RulesWithoutAnExactFormAreListedAndTheRestKeepsItsVerdicts)
{
    struct row {
        const char *name;
        std::function<void(qb::rule &)> make;
        const char *reason; // a part of the reason given
    };
    const std::vector<row> rows = {
        {"request start giving action 2",
         [](qb::rule &r) {
             r.flags = 8;
             r.rule_type = 2;
         },
         "action 2"},
        {"id beyond 32 bits", [](qb::rule &r) { r.id += uint64_t{1} << 32; }, "32 bits"},
        {"numeric info", [](qb::rule &r) { r.info = 77; }, "numeric info"},
        {"own false-positive list",
         [](qb::rule &r) {
             r.fps.items = {{"index.php", {flow_rule(0, "e")}}};
         },
         "false-positive"},
        {"nested path suffixes",
         [](qb::rule &r) {
             r.param_paths_only = 1;
             r.param_paths = {"b", "ab"};
         },
         "suffix of"},
        {"script expression matching the empty name",
         [](qb::rule &r) {
             r.script_kind = 2;
             r.script_re = qb::regex{"x*"};
         },
         "empty name"},
        {"control verb in an unanchored expression",
         [](qb::rule &r) { r.param_match = qb::text_matcher::expression("a(*COMMIT)b"); },
         "control verb"},
        {"inline extended mode in an unanchored expression",
         [](qb::rule &r) { r.param_match = qb::text_matcher::expression("a(?x) b # c"); },
         "extended"},
        {"read mode on another fopen name",
         [](qb::rule &r) {
             r.flags = 4;
             r.funcs = std::vector<std::string>{"fopen_wrapper"};
             r.funcs_only = 1;
         },
         "open-mode entry"},
        {"unanchored expression limited to the first line",
         [](qb::rule &r) {
             r.param_match = qb::text_matcher::expression("b");
             r.param_match.pat.re->options = PCRE_FIRSTLINE;
         },
         "first line"},
        {"literal longer than its text",
         [](qb::rule &r) {
             r.param_match = qb::text_matcher::literal("ab");
             r.param_match.text_len = 3;
         },
         "length beyond"},
    };
    source src;
    src.db.func_dict = {{"eval", "e00"}, {"fopen_wrapper", "w00"}};
    std::vector<size_t> order;
    for (size_t i = 0; i < rows.size(); ++i) {
        // Each refused rule sits before a plain rule that the same calls reach.
        src.db.rules.push_back(first_char_rule(3000 + i, i % 2 ? 'e' : 'w'));
        rows[i].make(src.db.rules.back());
        src.db.rules.push_back(first_char_rule(4000 + i, i % 2 ? 'e' : 'w'));
        src.db.rules.back().level = static_cast<int32_t>(i % 4);
        order.push_back(2 * i);
        order.push_back(2 * i + 1);
    }
    src.db.groups = {group_of(0, 1, order)};
    src.func_ids = {0};
    src.scripts = {"/var/www/index.php", ""};
    src.params = {"xab", "qb", "ab", "r"};

    qb::pd_translation t = qb::translate_to_pd(src.db);
    ASSERT_EQ(t.untranslated.size(), rows.size());
    for (size_t i = 0; i < rows.size(); ++i) {
        EXPECT_EQ(t.untranslated[i].id, src.db.rules[2 * i].id) << rows[i].name;
        EXPECT_NE(t.untranslated[i].reason.find(rows[i].reason), std::string::npos)
            << rows[i].name << ": " << t.untranslated[i].reason;
    }
    src.db = without(src.db, t.untranslated);
    expect_same_verdicts(src, t.db, 1000, {4000, 4001, 4002, 4003});
}

TEST_F(PdTranslate, DescriptionsTheWriterRefusesAreErrors)
{
    qb::database bad_group;
    bad_group.rules = {first_char_rule(1, 'e')};
    bad_group.groups = {group_of(0, 1, {0, 1})};
    EXPECT_THROW(qb::translate_to_pd(bad_group), qb::build_error);

    qb::database bad_sig;
    bad_sig.db_sig = int64_t{1} << 40;
    EXPECT_THROW(qb::translate_to_pd(bad_sig), qb::build_error);

    qb::database bad_pattern;
    bad_pattern.rules = {flow_rule(1, "(")};
    bad_pattern.groups = {group_of(0, 1, {0})};
    EXPECT_THROW(qb::translate_to_pd(bad_pattern), qb::build_error);
}

qb::rule fp_entry(std::string text, std::optional<std::string> expression)
{
    qb::rule e;
    e.flow.text = std::move(text);
    if (expression)
        e.flow.re = qb::regex{std::move(*expression), 0, true};
    return e;
}

// False-positive lists, the database-wide one and rules' own, with start
// entries and entries that never apply; no script rules.
source false_positives_source()
{
    source s;
    qb::database &db = s.db;
    db.func_dict = {{"eval", "e00"}, {"include", "i00"}, {"system", "s00"}};
    db.default_fp_list.items = {
        {"/var/www/admin.php", {fp_entry("eval in admin", "e\\|"), fp_entry("A", std::nullopt)}},
        {"/cron.php", {fp_entry("cron", "s\\|(?:[a-z]\\|)*i\\|"), fp_entry("A start", "x")}},
        {"tool.php", {}},
    };
    db.default_fp_list.items[1].entries.push_back(qb::rule{}); // no text: never applies
    db.default_fp_list.items[1].entries.back().flow.re = qb::regex{"s"};

    std::vector<qb::rule> &r = db.rules;
    r.push_back(first_char_rule(6001, 'e'));
    r.push_back(flow_rule(6002, "[eis]\\|"));
    r.back().fps.items = {{"index.php", {fp_entry("include", "i\\|")}}};
    r.push_back(first_char_rule(6003, 's'));
    r.back().mark_mode = 1; // no false-positive test
    r.push_back(flow_rule(6004, "(?:[a-z]\\|)*"));
    r.push_back(first_char_rule(6005, 'e'));
    r.back().fps.items = {{"other.php", {fp_entry("eval", "e")}}};
    for (qb::rule &rule : r)
        rule.level = 3;
    db.groups = {group_of(0, 1, {0, 4, 1, 2, 3})}; // 6005 catches what the list keeps from 6001
    s.func_ids = {0};
    s.scripts = {"/var/www/admin.php", "/srv/cron.php", "/var/www/index.php", "",
                 "admin.php",          "/x/other.php",  "/x/tool.php"};
    s.params = {""};
    return s;
}

TEST_F(PdTranslate, FalsePositiveListsBecomeSuppressionsWhenNoScriptRulesAreInstalled)
{
    source src = false_positives_source();
    qb::pd_translation beside_script_rules = qb::translate_to_pd(src.db);
    ASSERT_EQ(beside_script_rules.untranslated.size(), 4u); // every rule with a list
    EXPECT_NE(beside_script_rules.untranslated[0].reason.find("script rules"), std::string::npos);
    ASSERT_EQ(beside_script_rules.cautions.size(), 1u);
    EXPECT_NE(beside_script_rules.cautions[0].find("false-positive list"), std::string::npos);

    qb::pd_translation t = qb::translate_to_pd(src.db, {.script_rules = false});
    EXPECT_TRUE(t.untranslated.empty()) << t.untranslated[0].id << ": " << t.untranslated[0].reason;
    EXPECT_TRUE(t.cautions.empty());
    expect_same_verdicts(src, t.db, 3000, {6001, 6002, 6003, 6004, 6005});

    // A list whose scripts are suffixes of each other, and a marking rule with a list.
    src.db.rules[1].fps.items.push_back({"/index.php", {fp_entry("i", "i")}});
    src.db.rules[0].mark_mode = 2;
    t = qb::translate_to_pd(src.db, {.script_rules = false});
    ASSERT_EQ(t.untranslated.size(), 2u);
    EXPECT_EQ(t.untranslated[0].id, 6001u);
    EXPECT_NE(t.untranslated[0].reason.find("marks the flow"), std::string::npos);
    EXPECT_EQ(t.untranslated[1].id, 6002u);
    EXPECT_NE(t.untranslated[1].reason.find("suffix of"), std::string::npos);
}

qb::rule request_start_rule(uint64_t id, int script_kind, std::string script)
{
    qb::rule r;
    r.id = id;
    r.flags = 8;
    r.level = 3;
    r.script_kind = script_kind;
    if (script_kind == 1)
        r.script_text = std::move(script);
    else if (script_kind == 2)
        r.script_re = qb::regex{std::move(script)};
    return r;
}

// Request-start rules with every test they have: script suffixes and
// expressions, no script test, groups by function id, levels, action modes
// and id ranges, info texts, marking without the false-positive test, their
// own and the database-wide false-positive lists (start entries, entries
// that match or miss the empty flow, entries without an expression); beside a
// call rule and the whitelist.
source request_start_source()
{
    source s;
    qb::database &db = s.db;
    db.func_dict = {{"eval", "e00"}, {"base64_decode", "b00"}, {"system", "s00"}};
    db.default_fp_list.items = {
        {"/var/www/cron.php", {fp_entry("A", std::nullopt)}},
        {"/var/www/tools.php", {fp_entry("eval", "e\\|"), fp_entry("no text", std::nullopt)}},
        {"/x/empty.php", {fp_entry("any eval", "(?:e\\|)*")}},
    };

    std::vector<qb::rule> &r = db.rules;
    r.push_back(request_start_rule(8001, 1, "marked.php")); // 0: marks and matches: no list
    r.back().mark_mode = 1;
    r.back().info_text = "marked script";
    r.push_back(request_start_rule(8002, 2, "/uploads/[^/]+\\.php$")); // 1
    r.back().level = 1;
    r.back().action_mode = 1;
    r.push_back(request_start_rule(8003, 0, "")); // 2: every script but its own list's
    r.back().fps.items = {{"index.php", {fp_entry("A start", "x")}}};
    r.push_back(request_start_rule(80100, 1, "/a.php"));  // 3: action 1 by its id
    r.push_back(request_start_rule(125001, 1, "/i.php")); // 4: internal recognizer
    r.push_back(request_start_rule(8005, 1, "/t2.php"));  // 5: type 2 that never escalates
    r.back().rule_type = 2;
    r.back().action_mode = 4;
    r.push_back(request_start_rule(8006, 2, "(?i)\\.PHTML$")); // 6
    r.back().rule_type = 1;
    r.push_back(request_start_rule(8007, 1, ".php")); // 7: the database-wide list
    r.back().mark_mode = 2;
    r.push_back(request_start_rule(8008, 1, "")); // 8: empty suffix: never matches
    r.push_back(first_char_rule(8100, 'e'));      // 9: a call rule, clear of the list
    r.back().level = 3;
    r.back().mark_mode = 1;
    db.groups = {group_of(5, 0, {2}), group_of(0, 1, {8, 0, 1, 3, 4, 5, 6, 9, 7})};
    s.func_ids = {0, 5};
    s.scripts = {"/var/www/marked.php",
                 "/var/www/uploads/x.php",
                 "/var/www/uploads/y.phtml",
                 "/var/www/index.php",
                 "/var/www/cron.php",
                 "/var/www/tools.php",
                 "/x/empty.php",
                 "/var/www/a.php",
                 "/var/www/i.php",
                 "/var/www/t2.php",
                 "/var/www/cron.php.bak",
                 "/srv/x.Phtml",
                 "",
                 "/var/www/uploads/marked.php"};
    s.params = {"", "x"};
    s.whitelist = {{"/var/www/a.php", {8100}}};
    return s;
}

TEST_F(PdTranslate, RequestStartRulesGetTheSameVerdictsInBothForms)
{
    source src = request_start_source();
    qb::pd_translation t = qb::translate_to_pd(src.db);
    EXPECT_TRUE(t.untranslated.empty()) << t.untranslated[0].id << ": " << t.untranslated[0].reason;
    ASSERT_TRUE(t.db.rinit_func.has_value());
    EXPECT_EQ(std::count(t.db.listed_funcs.begin(), t.db.listed_funcs.end(), *t.db.rinit_func), 0)
        << "the request-start entry is no function of the enumeration";
    expect_same_verdicts(src, t.db, 3000,
                         {8001, 8002, 8003, 80100, 125001, 8005, 8006, 8007, 8100});

    // Without request-start rules the compiled form has no request-start entry.
    source calls_only = src;
    std::erase_if(calls_only.db.rules, [](const qb::rule &r) { return r.flags == 8; });
    calls_only.db.groups = {group_of(0, 1, {0})};
    EXPECT_FALSE(qb::translate_to_pd(calls_only.db).db.rinit_func.has_value());
}

TEST_F(PdTranslate, RequestStartRulesWithoutAnExactFormAreListed)
{
    source src = request_start_source();
    // A whitelist naming a request-start rule: only the compiled check would honour it.
    qb::pd_translation named = qb::translate_to_pd(src.db, {.whitelisted = {8002, 8100}});
    ASSERT_EQ(named.untranslated.size(), 1u);
    EXPECT_EQ(named.untranslated[0].id, 8002u);
    EXPECT_NE(named.untranslated[0].reason.find("whitelist"), std::string::npos);

    // A target set: the rule-record check stops every request-start rule for a target script.
    src.db.targets = {"/var/www/"};
    qb::pd_translation targets = qb::translate_to_pd(src.db);
    EXPECT_EQ(targets.untranslated.size(), 9u); // every request-start rule
    for (const qb::untranslated_rule &u : targets.untranslated)
        EXPECT_NE(u.reason.find("target"), std::string::npos) << u.id << ": " << u.reason;
    EXPECT_FALSE(targets.db.rinit_func.has_value());
}

// One expression per function, so that every call tries exactly one: over
// the flow (anchored) and over the parameters (unanchored), with the
// constructs and options that the scanning runtime treats differently or
// refuses (then its scan hits everything and the confirmation decides).
TEST_F(PdTranslate, ExpressionsAgreeWithTheirConfirmations)
{
    struct expr {
        const char *source;
        int options;
    };
    const std::vector<expr> exprs = {
        {"e\\|", 0},
        {"(?:e|b)\\|s", 0},
        {"[a-e]\\|{1,2}b", 0},
        {"(?:[a-z]\\|){3,}", 0},
        {"e\\|.*?b", 0},
        {"e\\|.*s\\|$", 0},
        {"e\\|$", PCRE_DOLLAR_ENDONLY},
        {"(?i)E\\|B", 0},
        {"e\\|b", PCRE_CASELESS},
        {"e.b", PCRE_DOTALL},
        {"(?s)e...b", 0},
        {"^b", PCRE_MULTILINE},
        {"e(?=\\|b)", 0},
        {"(?!e)[a-z]\\|", 0},
        {".\\|(?<=e\\|)b", 0},
        {"(.)\\|\\1", 0},
        {"(?>e\\|)+b", 0},
        {"(?:e\\|)++b", 0},
        {"(e)?(?(1)\\|b|s)", 0},
        {"\\Qe|\\E", 0},
        {"\\w\\|\\W", 0},
        {"\\bb\\b", 0},
        {" e \\| b  # comment", PCRE_EXTENDED},
        {"[^e\\n]\\|\\s", 0},
        {"e.*\\|", PCRE_UNGREEDY},
        {"\\x65\\|\\x62", 0},
        {"(?|(e)|(b))\\|\\1", 0},
        {"(?<n>s)\\|\\k<n>", 0},
        {"(a)(b)(c)(d)(e)(f)(g)(h)(i)(j)|e", 0}, // ten groups: a match past them returns 0
        {"E(*SKIP)\\||B", 0},
        {"(*UCP)\\w\\b", 0},
    };
    source src;
    src.extra_codes = "ebsEB\n( x";
    std::vector<size_t> order;
    for (size_t i = 0; i < exprs.size(); ++i) {
        for (int unanchored = 0; unanchored < 2; ++unanchored) {
            const std::string name = (unanchored ? "p" : "f") + std::to_string(i);
            src.db.func_dict.emplace_back(name, std::string(1, "ebs"[i % 3]) + "00");
            qb::rule r = flow_rule(7000 + 100 * unanchored + i, unanchored ? "" : exprs[i].source,
                                   unanchored ? 0 : exprs[i].options);
            if (unanchored) {
                r.param_match = qb::text_matcher::expression(exprs[i].source);
                r.param_match.pat.re->options = exprs[i].options;
            }
            r.funcs = std::vector<std::string>{name};
            r.funcs_only = 1;
            r.level = 3;
            order.push_back(src.db.rules.size());
            src.db.rules.push_back(std::move(r));
        }
    }
    src.db.groups = {group_of(0, 1, order)};
    src.func_ids = {0};
    src.scripts = {"/s.php"};
    std::mt19937 rng(7);
    for (int i = 0; i < 80; ++i) {
        // Parameters shaped like flows, with a few stray bytes.
        std::string p;
        for (size_t n = rng() % 6; n > 0; --n) {
            p += "ebsEB\n( x"[rng() % 9];
            if (rng() % 5 != 0)
                p += '|';
        }
        src.params.push_back(p);
    }
    src.params.push_back("abcdefghij");

    qb::pd_translation t = qb::translate_to_pd(src.db);
    // A backtracking control verb cannot be made unanchored.
    ASSERT_EQ(t.untranslated.size(), 1u);
    EXPECT_EQ(t.untranslated[0].id, 7100 + exprs.size() - 2);
    src.db = without(src.db, t.untranslated);
    std::set<uint64_t> all;
    for (const qb::rule &r : src.db.rules)
        if (r.id != t.untranslated[0].id)
            all.insert(r.id);
    expect_same_verdicts(src, t.db, 12000, all);
}

// The prefilter's rewrite of long bounded repeats: made unbounded where the
// result still matches every text the expression matches, left alone where
// a construct could make the unbounded form match less (or where the
// rewrite does not follow the syntax).
TEST(PdPatterns, LongBoundedRepeatsBecomeUnboundedOnlyWhereThatMatchesMore)
{
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"e\\|.{0,40}b\\|", "e\\|.{0,}b\\|"},
        {"e\\|.{0,15}b\\|", "e\\|.{0,15}b\\|"}, // short: kept
        {"(?:[a-z]\\|){2,30}?", "(?:[a-z]\\|){2,}?"}, // lazy stays lazy
        {"(?i)a{3,99}", "(?i)a{3,}"},
        {"[{0,99}]x{1,20}", "[{0,99}]x{1,}"},           // inside a class: literal
        {"\\{0,99}", "\\{0,99}"},                       // escaped brace: literal
        {"a{,99}b{5}", "a{,99}b{5}"},                   // not bounded repeats
        {"(?>a{0,99})a", "(?>a{0,99})a"},               // atomic group
        {"a{0,99}+a", "a{0,99}+a"},                     // possessive
        {"(?!a{0,99}b)", "(?!a{0,99}b)"},               // lookaround
        {"(?x) a{0,99}", "(?x) a{0,99}"},               // inline extended mode
        {"\\Qa{0,99}\\E", "\\Qa{0,99}\\E"},             // quoting
        {"[[:alpha:]]{0,99}", "[[:alpha:]]{0,99}"},     // nested class
        {"\\x{41}{0,99}", "\\x{41}{0,99}"},             // escape with braces
    };
    for (const auto &[in, out] : cases)
        EXPECT_EQ(qb::pd_patterns::unbounded_repeats(in), out) << in;
}

// A rule whose gap is bounded keeps its bound in the verdict, though its
// prefilter hits beyond it: a flow one code past the bound is a miss in both
// forms, one at the bound a hit.
TEST_F(PdTranslate, LongBoundedGapsDecideAlikeAtAndPastTheirBound)
{
    source src;
    src.db.func_dict = {{"eval", "e00"}, {"base64_decode", "b00"}, {"strlen", "000"}};
    src.db.rules = {flow_rule(1001, "e\\|.{0,40}b\\|"), flow_rule(1002, "e\\|(?:0\\|){25,30}s")};
    src.db.groups = {group_of(0, 1, {0, 1})};
    qb::pd_translation t = qb::translate_to_pd(src.db);
    ASSERT_TRUE(t.untranslated.empty());
    auto gap = [](size_t codes, const std::string &end) {
        std::string f = "e|";
        for (size_t i = 0; i < codes; ++i)
            f += "0|";
        return f + end;
    };
    std::vector<call> calls;
    for (size_t codes : {0, 19, 20, 21, 40, 24, 25, 30, 31})
        for (const char *end : {"b|", "s"})
            calls.push_back({"eval", gap(codes, end), "/s.php", {}, 0, 0});
    std::vector<verdicts> records = run_form(src, nullptr, calls);
    std::vector<verdicts> compiled = run_form(src, &t.db, calls);
    ASSERT_EQ(records.size(), calls.size());
    EXPECT_EQ(records, compiled);
    auto chain = [&](size_t i) { return compiled.at(i).call.chain_id; };
    EXPECT_EQ(chain(4), 1001);  // 20 codes: 40 bytes, at the bound
    EXPECT_EQ(chain(6), 0);     // 21 codes: past it
    EXPECT_EQ(chain(13), 1002); // 25 repeats
    EXPECT_EQ(chain(17), 0);    // 31: past the bound of 30
}

} // namespace
