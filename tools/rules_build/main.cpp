// qorv_rules_build: builds an installation directory of rules databases from
// rules sources, checks sources, runs their test cases, and describes what an
// installation directory holds. See docs/rules-format.md.
#include "driver/one_call.h"
#include "tools/rules_build/install.h"
#include "tools/rules_build/source.h"
#include "tools/rules_build/verify.h"

#include "qorv/build_config.h"
#include "qorv/check.h"
#include "qorv/current_script.h"
#include "qorv/danger_marks.h"
#include "qorv/debug_log.h"
#include "qorv/embed.h"
#include "qorv/exclude_list.h"
#include "qorv/func_params.h"
#include "qorv/install_dir.h"
#include "qorv/loader.h"
#include "qorv/pd_database.h"
#include "qorv/pd_scan.h"
#include "qorv/queue_buffer.h"
#include "qorv/request_input.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <climits>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <vector>

namespace rb = qorv::rules_build;

namespace {

constexpr const char *program = "qorv_rules_build";
constexpr const char *version_text = "qorv_rules_build " QORV_VERSION_STRING "\n";

void usage(FILE *to)
{
    std::fprintf(to,
                 "Usage: %s [--check] [--top] [--compiled] SOURCE... -o DIR\n"
                 "       %s --test [--compiled] SOURCE...\n"
                 "       %s --install [--top] [--whole-set] FILE... -o DIR\n"
                 "       %s --describe DIR\n"
                 "\n"
                 "Builds the rules sources (YAML or JSON) into the installation directory DIR:\n"
                 "rule dumps, whitelists, application whitelists, script rules, exclude list\n"
                 "and lock file, as a new generation of DIR that replaces the one in use\n"
                 "with one rename once it is complete and the loader accepts it.\n"
                 "\n"
                 "  -o, --output DIR  installation directory to write\n"
                 "  --check           check and build in memory only; write nothing\n"
                 "  --top             put the database at the top of DIR rather than\n"
                 "                    under sigs/PA_RULES_VERSION/\n"
                 "  --compiled        also write the compiled pattern database (.rules.v2),\n"
                 "                    which the loader then prefers; a rule it cannot\n"
                 "                    express is an error\n"
                 "  --rule-records-only-for ID...\n"
                 "                    keep these rules (ids up to the next option) in the\n"
                 "                    rule records only: not checked while the compiled\n"
                 "                    form is in use\n"
                 "  --test            build into a temporary directory and run every test\n"
                 "                    case of the sources through the checks (with\n"
                 "                    --compiled, on both database forms)\n"
                 "  --install         install database files made by another compiler\n"
                 "                    (named as in DIR: .rules, .rulesdump, .rules.v2, ...),\n"
                 "                    checked by the loader, as a new generation of DIR\n"
                 "  --whole-set       with --install: the FILEs are the whole new set;\n"
                 "                    nothing of the set in use is kept\n"
                 "  --max-source-size BYTES\n"
                 "                    largest source read (default 67108864)\n"
                 "  --describe DIR    print what the installation directory DIR holds\n"
                 "  -h, --help        print this help\n"
                 "  -V, --version     print the version\n"
                 "\n"
                 "Exit status: 0 done, 1 input/output failure, 2 bad source or usage.\n",
                 program, program, program, program);
}

void print_errors(const std::vector<std::string> &errors)
{
    for (const std::string &e : errors)
        std::fprintf(stderr, "%s: %s\n", program, rb::cut_message(e, 600).c_str());
}

void print_notes(const std::vector<std::string> &notes)
{
    for (const std::string &n : notes)
        std::fprintf(stderr, "%s: note: %s\n", program, n.c_str());
}

uint64_t max_source_size = rb::default_max_source_size;

std::optional<rb::rules_set> read_or_report(const std::vector<std::string> &sources, int &status)
{
    std::vector<std::string> errors;
    bool io_failed = false;
    std::optional<rb::rules_set> set =
        rb::read_sources(sources, errors, io_failed, max_source_size);
    if (!set) {
        print_errors(errors);
        status = io_failed ? rb::exit_io : rb::exit_bad_source;
    } else {
        for (const std::string &w : set->warnings)
            std::fprintf(stderr, "%s: warning: %s\n", program, w.c_str());
    }
    return set;
}

// A rule that the compiled form cannot express would silently not be
// checked once the loader prefers that form: an error, unless the command
// line keeps it in the rule records only. Returns false after reporting.
bool every_rule_compiles(const rb::rules_set &set, const std::set<uint64_t> &records_only)
{
    std::vector<std::string> errors, notes;
    std::set<uint64_t> left_out;
    try {
        for (const auto &u : rb::compiled_form(set).untranslated) {
            left_out.insert(u.id);
            if (records_only.count(u.id))
                continue;
            auto at = set.rule_at.find(u.id);
            errors.push_back((at != set.rule_at.end() ? at->second.text() + ": " : "") + "rule " +
                             std::to_string(u.id) +
                             ": the compiled form cannot express it: " + u.reason +
                             " (keep it out with --rule-records-only-for " +
                             std::to_string(u.id) + ", or change the rule)");
        }
    } catch (const std::exception &) {
        return true; // the build reports what the translation refuses
    }
    for (uint64_t id : records_only) {
        if (!set.rule_at.count(id))
            errors.push_back("--rule-records-only-for " + std::to_string(id) +
                             ": no rule has this id");
        else if (!left_out.count(id))
            notes.push_back("rule " + std::to_string(id) +
                            " is named by --rule-records-only-for but the compiled form "
                            "expresses it: it is in both forms");
    }
    print_errors(errors);
    print_notes(notes);
    return errors.empty();
}

// ---- --describe ----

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
    uint64_t at = static_cast<uint64_t>(reinterpret_cast<const char *>(e) - base) +
                  offsetof(qorv_pd_func, suppress_offs);
    for (int list = 0; list < 2; ++list)
        for (;; at += 8) {
            const void *p = qorv_pd_database_span(at, 8);
            if (p == nullptr)
                return out;
            uint64_t off;
            std::memcpy(&off, p, 8);
            if (off == 0 || off == QORV_PD_ABSENT) {
                at += 8;
                break;
            }
            if (list == 1)
                if (const void *id = qorv_pd_database_span(off, sizeof(int32_t))) {
                    int32_t v;
                    std::memcpy(&v, id, sizeof v);
                    out.push_back(static_cast<uint32_t>(v));
                }
        }
    return out;
}
std::set<uint32_t> pd_ids_seen;

