// Translation of rule-record databases into compiled pattern databases: the
// conditions of each rule.
#include "builder/pd_translate.h"
#include "builder/pd_translator.h"

#include "qorv/pd_database.h"
#include "qorv/rules_layout.h"

#include <hs/hs.h>
#include <pcre.h>

#include <algorithm>
#include <limits>
#include <string_view>

namespace qorv::builder {
namespace pd_translation_detail {

pd_translation translator::run()
{
    pd_translation t;
    if (db_.db_sig < std::numeric_limits<int32_t>::min() ||
        db_.db_sig > std::numeric_limits<int32_t>::max())
        throw build_error("database signature " + std::to_string(db_.db_sig) +
                          " does not fit 32 bits");
    t.db.db_sig = static_cast<int32_t>(db_.db_sig);
    make_entries();

    std::vector<std::optional<outcome>> outcomes(db_.rules.size());
    for (const group &g : db_.groups) {
        for (size_t index : g.rules) {
            if (index >= db_.rules.size())
                throw build_error("group '" + g.name + "' names rule " + std::to_string(index) +
                                  " of " + std::to_string(db_.rules.size()));
            if (!outcomes[index])
                outcomes[index] = translate(db_.rules[index]);
            if (const plan *p = std::get_if<plan>(&*outcomes[index]))
                place(db_.rules[index], g, *p);
        }
    }
    for (size_t i = 0; i < outcomes.size(); ++i)
        if (outcomes[i])
            if (const refused *r = std::get_if<refused>(&*outcomes[i]))
                t.untranslated.push_back({db_.rules[i].id, r->reason});
    finish(t.db);
    if (opts_.script_rules && !db_.default_fp_list.items.empty())
        t.cautions.push_back(
            "script rules are tried without the database-wide false-positive list");
    if (opts_.script_rules && !db_.targets.empty())
        t.cautions.push_back("script rules are tried without the database's target paths");
    return t;
}

void translator::make_entries()
{
    std::set<std::string> extra(db_.extra_funcs.begin(), db_.extra_funcs.end());
    std::set<std::string> seen;
    auto add = [&](const std::string &name, char code) {
        if (!seen.insert(name).second)
            return;
        entry e;
        e.func.name = name;
        e.func.code = code;
        if (extra.count(name))
            e.func.flags |= QORV_PD_F_LISTED;
        entries_.push_back(std::move(e));
    };
    for (const auto &[name, info] : db_.func_dict)
        add(name, info.empty() ? '\0' : info[0]);
    for (const std::string &name : db_.extra_funcs)
        add(name, '\0');
}

// A condition by its key; made once, shared by every rule that needs it.
size_t translator::intern(const std::string &key, condition c)
{
    auto it = by_key_.find(key);
    if (it != by_key_.end())
        return it->second;
    c.bit = first_free_bit + static_cast<int>(conds_.size());
    conds_.push_back(std::move(c));
    by_key_.emplace(key, conds_.size() - 1);
    return conds_.size() - 1;
}

size_t translator::literal_condition(subject s, const std::string &kind,
                                     std::vector<scan_pattern> patterns)
{
    // Appended piece by piece: GCC 12 at -O3 reports a false overlap
    // (-Wrestrict) for a literal + std::to_string chain.
    std::string key = "L";
    key += std::to_string(s);
    key += kind;
    for (const scan_pattern &p : patterns)
        key += '\n' + p.expression;
    condition c;
    c.subj = s;
    c.direct = std::move(patterns);
    return intern(key, std::move(c));
}

// Some input of `s` begins with the bytes of `text` (every input when empty).
size_t translator::prefix_condition(subject s, const std::string &text)
{
    return literal_condition(s, text.empty() ? "any" : "prefix",
                             {pd_patterns::prefix_pattern(text)});
}

// An expression condition: a prefilter scan confirmed by the expression
// itself, run anchored at the start of the input. For an unanchored
// test the confirmation lets the match start anywhere.
outcome translator::expression_condition(subject s, const regex &rx, bool anchored, size_t &out)
{
    pcre_owner original;
    compile_or_throw(rx.source, rx.options, original);
    anchored = anchored || (rx.options & PCRE_ANCHORED) != 0;

    std::string confirm = rx.source;
    if (!anchored) {
        pd_patterns::confirmation c = pd_patterns::unanchored_confirmation(rx);
        if (c.refusal)
            return refused{*c.refusal};
        confirm = std::move(c.expression);
    }
    pcre_owner wrapped;
    compile_or_throw(confirm, rx.options, wrapped);
    if (capture_count(wrapped.re) != capture_count(original.re))
        return refused{"expression '" + rx.source + "' cannot be confirmed unchanged"};

    // Appended piece by piece: GCC 12 at -O3 reports a false overlap
    // (-Wrestrict) for a literal + std::to_string chain.
    std::string key = "E";
    key += std::to_string(s);
    key += anchored ? 'a' : 'u';
    key += std::to_string(rx.options);
    key += '\n';
    key += rx.source;
    if (auto it = by_key_.find(key); it != by_key_.end()) {
        out = it->second;
        return plan{};
    }
    pd_confirm c;
    c.expression = confirm;
    c.options = rx.options;

    const scan_pattern sp = pd_patterns::prefilter(rx.source, rx.options, anchored);
    condition cond;
    cond.subj = s;
    cond.confirmed = sp;
    cond.confirm = confirms_.size();
    confirms_.push_back(std::move(c));
    out = intern(key, std::move(cond));
    return plan{};
}

translator::stop translator::add_expression(subject s, const regex &rx, bool anchored, plan &p)
{
    size_t c = 0;
    outcome o = expression_condition(s, rx, anchored, c);
    if (!std::holds_alternative<plan>(o))
        return o;
    p.conds.push_back(c);
    return std::nullopt;
}

// A text matcher of the kinds 1 and 2 over `s`; other kinds test nothing.
translator::stop translator::add_matcher(subject s, const text_matcher &m, plan &p)
{
    if (m.kind == QORV_MATCH_LITERAL) {
        const std::string text = m.pat.text.value_or("");
        const int32_t len = m.text_len.value_or(static_cast<int32_t>(text.size()));
        if (!m.pat.text || len < 0 || static_cast<size_t>(len) > text.size())
            return refused{"literal parameter matcher with a length beyond its text"};
        p.conds.push_back(prefix_condition(s, text.substr(0, static_cast<size_t>(len))));
    } else if (m.kind == QORV_MATCH_PATTERN) {
        if (!m.pat.re)
            return never{};
        return add_expression(s, *m.pat.re, false, p);
    }
    return std::nullopt;
}

// The path-suffix test: some parameter longer than 4 bytes ends with a
// member. The set's search finds every member only when none is a suffix
// of another; otherwise it depends on the path the search takes.
translator::stop translator::add_path_suffixes(const rule &r, plan &p)
{
    if (r.param_paths_only == 0)
        return std::nullopt;
    std::vector<std::string> members = r.param_paths;
    std::sort(members.begin(), members.end());
    members.erase(std::unique(members.begin(), members.end()), members.end());
    if (members.empty())
        return never{};
    for (const std::string &a : members)
        for (const std::string &b : members)
            if (&a != &b && b.size() >= a.size() &&
                b.compare(b.size() - a.size(), a.size(), a) == 0)
                return refused{"path suffix '" + a + "' is a suffix of '" + b +
                               "': the set's search may miss it"};
    std::vector<scan_pattern> patterns;
    for (const std::string &m : members)
        patterns.push_back(suffix_pattern(m, 5));
    p.conds.push_back(literal_condition(s_params, "paths", std::move(patterns)));
    return std::nullopt;
}

translator::stop translator::add_function_set(const rule &r, plan &p)
{
    if (r.funcs_only == 0)
        return std::nullopt;
    if (!r.funcs)
        return never{};
    p.funcs = *r.funcs;
    return std::nullopt;
}

bool translator::in_entry(const plan &p, const std::string &name) const
{
    return !p.funcs || std::find(p.funcs->begin(), p.funcs->end(), name) != p.funcs->end();
}

outcome translator::translate(const rule &r)
{
    if (r.id > std::numeric_limits<uint32_t>::max())
        return refused{"id does not fit 32 bits"};
    if (!r.info_text && r.info != 0)
        return refused{"numeric info has no place in the compiled form"};
    plan p;
    if ((r.flags & QORV_RULE_FLAG_RINIT) != 0) {
        if (stop s = request_start_conditions(r, p))
            return *s;
        return p;
    }
    if (stop s = conditions(r, p))
        return *s;
    return p;
}

// The request-start tests: the script-name test, then, unless the rule
// matches without one, its false-positive list on the empty flow. The
// rule-record check also stops a rule when the requested script is a
// target and never consults the whitelist; the compiled check has no
// target set and consults the whitelist for every rule.
translator::stop translator::request_start_conditions(const rule &r, plan &p)
{
    p.request_start = true;
    if (!db_.targets.empty())
        return refused{"request-start rule: the requested script's target test needs the "
                       "database's target paths"};
    if (opts_.whitelisted.count(r.id))
        return refused{"request-start rule named by a whitelist, which the rule-record "
                       "request-start check does not consult"};
    if (r.rule_type == QORV_RULE_TYPE_DANGER_OR_EXCLUSION &&
        r.action_mode != QORV_RULE_ACTION_NO_ESCALATE)
        return refused{"request-start rule whose type gives action 2, which the compiled "
                       "request-start check cannot give without an exclusion test"};
    if (stop s = add_script_test(r, p))
        return s;
    if (r.mark_mode == QORV_RULE_MARK_AND_MATCH)
        return std::nullopt;
    const fp_list &list = r.fps.items.empty() ? db_.default_fp_list : r.fps;
    if (list.items.empty())
        return std::nullopt;
    size_t fp = 0;
    if (stop s = add_fp_list(list, true, fp))
        return s;
    p.fp = fp;
    return std::nullopt;
}

// The current script's name passes the rule's suffix or expression test.
translator::stop translator::add_script_test(const rule &r, plan &p)
{
    if (r.script_kind == QORV_SCRIPT_SUFFIX) {
        if (!r.script_text || r.script_text->empty())
            return never{};
        p.conds.push_back(
            literal_condition(s_script, "suffix", {suffix_pattern(*r.script_text, 0)}));
    } else if (r.script_kind == QORV_SCRIPT_PATTERN) {
        if (!r.script_re)
            return never{};
        pcre_owner re;
        compile_or_throw(r.script_re->source, r.script_re->options, re);
        int ov[30];
        if (pcre_exec(re.re, nullptr, "", 0, 0, PCRE_NO_START_OPTIMIZE, ov, 30) > 0)
            return refused{"script expression matches an empty name, which is never scanned"};
        if (stop s = add_expression(s_script, *r.script_re, false, p))
            return s;
    }
    return std::nullopt;
}

translator::stop translator::conditions(const rule &r, plan &p)
{
    // Flow test.
    if (r.flow_kind == 0) {
        if (!r.flow.re)
            return never{};
        if (stop s = add_expression(s_flow, *r.flow.re, true, p))
            return s;
    } else if (r.flow_kind == 1) {
        if (!r.prefix || r.prefix->empty())
            return never{};
        p.conds.push_back(prefix_condition(s_flow, *r.prefix));
    } else {
        p.conds.push_back(prefix_condition(s_flow, std::string(1, r.first_char)));
    }

    if (r.rule_type == 1 || r.rule_type == 2) {
        // Bit 14 stands for the danger mark or the exclude list, and gives action 2.
        p.word0 |= r.rule_type == 2 ? QORV_PD_F_EXCLUDE : QORV_PD_F_DANGER;
        p.entry_flags |= r.rule_type == 2 ? QORV_PD_F_DANGER | QORV_PD_F_EXCLUDE : QORV_PD_F_DANGER;
        if (stop s = add_function_set(r, p))
            return s;
        return add_path_suffixes(r, p);
    }

    if (r.mail_heuristic == 1) {
        p.word0 |= QORV_PD_F_MAIL;
        p.entry_flags |= QORV_PD_F_MAIL;
        return std::nullopt;
    }
    if (stop s = add_script_test(r, p))
        return s;
    if (r.param_suffix && !r.param_suffix->empty())
        p.conds.push_back(
            literal_condition(s_params, "suffix", {suffix_pattern(*r.param_suffix, 0)}));
    if (stop s = add_matcher(r.flags > 0 ? s_param0 : s_params, r.param_match, p))
        return s;
    if (stop s = add_matcher(s_param0, r.param0_filter, p))
        return s;
    if (stop s = add_matcher(s_param1, r.param1_filter, p))
        return s;
    if (stop s = add_function_set(r, p))
        return s;
    if (stop s = add_path_suffixes(r, p))
        return s;

    if (r.flags > 0) {
        if (!db_.targets.empty())
            return refused{"target tests need the database's target paths"};
        if ((r.flags & 2) == 0) {
            if ((r.flags & (1 | 4)) == 0)
                return never{};
            // The read-mode exemption of fopen-prefixed names; only the
            // open-mode entry has a test for it.
            for (const entry &e : entries_) {
                const std::string &name = *e.func.name;
                if (in_entry(p, name) && name.compare(0, 5, "fopen") == 0 && name != "fopen")
                    return refused{"read-mode exemption on '" + name +
                                   "', which is not the open-mode entry"};
            }
            p.read_mode_exemption = true;
        }
    }
    if (r.param_paths_only != 0 || r.mark_mode != 0) {
        // Marks the flow in the compiled check too.
        p.word0 |= QORV_PD_F_PARAMS;
        p.entry_flags |= QORV_PD_F_PARAMS;
    }
    if (r.mark_mode != 1) {
        const fp_list &list = r.fps.items.empty() ? db_.default_fp_list : r.fps;
        if (!list.items.empty()) {
            if (opts_.script_rules)
                return refused{
                    "false-positive list: its suppression would also skip the script rules"};
            if (r.mark_mode != 0 || r.param_paths_only != 0)
                return refused{"false-positive list of a rule that marks the flow before the "
                               "list is tried"};
            size_t fp = 0;
            if (stop s = add_fp_list(list, false, fp))
                return s;
            p.fp = fp;
        }
    }
    return std::nullopt;
}

// The suppressions of a false-positive list, made once per list and
// check kind. The list applies when the script's suffix search finds an
// item whose chain has an entry for the flow: a pattern with a text (not
// starting with A) that matches the flow anchored, or an A entry and an
// empty flow. With no member a suffix of another the search finds the
// one item whose script ends the name, if any. At request start the flow
// is empty, so each entry is decided here, once.
translator::stop translator::add_fp_list(const fp_list &list, bool request_start, size_t &out)
{
    if (auto it = fp_by_list_.find({&list, request_start}); it != fp_by_list_.end()) {
        out = it->second;
        return std::nullopt;
    }
    for (const fp_item &a : list.items) {
        if (a.script.empty() || a.script.find('\0') != std::string::npos)
            return refused{"false-positive script '" + a.script + "' is empty or holds a NUL"};
        for (const fp_item &b : list.items)
            if (&a != &b && b.script.size() >= a.script.size() &&
                b.script.compare(b.script.size() - a.script.size(), a.script.size(), a.script) == 0)
                return refused{"false-positive script '" + a.script + "' is a suffix of '" +
                               b.script + "'"};
    }
    fp_suppressions fs;
    condition keep;
    keep.subj = s_count;
    std::string keep_key = "K"; // piece by piece, as above
    keep_key += std::to_string(fps_.size());
    fs.keep = intern(keep_key, std::move(keep));
    for (const fp_item &item : list.items) {
        const size_t script =
            literal_condition(s_script, "suffix", {suffix_pattern(item.script, 0)});
        for (const rule &e : item.entries) {
            const bool start_entry =
                e.flow.text && !e.flow.text->empty() && (*e.flow.text)[0] == 'A';
            if (request_start) {
                if (start_entry ||
                    (e.flow.re && e.flow.text && pd_patterns::matches_empty(*e.flow.re))) {
                    fs.applies.emplace_back(script, std::nullopt);
                    break;
                }
                continue;
            }
            size_t flow = 0;
            if (start_entry) {
                flow = literal_condition(
                    s_flow, "empty",
                    {{"\\A(?:\\z|\\x00)", every_input_flags, {}, pd_patterns::byte_set(0)}});
            } else if (e.flow.re && e.flow.text) {
                plan scratch;
                if (stop s = add_expression(s_flow, *e.flow.re, true, scratch))
                    return s;
                flow = scratch.conds[0];
            } else {
                continue; // never a yes
            }
            fs.applies.emplace_back(script, flow);
        }
    }
    out = fps_.size();
    fps_.push_back(std::move(fs));
    fp_by_list_.emplace(std::make_pair(&list, request_start), out);
    return std::nullopt;
}

} // namespace pd_translation_detail

pd_translation translate_to_pd(const database &db, const pd_translate_options &opts)
{
    return pd_translation_detail::translator(db, opts).run();
}

} // namespace qorv::builder
