// qorv_rules_build: builds an installation directory of rules databases from
// rules sources, checks sources, runs their test cases (test_run.cpp), and
// describes what an installation directory holds (describe.cpp). See
// docs/rules-format.md.
#include "tools/rules_build/built_set.h"
#include "tools/rules_build/commands.h"
#include "tools/rules_build/install.h"
#include "tools/rules_build/verify.h"

#include "qorv/build_config.h"

#include <signal.h>

#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <set>
#include <string>
#include <vector>

namespace rb = qorv::rules_build;
using rb::program;

namespace {

// Joined by literal concatenation, so QORV_VERSION_STRING has to be a string literal.
constexpr const char *version_text = "qorv_rules_build " QORV_VERSION_STRING "\n";

// The text is a printf format: the number of program arguments has to match the %s in it, and a
// literal percent sign would have to be doubled. The default of --max-source-size is written out
// here, while the code takes it from default_max_source_size, so the two have to be changed
// together.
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

// Set at most by option parsing in main, before build or run_tests gets it. The functions in
// rules_build take it as a parameter and do not read this variable.
uint64_t max_source_size = rb::default_max_source_size;

// The build itself: the sources read, the compiled form translated once when
// asked, every file built once, then written into `out_dir` unless `check`.
int build(const std::vector<std::string> &sources, const std::string &out_dir, bool check,
          const rb::install_options &opts, const std::set<uint64_t> &records_only)
{
    int status = rb::exit_ok;
    // read_or_report has already printed the reason when it returns nothing, and has put the exit
    // status into status.
    std::optional<rb::rules_set> set = rb::read_or_report(sources, max_source_size, status);
    if (!set)
        return status;
    std::optional<qorv::builder::pd_translation> translation;
    // The assignment sits behind the test of opts.compiled, so without --compiled nothing is
    // translated and translation stays empty. An empty result with --compiled means failure,
    // already reported.
    if (opts.compiled && !(translation = rb::translate_or_report(*set, records_only)))
        return rb::exit_bad_source;
    std::vector<std::string> errors, notes;
    rb::built_set built;
    int rc = rb::build_set(*set, translation ? &*translation : nullptr, built, errors, notes);
    // With --check the set is still built in full, so the same build errors come up as in a real
    // run; only the writing is left out.
    if (rc == rb::exit_ok && !check)
        rc = rb::install_built(built, out_dir, opts, errors);
    // Printed whatever rc is, since notes may accompany a success and errors from build_set and
    // install_built share one vector.
    rb::print_errors(errors);
    rb::print_notes(notes);
    if (rc == rb::exit_ok && check)
        std::printf("%s: %zu rules, %zu script rule files, %zu test cases: no problem found\n",
                    program, set->db.rules.size(), set->script_files.size(), set->tests.size());
    return rc;
}

} // namespace

namespace qorv::rules_build {

// Messages go to stderr, which leaves stdout to results such as the summary of --check. Each
// passes through cut_message first, unlike the notes below.
void print_errors(const std::vector<std::string> &errors)
{
    for (const std::string &e : errors)
        std::fprintf(stderr, "%s: %s\n", program, cut_message(e, 600).c_str());
}

void print_notes(const std::vector<std::string> &notes)
{
    for (const std::string &n : notes)
        std::fprintf(stderr, "%s: note: %s\n", program, n.c_str());
}

// Reports for itself, so a caller only has to return status. That is written on failure alone:
// exit_io when io_failed was set, exit_bad_source otherwise. On success it keeps the caller's
// value, and the warnings of the set are printed without changing the outcome.
std::optional<rules_set> read_or_report(const std::vector<std::string> &sources,
                                        uint64_t max_source_size, int &status)
{
    std::vector<std::string> errors;
    bool io_failed = false;
    std::optional<rules_set> set = read_sources(sources, errors, io_failed, max_source_size);
    if (!set) {
        print_errors(errors);
        status = io_failed ? exit_io : exit_bad_source;
    } else {
        for (const std::string &w : set->warnings)
            std::fprintf(stderr, "%s: warning: %s\n", program, w.c_str());
    }
    return set;
}

// Compares the rules the compiled form could not express with the ids the user agreed to leave
// out. Suppose rules 7 and 12 are untranslated and records_only holds 7, 9 and 50, where 9 exists
// and 50 does not: 7 passes silently, 12 and 50 are errors, and 9 gives a note. Any error makes
// the result empty, and everything has been printed by then.
std::optional<builder::pd_translation> translate_or_report(const rules_set &set,
                                                           const std::set<uint64_t> &records_only)
{
    std::optional<builder::pd_translation> t;
    try {
        // An exception here ends the translation as a whole, unlike the rules listed in
        // untranslated, which are judged one by one below.
        t = compiled_form(set);
    } catch (const std::exception &e) {
        print_errors({e.what()});
        return std::nullopt;
    }
    std::vector<std::string> errors, notes;
    std::set<uint64_t> left_out;
    for (const auto &u : t->untranslated) {
        // Recorded before the skip, because the second loop needs the accepted ids too: an id
        // missing from left_out is taken there as one the compiled form expresses.
        left_out.insert(u.id);
        if (records_only.count(u.id))
            continue;
        // A rule without a recorded position is still reported, only without the source location
        // in front.
        auto at = set.rule_at.find(u.id);
        errors.push_back((at != set.rule_at.end() ? at->second.text() + ": " : "") + "rule " +
                         std::to_string(u.id) +
                         ": the compiled form cannot express it: " + u.reason +
                         " (keep it out with --rule-records-only-for " +
                         std::to_string(u.id) + ", or change the rule)");
    }
    // Goes through the ids the user gave, to catch mistyped ones and those that have no effect. An
    // unknown id stops the build; a needless one does not.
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
    if (!errors.empty())
        return std::nullopt;
    return t;
}

} // namespace qorv::rules_build

