// --test: every test case of the sources run through the core's checks on a
// temporary installation of the set, in each database form it builds, each
// form in a child process of its own so that each starts from a fresh
// process state. A case is prepared as the embedding module prepares a call
// (qorv/embed.h), so that a case that passes here passes in PHP.
#include "tools/rules_build/commands.h"

#include "driver/one_call.h"
#include "tools/rules_build/built_set.h"
#include "tools/rules_build/install.h"

#include "qorv/check.h"
#include "qorv/danger_marks.h"
#include "qorv/embed.h"
#include "qorv/queue_buffer.h"
#include "qorv/request_input.h"

#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <vector>

namespace qorv::rules_build {

namespace b = qorv::builder;

namespace {

std::string verdict_text(const qorv_embed_verdict &v)
{
    return "recognizer " + std::to_string(v.recognizer) + ", chain id " +
           std::to_string(v.rule_id) + ", result " + std::to_string(v.detected) + ", action " +
           std::to_string(v.action);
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

// Sets the request's values of a case, which mark a call as the extension
// marks it: when a parameter holds one of them.
bool set_request_input(const test_case &t)
{
    qorv_request_input_clear();
    if (!t.request)
        return t.from_request;
    for (const std::string &q : t.request->queries)
        qorv_request_input_add_query(q.data(), q.size(), 0);
    for (const std::string &c : t.request->cookies)
        qorv_request_input_add_query(c.data(), c.size(), 1);
    for (const std::string &w : t.request->whole) {
        qorv_request_input_add(w.data(), w.size());
        qorv_request_input_add_decoded(w.data(), w.size());
    }
    bool held = t.from_request;
    for (const std::string &p : t.params)
        held = held || qorv_request_input_contains(p.data(), p.size()) == 1;
    return held;
}

// A flow text of another shape than the queue's is checked as it stands:
// the case's parameters go into their slots (`call` without a code), and a
// call that holds request input has the flow's first code marked.
std::vector<char> own_flow(const test_case &t, qorv_embed_call &call)
{
    const bool marked = call.request_input != 0;
    call.request_input = 0;
    qorv_embed_prepare(&call);
    std::vector<char> flow(t.flow.begin(), t.flow.end());
    flow.push_back('\0');
    if (!t.flow.empty() && marked)
        flow[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(flow[0])));
    return flow;
}

// The engine serves an embedder's calls, which name no function id; a case
// that names one (to reach the groups serving that id) is checked through
// the steps the engine is built on, with the id.
void check_with_function_id(const test_case &t, int code, qorv_embed_call &call,
                            const qorv_embed_function &fn, const std::string &script,
                            qorv_embed_verdict &v)
{
    qorv_check_result res;
    std::memset(&res, 0, sizeof res);
    if (t.request_start) {
        qorv_embed_prepare(&call);
        qorv_check_chain_rinit(&res, 0, t.level, t.function_id, script.c_str());
    } else if (code >= 0) {
        call.code = code;
        call.param_flags = fn.param_flags;
        qorv_embed_prepare(&call);
        qorv_embed_check(&res, t.function.c_str(), &fn, 0, t.level, t.function_id);
    } else {
        std::vector<char> flow = own_flow(t, call);
        qorv::driver::check_one_call(&res, t.function.c_str(), flow.data(), t.flow.size(), t.level,
                                     t.function_id);
    }
    qorv_embed_verdict_of(&res, &v);
}

// Runs one case on the open engine as a request of its own, the call checked
// as the embedding module checks it (qorv/embed.h); an empty text means it
// passed.
std::string run_case(qorv_engine *engine, const test_case &t, const std::string &marks)
{
    case_marks marked(marks, t.marked);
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
    call.request_input = set_request_input(t) ? 1 : 0;

    qorv_embed_request request;
    qorv_embed_request_init(&request);
    request.script = script.c_str();
    request.level = t.level;
    qorv_embed_verdict v;
    qorv_embed_verdict_init(&v);
    const bool engine_start = t.request_start && t.function_id == 0;
    qorv_engine_begin_request(engine, &request, engine_start ? &v : nullptr);
    const int code = t.request_start ? -1 : queue_older_codes(t.flow);
    if (t.function_id != 0) {
        check_with_function_id(t, code, call, fn, script, v);
    } else if (t.request_start) {
        // checked as the request began
    } else if (code >= 0) {
        call.code = code;
        call.param_flags = fn.param_flags;
        qorv_engine_check_call(engine, t.function.c_str(), &fn, &call, &v);
    } else {
        std::vector<char> flow = own_flow(t, call);
        qorv_engine_check_flow(engine, &v, t.function.c_str(), flow.data(), t.flow.size(),
                               script.c_str());
    }
    qorv_engine_end_request(engine);

    const expected_verdict &e = t.expect;
    bool ok = (!e.recognizer || *e.recognizer == v.recognizer) &&
              (!e.chain_id || *e.chain_id == v.rule_id) &&
              (!e.result || *e.result == v.detected) && (!e.action || *e.action == v.action);
    if (ok)
        return "";
    std::string want;
    auto add = [&](const char *n, const std::optional<int> &x) {
        if (x)
            want += std::string(want.empty() ? "" : ", ") + n + " " + std::to_string(*x);
    };
    add("recognizer", e.recognizer);
    add("chain id", e.chain_id);
    add("result", e.result);
    add("action", e.action);
    return "expected " + want + "; got " + verdict_text(v);
}

// Runs every case on the installation directory `dir` in a child process,
// so that each form starts from a fresh process state. Prints one line per
// failing case; returns the number of failures (all cases fail when the
// child dies).
size_t run_form(const std::string &dir, const char *form, const std::vector<test_case> &cases)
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
        std::map<std::string, std::vector<const test_case *>> by_app;
        for (const test_case &t : cases)
            by_app[t.application ? "+" + *t.application : ""].push_back(&t);
        for (const auto &[key, list] : by_app) {
            qorv_embed_options o;
            qorv_embed_options_init(&o);
            o.install_dir = dir.c_str();
            o.app_name = key.empty() ? nullptr : key.c_str() + 1;
            o.malware_dir = marks.c_str();
            int status = -1;
            qorv_engine *engine = nullptr;
            const int opened = qorv_engine_open(&o, &engine, &status);
            for (const test_case *t : list) {
                std::string why = opened == QORV_EMBED_OK ? run_case(engine, *t, marks)
                                  : opened == QORV_EMBED_LOAD_FAILED
                                      ? "the database did not load (status " +
                                            std::to_string(status) + ")"
                                      : std::string("the engine did not open: ") +
                                            qorv_embed_status_text(opened);
                if (!why.empty()) {
                    ++failed;
                    std::printf("FAIL %s: %s [%s]: %s\n", t->where.text().c_str(), t->label.c_str(),
                                form, why.c_str());
                }
            }
            qorv_engine_close(engine);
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

} // namespace

int run_tests(const std::vector<std::string> &sources, bool compiled,
              const std::set<uint64_t> &records_only, uint64_t max_source_size)
{
    int status = exit_ok;
    std::optional<rules_set> set = read_or_report(sources, max_source_size, status);
    if (!set)
        return status;
    std::optional<b::pd_translation> translation;
    if (compiled && !(translation = translate_or_report(*set, records_only)))
        return exit_bad_source;
    char tmpl[] = "/tmp/qorv-rules-test-XXXXXX";
    if (::mkdtemp(tmpl) == nullptr) {
        std::fprintf(stderr, "%s: cannot make a temporary directory: %s\n", program,
                     std::strerror(errno));
        return exit_io;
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

    // One build, written as the rule records alone and with the compiled form.
    std::vector<std::string> errors, notes;
    built_set built;
    int rc = build_set(*set, translation ? &*translation : nullptr, built, errors, notes);
    if (rc == exit_ok)
        rc = install_built(built, dir + "/records", install_options{}, errors);
    install_options with_compiled;
    with_compiled.compiled = true;
    if (rc == exit_ok && compiled)
        rc = install_built(built, dir + "/compiled", with_compiled, errors);
    print_errors(errors);
    if (rc != exit_ok)
        return rc;
    size_t runs = set->tests.size();
    size_t failed = run_form(dir + "/records", "rule records", set->tests);
    size_t records_only_cases = 0, not_run = 0;
    if (compiled) {
        // Cases of rules that the compiled form leaves out cannot hold there:
        // they run on the rule records only when the command line keeps those
        // rules there; any other case that cannot run fails the run.
        std::set<uint64_t> left_out;
        for (const auto &u : translation->untranslated)
            left_out.insert(u.id);
        std::vector<test_case> runnable;
        for (const test_case &t : set->tests) {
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
    return failed == 0 && not_run == 0 ? exit_ok : exit_bad_source;
}

} // namespace qorv::rules_build