// How a rule acts, by its id (the chain id is its low 32 bits).
const char *mode_text(uint64_t id)
{
    const uint32_t chain_id = static_cast<uint32_t>(id);
    if (chain_id == rb::no_action_id)
        return " [mode log: id 127510 never acts]";
    if (chain_id >= rb::report_only_first)
        return " [mode log: report-only id range]";
    return "";
}

const char *flow_kind_name(int32_t kind)
{
    return kind == 0 ? "expression" : kind == 1 ? "prefix" : "first code";
}

int describe(const std::string &dir)
{
    if (!std::filesystem::is_directory(dir)) {
        std::fprintf(stderr, "%s: %s: not a directory\n", program, dir.c_str());
        return rb::exit_io;
    }
    if (qorv_set_install_dir(dir.c_str()) != 0) {
        std::fprintf(stderr, "%s: %s: directory name too long\n", program, dir.c_str());
        return rb::exit_io;
    }
    int status = qorv_make_global_copy(nullptr);
    if (status != QORV_LOAD_OK) {
        std::fprintf(stderr, "%s: %s: no database loads from this directory (status %d)\n", program,
                     dir.c_str(), status);
        return rb::exit_io;
    }
    std::printf("directory: %s\n", qorv_get_install_dir());
    const char *path = qorv_get_current_db_path();
    std::printf("database: %s (%s)\n", path ? path : "",
                qorv_get_database_version() == 1 ? "compiled pattern database" : "rule records");
    std::printf("signature: %lld\n", static_cast<long long>(qorv_get_current_db_sig()));
    std::fflush(stdout);
    const qorv_global_data *root = qorv_get_global_data();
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
            for (const qorv_rule_ref *r = g->rules; r != nullptr; r = r->next)
                ids.append(1, ' ').append(std::to_string(r->rule->id));
            std::printf("  %s (%s %u):%s\n", g->name ? g->name : "",
                        g->is_group ? "every call, function id" : "function id", g->func_id,
                        ids.c_str());
        }
        size_t count = 0, report_only = 0;
        for (const qorv_rule *r = root->all_rules; r != nullptr; r = r->next)
            ++count;
        std::printf("rules: %zu\n", count);
        const auto names = names_by_code(root);
        for (const qorv_rule *r = root->all_rules; r != nullptr; r = r->next) {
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
                if (auto chain = rb::chain_of_expression(r->flow.text, names))
                    std::printf(" (chain %s)", chain->c_str());
            std::printf("%s\n", mode_text(r->id));
            if (static_cast<uint32_t>(r->id) >= rb::report_only_first)
                ++report_only;
        }
        std::printf("report-only rules (mode: log, ids %llu-%d): %zu\n",
                    static_cast<unsigned long long>(rb::report_only_first), INT32_MAX, report_only);
    } else {
        std::printf("functions:\n");
        std::fflush(stdout);
        static std::set<const qorv_pd_func *> entries;
        entries.clear();
        qorv_pd_database_func_foreach(
            [](const char *name, const char *, int, int, const qorv_pd_func *e) {
                if (e != nullptr)
                    entries.insert(e);
                if (name == nullptr || e == nullptr)
                    return;
                std::printf("  %c\t%s\n", e->code ? e->code : '-', name);
                std::printf("    rules:");
                for (uint32_t id : pd_rule_ids(e))
                    std::printf(" %u%s", id, id >= rb::report_only_first ? "(log)" : "");
                std::printf("\n");
                for (uint32_t id : pd_rule_ids(e))
                    pd_ids_seen.insert(id);
            });
        size_t report_only = 0;
        for (uint32_t id : pd_ids_seen)
            report_only += id >= rb::report_only_first ? 1 : 0;
        std::printf("rules: %zu (below each function its rules; (log): report-only)\n",
                    pd_ids_seen.size());
        std::printf("report-only rules (mode: log, ids %llu-%d): %zu\n",
                    static_cast<unsigned long long>(rb::report_only_first), INT32_MAX, report_only);
        // Scanning images the entries name, and how many entries share each.
        std::map<uint64_t, std::set<const qorv_pd_func *>> users;
        for (const qorv_pd_func *e : entries) {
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
    return rb::exit_ok;
}

// ---- --test ----

std::string verdict_text(const qorv_check_result &r)
{
    return "recognizer " + std::to_string(r.recognizer) + ", chain id " +
           std::to_string(r.chain_id) + ", result " + std::to_string(r.result) + ", action " +
           std::to_string(r.action);
}

// Marks the files of a case in the malware directory `marks` for as long as
// it lives: an entry named by the hexadecimal SHA-256 of each path.
struct case_marks {
    std::vector<std::string> made;
    case_marks(const std::string &marks, const std::vector<std::string> &paths)
    {
        for (const std::string &p : paths) {
            char name[QORV_MARK_NAME_LEN + 1] = {};
            qorv_make_sha256_ex(p.data(), p.size(), name);
            std::string entry = marks + "/" + name;
            if (FILE *f = std::fopen(entry.c_str(), "w")) {
                std::fclose(f);
                made.push_back(entry);
            }
        }
    }
    ~case_marks()
    {
        for (const std::string &m : made)
            std::remove(m.c_str());
    }
};

// Puts the codes of a case's flow (newest first, each followed by "|") into
// the flow queue, oldest first, as the embedding module does call by call,
// all but the newest; returns the newest, which the call itself adds. A flow
// text of another shape is left to the check as it stands: returns -1.
int queue_older_codes(const std::string &flow)
{
    if (flow.size() % 2 != 0 || flow.empty())
        return -1;
    for (size_t i = 0; i < flow.size(); i += 2)
        if (flow[i] == '\0' || flow[i] == '|' || flow[i + 1] != '|')
            return -1;
    for (size_t i = flow.size(); i > 2; i -= 2)
        qorv_queue_buffer_add_keep_ends(static_cast<unsigned char>(flow[i - 2]));
    return static_cast<unsigned char>(flow[0]);
}

// Runs one case against the loaded database, prepared as the embedding
// module prepares a call (qorv/embed.h); an empty text means it passed.
std::string run_case(const rb::test_case &t, const std::string &marks)
{
    case_marks marked(marks, t.marked);
    qorv_embed_begin_request(0); // each case is a request of its own
    const std::string script = t.script.empty() ? qorv::driver::test_script_name : t.script;
    std::vector<const char *> params;
    std::vector<size_t> lens;
    for (const std::string &p : t.params) {
        params.push_back(p.c_str());
        lens.push_back(p.size());
    }
    qorv_embed_function fn;
    qorv_embed_find_function(t.function.c_str(), &fn);
    qorv_embed_call call;
    qorv_embed_call_init(&call);
    call.script = script.c_str();
    call.params = params.data();
    call.param_lens = lens.data();
    call.param_count = static_cast<int>(params.size());
    qorv_check_result res;
    std::memset(&res, 0, sizeof res);
    // The request's values, which mark the call as the extension marks it.
    qorv_request_input_clear();
    if (t.request) {
        for (const std::string &q : t.request->queries)
            qorv_request_input_add_query(q.data(), q.size(), 0);
        for (const std::string &c : t.request->cookies)
            qorv_request_input_add_query(c.data(), c.size(), 1);
        for (const std::string &w : t.request->whole) {
            qorv_request_input_add(w.data(), w.size());
            qorv_request_input_add_decoded(w.data(), w.size());
        }
    }
    auto holds_request_input = [&] {
        return t.from_request || (t.request && qorv_request_input_in_params() == 1);
    };
    if (t.request_start) {
        qorv_embed_prepare(&call);
        qorv_check_chain_rinit(&res, 0, t.level, t.function_id, script.c_str());
    } else if (int code = queue_older_codes(t.flow); code >= 0) {
        call.code = code;
        call.param_flags = fn.param_flags;
        qorv_embed_prepare(&call);
        if (holds_request_input())
            qorv_queue_buffer_uppercase_last();
        qorv_embed_check(&res, t.function.c_str(), &fn, 0, t.level, t.function_id);
    } else {
        qorv_embed_prepare(&call);
        std::vector<char> flow(t.flow.begin(), t.flow.end());
        flow.push_back('\0');
        if (!t.flow.empty() && holds_request_input())
            flow[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(flow[0])));
        qorv::driver::check_one_call(&res, t.function.c_str(), flow.data(), t.flow.size(), t.level,
                                     t.function_id);
    }
    const rb::expected_verdict &e = t.expect;
    bool ok = (!e.recognizer || *e.recognizer == res.recognizer) &&
              (!e.chain_id || *e.chain_id == res.chain_id) &&
              (!e.result || *e.result == res.result) && (!e.action || *e.action == res.action);
    if (ok)
        return "";
    std::string want;
    auto add = [&](const char *n, const std::optional<int> &v) {
        if (v)
            want += std::string(want.empty() ? "" : ", ") + n + " " + std::to_string(*v);
    };
    add("recognizer", e.recognizer);
    add("chain id", e.chain_id);
    add("result", e.result);
    add("action", e.action);
    return "expected " + want + "; got " + verdict_text(res);
}

