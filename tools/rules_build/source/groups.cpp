// The reader of the key `groups`: the rule groups of a function id, or of
// every call, named by their rules' ids. Groups are read once every source's
// rules are known; without any group, one serves every call with every rule.
#include "tools/rules_build/source/keys.h"

namespace qorv::rules_build::source {

void read_groups(reader &rd, sources_state &st, const YAML::Node &n, const char *key)
{
    st.have_groups = true;
    guarded(rd, [&] { rd.expect_kind(n, key, value_kind::list); });
    for (size_t i = 0; n.IsSequence() && i < n.size(); ++i)
        st.group_nodes.emplace_back(rd.file_, n[i], std::string(key) + "[" + std::to_string(i) + "]");
}

void resolve_groups(reader &rd, sources_state &st)
{
    b::database &db = st.set.db;
    std::map<uint64_t, size_t> index_of;
    for (size_t i = 0; i < db.rules.size(); ++i)
        index_of.emplace(db.rules[i].id, i);
    for (auto &[file, g, at] : st.group_nodes) {
        rd.file_ = file;
        guarded(rd, [&] {
            rd.check_keys(g, at, {"name", "function_id", "all_calls", "rules"});
            if (!g["name"] || !g["rules"])
                rd.fail(g, at, "a group needs name and rules");
            b::group out;
            out.name = rd.text(g["name"], at + ".name");
            if (g["function_id"])
                out.func_id = static_cast<uint32_t>(
                    rd.integer(g["function_id"], at + ".function_id", 0, UINT32_MAX));
            out.is_group = g["all_calls"] && rd.boolean(g["all_calls"], at + ".all_calls") ? 1 : 0;
            if (out.func_id == 0 && !out.is_group)
                rd.fail(g, at, "group \"" + out.name + "\" needs a function_id or all_calls: true");
            const YAML::Node ids = g["rules"];
            rd.expect_kind(ids, at + ".rules", value_kind::list);
            for (size_t j = 0; j < ids.size(); ++j) {
                const std::string jat = at + ".rules[" + std::to_string(j) + "]";
                uint64_t id = static_cast<uint64_t>(rd.integer(ids[j], jat, 1, max_rule_id));
                auto it = index_of.find(id);
                if (it != index_of.end())
                    out.rules.push_back(it->second);
                else if (!rd.ids_seen_.count(id)) // a bad rule was reported already
                    rd.fail(ids[j], at,
                            "group \"" + out.name + "\" names missing rule " + std::to_string(id));
            }
            db.groups.push_back(std::move(out));
        });
    }
    if (!st.have_groups && !db.rules.empty()) {
        b::group all;
        all.name = "every call";
        all.is_group = 1;
        for (size_t i = 0; i < db.rules.size(); ++i)
            all.rules.push_back(i);
        db.groups.push_back(std::move(all));
    }
}

} // namespace qorv::rules_build::source
