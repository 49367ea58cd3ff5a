// make_test_dbs OUT_DIR TEST_DIR
//
// Writes the installation directories that the extension's .phpt tests and
// its benchmark use, each under OUT_DIR:
//
//   records/   rule-record database (both dump forms) of the web-shell rules
//   compiled/  the same rules as a compiled pattern database (the writer's
//              translation, with the request-start rule added by hand)
//   reload_a/  a database none of the tests' calls trigger
//   reload_b/  the decode-then-eval rule alone, for the reload test
//   bench_records/, bench_compiled/  1000 rules that a benign mix never hits
//
// TEST_DIR is where the .phpt files run: the whitelists name scripts there.
//
// The rules (chain id: flow, newest call first, and other tests):
//   1001  eval after base64_decode, possibly through gzinflate or str_rot13
//   1002  system, shell_exec or an include after move_uploaded_file
//   1003  assert after base64_decode (possibly inflated or rotated)
//   1004  an include whose path is an image, a file right in /tmp/ (where a dropper
//         writes; a test tree below /tmp stays clear) or in an uploads folder
//   1005  system or shell_exec after base64_decode (possibly inflated or rotated)
//   1006  eval after str_rot13 in a script of a "userfiles" folder
//   2001  request start of a script whose name ends in "marked_start.php"
#include "builder/pd_translate.h"
#include "builder/pd_writer.h"
#include "builder/rules_writer.h"
#include "builder/whitelist_writer.h"
#include "qorv/check.h"
#include "qorv/pd_database.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

namespace b = qorv::builder;

