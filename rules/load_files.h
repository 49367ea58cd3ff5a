// The files a load of the rules set reads: their paths, their identities, and
// the watch list through which a reload sees that one of them changed.
#ifndef QORV_RULES_LOAD_FILES_H
#define QORV_RULES_LOAD_FILES_H

#include "qorv/install_dir.h"
#include "qorv/loader.h"
#include "util/data_dir.h"

#include <sys/stat.h>
#include <sys/types.h>

#include <ctime>

namespace qorv::loading {

inline constexpr size_t path_size = 4096;

// A path below the installation directory; empty when it does not fit.
struct install_path {
    char text[path_size];
    explicit install_path(const char *relative) { qorv_install_path(text, sizeof text, relative); }
};

// A file of the rules set: below the generation in use, or below the
// installation directory when it has none; empty when it does not fit.
struct data_file {
    char text[path_size];
    explicit data_file(const char *relative) { qorv::data_path(text, sizeof text, relative); }
};

// What identifies a file's content: device, inode, size, modification time.
struct file_id {
    bool present = false;
    dev_t dev = 0;
    ino_t ino = 0;
    off_t size = 0;
    struct timespec mtime = {};

    bool operator==(const file_id &o) const
    {
        return present == o.present && dev == o.dev && ino == o.ino && size == o.size &&
               mtime.tv_sec == o.mtime.tv_sec && mtime.tv_nsec == o.mtime.tv_nsec;
    }
};

// The identity of the file at `path` (of the link itself with `link`); not
// present when it cannot be examined. One stat.
file_id identify(const char *path, bool link = false);

// What a watched file is to a load.
enum watched_kind : unsigned char {
    watch_pd_versioned, // the compiled database, versioned location
    watch_pd_top,       // the compiled database, top location
    watch_rules,        // a plain or mapped rules dump of either location
    watch_explicit,     // the dump named by the arguments
    watch_whitelist,
    watch_map_mapped, // the mapped script map
    watch_map_plain,  // the plain script map
    watch_generation, // the generation link, the last thing a writer changes
};

// Every file whose change would change what a load reads, with its
// identity when the load read it.
struct watch_list {
    static constexpr int max = 10;
    bool valid = false;
    bool in_generation = false; // the set came from a generation of the directory
    char root[path_size] = {};  // the directory its files came from
    int count = 0;
    watched_kind kinds[max];
    char paths[max][path_size];
    file_id ids[max];

    // Records `path` and its identity now.
    void add(watched_kind kind, const char *path);

    // Drops the files that cannot change what is in use, given the forms
    // (QORV_FORM_) the load ended with: the rules dumps while the compiled
    // database wins (a change of it is seen on its own), the plain script
    // map while the mapped one loads.
    void prune(int rules_form, int script_map_form);
};

// Path of the whitelist that `args` selects.
void whitelist_path(char (&path)[path_size], const qorv_global_copy_args *args);

// Fills `w` with the files a load with `args` reads and their identities.
// A set read from a generation is watched through the generation link alone
// (its files never change); the others through each file and the link, so
// that the first build in generations is seen too.
void watch(watch_list &w, const qorv_global_copy_args *args);

// Whether a load with `args` now would read exactly the files of `w`, all
// unchanged. Costs a few string comparisons and one stat per file of `w`; for
// a set read from a generation only the link's (its files never change, and
// their paths are compared).
bool still_current(const watch_list &w, const qorv_global_copy_args *args);

} // namespace qorv::loading

#endif
