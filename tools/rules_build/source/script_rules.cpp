// The reader of the key `script_rules`: rule files of their own, each named
// by a plain file name and reached through the script map from the scripts
// it lists ("*" for every script).
#include "tools/rules_build/source/keys.h"

namespace qorv::rules_build::source {

// Reads each list item into a script_rule_file and adds it to the set. The file name and the
// script names are claimed in st as they are read, so a clash with an earlier item stops this one
// before its rules are looked at. Rules are read one by one under guarded, and the finished file
// is moved into the set last.
void read_script_rules(reader &rd, sources_state &st, const YAML::Node &n, const char *key)
{
    for_each_item(rd, n, key, [&](const YAML::Node &s, const std::string &at) {
        rd.check_keys(s, at, {"file", "scripts", "rules"});
        if (!s["file"] || !s["scripts"] || !s["rules"])
            rd.fail(s, at, "script rules need file, scripts and rules");
        script_rule_file f;
        f.where = place{rd.file_, s.Mark().line + 1, s.Mark().column + 1};
        f.name = rd.text(s["file"], at + ".file", false);
        if (!safe_file_name(f.name))
            rd.fail(s["file"], at + ".file", "not a plain file name");
        if (!st.file_names.insert(f.name).second)
            rd.fail(s["file"], at + ".file", "rule file \"" + f.name + "\" given twice");
        f.scripts = rd.texts(s["scripts"], at + ".scripts", false);
        for (const std::string &k : f.scripts) {
            // Keys are shared by all rule files, and "*" is a key like any other: a second file
            // listing "*" is refused, and so is one file listing "a.php" twice.
            auto [it, fresh] = st.script_keys.emplace(k, f.name);
            if (!fresh)
                rd.fail(s["scripts"], at + ".scripts",
                        "script \"" + k + "\" already maps to rule file " + it->second);
        }
        const YAML::Node rules = s["rules"];
        rd.expect_kind(rules, at + ".rules", value_kind::list);
        for (size_t j = 0; j < rules.size(); ++j) {
            const std::string rat = at + ".rules[" + std::to_string(j) + "]";
            guarded(rd, [&] {
                b::rule r = read_rule(rd, rules[j], rat, st.set.chains, st.set.tests);
                // The place is stored while r still holds its id, before the move; a rule that
                // throws in read_rule adds neither.
                st.rule_places.push_back({r.id, rd.file_, rules[j].Mark(), rat});
                f.rules.push_back(std::move(r));
            });
        }
        st.set.script_files.push_back(std::move(f));
    });
}

} // namespace qorv::rules_build::source
