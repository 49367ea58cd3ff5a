// A rules set built, in memory, into every file of an installation
// directory, once.
//
// Each file is laid out once and checked against the size its loader reads
// before anything is written: a file written and then refused would switch
// its rules off. install_built (install.h) writes the same built files, into
// as many directories as asked (--test writes the rule-record form and the
// compiled form from one build); --check stops after building.
#pragma once

#include "tools/rules_build/source.h"

#include "builder/pd_translate.h"

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace qorv::rules_build {

// The compiled pattern form of `set`, with the rules it leaves out and why.
// Throws what the translation throws for a set it refuses.
builder::pd_translation compiled_form(const rules_set &set);

// One built file; paths relative to the installation directory.
struct built_file {
    std::string rel;
    std::optional<std::string> mapped_rel; // the mapped form of a dump
    // A database file (.rules, .rules.v2): `rel` is relative to the database
    // location, sigs/PA_RULES_VERSION/ or, with --top, the directory itself.
    bool database = false;
    bool compiled = false; // the compiled pattern database
    // Writes the built bytes to `path` (and the mapped form to `mapped`);
    // throws when a file cannot be written. May be called more than once.
    std::function<void(const std::string &path, const std::optional<std::string> &mapped)> write;
};

// Every file of a set, in writing order: whatever the database refers to
// first, the database files last.
struct built_set {
    std::vector<built_file> files;
};

// Builds every file of `set` into `out`, and the compiled pattern database
// from `compiled` when it is given. Returns exit_ok, or exit_bad_source with
// the writers' messages, or the sizes above a loader's bound, in `errors`;
// the rules that the compiled form leaves out, and the functions whose
// parameter check it does not run, are listed in `notes`.
int build_set(const rules_set &set, const builder::pd_translation *compiled, built_set &out,
              std::vector<std::string> &errors, std::vector<std::string> &notes);

} // namespace qorv::rules_build
