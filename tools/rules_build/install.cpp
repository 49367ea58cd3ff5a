/*
 * Fills the staging directory of a generation_writer from a built set and hands it over for the
 * switch. install_built gives each file its final name, has the file write itself, and measures
 * the result on disk; publish_staged then syncs, verifies and publishes, in that order. Problems
 * go into the caller's errors vector and the outcome comes back as an exit status. An early return
 * relies on the writer's destructor to remove the staging directory.
 */
#include "tools/rules_build/install.h"

#include "qorv/dump.h"
#include "qorv/exclude_list.h"
#include "qorv/pd_database.h"
#include "qorv/script_rules.h"
#include "qorv/whitelist.h"
#include "util/install_layout.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <optional>
#include <set>

namespace qorv::rules_build {

namespace layout = qorv::layout;

namespace {

// Reads errno, so it has to be called before anything else can overwrite the value of the failed
// call.
std::string sys_error(const std::string &what, const std::string &path)
{
    return path + ": " + what + ": " + std::strerror(errno);
}

// The largest file that the loader reads of the kind `rel` names; 0 for none.
uint64_t loader_bound(const std::string &rel)
{
    switch (layout::kind_of(rel)) {
    case layout::file_kind::script_rules:
    case layout::file_kind::script_rules_mapped:
        return QORV_SCRIPT_RULE_FILE_MAX_SIZE;
    case layout::file_kind::script_map:
    case layout::file_kind::script_map_mapped:
        return QORV_SCRIPT_MAP_MAX_SIZE;
    case layout::file_kind::whitelist:
    case layout::file_kind::app_whitelist:
        return QORV_WHITELIST_MAX_SIZE;
    case layout::file_kind::exclude_list:
        return QORV_EXCLUDE_LIST_MAX_SIZE;
    case layout::file_kind::compiled:
        return QORV_PD_DATABASE_MAX_SIZE;
    case layout::file_kind::records:
    case layout::file_kind::records_mapped:
        return BRP_DUMP_MAX_FILE_SIZE;
    case layout::file_kind::none:
        break;
    }
    return 0;
}

// Without a "/" find returns npos and the whole name comes back: "a/b/c" gives "a", and "a" gives
// "a".
std::string top_name(const std::string &rel)
{
    return rel.substr(0, rel.find('/'));
}

} // namespace

bool within_loader_bound(const std::string &path, const std::string &rel,
                         std::vector<std::string> &errors)
{
    struct stat st;
    if (::stat(path.c_str(), &st) != 0) {
        errors.push_back(sys_error("cannot examine", path));
        return false;
    }
    // A bound of 0 means no limit applies to this name. A file of exactly the bound passes; one
    // byte more is refused.
    uint64_t bound = loader_bound(rel);
    if (bound != 0 && static_cast<uint64_t>(st.st_size) > bound) {
        errors.push_back(rel + ": " + std::to_string(st.st_size) +
                         " bytes, above the loader's bound of " + std::to_string(bound) +
                         " bytes for this file: the loader would refuse it");
        return false;
    }
    return true;
}

int publish_staged(generation_writer &g, const std::set<std::string> &top_names,
                   const install_options &opts, std::vector<std::string> &errors)
{
    if (!g.sync_staging())
        return exit_io;
    if (opts.verify && !opts.verify(g.staging(), errors))
        return exit_bad_source;
    // publish can also return false after the link has moved, so exit_io does not prove that the
    // old set is still in use.
    return g.publish(top_names) ? exit_ok : exit_io;
}

int install_built(const built_set &built, const std::string &dir_in, const install_options &opts,
                  std::vector<std::string> &errors)
{
    std::string dir = dir_in;
    // The writer wants no trailing "/": "/srv/x//" becomes "/srv/x", while the size test keeps a
    // lone "/".
    while (dir.size() > 1 && dir.back() == '/')
        dir.pop_back();
    const std::string loc =
        layout::database_dir(opts.top ? layout::location::top : layout::location::versioned);

    // The whole set goes into a fresh generation, under its final names;
    // nothing a loader reads changes until it is complete and checked.
    generation_writer g(dir, errors, opts.hook);
    if (!g.begin())
        return exit_io;
    std::set<std::string> top_names;
    int status = exit_ok;
    for (const built_file &o : built.files) {
        if (o.compiled && !opts.compiled)
            continue;
        // Plain concatenation, so a non-empty loc has to bring its own separator.
        const std::string rel = (o.database ? loc : "") + o.rel;
        std::optional<std::string> mapped_rel;
        if (o.mapped_rel)
            mapped_rel = (o.database ? loc : "") + *o.mapped_rel;
        const std::string target = g.staging() + "/" + rel;
        const size_t slash = rel.rfind('/');
        if (slash != std::string::npos && !g.make_dirs(rel.substr(0, slash)))
            return exit_io;
        std::optional<std::string> mapped;
        if (mapped_rel)
            mapped = g.staging() + "/" + *mapped_rel;
        try {
            o.write(target, mapped);
        } catch (const std::exception &e) {
            errors.push_back(dir + "/" + rel + ": " + e.what());
            return exit_io;
        }
        // A file over its bound only marks the status, so the remaining files are still written
        // and measured and one run can report several of them. The I/O failures above return at
        // once.
        if (!within_loader_bound(target, rel, errors) ||
            (mapped_rel && !within_loader_bound(*mapped, *mapped_rel, errors)))
            status = exit_bad_source;
        top_names.insert(top_name(rel));
    }
    if (status != exit_ok)
        return status;
    return publish_staged(g, top_names, opts, errors);
}

} // namespace qorv::rules_build
