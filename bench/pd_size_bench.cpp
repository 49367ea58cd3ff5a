// Size, build and open of the compiled pattern database form at the scale
// of real rule sets.
//
//   pd_size_bench RULES [every] [--keep PATH]
//   pd_size_bench open PATH
//
// Generates RULES flow rules (builder/flow_rules_gen.h; with `every`, each
// rule applies to every watched function instead of the functions its flow
// starts with), translates them into the compiled form and writes the file,
// then opens it in a fresh process. Prints "key value" lines:
//   file_bytes, build_ms (translation and writing), build_peak_kib (the
//   process's peak resident size after the build), images (distinct
//   scanning images in the file), image_refs (places that name one),
//   image_bytes (the distinct images' bytes),
//   open_ms and open_peak_growth_kib (the fresh process's peak resident
//   size grown by the open, the mapping's own pages included).
// With --keep, the file is also copied to PATH. `open PATH` opens the
// compiled file at PATH once in this process (for a count of the open's
// instructions: valgrind --tool=callgrind --toggle-collect=qorv_pd_database_init)
// and prints open_ms.
// Exit status 1 when a step fails.
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <set>
#include <string>

#include <hs/hs.h>

#include "builder/flow_rules_gen.h"
#include "builder/pd_translate.h"
#include "builder/pd_writer.h"
#include "qorv/pd_database.h"

namespace {

namespace qb = qorv::builder;

long peak_kib()
{
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return u.ru_maxrss;
}

double ms_since(std::chrono::steady_clock::time_point t)
{
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t).count();
}

uint64_t load64(const unsigned char *p)
{
    uint64_t v;
    std::memcpy(&v, p, 8);
    return v;
}

bool absent(uint64_t off)
{
    return off == 0 || off == QORV_PD_ABSENT;
}

} // namespace

int main(int argc, char **argv)
{
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s RULES [every] [--keep PATH] | open PATH\n", argv[0]);
        return 2;
    }
    if (std::strcmp(argv[1], "open") == 0) {
        if (argc != 3)
            return 2;
        qorv_pd_set_v2_database_paths(argv[2], nullptr);
        const auto t = std::chrono::steady_clock::now();
        const int ok = qorv_pd_database_init();
        std::printf("open_ms %.2f\n", ms_since(t));
        qorv_pd_database_deinit();
        return ok == 1 ? 0 : 1;
    }
    const size_t n = std::strtoul(argv[1], nullptr, 10);
    bool every = false;
    const char *keep = nullptr;
    for (int i = 2; i < argc; ++i) {
        if (std::strcmp(argv[i], "every") == 0)
            every = true;
        else if (std::strcmp(argv[i], "--keep") == 0 && i + 1 < argc)
            keep = argv[++i];
        else
            return 2;
    }
    char tmpl[] = "/tmp/qorv-pdsize-XXXXXX";
    if (::mkdtemp(tmpl) == nullptr)
        return 1;
    const std::string dir = tmpl, path = dir + "/.rules.v2";

    const auto start = std::chrono::steady_clock::now();
    qb::database db = qb::generate_flow_rules(n);
    if (every)
        for (qb::rule &r : db.rules) {
            r.funcs_only = 0;
            r.funcs.reset();
        }
    const std::vector<unsigned char> bytes =
        qb::build_pd_database(qb::translate_to_pd(db, qb::generated_pd_options()).db);
    std::FILE *f = std::fopen(path.c_str(), "wb");
    if (f == nullptr || std::fwrite(bytes.data(), 1, bytes.size(), f) != bytes.size() ||
        std::fclose(f) != 0)
        return 1;
    if (keep != nullptr) {
        std::error_code ec;
        std::filesystem::copy_file(path, keep, std::filesystem::copy_options::overwrite_existing,
                                   ec);
        if (ec)
            return 1;
    }
    std::printf("file_bytes %zu\n", bytes.size());
    std::printf("build_ms %.0f\n", ms_since(start));
    std::printf("build_peak_kib %ld\n", peak_kib());

    // Images and the places that name them: the header's two, and each
    // function entry's five.
    std::set<uint64_t> images;
    size_t refs = 0;
    auto note = [&](uint64_t off) {
        if (!absent(off)) {
            images.insert(off);
            ++refs;
        }
    };
    const unsigned char *map = bytes.data();
    note(load64(map + offsetof(qorv_pd_header, exclude_db_off)));
    note(load64(map + offsetof(qorv_pd_header, domain_db_off)));
    std::set<uint64_t> entries;
    for (size_t field :
         {offsetof(qorv_pd_header, rinit_func_off), offsetof(qorv_pd_header, open_mode_func_off)})
        if (uint64_t off = load64(map + field); !absent(off))
            entries.insert(off);
    for (uint64_t at = offsetof(qorv_pd_header, func_offs);; at += 8) {
        const uint64_t off = load64(map + at);
        if (absent(off))
            break;
        entries.insert(off);
    }
    for (uint64_t e : entries)
        for (int i = 0; i < 5; ++i)
            note(load64(map + e + offsetof(qorv_pd_func, flow_db_off) + 8 * i));
    uint64_t image_bytes = 0;
    for (uint64_t off : images) {
        size_t len = 0;
        if (hs_database_size(reinterpret_cast<const hs_database_t *>(map + off), &len) ==
            HS_SUCCESS)
            image_bytes += len;
    }
    std::printf("images %zu\nimage_refs %zu\nimage_bytes %llu\n", images.size(), refs,
                static_cast<unsigned long long>(image_bytes));
    std::fflush(stdout);

    // The open, in a fresh process.
    const pid_t child = fork();
    if (child == 0) {
        const long before = peak_kib();
        qorv_pd_set_v2_database_paths(path.c_str(), nullptr);
        const auto t = std::chrono::steady_clock::now();
        const int ok = qorv_pd_database_init();
        const double ms = ms_since(t);
        if (ok != 1)
            _exit(1);
        std::printf("open_ms %.2f\nopen_peak_growth_kib %ld\n", ms, peak_kib() - before);
        std::fflush(stdout);
        _exit(0);
    }
    int status = 0;
    waitpid(child, &status, 0);
    std::filesystem::remove_all(dir);
    return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? 0 : 1;
}
