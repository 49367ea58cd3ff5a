// Generator of realistic flow-rule databases, for benchmarks and tests.
//
//   flow_rules_options o;              // seed 1 unless changed
//   database db = generate_flow_rules(1000, o);
//   write_rules_database(db, dir + "/.rules", dir + "/.rulesdump");
//   pd_translation t = translate_to_pd(db, generated_pd_options());
//   generated_call miss = generated_miss_call(120, o), hit = generated_hit_call(17, o);
//
// Every rule has an anchored flow expression that starts with the code of a
// dangerous call (eval, system, include, ...) and asks for one or two earlier
// calls of decoders or input readers within a bounded or lazy gap, or for a
// run of decoders right behind it; flows of 20 to 200 codes are mostly calls
// of harmless functions. A share of the rules also tests a parameter (an
// expression, a literal prefix or a suffix) or the script name, and a share
// carries a false-positive list of its own; most are limited to the
// functions their flow starts with. All rules are in one group that serves
// every call, in id order (ids 1000, 1001, ...).
//
// Rule i depends only on the seed and i, so the first rules of a larger
// database are those of a smaller one, and generated_hit_call(i) describes a
// call that rule i matches in any database of more than i rules (an earlier
// rule may match it first). generated_miss_call describes a call that no
// generated rule matches, in either form: its flow starts with the code of
// eval, the commonest sink, so the eval rules run their expressions over
// the whole gap before they fail.
//
// Every generated rule translates into the compiled form with
// generated_pd_options() (no script rules beside it: the false-positive
// lists need that). Throws build_error as the writer does.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "builder/pd_translate.h"
#include "builder/rules_writer.h"

namespace qorv::builder {

struct flow_rules_options {
    uint64_t seed = 1;
    unsigned param_percent = 25; // rules that also test a parameter or the script
    unsigned fp_percent = 10;    // rules with a false-positive list of their own
};

// One call of a PHP function as the checks see it.
struct generated_call {
    std::string func;                // PHP function name
    std::string flow;                // codes, newest first, each followed by '|'
    std::string script;              // current script
    std::vector<std::string> params; // parameter values
};

// A database of `rules` generated flow rules (and the function dictionaries,
// parameter patterns and domain black list that go with them).
database generate_flow_rules(size_t rules, const flow_rules_options &o = {});

// As generate_flow_rules, with as many rules as make a region of about
// `bytes` bytes (within a few percent; the dumps are about as large).
database generate_flow_rules_of_size(uint64_t bytes, const flow_rules_options &o = {});

// The translation options under which every generated rule translates.
pd_translate_options generated_pd_options();

// A call that rule `index` matches; its flow holds at most 200 codes.
generated_call generated_hit_call(size_t index, const flow_rules_options &o = {});

// A call of eval that no generated rule matches, with a flow of `codes` codes
// (at least 1) and harmless parameters.
generated_call generated_miss_call(size_t codes, const flow_rules_options &o = {});

// The flow expressions of `db`'s rules in rule order, as the walk runs them.
std::vector<regex> flow_expressions(const database &db);

} // namespace qorv::builder
