// What PHP workers holding one mapped rules database cost in memory, and
// whether every mapped dump of an installation directory maps.
//
//   shared_pages_bench pss [MIB [WORKERS]]   (default 64 MiB, 16 workers)
//   shared_pages_bench forms
//
// pss writes a generated database of about MIB MiB (both dumps, and a rules
// whitelist) and forks
// WORKERS processes; each loads it through the loader (the mapped dump must
// be used), runs chain checks that hit and that miss and parameter checks,
// and then waits while the parent reads its /proc/PID/smaps and sums Pss,
// Rss and Private_Dirty over the mappings of the dump file. The figure is
// the summed Pss over the file's size: 1.0 when every worker shares the
// same page-cache pages and none holds a private copy.
//
// forms writes an installation directory as the rules build tool does (the
// rules database and the script map, each as both dumps) and loads it in a
// fresh process, which reports the form each part was loaded in.
//
// Output: "key value" lines, read by scripts/bench. Exit status 1 when a
// step fails.
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "builder/flow_rules_gen.h"
#include "builder/rules_writer.h"
#include "builder/whitelist_writer.h"
#include "qorv/check.h"
#include "qorv/current_script.h"
#include "qorv/func_params.h"
#include "qorv/install_dir.h"
#include "qorv/loader.h"
#include "qorv/script_rules.h"
#include "util/install_layout.h"

