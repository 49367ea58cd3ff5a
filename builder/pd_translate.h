// Translation of a rule-record database (builder/rules_writer.h) into the
// compiled pattern database form (builder/pd_writer.h) with the same verdicts.
//
//   pd_translation t = translate_to_pd(db);
//   write_pd_database(t.db, dir + "/.rules.v2");
//   for (const untranslated_rule &u : t.untranslated) report(u.id, u.reason);
//
// Every function of func_dict (in its order), then every name only in
// extra_funcs, gets a function entry, so that both forms enumerate the same
// functions (an extra_funcs name is listed, flag bit 0; the open-mode entry
// is enumerated first and so left out of the header's list). A rule becomes one
// compiled rule per group that holds it and per entry that it can match, in
// the order of the chain walk (groups in order, rules in group order), with
// its id, level, action mode, info text and the group's function id and
// is_group. Its tests become condition bits from bit 16 on:
//
//   flow expression    a scan of the flow whose hits are confirmed by the
//                      rule's own expression, run anchored as the matcher
//                      runs it, so the verdict does not depend on what the
//                      scanning runtime makes of the expression (where the
//                      runtime refuses it, the scan pattern hits every flow)
//   flow prefix, first code, parameter and script suffixes, literal
//   parameter prefixes, path suffixes
//                      exact literal scan patterns, no confirmation
//   parameter and script expressions
//                      scans confirmed by the expression run unanchored
//   function set       the rule goes only into the entries of its functions
//   mail heuristic     condition bit 11; danger-file rules bit 13, danger-file
//                      or exclusion rules bit 14 (which gives action 2)
//   fopen read mode    bit 12 on the "fopen" entry (the open-mode entry)
//
// The initial condition set keeps bit 1, so a call that no compiled rule
// matches consults the script rules as the rule-record check does; script
// rule files are installed unchanged. A false-positive list becomes a bit of
// the initial set that suppressions clear when the list applies (the script
// ends with an item's script and the flow is one of its entries); since a
// suppression also clears bit 1, lists are translated only when the caller
// says that the installation has no script rules.
//
// Request-start rules go into the request-start entry, matched once per
// request on an empty flow: their script-name test as a script scan and,
// unless they match without one, their false-positive list as suppressions
// by script alone (each entry decided on the empty flow at translation).
//
// Rules that cannot be expressed exactly are left out and listed with the
// reason: request-start rules beside a target set (the rule-record check
// stops them for a target script), named by a whitelist (only the compiled
// check consults it at request start) or whose type gives action 2; ids
// above 32 bits, numeric (non-text) infos,
// false-positive lists beside script rules, or of a marking rule (it marks
// the flow even when the list rejects it), or whose scripts are empty or
// suffixes of each other (the list's search may miss them), target tests against
// a non-empty target set, read-mode exemptions on other fopen-prefixed
// functions, suffix sets whose members are suffixes of each other, script
// expressions that match an empty name, unanchored expressions with
// backtracking control verbs, inline extended mode or the first-line option. A rule that can never
// match (an absent pattern, an empty prefix, a function set with no entry...)
// is left out silently: leaving it out changes no verdict. Rules in no group
// are never tried and are ignored.
//
// Known difference beside the verdict: the compiled check upper-cases the
// flow's newest code when the matched rule tests parameters (mail, open
// mode, danger and exclusion bits included), the rule-record check when the
// rule has a mark mode or path suffixes; a marking rule gets bit 3 in its
// mask so that it marks in both forms.
//
// Throws build_error for a description the writer would refuse (a group
// naming a missing rule, a signature outside 32 bits, an expression that does
// not compile).
#pragma once

#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include "builder/pd_writer.h"
#include "builder/rules_writer.h"

namespace qorv::builder {

// A rule that was left out of the compiled form, and why.
struct untranslated_rule {
    uint64_t id = 0;
    std::string reason;
};

struct pd_translate_options {
    // The installation has script rules (a script map). Leave it set unless
    // no script rules are installed beside the compiled form.
    bool script_rules = true;
    // Rule ids that some whitelist of the installation names.
    std::set<uint64_t> whitelisted = {};
};

struct pd_translation {
    pd_database db;
    std::vector<untranslated_rule> untranslated; // each rule id once, in rule order
    // Verdicts that may differ although every rule translated: with the
    // compiled form loaded there is no database-wide false-positive list and
    // no target set, so script rules are tried without them.
    std::vector<std::string> cautions;
};

// Translates `db` into the compiled pattern database form.
pd_translation translate_to_pd(const database &db, const pd_translate_options &opts = {});

} // namespace qorv::builder
