// The check of a whole rules set for expressions that a hard input makes
// slow (slow_rules.h): each distinct expression measured once, in parallel;
// a slow one is an error of its rule unless the rule says allow_slow, which
// turns it into a warning.
#include "tools/rules_build/source/keys.h"

#include "tools/rules_build/slow_rules.h"

#include "qorv/rules_layout.h"

#include <algorithm>
#include <atomic>
#include <optional>
#include <thread>

namespace qorv::rules_build::source {

// Gathers the expressions of the main rules and of the script rule files, measures them on a few
// threads, then walks the uses in the order they were collected and files an error or a warning
// for each slow one. Measuring is kept apart from reporting: threads write only to found, while
// the reader and the set are touched by the calling thread alone.
void check_slow_expressions(reader &rd, sources_state &st)
{
    rules_set &set = st.set;
    const b::database &db = set.db;
    // When an id was recorded more than once, emplace keeps the first place.
    std::map<uint64_t, const rule_place *> place_of;
    for (const rule_place &p : st.rule_places)
        place_of.emplace(p.id, &p);
    // Every expression once (rule sets repeat them), measured in parallel.
    struct expression_use {
        uint64_t rule;
        const char *what;
        // Index into measures, and into found, which runs parallel to it.
        size_t measure;
    };
    std::vector<expression_use> uses;
    std::vector<std::tuple<bool, std::string, int>> measures; // flow?, source, options
    std::map<std::tuple<bool, std::string, int>, size_t> index;
    // Two rules with the same text pattern and options give two uses but one measure. The flow
    // flag is part of the key, because the same source is measured by another function when it
    // matches a flow.
    auto use = [&](uint64_t id, const char *what, bool flow, const b::regex &re) {
        auto key = std::make_tuple(flow, re.source, re.options);
        auto [it, fresh] = index.emplace(key, measures.size());
        if (fresh)
            measures.push_back(key);
        uses.push_back({id, what, it->second});
    };
    auto collect = [&](const b::rule &r) {
        if (r.flow_kind == 0 && r.flow.re)
            use(r.id, "flow", true, *r.flow.re);
        const std::pair<const char *, const b::text_matcher *> params[] = {
            {"param_match", &r.param_match},
            {"param0_filter", &r.param0_filter},
            {"param1_filter", &r.param1_filter}};
        for (const auto &[name, m] : params)
            if (m->kind == QORV_MATCH_PATTERN && m->pat.re)
                use(r.id, name, false, *m->pat.re);
        if (r.script_re)
            use(r.id, "script", false, *r.script_re);
    };
    for (const b::rule &r : db.rules)
        collect(r);
    for (const script_rule_file &f : set.script_files)
        for (const b::rule &r : f.rules)
            collect(r);
    // Sized before the threads start, so each slot has a fixed address and one writer, and no lock
    // is needed.
    std::vector<std::optional<slow_run>> found(measures.size());
    std::atomic<size_t> next{0};
    auto work = [&] {
        // The atomic counter hands out each index once. With 3 measures and 2 workers, 0, 1 and 2
        // are worked on, and drawing 3 or 4 ends a worker.
        for (size_t i; (i = next++) < measures.size();) {
            const auto &[flow, source, options] = measures[i];
            found[i] = flow ? slow_flow_input(source, options, st.dict.codes)
                            : slow_text_input(source, options, false);
        }
    };
    // hardware_concurrency may return 0 when the number is unknown, hence the lower bound of 1.
    const unsigned threads =
        std::min<unsigned>(8, std::max(1u, std::thread::hardware_concurrency()));
    std::vector<std::thread> pool;
    // Counting starts at 1 because the calling thread works too: 3 measures start at most 2
    // threads, and 0 or 1 start none.
    for (unsigned t = 1; t < threads && t < measures.size(); ++t)
        pool.emplace_back(work);
    work();
    // found may be read only after every join.
    for (std::thread &t : pool)
        t.join();
    for (const expression_use &u : uses) {
        const rule_place *p = place_of[u.rule];
        const std::optional<slow_run> &slow = found[u.measure];
        if (!slow || p == nullptr)
            continue;
        const std::string at = "rule " + std::to_string(u.rule) + " " + u.what;
        // Decided per rule, not per expression: one shared slow expression can be a warning for
        // one rule and an error for another.
        if (rd.allow_slow_.count(u.rule) != 0)
            set.warnings.push_back(place{p->file, p->mark.line + 1, p->mark.column + 1}.text() +
                                   ": " + at + ": " + slow_message(*slow) +
                                   " (built: allow_slow is set)");
        else
            rd.report(p->file, p->mark, at, slow_message(*slow));
    }
}

} // namespace qorv::rules_build::source
