// Writing a rules set as an installation directory, replacing what is there
// safely while loaders may be reading it.
//
// Everything is built in memory first; a set the writers refuse changes
// nothing on disk. The new files are then written beside the old ones (same
// directory, temporary names, fsync), and renamed into place while the write
// lock (F_SETLKW, F_WRLCK) is held on the lock file ".qorv-lock", so that a
// loader never reads a half-written plain dump and a running worker keeps the
// mapped dump it has mapped (a file is never rewritten in place). Files of an
// earlier build that the new set does not have (a compiled pattern database,
// application whitelists, rule files, the exclude list, the database of the
// other location) are removed under the same lock, so the directory holds
// exactly the new set. A failure before the renames removes every temporary
// file and every directory the run made: the directory is left as it was.
#pragma once

#include "tools/rules_build/source.h"

#include "builder/pd_translate.h"

#include <string>
#include <vector>

namespace qorv::rules_build {

struct install_options {
    bool top = false;      // write the database at the top location, not sigs/PA_RULES_VERSION/
    bool compiled = false; // also write the compiled pattern database (.rules.v2)
};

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
