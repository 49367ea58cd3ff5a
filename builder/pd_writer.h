// Writer of compiled pattern database files (".rules.v2", qorv/pd_database.h).
//
// A database is described with the plain records below and laid out by
// build_pd_database() into one byte image:
//
//   0x00        header, then the function offsets and their end mark
//   ...         function entries with their suppression and rule lists,
//               rules, groups, suppression records, names and infos, the
//               initial condition set, the confirmation table and records,
//               the list of scanning images; every record 8-byte aligned
//   ...         scanning images, each placed at a 64-byte aligned offset so
//               that its bytecode is 64-byte aligned when the file is mapped
//               at a page boundary (the runtime refuses it otherwise)
//
// Absent offsets are written as 0. Scanning images are compiled with
// hs_compile_multi in block mode for a generic x86-64 target (no processor
// features, generic tuning) unless a platform is given, so a file made on one
// machine runs on any processor the runtime supports. Each image appears
// once in the file however many places name it, and scanning databases with
// the same patterns (same expressions, ids and flags, in the same order)
// share one image; function entries that hold the same rule or suppression
// (every field alike), or name the same shared one, share its record.
// Confirmation expressions are
// compiled with pcre_compile and copied in place; an extra block, when asked
// for, carries only match limits (a pointer stored in a file means nothing).
//
// Errors (an expression that does not compile, a reference to a missing
// image, function or confirmation, a mask of the wrong size, a failing file
// write) throw qorv::builder::pd_build_error naming the culprit. The writer is
// for tools and tests; it never runs inside a checking process.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <hs/hs_compile.h>

namespace qorv::builder {

class pd_build_error : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// One pattern of a scanning database: a Hyperscan expression, its flags
// (HS_FLAG_*) and the id reported on a hit. When the runtime refuses the
// expression, the image is compiled with the first of `fallbacks`
// (expression, flags) that it accepts instead; with none left, the build fails.
struct pd_pattern {
    std::string expression;
    unsigned int id = 0;
    unsigned int flags = 0;
    std::vector<std::pair<std::string, unsigned int>> fallbacks = {};
    // For an id below first_confirm_id: the first bytes of the non-empty
    // inputs it can hit (bit b of word b / 64), when known. The first bytes
    // of a confirmed id's hits are learned from its confirmation expression.
    std::optional<std::array<uint64_t, 4>> first_bytes = std::nullopt;
};

// A scanning database; referred to by its index in pd_database::scan_dbs.
struct pd_scan_db {
    std::vector<pd_pattern> patterns;
};

// Confirmation of hits with one pattern id (at or above first_confirm_id).
struct pd_confirm {
    unsigned int id = 0;
    int32_t bit = 0;
    std::string expression;                  // compiled with pcre_compile and `options`
    bool extra = false;                      // write an extra block
    unsigned long match_limit = 0;           // set in the extra block when non-zero
    unsigned long match_limit_recursion = 0; // likewise
    int options = 0;                         // pcre_compile options
};

struct pd_group {
    int32_t func_id = 0;
    int32_t is_group = 0;
};

struct pd_rule {
    int32_t id = 0;
    int32_t action_mode = 0;
    int32_t level = 0;
    std::optional<pd_group> group;   // no group: the rule is never tried
    std::optional<std::string> info; // written with its NUL
    std::vector<uint64_t> mask;      // cond_words words; shorter is zero-filled
};

struct pd_suppress {
    int32_t bit = 0;
    std::vector<uint64_t> mask; // cond_words words; shorter is zero-filled
};

// A function entry; scanning databases by index into pd_database::scan_dbs.
struct pd_func {
    std::optional<std::string> name;
    char code = 0;
    uint64_t flags = 0;
    std::optional<size_t> flow_db, params_db, script_db, param1_db, param2_db;
    std::vector<pd_suppress> suppress;
    std::vector<pd_rule> rules;
    // Records of pd_database::suppressions and ::rules, by index, named after
    // the entry's own `suppress` and `rules` (in this order): entries that
    // hold the same records name one copy of each.
    std::vector<size_t> suppress_refs, rule_refs;
};

struct pd_database {
    int32_t db_sig = 0;
    int32_t cond_words = 1;
    uint32_t first_confirm_id = 0xFFFFFFFFu;
    std::vector<uint64_t> init_cond; // cond_words words; empty writes no set
    std::vector<pd_scan_db> scan_dbs;
    std::vector<pd_confirm> confirms;
    std::optional<size_t> exclude_db, domain_db; // indexes into scan_dbs
    std::vector<pd_func> funcs;
    std::vector<pd_suppress> suppressions; // named by pd_func::suppress_refs
    std::vector<pd_rule> rules;            // named by pd_func::rule_refs
    std::vector<size_t> listed_funcs;      // header list, indexes into funcs
    std::optional<size_t> rinit_func, open_mode_func;
    bool list_scan_dbs = true; // write the list of images
    bool image_bits = true;    // write the image bits section (qorv_pd_image_bits)
    const hs_platform_info_t *platform = nullptr; // null: generic x86-64
};

// Lays out `db` as a file image. Throws pd_build_error.
std::vector<unsigned char> build_pd_database(const pd_database &db);

// Builds `db` and writes it to `path`. Throws pd_build_error.
void write_pd_database(const pd_database &db, const std::string &path);

} // namespace qorv::builder
