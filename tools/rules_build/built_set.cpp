/*
 * Lays out the files of a rules set in memory and hands them back as entries that each know their
 * relative path and how to write themselves. build_set first builds the dumps and measures them
 * against the loader's bounds, and fills the list only when no error stands, so a refused set
 * yields no files. The optional compiled database comes from a translation that the caller made
 * beforehand with compiled_form. Contents sit behind shared pointers that the write functions
 * hold, so an entry can be copied and written repeatedly from one build.
 */
#include "tools/rules_build/built_set.h"

#include "builder/pd_writer.h"
#include "builder/rules_writer.h"
#include "builder/whitelist_writer.h"
#include "qorv/dump.h"
#include "qorv/script_rules.h"
#include "util/install_layout.h"

#include <cstdio>
#include <memory>

namespace qorv::rules_build {

namespace b = qorv::builder;
namespace layout = qorv::layout;

namespace {

// A set without a whitelist still gets a file, in the version 4 form with no records. Version 3
// keeps its own form and any other version is written as version 4.
std::string whitelist_bytes(const std::optional<whitelist_file> &w)
{
    if (!w)
        return b::whitelist_v4_bytes({});
    return w->version == 3 ? b::whitelist_v3_bytes(w->records) : b::whitelist_v4_bytes(w->records);
}

// One pair for each script, naming its rule file: a file "f" with scripts "a" and "b" gives (a, f)
// and (b, f). Duplicates are not filtered here.
std::vector<std::pair<std::string, std::string>> script_map_entries(const rules_set &set)
{
    std::vector<std::pair<std::string, std::string>> entries;
    for (const script_rule_file &f : set.script_files)
        for (const std::string &s : f.scripts)
            entries.emplace_back(s, f.name);
    return entries;
}

// A file of plain bytes.
built_file bytes_file(std::string rel, std::string bytes)
{
    // std::function needs a callable that can be copied. The shared pointer meets that without
    // copying the bytes, and const keeps one write from changing what the next one writes.
    auto kept = std::make_shared<const std::string>(std::move(bytes));
    return {std::move(rel), std::nullopt, false, false,
            [kept](const std::string &p, const std::optional<std::string> &) {
                b::write_file(p, *kept);
            }};
}

// A dump and its mapped form.
built_file dump_file(std::string rel, std::string mapped, b::built_dump dump,
                     bool database = false)
{
    // `database` stays false for script rules and the script map; only the rule records dump
    // passes true.
    auto kept = std::make_shared<const b::built_dump>(std::move(dump));
    return {std::move(rel), std::move(mapped), database, false,
            [kept](const std::string &p, const std::optional<std::string> &m) {
                kept->write(p, m);
            }};
}

built_file compiled_file(std::string rel, std::vector<unsigned char> bytes)
{
    auto kept = std::make_shared<const std::vector<unsigned char>>(std::move(bytes));
    return {std::move(rel), std::nullopt, true, true,
            [kept](const std::string &p, const std::optional<std::string> &) {
                std::FILE *f = std::fopen(p.c_str(), "wb");
                if (f == nullptr)
                    throw b::pd_build_error("cannot create " + p);
                // The file is closed even after a short write, because fclose stands on the left
                // of the &&. Its result counts too, since buffered bytes may fail to reach the
                // disk only at the close.
                bool ok = std::fwrite(kept->data(), 1, kept->size(), f) == kept->size();
                ok = std::fclose(f) == 0 && ok;
                if (!ok)
                    throw b::pd_build_error("cannot write " + p);
            }};
}

// The notes of a compiled build: what the compiled form leaves out.
void note_compiled(const rules_set &set, const b::pd_translation &t,
                   std::vector<std::string> &notes)
{
    // The second loop below reads the third character of a function's info as a digit of bit
    // flags. Bit 4 matters when there are parameter patterns and bit 2 when there is a domain
    // black list: '6' has both, '1' has neither. An info string of another length gives no note.
    for (const b::untranslated_rule &u : t.untranslated)
        notes.push_back("rule " + std::to_string(u.id) +
                        " is left out of the compiled form: " + u.reason);
    // The compiled form has no parameter check to mark the calls.
    for (const auto &[name, info] : set.db.func_dict)
        if (info.size() == 3 && (((info[2] - '0') & 4 && !set.db.param_patterns.empty()) ||
                                 ((info[2] - '0') & 2 && !set.db.domain_black_list.empty())))
            notes.push_back("the parameter check of " + name +
                            " does not run on the compiled form");
}

} // namespace

b::pd_translation compiled_form(const rules_set &set)
{
    b::pd_translate_options o;
    o.script_rules = !set.script_files.empty();
    // The ids of the main whitelist and of the application whitelists go into one set, so the
    // translation sees that an id is whitelisted somewhere but not for which application.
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

// `errors` should come in empty: the check before the files are listed looks at the whole vector,
// so a message left by the caller also ends the build with exit_bad_source.
int build_set(const rules_set &set, const b::pd_translation *compiled, built_set &out,
              std::vector<std::string> &errors, std::vector<std::string> &notes)
{
    out.files.clear();
    try {
        std::optional<built_file> pd;
        // Built first, so that a failure shows early, but held back here and appended as the last
        // file.
        if (compiled) {
            pd = compiled_file(layout::compiled_file,
                               b::build_pd_database(compiled->db));
            note_compiled(set, *compiled, notes);
        }
        // Each dump within the size its loader reads, or the build stops here.
        auto bounded = [&](uint64_t size, uint64_t bound, const std::string &what) {
            // Only records the problem, so that one run names each dump that is too large. A size
            // equal to the bound passes.
            if (size > bound)
                errors.push_back(what + " would be " + std::to_string(size) +
                                 " bytes, above the loader's bound of " + std::to_string(bound) +
                                 " bytes");
        };
        b::built_dump db = b::build_rules_dump(set.db);
        bounded(db.size(), BRP_DUMP_MAX_FILE_SIZE, "the rules database");
        std::vector<built_file> scripts;
        for (const script_rule_file &f : set.script_files) {
            b::built_dump d = b::build_script_rules_dump(f.rules);
            // The size has to be taken before the dump is moved into its entry below.
            bounded(d.size(), QORV_SCRIPT_RULE_FILE_MAX_SIZE,
                    f.where.text() + ": script_rules: the rule file \"" + f.name + "\"");
            const std::string base = layout::script_rules_dir + f.name;
            scripts.push_back(dump_file(base + layout::script_rule_suffix,
                                        base + layout::script_rule_mapped_suffix, std::move(d)));
        }
        b::built_dump map = b::build_script_map_dump(script_map_entries(set));
        bounded(map.size(), QORV_SCRIPT_MAP_MAX_SIZE, "the script map");
        if (!errors.empty())
            return exit_bad_source;

        out.files.push_back(bytes_file(layout::whitelist_file, whitelist_bytes(set.whitelist)));
        for (const auto &[name, w] : set.applications)
            out.files.push_back(
                bytes_file(layout::applications_dir + name + layout::app_whitelist_suffix,
                           whitelist_bytes(w)));
        for (built_file &f : scripts)
            out.files.push_back(std::move(f));
        out.files.push_back(dump_file(layout::script_map, layout::script_map_mapped, std::move(map)));
        if (set.exclude_list)
            out.files.push_back(bytes_file(layout::exclude_list_file,
                                           b::compile_pattern_bytes(*set.exclude_list)));
        out.files.push_back(
            dump_file(layout::records_file, layout::records_mapped_file, std::move(db), true));
        if (pd)
            out.files.push_back(std::move(*pd));
    } catch (const std::exception &e) {
        // A writer's exception becomes one message and the partly filled list is dropped. Notes
        // added before it remain.
        errors.push_back(e.what());
        out.files.clear();
        return exit_bad_source;
    }
    return exit_ok;
}

} // namespace qorv::rules_build
