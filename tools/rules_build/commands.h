// The commands of qorv_rules_build beside the build itself (main.cpp):
// --describe (describe.cpp) and --test (test_run.cpp), and what they share
// with it: reading the sources with their problems printed, and the compiled
// form translated once with every rule it cannot express reported.
#pragma once

#include "tools/rules_build/source.h"

#include "builder/pd_translate.h"

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace qorv::rules_build {

inline constexpr const char *program = "qorv_rules_build";

// Each line on standard error after the program's name (notes as "note: ").
void print_errors(const std::vector<std::string> &errors);
void print_notes(const std::vector<std::string> &notes);

// Reads `sources`, printing the problems (then `status` is set) or the warnings.
std::optional<rules_set> read_or_report(const std::vector<std::string> &sources,
                                        uint64_t max_source_size, int &status);

// The compiled form of `set`, translated once. A rule that the compiled
// form cannot express would silently not be checked once the loader prefers
// that form: an error, unless `records_only` keeps it in the rule records.
// Returns nothing after printing the problems.
std::optional<builder::pd_translation> translate_or_report(const rules_set &set,
                                                           const std::set<uint64_t> &records_only);

// --describe DIR: what the installation directory holds. Returns an exit_status.
int describe(const std::string &dir);

// --test: builds `sources` into a temporary directory and runs every case,
// on both forms with `compiled`. Returns an exit_status.
int run_tests(const std::vector<std::string> &sources, bool compiled,
              const std::set<uint64_t> &records_only, uint64_t max_source_size);

} // namespace qorv::rules_build
