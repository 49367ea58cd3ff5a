// Writer of rule-record databases, per-script rule files and the script map.
//
// A database is described with the plain C++ records below and laid out by
// build_rules_database() into a region (qorv/region.h) with the library's own
// region allocator, string map and reverse ordered set, so that writer and
// reader share one implementation of each format. The result can be used in
// memory or written as the two dump forms (qorv/dump.h):
//
//   relocatable dump (".rules", ".srule", "autorules.slist"): written by
//     brp_dump_area from the region and a shadow copy of it built the same
//     way at another base address, scrambled with BRP_DUMP_KEY;
//   mapped dump (".rulesdump", ".sruledump", "autorules.slistdump"): made from
//     the relocatable dump by brp_create_mmap_dump; it must be mapped at the
//     address recorded in it.
//
// What the regions hold (each has a root pointers table of one slot):
//   rules database   pointer 0 -> qorv_global_data (qorv/rules_layout.h); every
//                    rule is on all_rules in description order; groups refer to
//                    rules by index; rules_whitelist is left zero.
//   script rule file pointer 0 -> the first qorv_rule of a chain linked by next.
//   script map       pointer 0 -> a map_ptr_t from script path (or "*") to a
//                    pointer to the base name of the script's rule file.
// Maps: func_dict values are the 3 bytes of function information;
// code_dict values are the function name text itself, NUL-padded to the
// size of the longest name plus one;
// domain_black_list, extra_funcs and a rule's funcs hold a 32-bit 1 per key.
// Every record, bucket array, node and set array is 8-byte aligned within the
// region (the region's start is assumed 8-aligned, as heap and mapped dumps are),
// unless placement::unaligned asks for each at an odd address instead.
//
// Expressions are compiled with pcre_compile (and pcre_study when asked) and
// copied into the region: the compiled form (re_size = its recorded size),
// and, when studied, the pcre_extra block followed by its study data, with
// study_data pointing at the region copy and no other field set. A regex
// marked foreign_byte_order has the integer fields of its compiled header
// (six 32-bit, ten 16-bit words) and of its study data (size, flags,
// minimum length) byte-swapped, which is what pcre_pattern_to_host_byte_order
// undoes.
//
// Errors (a pattern that does not compile, a value that does not fit its
// field, a failing file write) throw qorv::builder::build_error with a message
// naming the culprit. The writer is for tools and tests; it is not part of the
// library and never runs inside a checking process.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "qorv/region.h"
#include "qorv/rules_layout.h"

namespace qorv::builder {

class build_error : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// An expression to compile into the region.
struct regex {
    std::string source;
    int options = 0;    // pcre_compile options
    bool study = false; // also store a study block
    // Store the compiled form (and study block) in the opposite byte order,
    // as a machine of the other order writes it; the load-time fix converts it.
    bool foreign_byte_order = false;
};

// A qorv_pattern: an optional text and an optional compiled expression.
struct pattern {
    std::optional<std::string> text; // null when absent
    std::optional<regex> re;         // re_size 0 when absent
};

// A qorv_text_matcher. text_len defaults to the literal's length.
struct text_matcher {
    int32_t kind = 0;
    std::optional<int32_t> text_len;
    pattern pat;

    static text_matcher literal(std::string text)
    {
        text_matcher m;
        m.kind = QORV_MATCH_LITERAL;
        m.pat.text = std::move(text);
        return m;
    }
    static text_matcher expression(std::string source, bool study = false, int options = 0)
    {
        text_matcher m;
        m.kind = QORV_MATCH_PATTERN;
        m.pat.re = regex{std::move(source), options, study};
        return m;
    }
};

struct rule;

// One item of a false-positive list: a script suffix and its chain of
// entries (an empty chain is stored as a null element).
struct fp_item {
    std::string script;        // "***" is the wildcard key
    std::vector<rule> entries; // only flow and next are read of each
};

// A qorv_fp_list. Scripts must be distinct.
struct fp_list {
    std::vector<fp_item> items;
};

// A qorv_rule; every field of the record. Optional texts are stored as null
// pointers when absent; the length fields are the texts' lengths.
struct rule {
    uint64_t id = 0;
    uint64_t info = 0;
    std::optional<std::string> info_text; // when set, info points at this text in the region
    pattern flow;
    int32_t mark_mode = 0;
    text_matcher param_match;
    text_matcher param0_filter;
    text_matcher param1_filter;
    std::optional<std::string> param_suffix;
    int32_t script_kind = 0;
    std::optional<std::string> script_text;
    std::optional<regex> script_re; // never studied
    int32_t mail_heuristic = 0;
    int32_t level = 0;
    std::optional<std::vector<std::string>> funcs; // funcs map; null when absent
    int32_t funcs_only = 0;
    int32_t action_mode = 0;
    int32_t rule_type = 0;
    int32_t param_paths_only = 0;
    std::vector<std::string> param_paths; // suffix set
    fp_list fps;                          // the rule's own false-positive list
    int32_t flags = 0;
    char first_char = 0;
    std::optional<std::string> prefix;
    int32_t flow_kind = 0;
};

// A recognizer group; rules are indices into database::rules, in try order.
struct group {
    uint32_t func_id = 0;
    std::string name;
    int32_t is_group = 0;
    std::vector<size_t> rules;
};

struct param_pattern {
    regex re;
    int32_t rce_mode = 0;
};

// A whole rules database.
struct database {
    std::vector<param_pattern> param_patterns;
    std::vector<std::pair<std::string, std::string>> func_dict; // name -> 3 bytes
    std::vector<std::string> domain_black_list;
    std::vector<rule> rules; // all_rules, in this order
    std::vector<group> groups;
    std::vector<std::pair<std::string, std::string>> code_dict; // code -> function name
    std::vector<std::string> extra_funcs;
    fp_list default_fp_list;
    int64_t db_sig = 0;
    std::vector<std::string> targets;
    bool empty_root_pointer = false; // leave pointer 0 null (a broken file)
};

// A region built in process memory, 8-byte aligned. Owns the memory.
class built_region {
public:
    built_region() = default;
    built_region(built_region &&) noexcept = default;
    built_region &operator=(built_region &&) noexcept = default;