namespace {

struct watched_fn {
    const char *name;
    char code;
};

// Function names and their flow codes, shared by both forms.
const std::vector<watched_fn> &functions()
{
    static const std::vector<watched_fn> fns = {
        {"eval", 'e'},
        {"base64_decode", 'b'},
        {"gzinflate", 'z'},
        {"str_rot13", 'r'},
        {"system", 's'},
        {"shell_exec", 'x'},
        {"move_uploaded_file", 'u'},
        {"assert", 'a'},
        {"include", 'i'},
        {"include_once", 'i'},
        {"require", 'i'},
        {"require_once", 'i'},
        {"file_put_contents", 'p'},
        {"file_get_contents", 'g'},
        {"fopen", 'f'},
        {"unserialize", 'n'},
        {"mail", 'm'},
        {"base64_encode", 'c'},
    };
    return fns;
}

// One rule in the form both writers are fed from.
struct test_rule {
    uint64_t id;
    std::string flow;          // anchored at the newest code; empty: none
    std::string codes;         // codes of the functions the rule is tried for
    std::string param_re;      // a parameter must match (unanchored); empty: none
    std::string script_re;     // the script must match; empty: none
    std::string script_suffix; // request-start rules: the script's ending
};

const std::string decoded = "(?:[zr]\\|)*b\\|";

std::vector<test_rule> shell_rules()
{
    return {
        {1001, "e\\|" + decoded, "e", "", "", ""},
        {1002, "[sxi]\\|(?:[a-z]\\|)*u\\|", "sxi", "", "", ""},
        {1003, "a\\|" + decoded, "a", "", "", ""},
        {1004, "", "i", "\\.(?:jpe?g|png|gif|ico)$|^/tmp/[^/]+$|/uploads/", "", ""},
        {1005, "[sx]\\|" + decoded, "sx", "", "", ""},
        {1006, "e\\|r\\|", "e", "", "/userfiles/", ""},
        {2001, "", "", "", "", "marked_start.php"},
    };
}

b::database records_db(const std::vector<test_rule> &rules, int64_t sig)
{
    b::database db;
    db.db_sig = sig;
    for (const auto &f : functions())
        db.func_dict.emplace_back(f.name, std::string{f.code, '\0', '\0'});
    for (const auto &f : functions()) {
        bool seen = false;
        for (const auto &[code, name] : db.code_dict)
            seen = seen || code[0] == f.code;
        if (!seen)
            db.code_dict.emplace_back(std::string(1, f.code), f.name);
    }
    b::group all;
    all.name = "every call";
    all.is_group = 1;
    for (const auto &t : rules) {
        b::rule r;
        r.id = t.id;
        if (!t.script_suffix.empty()) {
            r.flags = QORV_RULE_FLAG_RINIT;
            r.mark_mode = 1;
            r.script_kind = 1;
            r.script_text = t.script_suffix;
        } else if (!t.flow.empty()) {
            r.flow_kind = 0;
            r.flow.re = b::regex{t.flow, 0, true};
        } else {
            r.flow_kind = 2;
            r.first_char = t.codes.at(0);
        }
        if (!t.param_re.empty())
            r.param_match = b::text_matcher::expression(t.param_re);
        if (!t.script_re.empty()) {
            r.script_kind = 2;
            r.script_re = b::regex{t.script_re};
        }
        all.rules.push_back(db.rules.size());
        db.rules.push_back(r);
    }
    db.groups.push_back(all);
    return db;
}

// The same rules in the compiled pattern database form: the writer's
// translation, plus the request-start rules, which it leaves out, as a
// request-start entry that scans the script name for the rule's ending.
b::pd_database compiled_db(const std::vector<test_rule> &rules, int32_t sig)
{
    b::pd_translation t = b::translate_to_pd(records_db(rules, sig), {.script_rules = false, .whitelisted = {}});
    b::pd_database &db = t.db;
    std::vector<uint64_t> start_ids;
    for (const auto &t_rule : rules)
        if (!t_rule.script_suffix.empty())
            start_ids.push_back(t_rule.id);
    for (const auto &u : t.untranslated)
        if (std::find(start_ids.begin(), start_ids.end(), u.id) == start_ids.end())
            throw b::build_error("rule " + std::to_string(u.id) + " not translated: " + u.reason);
    if (start_ids.empty())
        return db;

    // One more condition word for the request-start bits.
    unsigned next_bit = static_cast<unsigned>(db.cond_words) * 64;
    db.cond_words += 1;
    db.init_cond.resize(db.cond_words, 0);
    b::pd_func start;
    start.flags = QORV_PD_F_SCRIPT;
    start.script_db = db.scan_dbs.size();
    b::pd_scan_db names;
    for (const auto &t_rule : rules) {
        if (t_rule.script_suffix.empty())
            continue;
        std::string re;
        for (char c : t_rule.script_suffix)
            re += std::isalnum(static_cast<unsigned char>(c)) ? std::string(1, c)
                                                              : std::string("\\") + c;
        // Ids from first_confirm_id on set the bit their confirmation names.
        unsigned id = db.first_confirm_id;
        for (const auto &c : db.confirms)
            id = std::max(id, c.id + 1);
        if (db.first_confirm_id == 0xFFFFFFFFu)
            id = db.first_confirm_id = 0x7FFFFFFFu;
        names.patterns.push_back({re + "$", id, HS_FLAG_SINGLEMATCH});
        db.confirms.push_back({id, static_cast<int32_t>(next_bit), ".*" + re + "$"});
        b::pd_rule r;
        r.id = static_cast<int32_t>(t_rule.id);
        r.group = b::pd_group{0, 1};
        r.mask.assign(db.cond_words, 0);
        r.mask[next_bit / 64] |= uint64_t{1} << (next_bit % 64);
        ++next_bit;
        start.rules.push_back(r);
    }
    db.scan_dbs.push_back(names);
    db.funcs.push_back(start);
    db.rinit_func = db.funcs.size() - 1;
    return db;
}

// 1000 flow rules, each tied to the code of its newest call, that the
// benchmark's benign mix never completes: every one needs move_uploaded_file
// or str_rot13 somewhere earlier, with other codes in between.
std::vector<test_rule> bench_rules()
{
    const std::string newest = "esxiapgfnmb";
    const std::string between = "bzpgfnc";
    std::mt19937 gen(20261221);
    std::vector<test_rule> rules;
    for (uint64_t i = 0; i < 1000; ++i) {
        const char head = newest[gen() % newest.size()];
        std::string flow = std::string(1, head) + "\\|";
        for (unsigned k = gen() % 3; k > 0; --k)
            flow += std::string("(?:") + between[gen() % between.size()] + "\\|)?";
        flow += gen() % 2 ? "(?:[a-z]\\|)*u\\|" : "(?:[a-z]\\|){0,4}r\\|";
        rules.push_back({3000 + i, flow, std::string(1, head), "", "", ""});
    }
    return rules;
}

void write_records(const std::string &dir, const b::database &db)
{
    std::filesystem::create_directories(dir);
    b::write_file(dir + "/.qorv-lock", "");
    b::write_rules_database(db, dir + "/.rules", dir + "/.rulesdump");
}

void write_compiled(const std::string &dir, const b::pd_database &db)
{
    std::filesystem::create_directories(dir);
    b::write_file(dir + "/.qorv-lock", "");
    b::write_pd_database(db, dir + "/.rules.v2");
}

void write_whitelists(const std::string &dir, const std::string &test_dir)
{
    b::write_whitelist_v4(dir + "/rules_whitelist", {{test_dir + "/whitelist_script.php", {1001}}});
    std::filesystem::create_directories(dir + "/applications");
    b::write_whitelist_v4(dir + "/applications/shop_rules_whitelist",
                          {{test_dir + "/whitelist_app.php", {1001}}});
}

} // namespace

int main(int argc, char **argv)
{
    if (argc != 3) {
        std::fprintf(stderr, "usage: make_test_dbs OUT_DIR TEST_DIR\n");
        return 2;
    }
    const std::string out = argv[1];
    const std::string test_dir = argv[2];
    try {
        write_records(out + "/records", records_db(shell_rules(), 26122101));
        write_whitelists(out + "/records", test_dir);
        write_compiled(out + "/compiled", compiled_db(shell_rules(), 26122102));
        write_whitelists(out + "/compiled", test_dir);
        write_records(out + "/reload_a", records_db({{9001, "q\\|", "q", "", "", ""}}, 1));
        write_records(out + "/reload_b", records_db({shell_rules().front()}, 2));
        write_records(out + "/bench_records", records_db(bench_rules(), 3));
        write_compiled(out + "/bench_compiled", compiled_db(bench_rules(), 4));
    } catch (const std::exception &e) {
        std::fprintf(stderr, "make_test_dbs: %s\n", e.what());
        return 1;
    }
    return 0;
}
