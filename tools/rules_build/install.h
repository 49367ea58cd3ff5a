// Writing a rules set as an installation directory, replacing what is there
// safely while loaders may be reading it.
//
// Everything is built in memory first; a set the writers refuse changes
// nothing on disk. The files are then written into a fresh generation of the
// directory (generation.h), each checked against the size the loader accepts
// for its kind, and the directory switches to it with one rename: a load sees
// the whole old set or the whole new one, whatever instant a build dies at,
// and the new set holds exactly its own files. A failure before the switch
// removes the temporary generation and every directory the run made.
#pragma once

#include "tools/rules_build/generation.h"
#include "tools/rules_build/source.h"

#include "builder/pd_translate.h"

#include <functional>
#include <set>
#include <string>
#include <vector>

namespace qorv::rules_build {

struct install_options {
    bool top = false;      // write the database at the top location, not sigs/PA_RULES_VERSION/
    bool compiled = false; // also write the compiled pattern database (.rules.v2)
    // --install: the files given are the whole new set (nothing of the set in use is kept)
    bool whole_set = false;
    // Called before every rename of the switch (a test hook).
    rename_hook hook;
    // Checks the complete new generation (its directory) before the switch,
    // as the loader will; false (with its reasons in the errors) stops the
    // build with the directory as it was.
    std::function<bool(const std::string &generation, std::vector<std::string> &errors)> verify;
};

// Whether the file at `path`, of the layout name `rel`, is within the size
// the loader accepts for its kind; the reason is appended otherwise.
bool within_loader_bound(const std::string &path, const std::string &rel,
                         std::vector<std::string> &errors);

// Syncs the staged generation of `g`, runs opts.verify on it and switches
// the directory to it. Returns an exit_status.
int publish_staged(generation_writer &g, const std::set<std::string> &top_names,
                   const install_options &opts, std::vector<std::string> &errors);

// The compiled pattern form of `set`, with the rules it leaves out and why.
// Throws what the translation throws for a set it refuses.
builder::pd_translation compiled_form(const rules_set &set);

// Builds every file of `set` in memory (the dry run of --check). Returns
// exit_ok, or exit_bad_source with the writers' messages in `errors`; the
// rules that the compiled form leaves out are listed in `notes`.
int check_set(const rules_set &set, const install_options &opts, std::vector<std::string> &errors,
              std::vector<std::string> &notes);

// Writes `set` into `dir` (made when missing). Returns an exit_status; the
// problems are appended to `errors`, the rules left out of the compiled form
// to `notes`.
int install_set(const rules_set &set, const std::string &dir, const install_options &opts,
                std::vector<std::string> &errors, std::vector<std::string> &notes);

} // namespace qorv::rules_build
