// A small rules database that fills every kind of record the format has,
// used as a seed by the dump targets.
#pragma once

#include <string>
#include <vector>

#include "builder/rules_writer.h"

namespace qorv_fuzz {

inline qorv::builder::rule seed_rule(uint64_t id, int flow_kind)
{
    namespace qb = qorv::builder;
    qb::rule r;
    r.id = id;
    r.info = id * 3;
    r.level = 100;
    r.flow_kind = flow_kind;
    if (flow_kind == 0)
        r.flow.re = qb::regex{"e\\|(?:[a-z]\\|)*v\\|", 0, (id & 1) != 0};
    else if (flow_kind == 1)
        r.prefix = "e|v|";
    else
        r.first_char = 'e';
    r.flow.text = "e|";
    return r;
}

// A false-positive item for `script` whose one entry's flow matches `flow_re`.
inline qorv::builder::fp_item seed_fp_item(const char *script, const char *flow_re)
{
    namespace qb = qorv::builder;
    qb::fp_item fp;
    fp.script = script;
    qb::rule e;
    e.flow.text = "x";
    e.flow.re = qb::regex{flow_re, 0, false};
    fp.entries.push_back(e);
    return fp;
}

inline qorv::builder::database seed_database()
{
    namespace qb = qorv::builder;
    qb::database db;
    db.param_patterns.push_back({qb::regex{"(?i)base64_decode\\(", 0, true}, 1});
    db.param_patterns.push_back({qb::regex{"eval\\s*\\(", 0, false}, 0});
    db.func_dict = {{"eval", "e0P"}, {"system", "s0@"}, {"fopen", "f00"}};
    db.domain_black_list = {"bad.example", "evil.test"};
    db.code_dict = {{"e", "eval"}, {"s", "system"}};
    db.extra_funcs = {"assert", "create_function"};
    db.targets = {"/wp-config.php", "/.htaccess", "/etc/passwd"};
    db.db_sig = 0x1234567;

    qb::rule a = seed_rule(1001, 0);
    a.param_match = qb::text_matcher::expression("\\$_(GET|POST)", true);
    a.param0_filter = qb::text_matcher::literal("php://input");
    a.param_suffix = ".php";
    a.script_kind = 1;
    a.script_text = "/upload.php";
    a.funcs = std::vector<std::string>{"eval", "assert"};
    a.param_paths = {"/index.php", "/config.php"};
    a.fps.items.push_back(seed_fp_item("/admin/tool.php", "e\\|s\\|"));
    a.fps.items.push_back({"***", {}});
    a.info_text = "first rule";
    db.rules.push_back(a);

    qb::rule b = seed_rule(85000, 1);
    b.script_kind = 2;
    b.script_re = qb::regex{"/cache/.*\\.php$", 0, false};
    b.param1_filter = qb::text_matcher::expression("^/tmp/");
    b.rule_type = 2;
    db.rules.push_back(b);

    qb::rule c = seed_rule(120500, 2);
    c.flags = 8;
    db.rules.push_back(c);

    db.default_fp_list.items.push_back(seed_fp_item("/vendor/lib.php", "s\\|"));

    qb::group g1;
    g1.func_id = 7;
    g1.name = "eval";
    g1.rules = {0, 1};
    qb::group g2;
    g2.name = "all";
    g2.is_group = 1;
    g2.rules = {2, 0};
    db.groups = {g1, g2};
    return db;
}

inline std::vector<qorv::builder::rule> seed_script_rules()
{
    std::vector<qorv::builder::rule> rules = {seed_rule(5001, 0), seed_rule(5002, 1),
                                              seed_rule(5003, 2)};
    rules[1].script_kind = 1;
    rules[1].script_text = "/index.php";
    return rules;
}

} // namespace qorv_fuzz
