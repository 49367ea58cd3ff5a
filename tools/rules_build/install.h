// Writing a built rules set (built_set.h) as an installation directory,
// replacing what is there safely while loaders may be reading it.
//
// Every file is built in memory first; a set the writers refuse changes
// nothing on disk. The files are then written into a fresh generation of the
// directory (generation.h), each checked against the size the loader accepts
// for its kind, and the directory switches to it with one rename: a load sees
// the whole old set or the whole new one, whatever instant a build dies at,
// and the new set holds exactly its own files. A failure before the switch
// removes the temporary generation and every directory the run made.
#pragma once

#include "tools/rules_build/built_set.h"
#include "tools/rules_build/generation.h"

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

// Writes the files of `built` into `dir` (made when missing) as a new
// generation, the compiled pattern database only with opts.compiled. Returns
// an exit_status; the problems are appended to `errors`.
int install_built(const built_set &built, const std::string &dir, const install_options &opts,
                  std::vector<std::string> &errors);

} // namespace qorv::rules_build
