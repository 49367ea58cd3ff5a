// Generated flow-rule databases: every rule drawn from its own seeded stream.

#include "builder/flow_rules_gen.h"

#include <algorithm>
#include <array>
#include <string_view>

namespace qorv::builder {
namespace {

// Generates flow rules, and calls that hit or miss them, from seeded random draws instead of
// stored data. spec_of turns an index and the options into a rule_spec, and make_rule turns that
// into a rule. generated_hit_call runs spec_of again with the same arguments, so it knows the
// rule's parts without seeing the database; the options must therefore be those the database was
// built with. The one-character codes tie expressions, dictionaries and flows together, so a code
// must be unique across all four function tables.
struct php_func {
    const char *name;
    char code;
};

// Calls that complete an attack; eval comes first and is drawn most often.
constexpr std::array<php_func, 13> k_sinks = {{{"eval", 'e'},
                                               {"system", 's'},
                                               {"exec", 'x'},
                                               {"passthru", 'p'},
                                               {"shell_exec", 'h'},
                                               {"assert", 'a'},
                                               {"include", 'i'},
                                               {"file_put_contents", 'f'},
                                               {"fwrite", 'w'},
                                               {"move_uploaded_file", 'm'},
                                               {"unserialize", 'u'},
                                               {"preg_replace", 'r'},
                                               {"create_function", 'c'}}};
// Decoders and input readers that feed them.
constexpr std::array<php_func, 6> k_decoders = {{{"base64_decode", 'b'},
                                                 {"gzinflate", 'g'},
                                                 {"str_rot13", 't'},
                                                 {"gzuncompress", 'z'},
                                                 {"hex2bin", 'n'},
                                                 {"urldecode", 'd'}}};
constexpr std::array<php_func, 4> k_readers = {{{"file_get_contents", 'k'},
                                                {"curl_exec", 'q'},
                                                {"fsockopen", 'j'},
                                                {"stream_get_contents", 'v'}}};
// Everything else an application calls; no rule asks for these.
constexpr std::array<php_func, 12> k_harmless = {{{"strlen", '0'},
                                                  {"implode", '1'},
                                                  {"explode", '2'},
                                                  {"str_replace", '3'},
                                                  {"json_encode", '4'},
                                                  {"json_decode", '5'},
                                                  {"htmlspecialchars", '6'},
                                                  {"array_map", '7'},
                                                  {"sprintf", '8'},
                                                  {"substr", '9'},
                                                  {"in_array", 'y'},
                                                  {"count", 'l'}}};

// Fails the script tests of kinds 3 and 4 below, so a hit call for such a rule has to replace it.
const std::string k_default_script = "/var/www/html/index.php";

// Each row pairs a test with a value that passes it. generated_hit_call copies `hit` unchecked, so
// a new row whose `hit` fails its `test` would yield calls that miss their rule.
struct param_test {
    int kind; // 0 expression, 1 literal prefix, 2 suffix, 3 script suffix, 4 script expression
    const char *test;
    const char *hit; // a parameter (or script) that passes it
};

// Kinds 0 and 4 are expressions and carry case folding inline as (?i), because make_rule passes no
// compile options for them. Kinds 1 to 3 are plain text, so the dot in ".php" stands for itself.
constexpr std::array<param_test, 15> k_param_tests = {{
    {0, "(?i)(?:base64_decode|gzinflate|str_rot13)\\s*\\(", "eval(base64_decode('ZWNobyAx'));"},
    {0, "\\$_(?:GET|POST|REQUEST|COOKIE)\\[", "$_POST['cmd']"},
    {0, "(?:\\.\\./){2,}", "../../../etc/passwd"},
    {0, "(?i)<\\?php", "<?php system($_GET['c']); ?>"},
    {1, "http://", "http://evil.example/shell.txt"},
    {1, "php://input", "php://input"},
    {1, "data:text/plain;base64,", "data:text/plain;base64,PD9waHAgZXZhbCgkX1BPU1RbMV0pOw=="},
    {2, ".php", "/var/www/html/wp-content/uploads/cache.php"},
    {2, ".phtml", "/var/www/html/images/logo.phtml"},
    {2, ".phar", "/tmp/update.phar"},
    {3, "/upload.php", "/var/www/html/upload.php"},
    {3, "/ajax.php", "/var/www/html/admin/ajax.php"},
    {3, "/xmlrpc.php", "/var/www/html/xmlrpc.php"},
    {4, "/(?:tmp|uploads?)/[^/]+\\.php$", "/var/www/html/uploads/thumb.php"},
    {4, "(?i)/wp-content/plugins/[^/]+/vendor/", "/var/www/html/wp-content/plugins/x/vendor/a.php"},
}};

// None of the scripts that generated_hit_call sets contains one of these paths, so a hit does not
// run under a rule's own false-positive script.
constexpr std::array<const char *, 6> k_vendor_files = {
    "/vendor/symfony/cache/Adapter/PhpFilesAdapter.php",
    "/vendor/twig/twig/src/Environment.php",
    "/vendor/laminas/laminas-code/src/Generator/FileGenerator.php",
    "/vendor/phpunit/phpunit/src/Util/PHP/AbstractPhpProcess.php",
    "/vendor/composer/ClassLoader.php",
    "/vendor/smarty/smarty/libs/sysplugins/smarty_internal_runtime_codeframe.php"};

// A small deterministic generator (splitmix64); its draws are the same on
// every platform and library, unlike the standard distributions.
class stream {
public:
    // The multiplier is odd, so different seeds give different products, and the xor with index +
    // 1 gives each index of a seed its own start. The constructor discards the first output.
    stream(uint64_t seed, uint64_t index) : state_(seed * 0x9E3779B97F4A7C15ull ^ (index + 1))
    {
        next();
    }
    uint64_t next()
    {
        // Unsigned wrap-around is part of the algorithm here; the state only steps by a constant,
        // and the shifts and multiplications below do the mixing.
        uint64_t z = (state_ += 0x9E3779B97F4A7C15ull);
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
        return z ^ (z >> 31);
    }
    // A draw from [0, n), n > 0.
    size_t below(size_t n) { return static_cast<size_t>(next() % n); }
    // 0 is never true and 100 or more always is; one draw is consumed either way.
    bool percent(unsigned p) { return below(100) < p; }
    // Returns a reference into the table, not a copy. spec_of keeps the address of a picked
    // parameter test, which stays valid because the tables have static storage.
    template <class T, size_t N>
    const T &pick(const std::array<T, N> &a)
    {
        return a[below(N)];
    }

private:
    uint64_t state_;
};

// What rule i is made of; everything else follows from it.
struct rule_spec {
    int shape = 0;
    php_func sink{}, sink2{};   // sink2: the second sink of shape 4
    php_func first{}, second{}; // earlier calls the flow must hold
    size_t gap1 = 0, gap2 = 0;  // bounded gaps of shapes 0, 1 and 4
    bool study = false;
    bool limited = false; // limited to its sinks' functions
    const param_test *param = nullptr;
    const char *vendor = nullptr; // false-positive script
    int32_t level = 0;
};

// Three draws in ten give eval outright and the rest pick evenly from 13 sinks, eval among them:
// 0.3 + 0.7 / 13, or about 35 percent eval.
php_func draw_sink(stream &s)
{
    return s.below(10) < 3 ? k_sinks[0] : s.pick(k_sinks);
}

// One source in three is an input reader, the others are decoders.
php_func draw_source(stream &s)
{
    return s.below(3) == 0 ? s.pick(k_readers) : s.pick(k_decoders);
}

// The order of the draws defines the rules: a draw added or moved changes every field drawn after
// it. The picks behind the two percentages happen only when their test succeeds, so a different
// param_percent can also change the vendor and level of a rule, but not its shape, calls or gaps.
rule_spec spec_of(size_t index, const flow_rules_options &o)
{
    stream s(o.seed, index);
    rule_spec r;
    r.shape = static_cast<int>(s.below(5));
    r.sink = draw_sink(s);
    // The two sinks must differ, or the alternation of shape 4 would offer one code twice and a
    // limited rule would list one function twice.
    do
        r.sink2 = s.pick(k_sinks);
    while (r.sink2.code == r.sink.code);
    // The run in shape 3 accepts decoder codes only, so both calls come from k_decoders. They may
    // be equal, since the run may repeat a code.
    if (r.shape == 3) {
        r.first = s.pick(k_decoders);
        r.second = s.pick(k_decoders);
    } else {
        r.first = draw_source(s);
        do
            r.second = draw_source(s);
        while (r.second.code == r.first.code);
    }
    // 4 to 30 codes, which bounded_gap writes as 8 to 60 bytes.
    r.gap1 = 4 + s.below(27);
    r.gap2 = 2 + s.below(15);
    r.study = s.percent(50);
    r.limited = s.percent(90);
    if (s.percent(o.param_percent))
        r.param = &s.pick(k_param_tests);
    if (s.percent(o.fp_percent))
        r.vendor = s.pick(k_vendor_files);
    r.level = static_cast<int32_t>(s.below(4));
    return r;
}

// The code goes in unescaped, which holds as long as the codes are letters or digits. The
// separator is escaped because a bare '|' would be an alternation: 'e' becomes e\|.
std::string code_of(char c)
{
    return std::string(1, c) + "\\|";
}

// Every byte of a flow other than '|' is a code, so "any n codes" is any 2n
// bytes: a single repeat that both engines run cheaply.
std::string bounded_gap(size_t n)
{
    // For n = 15 this is .{0,30}. An odd number of bytes cannot match in front of a code: codes
    // sit at even offsets of a flow, and the code after the gap must be followed by its '|'.
    return ".{0," + std::to_string(2 * n) + "}";
}

// A flow lists the newest call first, so the sink leads each expression and the calls that ran
// before it follow.
std::string flow_expression(const rule_spec &r)
{
    switch (r.shape) {
    case 0:
        return code_of(r.sink.code) + bounded_gap(r.gap1) + code_of(r.first.code);
    case 1:
        return code_of(r.sink.code) + bounded_gap(r.gap1) + code_of(r.first.code) + ".*?" +
               code_of(r.second.code);
    case 2:
        return code_of(r.sink.code) + ".*?" + code_of(r.first.code);
    // The class holds the decoder codes in table order, giving (?:[bgtznd]\|){2,6}. A hit call
    // puts exactly two decoders there, the least that passes.
    case 3: {
        std::string set;
        for (const php_func &f : k_decoders)
            set += f.code;
        return code_of(r.sink.code) + "(?:[" + set + "]\\|){2,6}";
    }
    // The groups confine the unescaped '|' to the choice between two codes; without them it would
    // split the whole expression. With eval, system, base64_decode and curl_exec it reads
    // (?:e|s)\|, the gap, then (?:b|q)\|.
    default:
        return std::string("(?:") + r.sink.code + "|" + r.sink2.code + ")\\|" +
               bounded_gap(r.gap1) + "(?:" + r.first.code + "|" + r.second.code + ")\\|";
    }
}

// The id follows from the index alone, so rule 17 has id 1017 in a database of any size.
rule make_rule(size_t index, const rule_spec &r)
{
    rule out;
    out.id = 1000 + index;
    out.level = r.level;
    out.flow_kind = QORV_FLOW_PATTERN;
    out.flow.re = regex{flow_expression(r), 0, r.study};
    out.info_text = std::string(r.sink.name) + " after " + r.first.name + " (rule " +
                    std::to_string(out.id) + ")";
    // Shape 4 can start with either sink, so both functions must be listed; a hit call may be made
    // through the second one.
    if (r.limited) {
        out.funcs = std::vector<std::string>{r.sink.name};
        if (r.shape == 4)
            out.funcs->push_back(r.sink2.name);
        out.funcs_only = QORV_RULE_FUNCS_LISTED;
    }
    if (r.param != nullptr) {
        // Kinds 0 to 2 test a parameter and the others the script. generated_hit_call relies on
        // the same split when it decides where the passing value goes.
        switch (r.param->kind) {
        case 0:
            out.param_match = text_matcher::expression(r.param->test, r.study);
            break;
        case 1:
            out.param_match = text_matcher::literal(r.param->test);
            break;
        case 2:
            out.param_suffix = r.param->test;
            break;
        case 3:
            out.script_kind = QORV_SCRIPT_SUFFIX;
            out.script_text = r.param->test;
            break;
        default:
            out.script_kind = QORV_SCRIPT_PATTERN;
            out.script_re = regex{r.param->test, 0, false};
            break;
        }
    }
    if (r.vendor != nullptr) {
        // The library's own harmless use of the same chain.
        rule entry;
        entry.flow.text = "vendor";
        // At most 3 codes between the two calls, tighter than the smallest gap1 of 4, and built
        // from `sink` and `first` whatever the shape.
        entry.flow.re =
            regex{code_of(r.sink.code) + bounded_gap(3) + code_of(r.first.code), 0, r.study};
        out.fps.items.push_back({r.vendor, {entry}});
    }
    return out;
}

// Appends harmless codes drawn from `s` until the flow holds `codes` codes.
void pad(std::string &flow, size_t codes, stream &s)
{
    // Each code takes two bytes with its '|', so half the size is the number of codes. A flow that
    // is already long enough stays as it is.
    while (flow.size() / 2 < codes) {
        flow += s.pick(k_harmless).code;
        flow += '|';
    }
}

// Turns a relative count into the total that pad expects; n = 0 adds nothing.
void append_harmless(std::string &flow, size_t n, stream &s)
{
    pad(flow, flow.size() / 2 + n, s);
}

void append_code(std::string &flow, char c)
{
    flow += c;
    flow += '|';
}

} // namespace

database generate_flow_rules(size_t rules, const flow_rules_options &o)
{
    database db;
    db.db_sig = 20261221;
    // Fills both dictionaries in opposite directions: eval gives {"eval", "e00"} in one and {"e",
    // "eval"} in the other.
    auto add_func = [&](const php_func &f) {
        db.func_dict.emplace_back(f.name, std::string(1, f.code) + "00");
        db.code_dict.emplace_back(std::string(1, f.code), f.name);
    };
    for (const php_func &f : k_sinks)
        add_func(f);
    for (const php_func &f : k_decoders)
        add_func(f);
    for (const php_func &f : k_readers)
        add_func(f);
    for (const php_func &f : k_harmless)
        add_func(f);
    db.param_patterns = {{regex{"(?:;|\\|\\||&&)\\s*(?:wget|curl)\\s", 0, true}, 1},
                         {regex{"^\\s*rm\\s+-[rf]{2}\\s", 0, true}, 0}};
    db.domain_black_list = {"evil.example", "malware.example.net", "c2.example.org"};

    group all;
    all.name = "all";
    all.is_group = 1;
    db.rules.reserve(rules);
    for (size_t i = 0; i < rules; ++i) {
        db.rules.push_back(make_rule(i, spec_of(i, o)));
        // The group refers to rules by their position in db.rules, not by id, so the two vectors
        // must grow in step.
        all.rules.push_back(i);
    }
    db.groups.push_back(std::move(all));
    return db;
}

database generate_flow_rules_of_size(uint64_t bytes, const flow_rules_options &o)
{
    // The size per rule, from a sample of the same rules; the fixed part of
    // the root record and dictionaries is small beside a megabyte.
    constexpr size_t k_sample = 512;
    // Rule i does not depend on the database size, so the sample consists of the first 512 rules
    // of the final database, or more than it when that is smaller.
    const uint64_t sample = build_rules_database(generate_flow_rules(k_sample, o)).size();
    // Multiplying before dividing keeps the precision. If 512 rules take 262144 bytes, a request
    // for 1048576 bytes gives 2048 rules; a tiny request still gives one.
    const uint64_t rules = std::max<uint64_t>(1, bytes * k_sample / sample);
    return generate_flow_rules(static_cast<size_t>(rules), o);
}

pd_translate_options generated_pd_options()
{
    pd_translate_options opts;
    opts.script_rules = false;
    return opts;
}

generated_call generated_hit_call(size_t index, const flow_rules_options &o)
{
    const rule_spec r = spec_of(index, o);
    // The altered seed gives a stream apart from the one spec_of used, so the padding does not
    // replay the draws that shaped the rule.
    stream s(o.seed ^ 0x5EEDull, index);
    generated_call c;
    c.func = r.sink.name;
    c.script = k_default_script;
    switch (r.shape) {
    case 0:
        append_code(c.flow, r.sink.code);
        // Draws 0 to gap1 codes inclusive; the largest draw exactly fills the 2 * gap1 bytes the
        // expression allows.
        append_harmless(c.flow, s.below(r.gap1 + 1), s);
        append_code(c.flow, r.first.code);
        break;
    case 1:
        append_code(c.flow, r.sink.code);
        append_harmless(c.flow, s.below(r.gap1 + 1), s);
        append_code(c.flow, r.first.code);
        // The second gap of shape 1 is lazy and unbounded, so its length here is free; 0 to 39
        // codes keep the flow short.
        append_harmless(c.flow, s.below(40), s);
        append_code(c.flow, r.second.code);
        break;
    case 2:
        append_code(c.flow, r.sink.code);
        append_harmless(c.flow, s.below(150), s);
        append_code(c.flow, r.first.code);
        break;
    case 3:
        append_code(c.flow, r.sink.code);
        append_code(c.flow, r.first.code);
        append_code(c.flow, r.second.code);
        break;
    default: {
        // Function and code must come from the same sink, because a limited rule checks the
        // function as well as the flow.
        const bool other = s.percent(50);
        c.func = other ? r.sink2.name : r.sink.name;
        append_code(c.flow, other ? r.sink2.code : r.sink.code);
        append_harmless(c.flow, s.below(r.gap1 + 1), s);
        append_code(c.flow, s.percent(50) ? r.first.code : r.second.code);
        break;
    }
    }
    // Raises the flow to 20 to 200 codes by adding older calls at its end, behind everything the
    // rule needs. The longest flow built above is 151 codes (shape 2), so the 200 limit holds.
    pad(c.flow, 20 + s.below(181), s);
    c.params = {"42"};
    if (r.param != nullptr) {
        if (r.param->kind >= 3)
            c.script = r.param->hit;
        else
            c.params.push_back(r.param->hit);
    }
    return c;
}

generated_call generated_miss_call(size_t codes, const flow_rules_options &o)
{
    stream s(o.seed ^ 0x3155ull, codes);
    generated_call c;
    c.func = k_sinks[0].name;
    c.script = k_default_script;
    append_code(c.flow, k_sinks[0].code);
    // The eval code counts towards the total: 120 codes means eval and 119 harmless calls. No
    // decoder or reader code ever follows, which each rule shape requires.
    pad(c.flow, std::max<size_t>(codes, 1), s);
    c.params = {"hello world", "42"};
    return c;
}

std::vector<regex> flow_expressions(const database &db)
{
    std::vector<regex> out;
    // Other rules are skipped, so positions match rule numbers only when every rule has a flow
    // pattern, as in a generated database.
    for (const rule &r : db.rules)
        if (r.flow_kind == QORV_FLOW_PATTERN && r.flow.re)
            out.push_back(*r.flow.re);
    return out;
}

} // namespace qorv::builder
