// The translator of rule-record databases into the compiled form
// (builder/pd_translate.h), shared by its two sources: the conditions of each
// rule (pd_translate.cpp) and their placing into function entries and the
// file's layout (pd_translate_layout.cpp).
#pragma once

#include "builder/pd_patterns.h"
#include "builder/pd_translate.h"

#include "qorv/pd_database.h"

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <tuple>
#include <utility>
#include <variant>
#include <vector>

namespace qorv::builder::pd_translation_detail {

inline constexpr int first_free_bit = 16; // bits 0 to 15 of word 0 belong to the built-in tests
constexpr uint64_t bit(int n)
{
    return uint64_t{1} << n;
}

// What a scan runs over; one scanning database of an entry per subject.
enum subject { s_flow, s_params, s_script, s_param0, s_param1, s_count };
inline constexpr uint64_t subject_flag[s_count] = {
    QORV_PD_F_FLOW, QORV_PD_F_PARAMS, QORV_PD_F_SCRIPT, QORV_PD_F_PARAM1, QORV_PD_F_PARAM2};

using pd_patterns::capture_count;
using pd_patterns::compile_or_throw;
using pd_patterns::every_input;
using pd_patterns::every_input_flags;
using pd_patterns::pcre_owner;
using pd_patterns::scan_pattern;
using pd_patterns::suffix_pattern;

// A condition bit and how a scan sets it (no pattern: set in the initial set).
struct condition {
    int bit = 0;
    subject subj = s_flow;
    std::vector<scan_pattern> direct;      // id = bit
    std::optional<scan_pattern> confirmed; // id = first_confirm_id + confirm
    size_t confirm = 0;                    // index into the confirmations
};

// The compiled form of one rule, before it is placed into entries.
struct plan {
    std::vector<size_t> conds;                     // indices into the conditions
    uint64_t word0 = 0;                            // built-in bits of mask word 0
    uint64_t entry_flags = 0;                      // tests the entry must run for them
    std::optional<std::vector<std::string>> funcs; // null: every entry
    bool read_mode_exemption = false;
    bool request_start = false; // goes into the request-start entry alone
    std::optional<size_t> fp;   // the false-positive list that must not apply
};

struct never {};
struct refused {
    std::string reason;
};
using outcome = std::variant<plan, never, refused>;

// A false-positive list as suppressions: its bit stays set unless the
// script ends with an item's script and the flow is one of that item's. At
// request start the flow is always empty, so an item applies by its script
// alone (no flow condition) or not at all.
struct fp_suppressions {
    size_t keep = 0; // condition cleared when the list applies
    std::vector<std::pair<size_t, std::optional<size_t>>> applies; // script, flow condition
};

class translator {
public:
    translator(const database &db, const pd_translate_options &opts) : db_(db), opts_(opts) {}

    pd_translation run();

private:
    struct entry {
        pd_func func;
        std::vector<size_t> rules; // indices into placed_, in the order they are tried
        std::set<size_t> conds;    // conditions scanned
        std::set<size_t> fps;      // suppressions written
    };

    void make_entries();

    // A condition by its key; made once, shared by every rule that needs it.
    size_t intern(const std::string &key, condition c);

    size_t literal_condition(subject s, const std::string &kind,
                             std::vector<scan_pattern> patterns);

    // Some input of `s` begins with the bytes of `text` (every input when empty).
    size_t prefix_condition(subject s, const std::string &text);

    // An expression condition: a prefilter scan confirmed by the expression
    // itself, run anchored at the start of the input. For an unanchored
    // test the confirmation lets the match start anywhere.
    outcome expression_condition(subject s, const regex &rx, bool anchored, size_t &out);

    // Each helper below adds its conditions to `p` and returns nothing, or
    // the outcome that ends the rule (never matches, or cannot be translated).
    using stop = std::optional<outcome>;

    stop add_expression(subject s, const regex &rx, bool anchored, plan &p);

    // A text matcher of the kinds 1 and 2 over `s`; other kinds test nothing.
    stop add_matcher(subject s, const text_matcher &m, plan &p);

    // The path-suffix test: some parameter longer than 4 bytes ends with a
    // member. The set's search finds every member only when none is a suffix
    // of another; otherwise it depends on the path the search takes.
    stop add_path_suffixes(const rule &r, plan &p);

    stop add_function_set(const rule &r, plan &p);

    bool in_entry(const plan &p, const std::string &name) const;

    outcome translate(const rule &r);

    // The request-start tests: the script-name test, then, unless the rule
    // matches without one, its false-positive list on the empty flow. The
    // rule-record check also stops a rule when the requested script is a
    // target and never consults the whitelist; the compiled check has no
    // target set and consults the whitelist for every rule.
    stop request_start_conditions(const rule &r, plan &p);

    // The current script's name passes the rule's suffix or expression test.
    stop add_script_test(const rule &r, plan &p);

    stop conditions(const rule &r, plan &p);

    // The suppressions of a false-positive list, made once per list and
    // check kind. The list applies when the script's suffix search finds an
    // item whose chain has an entry for the flow: a pattern with a text (not
    // starting with A) that matches the flow anchored, or an A entry and an
    // empty flow. With no member a suffix of another the search finds the
    // one item whose script ends the name, if any. At request start the flow
    // is empty, so each entry is decided here, once.
    stop add_fp_list(const fp_list &list, bool request_start, size_t &out);

    void place(const rule &r, const group &g, const plan &p);

    void place_in(entry &e, const rule &r, const group &g, const plan &p);

    void finish(pd_database &out);

    const database &db_;
    std::vector<entry> entries_;
    std::vector<condition> conds_;
    std::map<std::string, size_t> by_key_;
    std::vector<pd_confirm> confirms_;
    const pd_translate_options opts_;
    std::optional<size_t> open_mode_;
    std::vector<fp_suppressions> fps_;
    std::map<std::pair<const fp_list *, bool>, size_t> fp_by_list_; // list, request start
    std::optional<entry> start_; // the request-start entry, once a rule needs it
    // Compiled rules by rule, group and mask word 0, with their mask conditions.
    std::vector<std::pair<pd_rule, std::vector<size_t>>> placed_;
    std::map<std::tuple<const rule *, const group *, uint64_t>, size_t> placed_by_;
    std::vector<size_t> rule_at_;         // place of each in pd_database::rules
    std::map<size_t, size_t> sups_of_fp_; // first shared suppression of each list
};

} // namespace qorv::builder::pd_translation_detail