    brp_region *region() const { return static_cast<brp_region *>(mem_.get()); }
    uint64_t size() const { return size_; }
    // Pointer number 0 of the region.
    void *root() const;
    qorv_global_data *database_root() const { return static_cast<qorv_global_data *>(root()); }
    qorv_rule *first_rule() const { return static_cast<qorv_rule *>(root()); }
    map_ptr_t *script_map() const { return static_cast<map_ptr_t *>(root()); }

private:
    friend struct region_access;
    struct free_deleter {
        void operator()(void *p) const;
    };
    std::unique_ptr<void, free_deleter> mem_;
    uint64_t size_ = 0;
};

// Where the records of a region go: 8-byte aligned (the default), or each at
// an odd address, as the region allocator's payloads fall (its block headers
// are 11 bytes); readers must take both.
enum class placement { aligned, unaligned };

// Builds a rules database in memory.
built_region build_rules_database(const database &db, placement where = placement::aligned);
// Builds a per-script rule file (a chain of rules) in memory.
built_region build_script_rules(const std::vector<rule> &rules,
                                placement where = placement::aligned);
// Builds a script map (script path or "*" -> rule file base name) in memory.
built_region build_script_map(const std::vector<std::pair<std::string, std::string>> &entries,
                              placement where = placement::aligned);

// A database, rule file or script map built twice, in two regions of one
// size at two bases, ready to be written as a relocatable dump (its pointer
// words are where the copies differ). Building it once lets a caller check
// its size and write it to several places without laying it out again.
class built_dump {
public:
    // Bytes of the region (each copy).
    uint64_t size() const { return a_.size(); }
    // Writes the relocatable dump `path` and, when `mmap_path` is given, its
    // mapped form. Throws build_error when a file cannot be written; the
    // copies are left as they were, so it may be written again elsewhere.
    void write(const std::string &path,
               const std::optional<std::string> &mmap_path = std::nullopt) const;

private:
    friend struct region_access;
    built_region a_, b_;
};

built_dump build_rules_dump(const database &db, placement where = placement::aligned);
built_dump build_script_rules_dump(const std::vector<rule> &rules,
                                   placement where = placement::aligned);
built_dump build_script_map_dump(const std::vector<std::pair<std::string, std::string>> &entries,
                                 placement where = placement::aligned);

// Writes the relocatable dump `path` of a database, rule file or script map;
// when `mmap_path` is given, also converts it into that mapped dump.
void write_rules_database(const database &db, const std::string &path,
                          const std::optional<std::string> &mmap_path = std::nullopt,
                          placement where = placement::aligned);
void write_script_rules(const std::vector<rule> &rules, const std::string &path,
                        const std::optional<std::string> &mmap_path = std::nullopt,
                        placement where = placement::aligned);
void write_script_map(const std::vector<std::pair<std::string, std::string>> &entries,
                      const std::string &path,
                      const std::optional<std::string> &mmap_path = std::nullopt,
                      placement where = placement::aligned);

// Compiles `source` with pcre_compile and returns the compiled form's bytes
// exactly as the library holds them (host byte order, no study block).
std::string compile_pattern_bytes(const std::string &source, int options = 0);

// Writes the exclude-list file: one compiled expression and nothing else.
void write_exclude_list(const std::string &path, const std::string &source, int options = 0);

} // namespace qorv::builder