// Runs every case on the installation directory `dir` in a child process,
// so that each form starts from a fresh process state. Prints one line per
// failing case; returns the number of failures (all cases fail when the
// child dies).
size_t run_form(const std::string &dir, const char *form, const std::vector<rb::test_case> &cases)
{
    std::fflush(stdout);
    int pipefd[2];
    if (::pipe(pipefd) != 0)
        return cases.size();
    pid_t pid = ::fork();
    if (pid == 0) {
        ::close(pipefd[0]);
        const std::string marks = dir + "/" QORV_EMBED_MALWARE_DIR;
        std::filesystem::create_directories(marks);
        size_t failed = 0;
        // One load per application whitelist the cases ask for.
        std::map<std::string, std::vector<const rb::test_case *>> by_app;
        for (const rb::test_case &t : cases)
            by_app[t.application ? "+" + *t.application : ""].push_back(&t);
        for (const auto &[key, list] : by_app) {
            qorv_embed_options o;
            qorv_embed_options_init(&o);
            o.install_dir = dir.c_str();
            o.app_name = key.empty() ? nullptr : key.c_str() + 1;
            o.malware_dir = marks.c_str();
            int status = -1;
            qorv_embed_load(&o, &status);
            for (const rb::test_case *t : list) {
                std::string why = status == QORV_LOAD_OK ? run_case(*t, marks)
                                                         : "the database did not load (status " +
                                                               std::to_string(status) + ")";
                if (!why.empty()) {
                    ++failed;
                    std::printf("FAIL %s: %s [%s]: %s\n", t->where.text().c_str(), t->label.c_str(),
                                form, why.c_str());
                }
            }
            qorv_embed_unload();
        }
        std::fflush(stdout);
        if (::write(pipefd[1], &failed, sizeof failed) != sizeof failed)
            ::_exit(1);
        ::_exit(0);
    }
    ::close(pipefd[1]);
    size_t failed = cases.size();
    if (pid > 0) {
        size_t got = 0;
        if (::read(pipefd[0], &got, sizeof got) == sizeof got)
            failed = got;
        int st = 0;
        ::waitpid(pid, &st, 0);
        if (!WIFEXITED(st) || WEXITSTATUS(st) != 0) {
            std::printf("FAIL [%s]: the checking process ended abnormally\n", form);
            failed = cases.size();
        }
    }
    ::close(pipefd[0]);
    return failed;
}

