// Refusing expressions that can stall a worker: each flow, parameter and
// script expression of a rule is run on inputs made to be hard for it, built
// from what it can meet (512-code flows of its own codes, in runs, pairs and
// alternations; texts of its own characters), and an expression whose run
// on one of them takes more matching steps than a budget is reported with
// that input.
//
// Flow expressions run anchored, so the matcher's own step count (its match
// limit) measures a run. Parameter and script expressions run from every
// start offset, and the matcher counts each offset afresh; their steps are
// counted over the whole run instead, one per pattern item visited.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace qorv::rules_build {

// Steps that one run of an expression on an adversarial input may take.
inline constexpr uint64_t slow_step_budget = 2'000'000;

struct slow_run {
    std::string input; // shown cut to a readable length
    uint64_t budget;
};

// The first adversarial flow on which the flow expression `source` (compiled
// with `options`) takes more than `budget` steps; `codes` are the codes of
// the dictionaries.
std::optional<slow_run> slow_flow_input(const std::string &source, int options,
                                        const std::string &codes,
                                        uint64_t budget = slow_step_budget);

// The same for an expression over a text (a parameter or a script name),
// run unanchored, or anchored when `anchored`.
std::optional<slow_run> slow_text_input(const std::string &source, int options, bool anchored,
                                        uint64_t budget = slow_step_budget);

// Both are safe to call from several threads at once.

// The message of a slow expression: its budget and the input.
std::string slow_message(const slow_run &r);

} // namespace qorv::rules_build
