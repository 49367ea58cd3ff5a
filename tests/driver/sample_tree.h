// The installation directories that the tool tests run against, written
// with the writer: the sample rule-record database in each form and a
// compiled pattern database, each with script rules and a whitelist.
#pragma once

#include "builder/pd_writer.h"
#include "builder/rules_writer.h"
#include "builder/whitelist_writer.h"
#include "qorv/pd_database.h"
#include "tests/support/install_tree.h"

#include <filesystem>
#include <optional>
#include <string>

namespace qorv_test {

namespace b = qorv::builder;

// The three lines the tool prints for a verdict.
inline std::string verdict(int recognizer, int chain_id, int result)
{
    return "RECOGNIZER: " + std::to_string(recognizer) + "\nCHAIN_ID: " + std::to_string(chain_id) +
           "\nRESULT: " + std::to_string(result) + "\n";
}

// Rules of the sample database: 1001 matches "e|b|" at the newest call,
// 120001 (internal) "s|u|", 3003 'm' for mail only.
inline b::database sample_database()
{
    b::database db;
    b::rule common;
    common.id = 1001;
    common.flow.re = b::regex{"e\\|b\\|", 0, false};
    db.rules.push_back(common);
    b::rule internal;
    internal.id = 120001;
    internal.flow_kind = 1;
    internal.prefix = "s|u|";
    db.rules.push_back(internal);
    b::rule only_mail;
    only_mail.id = 3003;
    only_mail.flow_kind = 2;
    only_mail.first_char = 'm';
    only_mail.funcs = std::vector<std::string>{"mail"};
    only_mail.funcs_only = 1;
    db.rules.push_back(only_mail);
    b::group g;
    g.is_group = 1;
    g.rules = {0, 1, 2};
    db.groups.push_back(g);
    return db;
}

// The mapped dump beside a plain one at `path`, when `mapped`.
inline std::optional<std::string> mapped_beside(const std::string &path, bool mapped)
{
    return mapped ? std::optional<std::string>(path + "dump") : std::nullopt;
}

// Makes the script rules folder with every.srule (and every.sruledump when
// `mapped`): rule 2001, matching a flow whose newest call has code 'a'. The
// caller writes the script map.
inline void write_every_script_rule(const install_tree &tree, bool mapped = false)
{
    std::filesystem::create_directories(tree.path("velmora.compiled.rules"));
    b::rule any;
    any.id = 2001;
    any.flow_kind = 2;
    any.first_char = 'a';
    const std::string path = tree.path("velmora.compiled.rules/every.srule");
    b::write_script_rules({any}, path, mapped_beside(path, mapped));
}

// An installation directory holding the sample database in the given form;
// with `mapped_scripts` the script map and rule files in both dump forms.
inline void install_rules(const install_tree &tree, bool versioned, bool mapped,
                          bool mapped_scripts = false)
{
    b::write_file(tree.path(".qorv-lock"), "");
    std::string rules = versioned ? tree.versioned(".rules") : tree.path(".rules");
    b::write_rules_database(sample_database(), rules, mapped_beside(rules, mapped));
    write_every_script_rule(tree, mapped_scripts);
    b::rule fixed;
    fixed.id = 2002;
    fixed.flow_kind = 2;
    fixed.first_char = 'z';
    const std::string fixed_path = tree.path("velmora.compiled.rules/fixed.srule");
    b::write_script_rules({fixed}, fixed_path, mapped_beside(fixed_path, mapped_scripts));
    const std::string map_path = tree.path("velmora.compiled.rules/autorules.slist");
    b::write_script_map(
        {{"*", "every"}, {"test_1234567890_asdfghjdggdfgdhsgahgfdh.p3hp333", "fixed"}}, map_path,
        mapped_beside(map_path, mapped_scripts));
    b::write_whitelist_v4(tree.path("rules_whitelist"), {{"/var/www/trusted.php", {1001}}});
}

// A compiled pattern database with an entry for eval: its flow scan sets bit
// 5 on "e|b|" at the start, and rule 1005 asks for bit 5. Other functions have
// no entry and are answered by the rule walk (empty) and the script rules.
inline void install_compiled(const install_tree &tree)
{
    b::pd_database pd;
    pd.db_sig = 5;
    pd.cond_words = 1;
    pd.scan_dbs = {{{{"^e\\|b\\|", 5, 0}}}};
    b::pd_func eval;
    eval.name = "eval";
    eval.code = 'e';
    eval.flags = QORV_PD_F_LISTED | QORV_PD_F_FLOW;
    eval.flow_db = 0;
    eval.rules = {{1005, 0, 0, b::pd_group{0, 1}, std::nullopt, {uint64_t{1} << 5}}};
    pd.funcs = {eval};
    pd.listed_funcs = {0};
    b::write_pd_database(pd, tree.path(".rules.v2"));
    write_every_script_rule(tree);
    b::write_script_map({{"*", "every"}}, tree.path("velmora.compiled.rules/autorules.slist"));
}

} // namespace qorv_test
