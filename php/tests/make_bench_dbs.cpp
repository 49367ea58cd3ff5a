// make_bench_dbs OUT_DIR [RULES...]
//
// Writes the installation directories of the extension's benchmarks
// (bench/php/run, bench/php/instructions), each under OUT_DIR:
//
//   bench_records/   rule-record database (both dump forms) of 1000 flow rules
//   bench_compiled/  the same rules as a compiled pattern database
//
// With RULES counts given, it writes bench_records_N/ and bench_compiled_N/
// of N rules for each count N instead (the first 1000 rules of any count of
// 1000 or more are those of bench_records/).
//
// The rules are drawn with a fixed seed over the function dictionary of the
// .phpt suite (rules/functions.rules.yaml), and the benchmark's benign mix
// never completes one of them.
#include "builder/pd_translate.h"
#include "builder/pd_writer.h"
#include "builder/rules_writer.h"
#include "builder/whitelist_writer.h"
#include "util/install_layout.h"

#include <cstdio>
#include <cstdlib>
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

// The function dictionary of the .phpt suite's databases.
const std::vector<watched_fn> functions = {
    {"eval", 'e'},
    {"base64_decode", 'b'},
    {"gzinflate", 'z'},
    {"str_rot13", 'r'},
    {"system", 's'},
    {"shell_exec", 'x'},
    {"move_uploaded_file", 'u'},
    {"assert", 'a'},
    {"include", 'i'},
    {"include_once", 'j'},
    {"require", 'k'},
    {"require_once", 'l'},
    {"file_put_contents", 'p'},
    {"file_get_contents", 'g'},
    {"fopen", 'f'},
    {"unserialize", 'n'},
    {"mail", 'm'},
    {"base64_encode", 'c'},
};

// `count` flow rules, each tied to the code of its newest call, that the
// benchmarks' benign scripts never complete: every one needs
// move_uploaded_file or str_rot13 somewhere earlier, with other codes in
// between.
b::database bench_db(int64_t sig, uint64_t count)
{
    b::database db;
    db.db_sig = sig;
    for (const watched_fn &f : functions) {
        db.func_dict.emplace_back(f.name, std::string{f.code, '0', '0'});
        db.code_dict.emplace_back(std::string(1, f.code), f.name);
    }
    const std::string newest = "esxiapgfnmb";
    const std::string between = "bzpgfnc";
    std::mt19937 gen(20261221);
    b::group all;
    all.name = "every call";
    all.is_group = 1;
    for (uint64_t i = 0; i < count; ++i) {
        const char head = newest[gen() % newest.size()];
        std::string flow = std::string(1, head) + "\\|";
        for (unsigned k = gen() % 3; k > 0; --k)
            flow += std::string("(?:") + between[gen() % between.size()] + "\\|)?";
        flow += gen() % 2 ? "(?:[a-z]\\|)*u\\|" : "(?:[a-z]\\|){0,4}r\\|";
        b::rule r;
        r.id = 3000 + i;
        r.flow.re = b::regex{flow, 0, true};
        all.rules.push_back(db.rules.size());
        db.rules.push_back(r);
    }
    db.groups.push_back(all);
    return db;
}

void write_lock(const std::string &dir)
{
    std::filesystem::create_directories(dir);
    b::write_file(dir + "/" + qorv::layout::lock_file, "");
}

// The two installation directories of `count` rules, named with `suffix`.
void write_pair(const std::string &out, uint64_t count, const std::string &suffix)
{
    const std::string records = out + "/bench_records" + suffix;
    write_lock(records);
    b::write_rules_database(bench_db(3, count), records + "/" + qorv::layout::records_file,
                            records + "/" + qorv::layout::records_mapped_file);

    b::pd_translation t = b::translate_to_pd(bench_db(4, count), {.script_rules = false});
    if (!t.untranslated.empty())
        throw b::build_error("rule " + std::to_string(t.untranslated[0].id) +
                             " not translated: " + t.untranslated[0].reason);
    const std::string compiled = out + "/bench_compiled" + suffix;
    write_lock(compiled);
    b::write_pd_database(t.db, compiled + "/" + qorv::layout::compiled_file);
}

} // namespace

int main(int argc, char **argv)
{
    if (argc < 2) {
        std::fprintf(stderr, "usage: make_bench_dbs OUT_DIR [RULES...]\n");
        return 2;
    }
    const std::string out = argv[1];
    try {
        if (argc == 2)
            write_pair(out, 1000, "");
        for (int i = 2; i < argc; ++i) {
            char *end = nullptr;
            const unsigned long long n = std::strtoull(argv[i], &end, 10);
            if (end == argv[i] || *end != '\0' || n == 0 || n > 100000)
                throw b::build_error(std::string("not a rule count from 1 to 100000: ").append(argv[i]));
            // Appended, not joined with +: GCC 12 warns falsely (restrict) on "_" + text.
            std::string suffix = "_";
            suffix += std::to_string(n);
            write_pair(out, n, suffix);
        }
    } catch (const std::exception &e) {
        std::fprintf(stderr, "make_bench_dbs: %s\n", e.what());
        return 1;
    }
    return 0;
}
