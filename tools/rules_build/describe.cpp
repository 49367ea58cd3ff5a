// --describe: what an installation directory holds, as the loader sees it:
// the form chosen, the dictionaries, groups and rules of the rule records, or
// the function entries, rules and shared images of the compiled form.
#include "tools/rules_build/commands.h"

#include "qorv/check.h"
#include "qorv/debug_log.h"
#include "qorv/install_dir.h"
#include "qorv/loader.h"
#include "qorv/pd_database.h"
#include "qorv/queue_buffer.h"

#include <climits>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <vector>

namespace qorv::rules_build {

namespace {

// Turns the code dictionary round into (code, name) pairs, which chain_of_expression needs to name
// the functions in a rule's expression. Keys that are not exactly one character long, and entries
// without a value, are skipped.
std::vector<std::pair<char, std::string>> names_by_code(const qorv_global_data *root)
{
    std::vector<std::pair<char, std::string>> out;
    map_iter it = map_iter_();
    while (const char *key = map_next_(&root->code_dict.table, &it)) {
        const void *v = map_value_(&it);
        if (v != nullptr && key[0] != '\0' && key[1] == '\0')
            out.emplace_back(key[0], static_cast<const char *>(v));
    }
    return out;
}

// Ids of the rules of a compiled form's function entry, in its order: the
// entry lists suppression offsets up to an absent one, then rule offsets up
// to an absent one; each rule record begins with its id. Read through the
// bounds-checked view of the mapping.
std::vector<uint32_t> pd_rule_ids(const qorv_pd_func *e)
{
    std::vector<uint32_t> out;
    // The header begins the mapping (offset 0, which the span view treats as absent).
    const auto *base = reinterpret_cast<const char *>(qorv_pd_database_header());
    if (base == nullptr)
        return out;
    // Offset of the entry's first list from the start of the mapping, so that each later step can
    // go through the span check instead of following raw pointers.
    uint64_t at = static_cast<uint64_t>(reinterpret_cast<const char *>(e) - base) +
                  offsetof(qorv_pd_func, suppress_offs);
    // Pass 0 walks over the suppression offsets only to find where they end; pass 1 collects the
    // rules. With the slots s1, 0, r1, r2, QORV_PD_ABSENT, the first pass stops at the 0 and the
    // second reads the ids at r1 and r2.
    for (int list = 0; list < 2; ++list)
        for (;; at += 8) {
            // A slot outside the mapping ends both lists, and the ids found so far are returned.
            const void *p = qorv_pd_database_span(at, 8);
            if (p == nullptr)
                return out;
            uint64_t off;
            std::memcpy(&off, p, 8);
            if (off == 0 || off == QORV_PD_ABSENT) {
                // The break skips the loop's own step, so the terminator is passed by hand;
                // otherwise the second list would begin on it and look empty.
                at += 8;
                break;
            }
            if (list == 1)
                if (const void *id = qorv_pd_database_span(off, sizeof(int32_t))) {
                    int32_t v;
                    // Copied rather than read through a cast pointer, so the offset need not be
                    // aligned for an int32_t.
                    std::memcpy(&v, id, sizeof v);
                    out.push_back(static_cast<uint32_t>(v));
                }
        }
    return out;
}
// Distinct rule ids gathered by the callback in describe(). The callback captures nothing, so what
// it collects has to live outside the function's automatic variables.
std::set<uint32_t> pd_ids_seen;

// How a rule acts, by its id (the chain id is its low 32 bits).
const char *mode_text(uint64_t id)
{
    // The cast drops the high 32 bits: an id of 4294967301 (2^32 + 5) is judged as 5. The single
    // id that never acts is tested before the range, so its own text wins wherever it lies.
    const uint32_t chain_id = static_cast<uint32_t>(id);
    if (chain_id == no_action_id)
        return " [mode log: id 127510 never acts]";
    if (chain_id >= report_only_first)
        return " [mode log: report-only id range]";
    return "";
}

const char *flow_kind_name(int32_t kind)
{
    return kind == 0 ? "expression" : kind == 1 ? "prefix" : "first code";
}

} // namespace

// The order of calls matters: the directory is set before the load that reads from it, and what
// the load made is released only after the last line that uses it. Failures before that point
// return exit_io with one line on standard error.
int describe(const std::string &dir)
{
    if (!std::filesystem::is_directory(dir)) {
        std::fprintf(stderr, "%s: %s: not a directory\n", program, dir.c_str());
        return exit_io;
    }
    if (qorv_set_install_dir(dir.c_str()) != 0) {
        std::fprintf(stderr, "%s: %s: directory name too long\n", program, dir.c_str());
        return exit_io;
    }
    int status = qorv_make_global_copy(nullptr);
    if (status != QORV_LOAD_OK) {
        std::fprintf(stderr, "%s: %s: no database loads from this directory (status %d)\n", program,
                     dir.c_str(), status);
        return exit_io;
    }
    std::printf("directory: %s\n", qorv_get_install_dir());
    const char *path = qorv_get_current_db_path();
    std::printf("database: %s (%s)\n", path ? path : "",
                qorv_get_database_version() == 1 ? "compiled pattern database" : "rule records");
    std::printf("signature: %lld\n", static_cast<long long>(qorv_get_current_db_sig()));
    // Standard output is flushed before the library prints its own tables, so that the headings
    // come out ahead of them even if the library does not share this buffer.
    std::fflush(stdout);
    const qorv_global_data *root = qorv_get_global_data();
    // Rule records are walked only when the loader reports version 0 and there is a root; any
    // other state goes to the compiled branch below.
    if (qorv_get_database_version() == 0 && root != nullptr) {
        std::printf("functions by code:\n");
        std::fflush(stdout);
        qorv_print_func_dict_letter();
        std::printf("groups serving every call:\n");
        std::fflush(stdout);
        qorv_print_groups_dict();
        std::printf("groups:\n");
        for (const qorv_rule_group *g = root->groups; g != nullptr; g = g->next) {
            std::string ids;
            // Each id is put after a space, so the list follows the colon directly, as in ": 12
            // 15", and a group without rules ends at the colon.
            for (const qorv_rule_ref *r = g->rules; r != nullptr; r = r->next)
                ids.append(1, ' ').append(std::to_string(r->rule->id));
            std::printf("  %s (%s %u):%s\n", g->name ? g->name : "",
                        g->is_group ? "every call, function id" : "function id", g->func_id,
                        ids.c_str());
        }
        // The rules are a linked list without a stored count here, and the total is printed above
        // them, so the list is walked once just to count.
        size_t count = 0, report_only = 0;
        for (const qorv_rule *r = root->all_rules; r != nullptr; r = r->next)
            ++count;
        std::printf("rules: %zu\n", count);
        const auto names = names_by_code(root);
        for (const qorv_rule *r = root->all_rules; r != nullptr; r = r->next) {
            // flow_kind decides which field of the rule is read: the expression text for 0, the
            // prefix with its explicit length for 1, and the single character otherwise. An
            // expression without its text is shown as compiled.
            std::string flow;
            if (r->flow_kind == 0)
                flow = r->flow.text ? r->flow.text : "(compiled expression)";
            else if (r->flow_kind == 1)
                flow = r->prefix ? std::string(r->prefix, r->prefix_len) : "";
            else
                flow = std::string(1, r->first_char);
            std::printf("  %llu: %s %s", static_cast<unsigned long long>(r->id),
                        flow_kind_name(r->flow_kind), flow.c_str());
            if (r->flow_kind == 0 && r->flow.text)
                if (auto chain = chain_of_expression(r->flow.text, names))
                    std::printf(" (chain %s)", chain->c_str());
            std::printf("%s\n", mode_text(r->id));
            // Uses the low 32 bits, as mode_text does, so the count and the marks judge the same
            // number.
            if (static_cast<uint32_t>(r->id) >= report_only_first)
                ++report_only;
        }
        std::printf("report-only rules (mode: log, ids %llu-%d): %zu\n",
                    static_cast<unsigned long long>(report_only_first), INT32_MAX, report_only);
    } else {
        std::printf("functions:\n");
        std::fflush(stdout);
        // Static because the callback captures nothing, and cleared since it outlives the call.
        // Being a set, it holds an entry once even when several function names lead to it.
        static std::set<const qorv_pd_func *> entries;
        entries.clear();
        qorv_pd_database_func_foreach(
            [](const char *name, const char *, int, int, const qorv_pd_func *e) {
                // Recorded before the name is tested, so that an entry without a name still counts
                // in the image figures at the end.
                if (e != nullptr)
                    entries.insert(e);
                if (name == nullptr || e == nullptr)
                    return;
                std::printf("  %c\t%s\n", e->code ? e->code : '-', name);
                std::printf("    rules:");
                for (uint32_t id : pd_rule_ids(e))
                    std::printf(" %u%s", id, id >= report_only_first ? "(log)" : "");
                std::printf("\n");
                // A rule listed under several functions is printed under each of them but counted
                // once in the totals.
                for (uint32_t id : pd_rule_ids(e))
                    pd_ids_seen.insert(id);
            });
        size_t report_only = 0;
        for (uint32_t id : pd_ids_seen)
            report_only += id >= report_only_first ? 1 : 0;
        std::printf("rules: %zu (below each function its rules; (log): report-only)\n",
                    pd_ids_seen.size());
        std::printf("report-only rules (mode: log, ids %llu-%d): %zu\n",
                    static_cast<unsigned long long>(report_only_first), INT32_MAX, report_only);
        // Scanning images the entries name, and how many entries share each.
        std::map<uint64_t, std::set<const qorv_pd_func *>> users;
        for (const qorv_pd_func *e : entries) {
            // Zero and QORV_PD_ABSENT both mean that the entry has no image in that place. The
            // users of an image are kept as a set, so one entry naming it in two fields is a
            // single user. If A names 4096 and B names 4096 and 8192, that makes two images, two
            // entries and one shared image.
            const uint64_t offs[] = {e->flow_db_off, e->params_db_off, e->script_db_off,
                                     e->param1_db_off, e->param2_db_off};
            for (uint64_t off : offs)
                if (off != 0 && off != QORV_PD_ABSENT)
                    users[off].insert(e);
        }
        size_t shared = 0;
        for (const auto &[off, by] : users)
            shared += by.size() > 1;
        std::printf("scanning images: %zu named by %zu function entries, %zu of them shared by "
                    "more than one entry\n",
                    users.size(), entries.size(), shared);
    }
    std::fflush(stdout);
    qorv_free_queue();
    qorv_free_global_copy();
    return exit_ok;
}

} // namespace qorv::rules_build
