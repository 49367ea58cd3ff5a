// The readers of the database-wide keys: `signature`, the name lists
// `extra_functions`, `domain_black_list` and `targets`, `param_patterns`,
// `false_positives` (and the false-positive list of a rule) and
// `exclude_list`.
#include "tools/rules_build/source/keys.h"

namespace qorv::rules_build::source {

// Serves both the top-level list and a rule's own list. A problem throws out of the whole
// function, so one bad item loses the complete list, and inside a rule it ends the reading of that
// rule too.
b::fp_list read_fp_list(reader &rd, const YAML::Node &n, const std::string &where)
{
    rd.expect_kind(n, where, value_kind::list);
    b::fp_list list;
    std::set<std::string> scripts;
    for (size_t i = 0; i < n.size(); ++i) {
        const YAML::Node item = n[i];
        const std::string at = where + "[" + std::to_string(i) + "]";
        rd.check_keys(item, at, {"script", "flows", "chains", "request_start"});
        if (!item["script"])
            rd.fail(item, at, "missing key \"script\"");
        b::fp_item fp;
        fp.script = rd.text(item["script"], at + ".script", false);
        // The set lives for one call, so this finds a repeat within one list only;
        // read_false_positives compares across sources.
        if (!scripts.insert(fp.script).second)
            rd.fail(item["script"], at + ".script", "script \"" + fp.script + "\" listed twice");
        if (item["request_start"] && rd.boolean(item["request_start"], at + ".request_start")) {
            b::rule e;
            e.flow.text = "A"; // an entry for the request start (empty flow)
            fp.entries.push_back(e);
        }
        auto add = [&](const std::string &expr) {
            b::rule e;
            // The entry's text must be set and must not begin with "A".
            e.flow.text = "flow " + expr;
            // The "flow " prefix goes into the text alone, while the regex keeps the bare
            // expression: "Ab" gives the text "flow Ab", which can't be mistaken for the
            // request-start entry "A".
            e.flow.re = b::regex{expr, 0, false};
            fp.entries.push_back(e);
        };
        if (item["flows"]) {
            const YAML::Node flows = item["flows"];
            // A scalar has size 0, so without this check it would pass for an empty list.
            rd.expect_kind(flows, at + ".flows", value_kind::list);
            for (size_t j = 0; j < flows.size(); ++j)
                add(rd.expression(flows[j], at + ".flows[" + std::to_string(j) + "]"));
        }
        if (item["chains"]) {
            const YAML::Node chains = item["chains"];
            rd.expect_kind(chains, at + ".chains", value_kind::list);
            for (size_t j = 0; j < chains.size(); ++j)
                add(read_chain(rd, chains[j], at + ".chains[" + std::to_string(j) + "]",
                               nullptr));
        }
        // Reached also by `request_start: false` alone or by empty lists, since neither adds an
        // entry.
        if (fp.entries.empty())
            rd.fail(item, at, "give flows, chains or request_start");
        list.items.push_back(std::move(fp));
    }
    return list;
}

void read_signature(reader &rd, sources_state &st, const YAML::Node &n, const char *key)
{
    st.set.db.db_sig = rd.integer(n, key, INT64_MIN, INT64_MAX);
}

// The key selects the destination, and any key but the two compared here lands in
// domain_black_list.
void read_name_list(reader &rd, sources_state &st, const YAML::Node &n, const char *key)
{
    b::database &db = st.set.db;
    std::vector<std::string> v = rd.texts(n, key, false);
    std::vector<std::string> &dst = std::string(key) == "extra_functions" ? db.extra_funcs
                                    : std::string(key) == "targets"       ? db.targets
                                                                          : db.domain_black_list;
    for (std::string &s : v) {
        // Lowered before the comparison, so "Exec" and "exec" count as one function; the other two
        // lists compare exact text.
        if (&dst == &db.extra_funcs)
            s = php_name_key(s);
        // dst already holds names from earlier sources as well as from this list. For a, b, a the
        // third name throws: a and b stay, and whatever follows is not read.
        for (const std::string &d : dst)
            if (d == s)
                rd.fail(n, key, "\"" + s + "\" listed twice");
        dst.push_back(s);
    }
}

void read_param_patterns(reader &rd, sources_state &st, const YAML::Node &n, const char *key)
{
    // Each pattern is guarded on its own, so a bad one is left out and the rest are still added.
    for_each_item(rd, n, key, [&](const YAML::Node &p, const std::string &at) {
        rd.check_keys(p, at, {"pattern", "rce", "study"});
        if (!p["pattern"])
            rd.fail(p, at, "missing key \"pattern\"");
        b::param_pattern out;
        out.re = b::regex{rd.expression(p["pattern"], at + ".pattern"), 0,
                          p["study"] && rd.boolean(p["study"], at + ".study")};
        out.rce_mode = p["rce"] && rd.boolean(p["rce"], at + ".rce") ? 1 : 0;
        st.set.db.param_patterns.push_back(out);
    });
}

void read_false_positives(reader &rd, sources_state &st, const YAML::Node &n, const char *key)
{
    b::fp_list l = read_fp_list(rd, n, key);
    b::fp_list &all = st.set.db.default_fp_list;
    for (auto &item : l.items) {
        // Repeats within `l` were refused above, so a match here comes from an earlier call. Items
        // merged before the clash remain.
        for (const auto &old : all.items)
            if (old.script == item.script)
                rd.fail(n, key, "script \"" + item.script + "\" listed twice");
        all.items.push_back(std::move(item));
    }
}

void read_exclude_list(reader &rd, sources_state &st, const YAML::Node &n, const char *key)
{
    // Assigns rather than appends; a bad expression throws first and leaves the previous value in
    // place.
    st.set.exclude_list = rd.expression(n, key);
}

} // namespace qorv::rules_build::source
