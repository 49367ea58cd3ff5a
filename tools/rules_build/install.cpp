#include "tools/rules_build/install.h"

#include "builder/pd_writer.h"
#include "builder/rules_writer.h"
#include "builder/whitelist_writer.h"
#include "qorv/dump.h"
#include "qorv/exclude_list.h"
#include "qorv/pd_database.h"
#include "qorv/script_rules.h"
#include "qorv/whitelist.h"
#include "util/install_layout.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <optional>
#include <set>

namespace qorv::rules_build {

namespace b = qorv::builder;
namespace layout = qorv::layout;

namespace {

std::string sys_error(const std::string &what, const std::string &path)
{
    return path + ": " + what + ": " + std::strerror(errno);
}

// One file (and, for dumps, its mapped form) to write; paths relative to the directory.
struct output {
    std::string rel;
    std::optional<std::string> mapped_rel;
    std::function<void(const std::string &, const std::optional<std::string> &)> write;
};

std::string whitelist_bytes(const std::optional<whitelist_file> &w)
{
    if (!w)
        return b::whitelist_v4_bytes({});
    return w->version == 3 ? b::whitelist_v3_bytes(w->records) : b::whitelist_v4_bytes(w->records);
}

std::vector<std::pair<std::string, std::string>> script_map_entries(const rules_set &set)
{
    std::vector<std::pair<std::string, std::string>> entries;
    for (const script_rule_file &f : set.script_files)
        for (const std::string &s : f.scripts)
            entries.emplace_back(s, f.name);
    return entries;
}

std::vector<output> outputs_of(const rules_set &set, const install_options &opts,
                               const b::pd_translation *compiled)
{
    std::vector<output> out;
    const std::string loc =
        layout::database_dir(opts.top ? layout::location::top : layout::location::versioned);
    const std::string srd = layout::script_rules_dir;
    // Everything the database refers to goes in first; the database files last.
    out.push_back({layout::whitelist_file, std::nullopt,
                   [&set](const std::string &p, const auto &) {
                       b::write_file(p, whitelist_bytes(set.whitelist));
                   }});
    for (const auto &[name, w] : set.applications)
        out.push_back({layout::applications_dir + name + layout::app_whitelist_suffix,
                       std::nullopt, [&w = w](const std::string &p, const auto &) {
                           b::write_file(p, whitelist_bytes(w));
                       }});
    for (const script_rule_file &f : set.script_files)
        out.push_back({srd + f.name + layout::script_rule_suffix,
                       srd + f.name + layout::script_rule_mapped_suffix,
                       [&f](const std::string &p, const std::optional<std::string> &m) {
                           b::write_script_rules(f.rules, p, m);
                       }});
    out.push_back({layout::script_map, layout::script_map_mapped,
                   [&set](const std::string &p, const std::optional<std::string> &m) {
                       b::write_script_map(script_map_entries(set), p, m);
                   }});
    if (set.exclude_list)
        out.push_back({layout::exclude_list_file, std::nullopt,
                       [&set](const std::string &p, const auto &) {
                           b::write_exclude_list(p, *set.exclude_list);
                       }});
    out.push_back({loc + layout::records_file, loc + layout::records_mapped_file,
                   [&set](const std::string &p, const std::optional<std::string> &m) {
                       b::write_rules_database(set.db, p, m);
                   }});
    if (compiled)
        out.push_back({loc + layout::compiled_file, std::nullopt,
                       [compiled](const std::string &p, const auto &) {
                           b::write_pd_database(compiled->db, p);
                       }});
    return out;
}

void note_left_out(const b::pd_translation &t, std::vector<std::string> &notes)
{
    for (const b::untranslated_rule &u : t.untranslated)
        notes.push_back("rule " + std::to_string(u.id) +
                        " is left out of the compiled form: " + u.reason);
}

} // namespace

b::pd_translation compiled_form(const rules_set &set)
{
    b::pd_translate_options o;
    o.script_rules = !set.script_files.empty();
    auto add_ids = [&](const whitelist_file &w) {
        for (const b::wl_record &r : w.records)
            o.whitelisted.insert(r.ids.begin(), r.ids.end());
    };
    if (set.whitelist)
        add_ids(*set.whitelist);
    for (const auto &app : set.applications)
        add_ids(app.second);
    return b::translate_to_pd(set.db, o);
}

int check_set(const rules_set &set, const install_options &opts, std::vector<std::string> &errors,
              std::vector<std::string> &notes)
{
    try {
        if (opts.compiled) {
            b::pd_translation t = compiled_form(set);
            b::build_pd_database(t.db);
            note_left_out(t, notes);
            // The compiled form has no parameter check to mark the calls.
            for (const auto &[name, info] : set.db.func_dict)
                if (info.size() == 3 && (((info[2] - '0') & 4 && !set.db.param_patterns.empty()) ||
                                         ((info[2] - '0') & 2 && !set.db.domain_black_list.empty())))
                    notes.push_back("the parameter check of " + name +
                                    " does not run on the compiled form");
        }
        // Each file within the size its loader reads, or the build stops
        // here: a file written and then refused would switch its rules off.
        auto bounded = [&](uint64_t size, uint64_t bound, const std::string &what) {
            if (size > bound)
                errors.push_back(what + " would be " + std::to_string(size) +
                                 " bytes, above the loader's bound of " + std::to_string(bound) +
                                 " bytes");
        };
        bounded(b::build_rules_database(set.db).size(), BRP_DUMP_MAX_FILE_SIZE,
                "the rules database");
        for (const script_rule_file &f : set.script_files)
            bounded(b::build_script_rules(f.rules).size(), QORV_SCRIPT_RULE_FILE_MAX_SIZE,
                    f.where.text() + ": script_rules: the rule file \"" + f.name + "\"");
        bounded(b::build_script_map(script_map_entries(set)).size(), QORV_SCRIPT_MAP_MAX_SIZE,
                "the script map");
        if (!errors.empty())
            return exit_bad_source;
        whitelist_bytes(set.whitelist);
        for (const auto &app : set.applications)
            whitelist_bytes(app.second);
        if (set.exclude_list)
            b::compile_pattern_bytes(*set.exclude_list);
    } catch (const std::exception &e) {
        errors.push_back(e.what());
        return exit_bad_source;
    }
    return exit_ok;
}

namespace {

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
    return g.publish(top_names) ? exit_ok : exit_io;
}

int install_set(const rules_set &set, const std::string &dir_in, const install_options &opts,
                std::vector<std::string> &errors, std::vector<std::string> &notes)
{
    if (int rc = check_set(set, opts, errors, notes); rc != exit_ok)
        return rc;
    std::optional<b::pd_translation> compiled;
    if (opts.compiled)
        compiled = compiled_form(set);
    std::string dir = dir_in;
    while (dir.size() > 1 && dir.back() == '/')
        dir.pop_back();

    // The whole set goes into a fresh generation, under its final names;
    // nothing a loader reads changes until it is complete and checked.
    generation_writer g(dir, errors, opts.hook);
    if (!g.begin())
        return exit_io;
    std::set<std::string> top_names;
    int status = exit_ok;
    for (const output &o : outputs_of(set, opts, compiled ? &*compiled : nullptr)) {
        const std::string target = g.staging() + "/" + o.rel;
        const size_t slash = o.rel.rfind('/');
        if (slash != std::string::npos && !g.make_dirs(o.rel.substr(0, slash)))
            return exit_io;
        std::optional<std::string> mapped;
        if (o.mapped_rel)
            mapped = g.staging() + "/" + *o.mapped_rel;
        try {
            o.write(target, mapped);
        } catch (const std::exception &e) {
            errors.push_back(dir + "/" + o.rel + ": " + e.what());
            return exit_io;
        }
        if (!within_loader_bound(target, o.rel, errors) ||
            (o.mapped_rel && !within_loader_bound(*mapped, *o.mapped_rel, errors)))
            status = exit_bad_source;
        top_names.insert(top_name(o.rel));
    }
    if (status != exit_ok)
        return status;
    return publish_staged(g, top_names, opts, errors);
}

} // namespace qorv::rules_build
