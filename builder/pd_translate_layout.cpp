// Translation into the compiled form: placing each rule's compiled form into
// the function entries, and laying the entries, their images, rules and
// suppressions out as a pd_database.
#include "builder/pd_translator.h"

#include "qorv/pd_database.h"

#include <map>
#include <set>
#include <string>
#include <vector>

namespace qorv::builder::pd_translation_detail {

void translator::place(const rule &r, const group &g, const plan &p)
{
    if (p.request_start) {
        if (!start_)
            start_.emplace();
        place_in(*start_, r, g, p);
        return;
    }
    for (entry &e : entries_)
        if (in_entry(p, *e.func.name))
            place_in(e, r, g, p);
}

void translator::place_in(entry &e, const rule &r, const group &g, const plan &p)
{
    uint64_t word0 = p.word0;
    uint64_t flags = p.entry_flags;
    if (p.read_mode_exemption && e.func.name == "fopen") {
        word0 |= QORV_PD_F_OPEN_MODE;
        flags |= QORV_PD_F_OPEN_MODE;
        open_mode_ = static_cast<size_t>(&e - entries_.data());
    }
    e.func.flags |= flags;
    e.conds.insert(p.conds.begin(), p.conds.end());
    if (p.fp) {
        e.fps.insert(*p.fp);
        for (const auto &[script, flow] : fps_[*p.fp].applies) {
            e.conds.insert(script);
            if (flow)
                e.conds.insert(*flow);
        }
    }
    // One compiled rule per rule, group and mask word 0, however many
    // entries hold it.
    auto [it, fresh] = placed_by_.try_emplace({&r, &g, word0}, placed_.size());
    if (fresh) {
        pd_rule pr;
        pr.id = static_cast<int32_t>(static_cast<uint32_t>(r.id));
        pr.action_mode = r.action_mode;
        pr.level = r.level;
        pr.group = pd_group{static_cast<int32_t>(g.func_id), g.is_group};
        pr.info = r.info_text;
        pr.mask = {word0};
        std::vector<size_t> mask = p.conds;
        if (p.fp)
            mask.push_back(fps_[*p.fp].keep);
        placed_.emplace_back(std::move(pr), std::move(mask));
    }
    e.rules.push_back(it->second);
}

void translator::finish(pd_database &out)
{
    const size_t bits = first_free_bit + conds_.size();
    const size_t words = (bits + 63) / 64;
    if (words > QORV_PD_MAX_COND_WORDS)
        throw build_error("too many conditions for one compiled database");
    out.cond_words = static_cast<int32_t>(words);
    out.first_confirm_id = static_cast<uint32_t>(64 * words);
    out.init_cond.assign(words, 0);
    out.init_cond[0] = QORV_PD_F_SCRIPT_RULES | QORV_PD_F_OPEN_MODE;
    auto set_bit = [](std::vector<uint64_t> &words_of, int b) {
        words_of[static_cast<size_t>(b / 64)] |= bit(b % 64);
    };
    for (const fp_suppressions &fs : fps_)
        set_bit(out.init_cond, conds_[fs.keep].bit);
    for (size_t i = 0; i < confirms_.size(); ++i) {
        pd_confirm c = confirms_[i];
        c.id = out.first_confirm_id + static_cast<unsigned>(i);
        out.confirms.push_back(std::move(c));
    }
    for (condition &c : conds_)
        if (c.confirmed)
            out.confirms[c.confirm].bit = c.bit;

    // Every function entry that scans the flow scans it with one image
    // of all their flow conditions: flow expressions are anchored, so the
    // patterns of other functions' rules cost the scan little, and the
    // bits they set are true of the flow and named by no rule of the
    // entry. One image instead of one per set of rules keeps the file
    // small and quick to build when rules are limited to their functions.
    std::set<size_t> every_flow;
    for (const entry &e : entries_)
        for (size_t c : e.conds)
            if (conds_[c].subj == s_flow)
                every_flow.insert(c);
    std::map<std::vector<size_t>, size_t> images;
    auto lay_out = [&](entry &e, bool function) {
        std::vector<size_t> by_subject[s_count];
        for (size_t c : e.conds)
            by_subject[conds_[c].subj].push_back(c);
        if (function && !by_subject[s_flow].empty())
            by_subject[s_flow].assign(every_flow.begin(), every_flow.end());
        for (size_t f : e.fps) {
            // One suppression record per list item, shared by the entries.
            auto [first, fresh] = sups_of_fp_.try_emplace(f, out.suppressions.size());
            if (fresh) {
                for (const auto &[script, flow] : fps_[f].applies) {
                    pd_suppress sup;
                    sup.bit = conds_[fps_[f].keep].bit;
                    sup.mask.assign(words, 0);
                    set_bit(sup.mask, conds_[script].bit);
                    if (flow)
                        set_bit(sup.mask, conds_[*flow].bit);
                    out.suppressions.push_back(std::move(sup));
                }
            }
            for (size_t i = 0; i < fps_[f].applies.size(); ++i)
                e.func.suppress_refs.push_back(first->second + i);
        }
        std::optional<size_t> *dbs[s_count] = {&e.func.flow_db, &e.func.params_db,
                                               &e.func.script_db, &e.func.param1_db,
                                               &e.func.param2_db};
        for (int s = 0; s < s_count; ++s) {
            if (by_subject[s].empty())
                continue;
            e.func.flags |= subject_flag[s];
            auto [it, fresh] = images.emplace(by_subject[s], out.scan_dbs.size());
            if (fresh) {
                pd_scan_db sdb;
                for (size_t c : by_subject[s]) {
                    const condition &cond = conds_[c];
                    for (const scan_pattern &p : cond.direct)
                        sdb.patterns.push_back({p.expression, static_cast<unsigned>(cond.bit),
                                                p.flags, p.fallbacks, p.first_bytes});
                    if (cond.confirmed)
                        sdb.patterns.push_back(
                            {cond.confirmed->expression,
                             out.first_confirm_id + static_cast<unsigned>(cond.confirm),
                             cond.confirmed->flags, cond.confirmed->fallbacks});
                }
                out.scan_dbs.push_back(std::move(sdb));
            }
            *dbs[s] = it->second;
        }
        for (size_t i : e.rules) {
            // Each compiled rule's mask is made once, at its first entry.
            if (rule_at_.size() < placed_.size())
                rule_at_.resize(placed_.size(), SIZE_MAX);
            if (rule_at_[i] == SIZE_MAX) {
                auto &[r, conds] = placed_[i];
                r.mask.resize(words, 0);
                for (size_t c : conds)
                    set_bit(r.mask, conds_[c].bit);
                rule_at_[i] = out.rules.size();
                out.rules.push_back(std::move(r));
            }
            e.func.rule_refs.push_back(rule_at_[i]);
        }
        out.funcs.push_back(std::move(e.func));
    };
    for (entry &e : entries_) {
        // The enumeration reports the open-mode entry first: listing it
        // too would report it twice.
        if (out.funcs.size() != open_mode_)
            out.listed_funcs.push_back(out.funcs.size());
        lay_out(e, true);
    }
    out.open_mode_func = open_mode_;
    if (start_) {
        // Matched once per request on an empty flow; not a function, so not listed.
        out.rinit_func = out.funcs.size();
        lay_out(*start_, false);
    }
}

} // namespace qorv::builder::pd_translation_detail