namespace {

namespace qb = qorv::builder;

// A temporary directory, removed with everything below it.
class temp_root {
public:
    temp_root()
    {
        char tmpl[] = "/tmp/qorv-pss-XXXXXX";
        if (::mkdtemp(tmpl) != nullptr)
            root_ = tmpl;
    }
    ~temp_root()
    {
        std::error_code ec;
        if (!root_.empty())
            std::filesystem::remove_all(root_, ec);
    }
    bool ok() const { return !root_.empty(); }
    std::string path(const std::string &name) const { return root_ + "/" + name; }
    const std::string &root() const { return root_; }

private:
    std::string root_;
};

struct smaps_sum {
    uint64_t pss_kb = 0, rss_kb = 0, private_dirty_kb = 0;
};

// Sums the fields of every mapping of process `pid` whose file is `file`.
smaps_sum sum_smaps(pid_t pid, const std::string &file)
{
    smaps_sum s;
    std::ifstream in("/proc/" + std::to_string(pid) + "/smaps");
    std::string line;
    bool inside = false;
    while (std::getline(in, line)) {
        unsigned long lo = 0, hi = 0;
        if (std::sscanf(line.c_str(), "%lx-%lx ", &lo, &hi) == 2) {
            // A mapping's first line ends with its file's path.
            inside = line.size() >= file.size() &&
                     line.compare(line.size() - file.size(), file.size(), file) == 0;
            continue;
        }
        if (!inside)
            continue;
        unsigned long kb = 0;
        if (std::sscanf(line.c_str(), "Pss: %lu kB", &kb) == 1)
            s.pss_kb += kb;
        else if (std::sscanf(line.c_str(), "Rss: %lu kB", &kb) == 1)
            s.rss_kb += kb;
        else if (std::sscanf(line.c_str(), "Private_Dirty: %lu kB", &kb) == 1)
            s.private_dirty_kb += kb;
    }
    return s;
}

void set_call(const qb::generated_call &c)
{
    qorv_free_func_params_new();
    for (const std::string &p : c.params)
        qorv_add_func_param_new(p.c_str(), p.size());
    qorv_set_cur_php_fname(c.script.c_str(), nullptr, 1);
}

uint32_t check(const qb::generated_call &c)
{
    set_call(c);
    std::string flow = c.flow;
    qorv_check_result res;
    qorv_check_chain(nullptr, &res, 0, c.func.c_str(), flow.data(), flow.size(), 0, 0);
    char code = flow[0];
    qorv_param_check(&code, nullptr, 6);
    return res.result != 0 ? static_cast<uint32_t>(res.chain_id) : 0;
}

// A worker: loads, checks, reports "1" (or "0" on failure) on `ready`, then
// waits until `go_on` closes.
[[noreturn]] void worker(int ready, int go_on, size_t rules, int index)
{
    char status = '0';
    if (qorv_make_global_copy(nullptr) == QORV_LOAD_OK &&
        qorv_loaded_form(QORV_PART_RULES, nullptr) == QORV_FORM_MAPPED) {
        bool right = true;
        for (int i = 0; i < 50; ++i) {
            const size_t hit = static_cast<size_t>(index * 7919 + i * 104729) % rules;
            right = right && check(qb::generated_hit_call(hit)) != 0;
            right = right && check(qb::generated_miss_call(20 + (i * 37) % 181)) == 0;
        }
        status = right ? '1' : '2';
    }
    if (::write(ready, &status, 1) != 1)
        std::_Exit(1);
    char c;
    while (::read(go_on, &c, 1) > 0) {
    }
    qorv_free_func_params_new();
    qorv_free_queue();
    qorv_free_global_copy();
    std::_Exit(0);
}

int run_pss(uint64_t mib, int workers)
{
    temp_root dir;
    if (!dir.ok())
        return 1;
    namespace layout = qorv::layout;
    std::filesystem::create_directories(dir.path(layout::versioned_dir));
    const qb::database db = qb::generate_flow_rules_of_size(mib << 20);
    const std::string dump = dir.path(layout::records_mapped_file);
    qb::write_rules_database(db, dir.path(layout::records_file), dump);
    // A whitelist, as installations have: the loader keeps its map in the
    // root record, so the root's page is each worker's own.
    qb::write_whitelist_v4(dir.path(layout::whitelist_file),
                           {{"/var/www/html/legacy.php", {1000, 1001}}});
    std::ofstream(dir.path(layout::lock_file)).put('\n');
    qorv_set_install_dir(dir.root().c_str());
    const uint64_t size = std::filesystem::file_size(dump);

    int ready[2], go_on[2];
    if (::pipe(ready) != 0 || ::pipe(go_on) != 0)
        return 1;
    std::vector<pid_t> pids;
    for (int i = 0; i < workers; ++i) {
        const pid_t pid = ::fork();
        if (pid < 0)
            break;
        if (pid == 0) {
            ::close(ready[0]);
            ::close(go_on[1]);
            worker(ready[1], go_on[0], db.rules.size(), i);
        }
        pids.push_back(pid);
    }
    ::close(ready[1]);
    ::close(go_on[0]);
    int loaded = 0, failed = 0;
    for (size_t i = 0; i < pids.size(); ++i) {
        char c = 0;
        if (::read(ready[0], &c, 1) != 1 || c != '1')
            ++failed;
        else
            ++loaded;
    }
    smaps_sum total;
    for (pid_t pid : pids) {
        const smaps_sum s = sum_smaps(pid, dump);
        total.pss_kb += s.pss_kb;
        total.rss_kb += s.rss_kb;
        total.private_dirty_kb += s.private_dirty_kb;
    }
    ::close(go_on[1]);
    for (pid_t pid : pids)
        ::waitpid(pid, nullptr, 0);

    std::printf("rules %zu\n", db.rules.size());
    std::printf("file_bytes %llu\n", static_cast<unsigned long long>(size));
    std::printf("workers %d\n", loaded);
    std::printf("pss_sum_bytes %llu\n", static_cast<unsigned long long>(total.pss_kb * 1024));
    std::printf("rss_sum_bytes %llu\n", static_cast<unsigned long long>(total.rss_kb * 1024));
    std::printf("private_dirty_sum_bytes %llu\n",
                static_cast<unsigned long long>(total.private_dirty_kb * 1024));
    std::printf("pss_ratio %.3f\n",
                static_cast<double>(total.pss_kb * 1024) / static_cast<double>(size));
    if (failed != 0 || loaded != workers) {
        std::fprintf(stderr, "shared_pages_bench: %d of %d workers did not load and check right\n",
                     workers - loaded, workers);
        return 1;
    }
    return 0;
}

int run_forms()
{
    temp_root dir;
    if (!dir.ok())
        return 1;
    namespace layout = qorv::layout;
    std::filesystem::create_directories(dir.path(layout::versioned_dir));
    std::filesystem::create_directories(dir.path(layout::script_rules_dir));
    qb::write_rules_database(qb::generate_flow_rules(1000), dir.path(layout::versioned_records),
                             dir.path(layout::versioned_records_mapped));
    qb::rule r;
    r.id = 9;
    r.flow_kind = QORV_FLOW_FIRST_CHAR;
    r.first_char = 'e';
    const std::string scripts = dir.path(layout::script_rules_dir);
    qb::write_script_rules({r}, scripts + "s" + layout::script_rule_suffix,
                           scripts + "s" + layout::script_rule_mapped_suffix);
    qb::write_script_map({{"/var/www/html/s.php", "s"}}, dir.path(layout::script_map),
                         dir.path(layout::script_map_mapped));
    std::ofstream(dir.path(layout::lock_file)).put('\n');
    qorv_set_install_dir(dir.root().c_str());

    int out[2];
    if (::pipe(out) != 0)
        return 1;
    const pid_t pid = ::fork();
    if (pid == 0) {
        // A fresh process, as a PHP worker is.
        char forms[2] = {'0', '0'};
        if (qorv_make_global_copy(nullptr) == QORV_LOAD_OK) {
            forms[0] = static_cast<char>('0' + qorv_loaded_form(QORV_PART_RULES, nullptr));
            forms[1] = static_cast<char>('0' + qorv_loaded_form(QORV_PART_SCRIPT_MAP, nullptr));
        }
        std::_Exit(::write(out[1], forms, 2) == 2 ? 0 : 1);
    }
    ::close(out[1]);
    char forms[2] = {'0', '0'};
    const bool got = pid > 0 && ::read(out[0], forms, 2) == 2;
    if (pid > 0)
        ::waitpid(pid, nullptr, 0);
    if (!got)
        return 1;
    const int mapped = (forms[0] - '0' == QORV_FORM_MAPPED) + (forms[1] - '0' == QORV_FORM_MAPPED);
    std::printf("rules_form %c\nscript_map_form %c\n", forms[0], forms[1]);
    std::printf("mapped_dumps %d\nmapped_dumps_total 2\n", mapped);
    return 0;
}

} // namespace

int main(int argc, char **argv)
{
    const std::string mode = argc > 1 ? argv[1] : "pss";
    try {
        if (mode == "pss") {
            const uint64_t mib = argc > 2 ? std::strtoull(argv[2], nullptr, 10) : 64;
            const int workers = argc > 3 ? std::atoi(argv[3]) : 16;
            if (mib == 0 || workers <= 0) {
                std::fprintf(stderr, "usage: shared_pages_bench pss [MIB [WORKERS]]\n");
                return 2;
            }
            return run_pss(mib, workers);
        }
        if (mode == "forms")
            return run_forms();
    } catch (const std::exception &e) {
        std::fprintf(stderr, "shared_pages_bench: %s\n", e.what());
        return 1;
    }
    std::fprintf(stderr, "usage: shared_pages_bench pss [MIB [WORKERS]] | forms\n");
    return 2;
}