int run_tests(const std::vector<std::string> &sources, bool compiled,
              const std::set<uint64_t> &records_only)
{
    int status = rb::exit_ok;
    std::optional<rb::rules_set> set = read_or_report(sources, status);
    if (!set)
        return status;
    if (compiled && !every_rule_compiles(*set, records_only))
        return rb::exit_bad_source;
    char tmpl[] = "/tmp/qorv-rules-test-XXXXXX";
    if (::mkdtemp(tmpl) == nullptr) {
        std::fprintf(stderr, "%s: cannot make a temporary directory: %s\n", program,
                     std::strerror(errno));
        return rb::exit_io;
    }
    const std::string dir = tmpl;
    struct remover {
        std::string d;
        ~remover()
        {
            std::error_code ec;
            std::filesystem::remove_all(d, ec);
        }
    } cleanup{dir};

    std::vector<std::string> errors, notes;
    int rc = rb::install_set(*set, dir + "/records", rb::install_options{}, errors, notes);
    rb::install_options with_compiled;
    with_compiled.compiled = true;
    if (rc == rb::exit_ok && compiled)
        rc = rb::install_set(*set, dir + "/compiled", with_compiled, errors, notes);
    print_errors(errors);
    if (rc != rb::exit_ok)
        return rc;
    size_t runs = set->tests.size();
    size_t failed = run_form(dir + "/records", "rule records", set->tests);
    size_t records_only_cases = 0, not_run = 0;
    if (compiled) {
        // Cases of rules that the compiled form leaves out cannot hold there:
        // they run on the rule records only when the command line keeps those
        // rules there; any other case that cannot run fails the run.
        std::set<uint64_t> left_out;
        for (const auto &u : rb::compiled_form(*set).untranslated)
            left_out.insert(u.id);
        std::vector<rb::test_case> runnable;
        for (const rb::test_case &t : set->tests) {
            const uint64_t of = left_out.count(t.rule_id) ? t.rule_id
                                : t.expect.chain_id && left_out.count(uint64_t(*t.expect.chain_id))
                                    ? uint64_t(*t.expect.chain_id)
                                    : 0;
            if (of == 0)
                runnable.push_back(t);
            else if (records_only.count(of))
                ++records_only_cases;
            else {
                ++not_run;
                std::printf("NOT RUN %s: %s [compiled]: rule %llu is not in the compiled form\n",
                            t.where.text().c_str(), t.label.c_str(),
                            static_cast<unsigned long long>(of));
            }
        }
        runs += runnable.size();
        failed += run_form(dir + "/compiled", "compiled", runnable);
    }
    print_notes(notes);
    std::printf("%zu passed, %zu failed", runs - failed, failed);
    if (not_run > 0)
        std::printf(", %zu not run on the compiled form", not_run);
    if (records_only_cases > 0)
        std::printf(", %zu run on the rule records only (--rule-records-only-for)",
                    records_only_cases);
    std::printf("\n");
    std::fflush(stdout);
    return failed == 0 && not_run == 0 ? rb::exit_ok : rb::exit_bad_source;
}

} // namespace

