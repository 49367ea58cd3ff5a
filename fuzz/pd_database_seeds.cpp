// Seeds of the compiled pattern database target: files laid out by the
// project's writer with every kind of record (scanning images, confirmation
// records with and without extra blocks, suppressions, groups, infos, the
// request-start and fopen entries).
#include "fuzz/fuzz_support.h"

#include <hs/hs_compile.h>

#include "builder/pd_writer.h"
#include "qorv/pd_database.h"

namespace qorv_fuzz {

namespace qb = qorv::builder;

namespace {

// Builds the image with the writer and copies it by iterator range, so zero bytes inside it stay
// in the seed.
std::string bytes_of(const qb::pd_database &db)
{
    std::vector<unsigned char> image = qb::build_pd_database(db);
    return std::string(image.begin(), image.end());
}

// One database holding each record kind, linked by position: the *_db fields index scan_dbs and
// the *_func fields index funcs, so reordering either list means renumbering them. cond_words must
// be at least 1, because init_cond[0] is written below.
qb::pd_database full_database(int cond_words)
{
    qb::pd_database db;
    db.db_sig = 77;
    db.cond_words = cond_words;
    db.first_confirm_id = 100;
    db.init_cond.assign(static_cast<size_t>(cond_words), 0);
    db.init_cond[0] = QORV_PD_F_SCRIPT_RULES | 0x200;
    db.scan_dbs = {
        {{{"e\\|", 3, HS_FLAG_SINGLEMATCH}, {"s\\|e\\|", 4, 0}}},
        {{{"base64_decode", 5, 0}, {"php://input", 100, HS_FLAG_SINGLEMATCH}}},
        {{{"/uploads/", 6, 0}}},
        {{{"^/var/www/", 7, 0}}},
        {{{"evil\\.test", 8, 0}}},
    };
    db.confirms = {{100, 11, "php://input$", true, 1000, 100}, {101, 12, "x", false, 0, 0}};
    db.exclude_db = 3;
    db.domain_db = 4;

    qb::pd_func eval;
    eval.name = "eval";
    eval.code = 'e';
    eval.flags =
        QORV_PD_F_LISTED | QORV_PD_F_FLOW | QORV_PD_F_PARAMS | QORV_PD_F_SCRIPT | QORV_PD_F_DB_FUNC;
    eval.flow_db = 0;
    eval.params_db = 1;
    eval.script_db = 2;
    eval.param1_db = 1;
    eval.suppress = {{11, {0x8}}};
    // Masks are sets of bit numbers: 0x18 is bits 3 and 4, the ids of the two patterns in flow
    // image 0. The third rule has no group.
    eval.rules = {{1001, 1, 100, qb::pd_group{7, 0}, std::string("eval rule"), {0x18}},
                  {1002, 0, 50, qb::pd_group{0, 1}, std::nullopt, {0x800}},
                  {1003, 2, 10, std::nullopt, std::string("never tried"), {0x1}}};
    qb::pd_func fopen;
    fopen.name = "fopen";
    fopen.code = 'f';
    fopen.flags = QORV_PD_F_OPEN_MODE | QORV_PD_F_PARAM2;
    fopen.param2_db = 1;
    fopen.rules = {{2001, 0, 0, qb::pd_group{0, 1}, std::nullopt, {0x1000}}};
    qb::pd_func rinit;
    rinit.flags = QORV_PD_F_SCRIPT;
    rinit.script_db = 2;
    rinit.rules = {{3001, 0, 0, qb::pd_group{0, 1}, std::string("start"), {0x40}}};
    qb::pd_func unnamed;
    unnamed.flags = QORV_PD_F_LISTED;
    db.funcs = {eval, fopen, rinit, unnamed};
    // Positions in funcs of eval and the unnamed entry, the two that carry QORV_PD_F_LISTED.
    db.listed_funcs = {0, 3};
    db.rinit_func = 2;
    db.open_mode_func = 1;
    return db;
}

} // namespace

std::vector<seed> seeds()
{
    qb::pd_database empty;
    // Differs from the "full" seed only in list_scan_dbs.
    qb::pd_database unlisted = full_database(1);
    unlisted.list_scan_dbs = false;
    return {
        {"full", bytes_of(full_database(1))},
        {"two_cond_words", bytes_of(full_database(2))},
        {"no_image_list", bytes_of(unlisted)},
        {"empty", bytes_of(empty)},
    };
}

} // namespace qorv_fuzz
