// The top-level keys of a rules source and their readers, one per key.
//
// read_sources (read.cpp) reads every source twice over this table: the keys
// of pass 1 (the dictionaries) from every source first, because the chains
// and cases of every source use them, then the keys of pass 2 in the order
// of the table. A key marked `single` may be given by one source only. What
// the readers find goes into one sources_state, which read.cpp checks as a
// whole once every source is read (rule ids unique, rule functions known,
// groups and whitelists naming rules that exist, no slow expression).
//
// Adding a top-level key: one row of top_keys() (source.cpp), its reader
// declared here and written beside its kin, and the key in
// docs/rules-format.md and its schema (a test compares the table with the
// schema's keys).
#pragma once

#include "tools/rules_build/source/reader.h"

#include <map>
#include <set>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

namespace qorv::rules_build::source {

// Where a rule of the database or of a script rule file was read.
struct rule_place {
    uint64_t id;
    std::string file;
    YAML::Mark mark;
    std::string where;
};

// Everything read so far from the sources, and what the checks across
// sources need.
struct sources_state {
    rules_set set;
    dictionary dict;
    std::map<std::string, std::pair<std::string, YAML::Mark>> code_owner; // code -> name
    std::set<std::string> func_names;
    std::vector<rule_place> rule_places;
    // Groups name rules by id: read once every source's rules are known.
    bool have_groups = false;
    std::vector<std::tuple<std::string, YAML::Node, std::string>> group_nodes; // file, node, at
    std::set<std::string> app_names, file_names;
    std::map<std::string, std::string> script_keys; // script map key -> rule file
    std::set<std::string> singles_seen;             // single keys some source gave
};

// Reads the value `value` of the top-level key `key` from the source rd.file_.
using key_reader = void (*)(reader &rd, sources_state &st, const YAML::Node &value,
                            const char *key);

struct top_key {
    const char *name;
    int pass;    // 1: the dictionaries; 2: everything else
    bool single; // given by one source only
    key_reader read;
};

// Every top-level key, in reading order.
const std::vector<top_key> &top_keys();

// --- the readers (dictionary.cpp, lists.cpp, rules.cpp, groups.cpp,
//     script_rules.cpp, whitelists.cpp, cases.cpp) ---

void read_version(reader &, sources_state &, const YAML::Node &, const char *);
void read_functions(reader &, sources_state &, const YAML::Node &, const char *);
void read_codes(reader &, sources_state &, const YAML::Node &, const char *);
void read_signature(reader &, sources_state &, const YAML::Node &, const char *);
// extra_functions, domain_black_list and targets: lists of texts.
void read_name_list(reader &, sources_state &, const YAML::Node &, const char *);
void read_param_patterns(reader &, sources_state &, const YAML::Node &, const char *);
void read_false_positives(reader &, sources_state &, const YAML::Node &, const char *);
void read_rules(reader &, sources_state &, const YAML::Node &, const char *);
void read_groups(reader &, sources_state &, const YAML::Node &, const char *);
void read_script_rules(reader &, sources_state &, const YAML::Node &, const char *);
void read_whitelist_key(reader &, sources_state &, const YAML::Node &, const char *);
void read_applications(reader &, sources_state &, const YAML::Node &, const char *);
void read_exclude_list(reader &, sources_state &, const YAML::Node &, const char *);
void read_tests(reader &, sources_state &, const YAML::Node &, const char *);

// Builds the groups read by read_groups, once every rule is known; without
// any, one group serves every call with every rule (groups.cpp).
void resolve_groups(reader &rd, sources_state &st);

// Reports (or, where the rule allows it, warns of) every expression of the
// set that a hard input makes slow (slow_check.cpp).
void check_slow_expressions(reader &rd, sources_state &st);

} // namespace qorv::rules_build::source