int main(int argc, char **argv)
{
    std::vector<std::string> sources;
    std::string out_dir, describe_dir;
    bool check = false, test = false, have_out = false, have_describe = false, install = false;
    bool have_records_only = false;
    std::set<uint64_t> records_only;
    rb::install_options opts;
    opts.verify = rb::verify_generation;
    // A test hook: the process dies just before the rename numbered here.
    if (const char *k = std::getenv("QORV_RULES_BUILD_KILL_AT_RENAME")) {
        const int at = std::atoi(k);
        opts.hook = [at](int number, const std::string &) {
            if (number == at)
                ::raise(SIGKILL);
        };
    }
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        auto value = [&](std::string &dst, bool &have) {
            if (i + 1 >= argc) {
                std::fprintf(stderr, "%s: %s needs a value\n", program, a.c_str());
                std::exit(rb::exit_bad_source);
            }
            dst = argv[++i];
            have = true;
        };
        if (a == "-h" || a == "--help") {
            usage(stdout);
            return rb::exit_ok;
        } else if (a == "-V" || a == "--version") {
            std::fputs(version_text, stdout);
            return rb::exit_ok;
        } else if (a == "-o" || a == "--output")
            value(out_dir, have_out);
        else if (a == "--describe")
            value(describe_dir, have_describe);
        else if (a == "--check")
            check = true;
        else if (a == "--test")
            test = true;
        else if (a == "--install")
            install = true;
        else if (a == "--whole-set")
            opts.whole_set = true;
        else if (a == "--max-source-size") {
            std::string v;
            bool have = false;
            value(v, have);
            char *end = nullptr;
            errno = 0;
            unsigned long long n = std::strtoull(v.c_str(), &end, 10);
            if (v.empty() || *end != '\0' || errno != 0 || n == 0) {
                std::fprintf(stderr, "%s: --max-source-size needs a number of bytes\n", program);
                return rb::exit_bad_source;
            }
            max_source_size = n;
        }
        else if (a == "--top")
            opts.top = true;
        else if (a == "--compiled")
            opts.compiled = true;
        else if (a == "--rule-records-only-for") {
            // Rule ids, up to the next option or the first argument that is no id.
            have_records_only = true;
            size_t n = 0;
            for (; i + 1 < argc; ++i, ++n) {
                const std::string v = argv[i + 1];
                char *end = nullptr;
                errno = 0;
                unsigned long long id = std::strtoull(v.c_str(), &end, 10);
                if (v.empty() || !std::isdigit(static_cast<unsigned char>(v[0])) || *end != '\0')
                    break;
                if (errno == ERANGE || id == 0 || id > INT32_MAX) {
                    std::fprintf(stderr, "%s: --rule-records-only-for: %s is no rule id\n",
                                 program, v.c_str());
                    return rb::exit_bad_source;
                }
                records_only.insert(id);
            }
            if (n == 0) {
                std::fprintf(stderr, "%s: --rule-records-only-for needs rule ids\n", program);
                return rb::exit_bad_source;
            }
        }
        else if (a == "--")
            for (++i; i < argc; ++i)
                sources.push_back(argv[i]);
        else if (a.size() > 1 && a[0] == '-') {
            std::fprintf(stderr, "%s: unknown option %s (see --help)\n", program, a.c_str());
            return rb::exit_bad_source;
        } else
            sources.push_back(a);
    }

    if (have_describe) {
        if (check || test || have_out || !sources.empty()) {
            std::fprintf(stderr, "%s: --describe takes only a directory (see --help)\n", program);
            return rb::exit_bad_source;
        }
        return describe(describe_dir);
    }
    if (sources.empty()) {
        std::fprintf(stderr, "%s: no rules source given (see --help)\n", program);
        return rb::exit_bad_source;
    }
    if (have_records_only && !opts.compiled) {
        std::fprintf(stderr, "%s: --rule-records-only-for goes with --compiled (see --help)\n",
                     program);
        return rb::exit_bad_source;
    }
    if (opts.whole_set && !install) {
        std::fprintf(stderr, "%s: --whole-set goes with --install (see --help)\n", program);
        return rb::exit_bad_source;
    }
    if (install) {
        if (check || test || !have_out) {
            std::fprintf(stderr, "%s: --install takes FILE... -o DIR (see --help)\n", program);
            return rb::exit_bad_source;
        }
        std::vector<std::string> errors;
        int rc = rb::install_files(sources, out_dir, opts, errors);
        print_errors(errors);
        return rc;
    }
    if (test) {
        if (check || have_out) {
            std::fprintf(stderr, "%s: --test writes no directory: leave out -o and --check\n",
                         program);
            return rb::exit_bad_source;
        }
        return run_tests(sources, opts.compiled, records_only);
    }
    if (!check && !have_out) {
        std::fprintf(stderr, "%s: give -o DIR, or --check for a dry run (see --help)\n", program);
        return rb::exit_bad_source;
    }
    int status = rb::exit_ok;
    std::optional<rb::rules_set> set = read_or_report(sources, status);
    if (!set)
        return status;
    if (opts.compiled && !every_rule_compiles(*set, records_only))
        return rb::exit_bad_source;
    std::vector<std::string> errors, notes;
    int rc = check ? rb::check_set(*set, opts, errors, notes)
                   : rb::install_set(*set, out_dir, opts, errors, notes);
    print_errors(errors);
    print_notes(notes);
    if (rc == rb::exit_ok && check)
        std::printf("%s: %zu rules, %zu script rule files, %zu test cases: no problem found\n",
                    program, set->db.rules.size(), set->script_files.size(), set->tests.size());
    return rc;
}
