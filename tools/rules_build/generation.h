// Installation directories written in generations: every build is complete
// before anything a loader reads changes, and the switch is one rename.
//
//   DIR/.qorv-lock                 the lock file (a real file, kept)
//   DIR/generations/N/...          one complete set in the default layout
//   DIR/current -> generations/N   the set in use, replaced by one rename
//   DIR/NAME -> current/NAME       for each top-level name of the set in use
//                                  (rules_whitelist, sigs, .rules, ...), so
//                                  that readers that know nothing of
//                                  generations find the files where the
//                                  default layout puts them
//
// A writer fills a fresh temporary directory generations/.tmp-XXXXXX, syncs
// it, renames it to generations/N (N one above every number present), and
// under the write lock of the lock file replaces the link "current" by a
// temporary link renamed over it. The loader reads that link once, under the
// shared lock, and takes every file of its load from generations/N, so a load
// sees one whole generation, old or new, wherever a writer dies. The writer
// then keeps the previous generation (for processes that loaded it and open
// its script rule files later), and removes older ones and any temporary
// directory or link that a killed writer left.
#pragma once

#include <functional>
#include <set>
#include <string>
#include <vector>

namespace qorv::rules_build {

// Called before every rename of a publication, with its number (1, 2, ...)
// and what it renames; a test hook kills the process there.
using rename_hook = std::function<void(int number, const std::string &what)>;

class generation_writer {
public:
    // `dir` without a trailing "/"; problems are appended to `errors`.
    generation_writer(std::string dir, std::vector<std::string> &errors, rename_hook hook = {});
    ~generation_writer(); // removes the temporary directory unless published
    generation_writer(const generation_writer &) = delete;
    generation_writer &operator=(const generation_writer &) = delete;

    // Makes DIR, DIR/generations and the lock file when missing, and the
    // temporary generation directory. False on failure.
    bool begin();

    // The temporary generation directory, without a trailing "/".
    const std::string &staging() const { return staging_; }

    // The generation in use ("" when DIR has none), without a trailing "/".
    std::string current_generation() const;

    // Makes `rel` (and its parents) below the staging directory.
    bool make_dirs(const std::string &rel);

    // Syncs every file and directory of the staging directory.
    bool sync_staging();

    // Switches DIR to the staging directory; `top_names` are the top-level
    // names it holds. False on failure: before the switch of the link DIR
    // is as it was; after it, the new set is in use and only the tidying
    // failed.
    bool publish(const std::set<std::string> &top_names);

private:
    bool rename_step(const std::string &from, const std::string &to, const std::string &what);
    bool compat_links(const std::set<std::string> &top_names);
    void tidy(const std::string &keep_new, const std::string &keep_previous);

    std::string dir_;
    std::vector<std::string> &errors_;
    rename_hook hook_;
    std::string staging_;
    bool published_ = false;
    bool made_dir_ = false, made_generations_ = false, made_lock_ = false;
    int writer_lock_ = -1;
    int renames_ = 0;
};

// Every top-level name of the default layout that a set can hold.
const std::vector<std::string> &layout_top_names();

} // namespace qorv::rules_build
