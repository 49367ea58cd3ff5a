// Load of a mapped rules database against its size (about 1, 16 and 64 MiB of
// realistic flow rules, each rule on two recognizer groups), beside the floor
// measured in the same run: one sequential read of the same file's pages.
// The load is qorv_make_global_copy of a fresh mapping (the file stays in the
// page cache); its release is not timed. The floor reads the file through a 1 MiB
// buffer, and, as a second figure, touches each page of a fresh private
// mapping of it.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <stdlib.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "builder/rules_writer.h"
#include "builder/whitelist_writer.h"
#include "qorv/install_dir.h"
#include "qorv/loader.h"
#include "qorv/region.h"
#include "qorv/rules_layout.h"
#include "util/install_layout.h"

namespace {

namespace b = qorv::builder;
namespace layout = qorv::layout;

constexpr char codes[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ";
constexpr size_t code_count = sizeof codes - 1;

char code(size_t i)
{
    return codes[i % code_count];
}

// A flow rule as a rules source compiles it: an anchored expression over the
// flow's codes (a share with a repeated group), parameter tests on some, a
// function set, parameter path suffixes and a false-positive list.
b::rule flow_rule(size_t i)
{
    b::rule r;
    r.id = 1000 + i;
    const std::string a(1, code(i)), c(1, code(i / 7 + 3)), d(1, code(i / 49 + 11));
    r.flow.text = a + c + d;
    const std::string source = i % 3 == 0
                                   ? "^(?:[^|]*\\|){0,200}?" + a + "\\|(?:[^|]*\\|)*?" + c + "\\|"
                                   : "^" + a + "\\|(?:[a-z]\\|){0,20}" + c + "\\|.*" + d;
    r.flow.re = b::regex{source, 0, true};
    r.mark_mode = static_cast<int32_t>(i % 3);
    if (i % 4 == 0)
        r.param_match = b::text_matcher::literal("/etc/passwd" + std::to_string(i % 17));
    if (i % 4 == 1)
        r.param0_filter = b::text_matcher::expression("base64_decode\\s*\\(" + a, true);
    if (i % 5 == 0)
        r.param_suffix = ".php";
    r.funcs = std::vector<std::string>{"system", "exec", "passthru" + std::to_string(i % 11)};
    r.funcs_only = i % 2 == 0 ? 1 : 0;
    r.param_paths = {"wp-config.php", "config" + std::to_string(i % 23) + ".inc"};
    r.param_paths_only = i % 6 == 0 ? 1 : 0;
    if (i % 2 == 0) {
        b::rule fp;
        fp.flow.re = b::regex{"^" + c + "\\|" + d, 0, true};
        r.fps.items = {{"/vendor/lib" + std::to_string(i % 31) + ".php", {fp}}, {"***", {}}};
    }
    r.prefix = a + "|";
    r.flow_kind = static_cast<int32_t>(i % 3 == 2 ? QORV_FLOW_PREFIX : QORV_FLOW_PATTERN);
    r.level = static_cast<int32_t>(i % 3);
    return r;
}

// `rules` flow rules; every rule on two of `rules / 64 + 1` groups.
b::database flow_database(size_t rules)
{
    b::database db;
    db.param_patterns.push_back({b::regex{"eval\\s*\\(", 0, true}, 1});
    db.func_dict = {{"system", "xab"}, {"exec", "yab"}, {"eval", "zab"}};
    db.code_dict = {{"x", "system"}, {"y", "exec"}, {"z", "eval"}};
    db.domain_black_list = {"evil.example"};
    db.targets = {"wp-config.php", ".htaccess"};
    for (size_t i = 0; i < rules; ++i)
        db.rules.push_back(flow_rule(i));
    const size_t groups = rules / 64 + 1;
    for (size_t g = 0; g < groups; ++g)
        db.groups.push_back({static_cast<uint32_t>(g), "group" + std::to_string(g), 0, {}});
    for (size_t i = 0; i < rules; ++i) {
        db.groups[i % groups].rules.push_back(i);
        db.groups[(i * 7 + 1) % groups].rules.push_back(i);
    }
    return db;
}

// An installation directory holding one mapped rules database of about
// `mib` MiB; made once per size, removed at exit.
class sized_dir {
public:
    explicit sized_dir(int mib)
    {
        char tmpl[] = "/tmp/qorv-bench-XXXXXX";
        if (mkdtemp(tmpl) == nullptr)
            return;
        root_ = tmpl;
        std::filesystem::create_directories(root_ + "/" + layout::versioned_dir);
        // The size of a 256-rule database gives the rule count of the target size.
        const std::string probe = root_ + "/probe.rules";
        b::write_rules_database(flow_database(256), probe, probe + "dump");
        const auto per_rule = std::filesystem::file_size(probe + "dump") / 256;
        std::filesystem::remove(probe);
        std::filesystem::remove(probe + "dump");
        const size_t rules = (uint64_t{static_cast<unsigned>(mib)} << 20) / per_rule;
        b::write_rules_database(flow_database(rules), path(layout::records_file),
                                path(layout::records_mapped_file));
        b::write_whitelist_v4(path(layout::whitelist_file), {{"/s.php", {1}}});
        b::write_file(path(layout::lock_file), "");
        size_ = std::filesystem::file_size(path(layout::records_mapped_file));
    }
    ~sized_dir()
    {
        std::error_code ec;
        if (!root_.empty())
            std::filesystem::remove_all(root_, ec);
    }
    bool ready() const { return size_ != 0; }
    uint64_t size() const { return size_; }
    std::string path(const char *name) const { return root_ + "/" + name; }
    const std::string &root() const { return root_; }

private:
    std::string root_;
    uint64_t size_ = 0;
};

const sized_dir &dir_of(int mib)
{
    static std::map<int, std::unique_ptr<sized_dir>> dirs;
    auto &d = dirs[mib];
    if (!d)
        d = std::make_unique<sized_dir>(mib);
    return *d;
}

void size_counters(benchmark::State &state, uint64_t size)
{
    state.counters["MiB"] = static_cast<double>(size) / (1 << 20);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * size));
}

