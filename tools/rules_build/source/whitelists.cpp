// The readers of the keys `whitelist` (the scripts exempted from rules) and
// `applications` (a whitelist per application, chosen by its name).
#include "tools/rules_build/source/keys.h"

namespace qorv::rules_build::source {

// Reads one whitelist, either the plain one or that of an application, for which named also admits
// the key "name". The version comes first because it sets the limits for the entries. Each entry
// becomes a record of a script name and its rule ids, and every id is also noted in wl_refs_ with
// its place. An empty list of entries or of ids is accepted.
whitelist_file read_whitelist(reader &rd, const YAML::Node &n, const std::string &where,
                              bool named)
{
    if (named)
        rd.check_keys(n, where, {"name", "version", "entries"});
    else
        rd.check_keys(n, where, {"version", "entries"});
    whitelist_file w;
    if (n["version"]) {
        // Only 3 and 4 pass; without the key, w keeps the version it was built with.
        int64_t v = rd.integer(n["version"], where + ".version", 3, 4);
        w.version = static_cast<int>(v);
    }
    if (!n["entries"])
        rd.fail(n, where, "missing key \"entries\"");
    const YAML::Node entries = n["entries"];
    rd.expect_kind(entries, where + ".entries", value_kind::list);
    std::set<std::string> seen;
    for (size_t i = 0; i < entries.size(); ++i) {
        const YAML::Node e = entries[i];
        const std::string at = where + ".entries[" + std::to_string(i) + "]";
        rd.check_keys(e, at, {"script", "rules"});
        if (!e["script"] || !e["rules"])
            rd.fail(e, at, "an entry needs script and rules");
        b::wl_record rec;
        rec.name = rd.text(e["script"], at + ".script");
        if (!seen.insert(rec.name).second)
            rd.fail(e["script"], at + ".script", "script \"" + rec.name + "\" listed twice");
        // In version 3 a name of 4096 bytes still fits and one of 4097 is refused; version 4 takes
        // up to 65534.
        if (rec.name.size() > (w.version == 3 ? 4096u : 65534u))
            rd.fail(e["script"], at + ".script", "script name too long for this version");
        const YAML::Node ids = e["rules"];
        rd.expect_kind(ids, at + ".rules", value_kind::list);
        if (ids.size() > (w.version == 3 ? 32u : 255u))
            rd.fail(ids, at + ".rules",
                    w.version == 3 ? "at most 32 rule ids in version 3" : "at most 255 rule ids");
        for (size_t j = 0; j < ids.size(); ++j) {
            const std::string jat = at + ".rules[" + std::to_string(j) + "]";
            rec.ids.push_back(static_cast<uint32_t>(rd.integer(ids[j], jat, 1, max_rule_id)));
            // Uses the id just pushed, so it must follow the line above.
            rd.wl_refs_.push_back({rd.file_, ids[j].Mark(), jat, rec.ids.back()});
        }
        w.records.push_back(std::move(rec));
    }
    return w;
}

// Passes false for named, so a "name" key here is refused as unknown.
void read_whitelist_key(reader &rd, sources_state &st, const YAML::Node &n, const char *key)
{
    st.set.whitelist = read_whitelist(rd, n, key, false);
}

void read_applications(reader &rd, sources_state &st, const YAML::Node &n, const char *key)
{
    for_each_item(rd, n, key, [&](const YAML::Node &a, const std::string &at) {
        whitelist_file w = read_whitelist(rd, a, at, true);
        // check_keys only allowed the key "name", so its presence is tested here.
        if (!a["name"])
            rd.fail(a, at, "missing key \"name\"");
        std::string name = rd.text(a["name"], at + ".name", false);
        // compare looks at the first two characters, so "-1" and "-10" are both refused while "-2"
        // passes.
        if (!safe_file_name(name) || name.compare(0, 2, "-1") == 0)
            rd.fail(a["name"], at + ".name",
                    "not a plain file name (and not starting with \"-1\")");
        // Claimed only after the whitelist and the name have passed their checks, so a failed item
        // does not block its name for a later one.
        if (!st.app_names.insert(name).second)
            rd.fail(a["name"], at + ".name", "application \"" + name + "\" given twice");
        st.set.applications.emplace_back(name, std::move(w));
    });
}

} // namespace qorv::rules_build::source
