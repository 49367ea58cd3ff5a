// Cost of qorv_reload_if_changed when nothing changed (the call an embedding
// module makes at the start of every request), beside its floor: one stat of
// a database file.
#include <benchmark/benchmark.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

#include "builder/rules_writer.h"
#include "builder/whitelist_writer.h"
#include "qorv/install_dir.h"
#include "qorv/loader.h"
#include "qorv/script_rules.h"
#include "util/install_layout.h"

namespace {

namespace b = qorv::builder;
namespace layout = qorv::layout;

// An installation directory with a mapped rules database, a whitelist and a
// mapped script map, loaded while it lives.
class loaded_dir {
public:
    // Writes all the files before pointing the library at the directory and loading once. The
    // outcome is kept in loaded_ for the benchmark to test.
    loaded_dir()
    {
        char tmpl[] = "/tmp/qorv-bench-XXXXXX";
        // mkdtemp fills in the X's of tmpl in place. If it fails, root_ becomes the shared /tmp, a
        // value the destructor compares against.
        root_ = mkdtemp(tmpl) != nullptr ? tmpl : "/tmp";
        std::filesystem::create_directories(root_ + "/" + layout::versioned_dir);
        std::filesystem::create_directories(root_ + "/" + layout::script_rules_dir);
        b::database db;
        b::rule r;
        r.id = 1;
        r.flow_kind = 2;
        r.first_char = 'e';
        db.rules.push_back(r);
        b::write_rules_database(db, root_ + "/" + layout::records_file,
                                root_ + "/" + layout::records_mapped_file);
        // The whitelist entry pairs /s.php with id 1, the id of the one rule written above.
        b::write_whitelist_v4(root_ + "/" + layout::whitelist_file, {{"/s.php", {1}}});
        b::write_script_map({{"/s.php", "s"}}, root_ + "/" + layout::script_map,
                            root_ + "/" + layout::script_map_mapped);
        b::write_file(root_ + "/" + layout::lock_file, "");
        qorv_set_install_dir(root_.c_str());
        loaded_ = qorv_make_global_copy(nullptr) == QORV_LOAD_OK;
    }
    ~loaded_dir()
    {
        // The loaded data is released while its directory still exists. Resetting the install
        // directory then keeps the next benchmark in this process from inheriting a removed path.
        qorv_free_queue();
        qorv_free_global_copy();
        qorv_set_install_dir(QORV_DEFAULT_INSTALL_DIR);
        std::error_code ec;
        // Never deletes /tmp itself after the fallback. The error_code overload reports failure
        // through ec instead of throwing out of a destructor.
        if (root_ != "/tmp")
            std::filesystem::remove_all(root_, ec);
    }
    bool loaded() const { return loaded_; }
    std::string path(const char *name) const { return root_ + "/" + name; }

private:
    std::string root_;
    bool loaded_ = false;
};

void BM_reload_unchanged(benchmark::State &state)
{
    // Built before the timed loop, so writing and loading the files are not measured.
    loaded_dir dir;
    if (!dir.loaded()) {
        state.SkipWithError("load failed");
        return;
    }
    for (auto _ : state)
        benchmark::DoNotOptimize(qorv_reload_if_changed(nullptr, nullptr));
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_reload_unchanged);

void BM_one_stat_floor(benchmark::State &state)
{
    loaded_dir dir;
    // Joined once here, so the loop times stat without the string building.
    const std::string path = dir.path(".rulesdump");
    struct stat st;
    for (auto _ : state)
        benchmark::DoNotOptimize(::stat(path.c_str(), &st));
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_one_stat_floor);

} // namespace