// Parses all arguments first and then picks one mode, in the order describe, install, test, build.
// Each mode refuses options that contradict it before it does any work, so a usage error is found
// before anything is written.
int main(int argc, char **argv)
{
    std::vector<std::string> sources;
    std::string out_dir, describe_dir;
    bool check = false, test = false, have_out = false, have_describe = false, install = false;
    bool have_records_only = false;
    std::set<uint64_t> records_only;
    rb::install_options opts;
    // Set for both --install and a normal build, so each new generation is verified before the
    // switch.
    opts.verify = rb::verify_generation;
    // A test hook: the process dies just before the rename numbered here.
    if (const char *k = std::getenv("QORV_RULES_BUILD_KILL_AT_RENAME")) {
        // Renames are numbered from 1, so text that atoi turns into 0 never matches and the hook
        // does nothing.
        const int at = std::atoi(k);
        opts.hook = [at](int number, const std::string &) {
            // SIGKILL cannot be caught, so no destructor runs and the temporary directory stays
            // behind, as after a real crash.
            if (number == at)
                ::raise(SIGKILL);
        };
    }
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        // Takes the next argument whatever it looks like, even one starting with "-", and moves i
        // past it. A repeated option overwrites the earlier value.
        auto value = [&](std::string &dst, bool &have) {
            if (i + 1 >= argc) {
                std::fprintf(stderr, "%s: %s needs a value\n", program, a.c_str());
                std::exit(rb::exit_bad_source);
            }
            dst = argv[++i];
            have = true;
        };
        // Acts at once, so arguments after it are not looked at, while a bad one before it has
        // already ended the run.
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
            // strtoull sets errno on overflow but does not clear it on success, so an older value
            // would look like a failure.
            errno = 0;
            unsigned long long n = std::strtoull(v.c_str(), &end, 10);
            // The test of *end refuses trailing text: "64M" stops at the "M". Zero is refused as
            // well.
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
            // Looks at argv[i + 1] and advances i only for an accepted id, so the argument that
            // ends the list is left to the outer loop. With "7 9 a.yaml" the ids 7 and 9 are
            // taken, n is 2, and a.yaml becomes a source.
            for (; i + 1 < argc; ++i, ++n) {
                const std::string v = argv[i + 1];
                char *end = nullptr;
                errno = 0;
                unsigned long long id = std::strtoull(v.c_str(), &end, 10);
                // The digit test keeps out the leading blanks and signs that strtoull would
                // accept, so an option such as "--top" ends the list. The cast is needed because
                // isdigit is undefined for negative char values.
                if (v.empty() || !std::isdigit(static_cast<unsigned char>(v[0])) || *end != '\0')
                    break;
                // An argument made of digits alone counts as a wrong id rather than the end of the
                // list: 0 and 2147483648 are errors, 2147483647 is accepted.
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

    // Handled before the check for sources, since this mode must have none.
    if (have_describe) {
        if (check || test || have_out || !sources.empty()) {
            std::fprintf(stderr, "%s: --describe takes only a directory (see --help)\n", program);
            return rb::exit_bad_source;
        }
        return rb::describe(describe_dir);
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
    // The positional arguments are finished database files here, not rules sources, so they go to
    // install_files without being parsed as rules.
    if (install) {
        if (check || test || !have_out) {
            std::fprintf(stderr, "%s: --install takes FILE... -o DIR (see --help)\n", program);
            return rb::exit_bad_source;
        }
        std::vector<std::string> errors;
        int rc = rb::install_files(sources, out_dir, opts, errors);
        rb::print_errors(errors);
        return rc;
    }
    if (test) {
        if (check || have_out) {
            std::fprintf(stderr, "%s: --test writes no directory: leave out -o and --check\n",
                         program);
            return rb::exit_bad_source;
        }
        return rb::run_tests(sources, opts.compiled, records_only, max_source_size);
    }
    // Reached only by a plain build, which needs a place to write unless it is a dry run.
    if (!check && !have_out) {
        std::fprintf(stderr, "%s: give -o DIR, or --check for a dry run (see --help)\n", program);
        return rb::exit_bad_source;
    }
    return build(sources, out_dir, check, opts, records_only);
}
