// The loader's own checks run on a generation before the directory switches
// to it, and the installation of database files made elsewhere.
#pragma once

#include "tools/rules_build/install.h"

#include <string>
#include <vector>

namespace qorv::rules_build {

// Loads the generation directory `gen` in a child process with the
// library's loader: the rules database must load (the compiled database, when
// the generation has one, must be the one chosen), the plain dumps must
// restore, the script map must load when present and every rule file it names
// must open. False, with the reasons in `errors`, otherwise.
bool verify_generation(const std::string &gen, std::vector<std::string> &errors);

// Installs the database files `files` (named as the default layout names
// them: .rules, .rulesdump, .rules.v2, rules_whitelist, NAME_rules_whitelist,
// pd-combined-compiled, NAME.srule, NAME.sruledump, autorules.slist,
// autorules.slistdump) into `dir` as a new generation: the files of the
// generation in use, with these in the place of their namesakes (and of the
// other form of the same file) or, with opts.whole_set, these files alone,
// checked by verify_generation. Returns an
// exit_status.
int install_files(const std::vector<std::string> &files, const std::string &dir,
                  const install_options &opts, std::vector<std::string> &errors);

} // namespace qorv::rules_build