void BM_mapped_load(benchmark::State &state)
{
    const sized_dir &dir = dir_of(static_cast<int>(state.range(0)));
    if (!dir.ready()) {
        state.SkipWithError("database not written");
        return;
    }
    qorv_set_install_dir(dir.root().c_str());
    const char *path = nullptr;
    if (qorv_make_global_copy(nullptr) != QORV_LOAD_OK ||
        qorv_loaded_form(QORV_PART_RULES, &path) != QORV_FORM_MAPPED) {
        qorv_free_global_copy();
        state.SkipWithError("the mapped dump does not load");
        return;
    }
    qorv_free_global_copy();
    for (auto _ : state) {
        benchmark::DoNotOptimize(qorv_make_global_copy(nullptr));
        state.PauseTiming();
        qorv_free_global_copy();
        state.ResumeTiming();
    }
    qorv_set_install_dir(QORV_DEFAULT_INSTALL_DIR);
    size_counters(state, dir.size());
}
BENCHMARK(BM_mapped_load)->Arg(1)->Arg(16)->Arg(64)->Unit(benchmark::kMillisecond);

// The door check alone, over the mapping in use: its pages are mapped
// already, so this is the load without its page faults.
void BM_check_mapped(benchmark::State &state)
{
    const sized_dir &dir = dir_of(static_cast<int>(state.range(0)));
    qorv_set_install_dir(dir.root().c_str());
    if (!dir.ready() || qorv_make_global_copy(nullptr) != QORV_LOAD_OK ||
        qorv_loaded_form(QORV_PART_RULES, nullptr) != QORV_FORM_MAPPED) {
        qorv_free_global_copy();
        state.SkipWithError("the mapped dump does not load");
        return;
    }
    const auto *region = static_cast<brp_region *>(qorv_loaded_db.rules_region);
    for (auto _ : state)
        benchmark::DoNotOptimize(
            qorv_rules_check_database(qorv_loaded_root.global_data, region, region->size));
    qorv_free_global_copy();
    qorv_set_install_dir(QORV_DEFAULT_INSTALL_DIR);
    size_counters(state, dir.size());
}
BENCHMARK(BM_check_mapped)->Arg(1)->Arg(16)->Arg(64)->Unit(benchmark::kMillisecond);

void BM_sequential_read_floor(benchmark::State &state)
{
    const sized_dir &dir = dir_of(static_cast<int>(state.range(0)));
    const std::string path = dir.path(".rulesdump");
    std::vector<char> buf(1 << 20);
    for (auto _ : state) {
        const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) {
            state.SkipWithError("cannot open the database");
            return;
        }
        uint64_t total = 0;
        for (ssize_t n; (n = ::read(fd, buf.data(), buf.size())) > 0;)
            total += static_cast<uint64_t>(n);
        ::close(fd);
        benchmark::DoNotOptimize(total);
    }
    size_counters(state, dir.size());
}
BENCHMARK(BM_sequential_read_floor)->Arg(1)->Arg(16)->Arg(64)->Unit(benchmark::kMillisecond);

// A fresh private mapping of `size` bytes of the file at `path`, as the load
// makes it; MAP_FAILED when it cannot be made.
void *map_private(const std::string &path, uint64_t size)
{
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return MAP_FAILED;
    void *m = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE, fd, 0);
    ::close(fd);
    return m;
}

void BM_mapped_pages_touch(benchmark::State &state)
{
    const sized_dir &dir = dir_of(static_cast<int>(state.range(0)));
    const std::string path = dir.path(".rulesdump");
    const long page = sysconf(_SC_PAGESIZE);
    for (auto _ : state) {
        void *m = map_private(path, dir.size());
        if (m == MAP_FAILED) {
            state.SkipWithError("cannot map the database");
            return;
        }
        unsigned sum = 0;
        const auto *p = static_cast<const volatile unsigned char *>(m);
        for (uint64_t at = 0; at < dir.size(); at += static_cast<uint64_t>(page))
            sum += p[at];
        benchmark::DoNotOptimize(sum);
        ::munmap(m, dir.size());
    }
    size_counters(state, dir.size());
}
BENCHMARK(BM_mapped_pages_touch)->Arg(1)->Arg(16)->Arg(64)->Unit(benchmark::kMillisecond);

// The floor of a mapped load: a fresh private mapping of the file (as the
// load makes it) with every page faulted in and every byte read once.
void BM_mapped_read_floor(benchmark::State &state)
{
    const sized_dir &dir = dir_of(static_cast<int>(state.range(0)));
    const std::string path = dir.path(".rulesdump");
    for (auto _ : state) {
        void *m = map_private(path, dir.size());
        if (m == MAP_FAILED) {
            state.SkipWithError("cannot map the database");
            return;
        }
        uint64_t sum = 0;
        const auto *words = static_cast<const uint64_t *>(m);
        const uint64_t count = dir.size() / sizeof(uint64_t);
        for (uint64_t i = 0; i < count; ++i)
            sum += words[i];
        benchmark::DoNotOptimize(sum);
        ::munmap(m, dir.size());
    }
    size_counters(state, dir.size());
}
BENCHMARK(BM_mapped_read_floor)->Arg(1)->Arg(16)->Arg(64)->Unit(benchmark::kMillisecond);

} // namespace
