// read_sources: the sources read as documents, each top-level key by its own
// reader (source/keys.h) in two passes, then the checks across sources.
#include "tools/rules_build/source.h"

#include "tools/rules_build/bounded_read.h"
#include "tools/rules_build/source/keys.h"

#include <yaml-cpp/yaml.h>

#include <algorithm>

namespace qorv::rules_build {

namespace source {

const std::vector<top_key> &top_keys()
{
    static const std::vector<top_key> keys = {
        {"version", 1, false, read_version},
        {"functions", 1, false, read_functions},
        {"codes", 1, false, read_codes},
        {"signature", 2, true, read_signature},
        {"extra_functions", 2, false, read_name_list},
        {"domain_black_list", 2, false, read_name_list},
        {"targets", 2, false, read_name_list},
        {"param_patterns", 2, false, read_param_patterns},
        {"false_positives", 2, false, read_false_positives},
        {"rules", 2, false, read_rules},
        {"groups", 2, false, read_groups},
        {"script_rules", 2, false, read_script_rules},
        {"whitelist", 2, true, read_whitelist_key},
        {"applications", 2, false, read_applications},
        {"exclude_list", 2, true, read_exclude_list},
        {"tests", 2, false, read_tests},
    };
    return keys;
}

namespace {

using document = std::pair<std::string, YAML::Node>; // file, its root mapping

// Reads and parses every file; a file that cannot be read or parsed is
// reported and left out.
std::vector<document> load_documents(reader &rd, const std::vector<std::string> &files,
                                     bool &io_failed, uint64_t max_source_size)
{
    std::vector<document> docs;
    for (const std::string &f : files) {
        source_text src = read_source_file(f, max_source_size);
        if (!src.error.empty()) {
            rd.errors_.push_back(src.error);
            io_failed = io_failed || src.io;
            continue;
        }
        // Aliases may repeat a text, within twice the bound of a source.
        if (std::optional<std::string> bad = check_source_shape(f, src.bytes, 2 * max_source_size)) {
            rd.errors_.push_back(*bad);
            continue;
        }
        try {
            YAML::Node root = YAML::Load(src.bytes);
            if (!root.IsMap()) {
                rd.report(f, root.Mark(), "(top)", "a rules source is a mapping");
                continue;
            }
            docs.emplace_back(f, root);
        } catch (const YAML::Exception &e) {
            rd.report(f, e.mark, "(syntax)", e.msg);
        }
    }
    return docs;
}

// Reads the keys of `pass` from every document. Pass 1 also checks that
// every top-level key is known; pass 2 that a single key comes from one
// source only.
void read_pass(reader &rd, sources_state &st, std::vector<document> &docs, int pass)
{
    static const std::vector<const char *> names = [] {
        std::vector<const char *> v;
        for (const top_key &k : top_keys())
            v.push_back(k.name);
        return v;
    }();
    for (auto &[file, root] : docs) {
        rd.file_ = file;
        if (pass == 1)
            guarded(rd, [&] { rd.check_keys(root, "(top)", names.data(), names.size()); });
        for (const top_key &k : top_keys())
            if (k.pass == pass && k.single && root[k.name] && !st.singles_seen.insert(k.name).second)
                guarded(rd, [&] { rd.fail(root[k.name], k.name, "given by more than one source"); });
        for (const top_key &k : top_keys())
            if (k.pass == pass)
                if (const YAML::Node value = root[k.name])
                    guarded(rd, [&] { k.read(rd, st, value, k.name); });
    }
}

// Rule ids are unique over the database and the script rule files, and the
// functions of a rule are known.
void check_rules(reader &rd, sources_state &st)
{
    const b::database &db = st.set.db;
    std::map<uint64_t, const rule_place *> by_id;
    for (const rule_place &p : st.rule_places) {
        auto [it, fresh] = by_id.emplace(p.id, &p);
        if (!fresh)
            rd.report(p.file, p.mark, "rule " + std::to_string(p.id),
                      "duplicate rule id (first at " + it->second->file + ":" +
                          std::to_string(it->second->mark.line + 1) + ":" +
                          std::to_string(it->second->mark.column + 1) + ")");
    }
    auto check_funcs = [&](const b::rule &r) {
        if (!r.funcs)
            return;
        for (const std::string &f : *r.funcs)
            if (!st.func_names.count(f) &&
                std::find(db.extra_funcs.begin(), db.extra_funcs.end(), f) == db.extra_funcs.end()) {
                const rule_place *p = by_id[r.id];
                rd.report(p->file, p->mark, "rule " + std::to_string(r.id),
                          "functions: \"" + f + "\" is not in the function dictionary");
            }
    };
    for (const b::rule &r : db.rules)
        check_funcs(r);
    for (const script_rule_file &f : st.set.script_files)
        for (const b::rule &r : f.rules)
            check_funcs(r);
}

} // namespace

} // namespace source

std::optional<rules_set> read_sources(const std::vector<std::string> &files,
                                      std::vector<std::string> &errors, bool &io_failed,
                                      uint64_t max_source_size)
{
    using namespace source;
    io_failed = false;
    reader rd(errors);
    std::vector<document> docs = load_documents(rd, files, io_failed, max_source_size);
    if (!errors.empty())
        return std::nullopt;

    sources_state st;
    // Pass 1: the dictionaries, which chains and cases of every file use.
    read_pass(rd, st, docs, 1);
    if (rd.failed())
        return std::nullopt;
    rd.dict_ = &st.dict;
    // Pass 2: everything else.
    read_pass(rd, st, docs, 2);

    check_rules(rd, st);
    resolve_groups(rd, st);
    // Whitelists name rules that exist.
    for (const auto &ref : rd.wl_refs_)
        if (!rd.ids_seen_.count(ref.id))
            rd.report(ref.file, ref.mark, ref.where,
                      "whitelists missing rule " + std::to_string(ref.id));
    // No expression that a hard input makes slow, unless its rule allows it.
    if (!rd.failed())
        check_slow_expressions(rd, st);

    if (rd.failed())
        return std::nullopt;
    return std::move(st.set);
}

} // namespace qorv::rules_build
