// Repeats rule-record checks so that callgrind can count the instructions of
// one (not a Google Benchmark program: counts want a fixed number of runs).
//
//   walk_count generated RULES CALLS   CALLS chain checks of the miss call
//                                      of check_bench over a generated
//                                      database of RULES rules
//   walk_count page DIR REQUESTS       REQUESTS requests of the watched calls
//                                      of bench/php/mix.php (17 a request)
//                                      on the installation directory DIR,
//                                      through the embedding interface
//
// Each check runs once before the counted ones (a first check pays for
// first uses). The count of one check is the difference of two runs under
//   valgrind --tool=callgrind --toggle-collect=FUNCTION
// (FUNCTION qorv_check_chain for generated, qorv_embed_check for page) with
// different CALLS or REQUESTS, divided by the difference of checks.
// Exit status 1 when a step fails or a check gives an unexpected verdict.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "builder/flow_rules_gen.h"
#include "builder/rules_writer.h"
#include "qorv/check.h"
#include "qorv/current_script.h"
#include "qorv/embed.h"
#include "qorv/func_params.h"
#include "qorv/rules_layout.h"
#include "qorv/whitelist.h"

namespace {

namespace qb = qorv::builder;

int generated(size_t rules, long calls)
{
    qb::built_region region = qb::build_rules_database(qb::generate_flow_rules(rules));
    qorv_loaded_root.global_data = region.database_root();
    qorv_loaded_root_cache_members();
    const qb::generated_call call = qb::generated_miss_call(110);
    qorv_free_func_params_new();
    for (const std::string &p : call.params)
        qorv_add_func_param_new(p.c_str(), p.size());
    qorv_set_cur_php_fname(call.script.c_str(), nullptr, 1);
    int status = 0;
    for (long i = 0; i <= calls; ++i) {
        std::string flow = call.flow;
        qorv_check_result res;
        qorv_check_chain(nullptr, &res, 0, call.func.c_str(), flow.data(), flow.size(), 0, 0);
        if (res.result != 0) {
            std::fprintf(stderr, "walk_count: the miss call matched rule %d\n", res.chain_id);
            status = 1;
            break;
        }
    }
    qorv_free_func_params_new();
    qorv_set_cur_php_fname(nullptr, nullptr, 1);
    qorv_free_rules_whitelist(&region.database_root()->rules_whitelist);
    qorv_loaded_root_clear();
    return status;
}

// The watched calls of one request of bench/php/mix.php, in order, with
// their parameters as the extension passes them (the templates' includes).
struct page_call {
    const char *func;
    const char *param;
};
constexpr page_call page_calls[] = {
    {"base64_encode", "a:3:{s:4:\"user\";s:3:\"ann\";}"},
    {"file_get_contents", "/srv/shop/data/config.json"},
    {"base64_decode", "YTozOntzOjQ6InVzZXIiO3M6MzoiYW5uIjt9"},
    {"unserialize", "a:3:{s:4:\"user\";s:3:\"ann\";}"},
    {"file_get_contents", "/srv/shop/data/cache-8b1a9953c4611296a827abf8c47804d7"},
    {"unserialize", "a:40:{i:0;a:3:{s:2:\"id\";i:1;}}"},
    {"include", "/srv/shop/partials/header.php"},
    {"include", "/srv/shop/partials/product.php"},
    {"include", "/srv/shop/partials/product.php"},
    {"include", "/srv/shop/partials/product.php"},
    {"include", "/srv/shop/partials/product.php"},
    {"include", "/srv/shop/partials/product.php"},
    {"include", "/srv/shop/partials/product.php"},
    {"include", "/srv/shop/partials/product.php"},
    {"fopen", "/srv/shop/data/access.log"},
    {"base64_encode", "\x8f\x12\x33"},
    {"base64_decode", "jxIz"},
};

int page(const char *dir, long requests)
{
    qorv_embed_options o;
    qorv_embed_options_init(&o);
    o.install_dir = dir;
    int load_status = 0;
    if (qorv_embed_load(&o, &load_status) != QORV_EMBED_OK) {
        std::fprintf(stderr, "walk_count: %s: %s\n", dir,
                     qorv_embed_load_status_text(load_status));
        return 1;
    }
    std::vector<qorv_embed_function> fns;
    for (const page_call &c : page_calls) {
        qorv_embed_function fn{};
        if (qorv_embed_find_function(c.func, &fn) != QORV_EMBED_OK) {
            std::fprintf(stderr, "walk_count: %s is not watched in %s\n", c.func, dir);
            return 1;
        }
        fns.push_back(fn);
    }
    int status = 0;
    for (long r = 0; r <= requests && status == 0; ++r) {
        qorv_embed_begin_request(0);
        for (size_t i = 0; i < fns.size(); ++i) {
            qorv_embed_call call;
            qorv_embed_call_init(&call);
            call.script = "/srv/shop/mix.php";
            const char *params[] = {page_calls[i].param};
            call.params = params;
            call.param_count = 1;
            call.code = fns[i].code;
            call.param_flags = fns[i].param_flags;
            qorv_check_result res;
            if (qorv_embed_prepare(&call) != QORV_EMBED_OK) {
                status = 1;
                break;
            }
            qorv_embed_check(&res, page_calls[i].func, &fns[i], 0, 0, 0);
            if (res.result != 0) {
                std::fprintf(stderr, "walk_count: %s matched rule %d\n", page_calls[i].func,
                             res.chain_id);
                status = 1;
                break;
            }
        }
    }
    qorv_embed_unload();
    return status;
}

} // namespace

int main(int argc, char **argv)
{
    if (argc == 4 && std::strcmp(argv[1], "generated") == 0)
        return generated(std::strtoul(argv[2], nullptr, 10), std::strtol(argv[3], nullptr, 10));
    if (argc == 4 && std::strcmp(argv[1], "page") == 0)
        return page(argv[2], std::strtol(argv[3], nullptr, 10));
    std::fprintf(stderr, "usage: walk_count generated RULES CALLS | page DIR REQUESTS\n");
    return 2;
}
