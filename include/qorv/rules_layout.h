/*
 * Rule-record database: the records of a rules region, and the loaded root.
 *
 * A rules database is a region dump restored at the address it was built at,
 * so every pointer below is an absolute address that is valid as it lies.
 * The records are read in place; their layout is a file format shared with
 * the writer of the files and is fixed to the byte (little-endian, 8-byte
 * pointers, null is 0). Fields named reserved_<offset> are never read; a
 * writer with nothing to store there writes zeros.
 *
 * Region pointer number 0 of a rules database points to a qorv_global_data.
 * Region pointer number 0 of a per-script rule file points to the first
 * qorv_rule of a chain linked by `next`; that of the script map file points
 * to a map_ptr_t from script path (or "*") to the base name of its rule file.
 *
 * Caveats:
 * - qorv_loaded_root is process-wide and unguarded. Only the loader writes it
 *   (at load and at release, while no check runs); everything else reads it.
 * - Every record, text, pattern, map and set reached from the loaded root is
 *   valid only until the database is released.
 * - Compiled patterns must be brought to host byte order once after a restore
 *   (qorv_rules_fix_byte_order) and before any check runs them.
 */
#ifndef QORV_RULES_LAYOUT_H
#define QORV_RULES_LAYOUT_H

#include <stddef.h>
#include <stdint.h>

#include <pcre.h>

#include "qorv/rev_ordered_set.h"
#include "qorv/string_map.h"

#ifdef __cplusplus
extern "C" {
#endif

/* The three bytes of function information; info[0] is the call code. */
typedef struct qorv_func_info {
    char info[3];
} qorv_func_info;

/* PHP function name to its function information (32 bytes). */
typedef QORV_MAP_TYPED(qorv_func_info) qorv_func_info_map;
/* One-character call code to the PHP function name, the text itself being
 * the value (32 bytes; `found` points at the name). */
typedef QORV_MAP_TYPED(char) qorv_text_map;
/* Keys whose membership alone matters; each value is a 32-bit 1 (32 bytes). */
typedef map_int_t qorv_name_set_map;

struct qorv_rule;

/*
 * Values of the qorv_rule fields that select what a rule tests. Every field
 * is a 32-bit integer of the stored record; values not named here behave as
 * stated beside each group.
 */

/* rule_type: the shape of the rule; any other value is a plain chain rule. */
#define QORV_RULE_TYPE_CHAIN 0       /* flow, parameter, script and target tests */
#define QORV_RULE_TYPE_DANGER_FILE 1 /* some parameter names a file marked dangerous */
#define QORV_RULE_TYPE_DANGER_OR_EXCLUSION                                                         \
    2 /* a dangerous file, or the exclude list matches;
                                                a match asks for action 2 */

/* flags: a bit set. Bits 1, 2 and 4 are the target tests of a chain rule; a
 * value above 0 also limits param_match to parameter 0, and a value above 0
 * without any of bits 1, 2 and 4 never matches a call. Bit 8 makes the rule a
 * request-start rule: only the request-start check tries it. */
#define QORV_RULE_FLAG_TARGET_IN_SCRIPT                                                            \
    1                               /* a target parameter stops the rule only in a
                                               target script; read-only fopen exempt */
#define QORV_RULE_FLAG_TARGET_ANY 2 /* any target parameter stops the rule */
#define QORV_RULE_FLAG_TARGET_UNLESS_READ                                                          \
    4                          /* read-only fopen exempt, else any target
                                               parameter stops the rule */
#define QORV_RULE_FLAG_RINIT 8 /* request-start rule */
#define QORV_RULE_FLAG_TARGET_TESTS                                                                \
    (QORV_RULE_FLAG_TARGET_IN_SCRIPT | QORV_RULE_FLAG_TARGET_ANY |                                 \
     QORV_RULE_FLAG_TARGET_UNLESS_READ)

/* mark_mode: whether a match upper-cases the flow's first code (the mark is
 * kept even when the false-positive test then rejects the rule). Any value
 * other than 0 and 1 behaves as QORV_RULE_MARK_THEN_FP. */
#define QORV_RULE_MARK_NONE 0      /* the flow is left alone */
#define QORV_RULE_MARK_AND_MATCH 1 /* mark, and match without the false-positive test */
#define QORV_RULE_MARK_THEN_FP 2   /* mark, then the false-positive test decides */

/* action_mode: the verdict's action for a match (also the compiled pattern
 * database's rules). Other values have no effect. */
#define QORV_RULE_ACTION_DEFAULT 0     /* action from the id range and the rule type */
#define QORV_RULE_ACTION_ONE 1         /* action 1 at least */
#define QORV_RULE_ACTION_NO_ESCALATE 4 /* never action 2 */

/* funcs_only: any non-zero value means QORV_RULE_FUNCS_LISTED. */
#define QORV_RULE_FUNCS_ANY 0    /* any function */
#define QORV_RULE_FUNCS_LISTED 1 /* only calls of a function named in `funcs` */

/* param_paths_only: any non-zero value means QORV_RULE_PARAM_PATHS_LISTED. */
#define QORV_RULE_PARAM_PATHS_ANY 0 /* no path-suffix test */
#define QORV_RULE_PARAM_PATHS_LISTED                                                               \
    1 /* some parameter longer than 4 bytes ends with an
                                          entry of `param_paths`; a chain rule also marks
                                          the flow */

/* level: a check of level L tries the rule when L <= level (signed). Checks of
 * level QORV_LEVEL_ALL try every rule of level 0 or above. */
#define QORV_LEVEL_ALL 0

/* flow_kind: the flow test; any other value compares the first code. */
#define QORV_FLOW_PATTERN 0    /* `flow` must match, anchored */
#define QORV_FLOW_PREFIX 1     /* the flow begins with `prefix` (prefix_len > 0) */
#define QORV_FLOW_FIRST_CHAR 2 /* the flow begins with `first_char` */

/* script_kind: the test of the current script's name; any other value: none. */
#define QORV_SCRIPT_NONE 0
#define QORV_SCRIPT_SUFFIX 1  /* the name ends with `script_text` */
#define QORV_SCRIPT_PATTERN 2 /* `script_re` matches the name */

/* mail_heuristic: QORV_RULE_MAIL decides the rule by the mail heuristic alone. */
#define QORV_RULE_MAIL 1

/* A compiled regular-expression slot (48 bytes). */
typedef struct qorv_pattern {
    const char *text;       /*  0: accompanying text or literal, or null */
    int32_t re_size;        /*  8: > 0 when `re` is present */
    uint8_t reserved_12[4]; /* 12 */
    pcre *re;               /* 16: compiled pattern */
    uint8_t reserved_24[8]; /* 24 */
    pcre_extra *re_extra;   /* 32: study block, or null */
    uint8_t reserved_40[8]; /* 40 */
} qorv_pattern;

/* Kinds of a qorv_text_matcher; any other value tests nothing. */
#define QORV_MATCH_LITERAL 1
#define QORV_MATCH_PATTERN 2

/* A literal-prefix or pattern test (56 bytes). */
typedef struct qorv_text_matcher {
    int32_t kind;     /*  0: QORV_MATCH_LITERAL, QORV_MATCH_PATTERN, else none */
    int32_t text_len; /*  4: length of the literal pat.text */
    qorv_pattern pat; /*  8 */
} qorv_text_matcher;

/* A false-positive list (40 bytes): scripts[i] heads chain lists[i]. */
typedef struct qorv_fp_list {
    qorv_rev_ordered_set scripts; /*  0: script path suffixes; "***" is the wildcard */
    struct qorv_rule **lists;     /* 24: `count` chain heads, each may be null */
    int32_t count;                /* 32: <= 0 means empty */
    uint8_t reserved_36[4];       /* 36 */
} qorv_fp_list;

/* A chain rule; also a false-positive entry and a script rule (464 bytes,
 * of which the first 460 are read). */
typedef struct qorv_rule {
    uint64_t id;                      /*   0: low 32 bits are the chain id */
    uint64_t info;                    /*   8: passed on into verdicts */
    qorv_pattern flow;                /*  16 */
    int32_t mark_mode;                /*  64: QORV_RULE_MARK_* */
    uint8_t reserved_68[4];           /*  68 */
    qorv_text_matcher param_match;    /*  72 */
    qorv_text_matcher param0_filter;  /* 128 */
    qorv_text_matcher param1_filter;  /* 184 */
    const char *param_suffix;         /* 240 */
    uint64_t param_suffix_len;        /* 248 */
    int32_t script_kind;              /* 256: QORV_SCRIPT_* */
    uint8_t reserved_260[4];          /* 260 */
    const char *script_text;          /* 264 */
    uint64_t script_text_len;         /* 272 */
    int32_t script_re_size;           /* 280 */
    uint8_t reserved_284[4];          /* 284 */
    pcre *script_re;                  /* 288: never byte-order-fixed, run unstudied */
    uint8_t reserved_296[24];         /* 296 */
    int32_t mail_heuristic;           /* 320: QORV_RULE_MAIL, else 0 */
    int32_t level;                    /* 324: tried by checks of this level or lower */
    uint8_t reserved_328[8];          /* 328 */
    qorv_name_set_map *funcs;         /* 336: PHP function names, or null */
    int32_t funcs_only;               /* 344: QORV_RULE_FUNCS_* */
    int32_t action_mode;              /* 348: QORV_RULE_ACTION_* */
    int32_t rule_type;                /* 352: QORV_RULE_TYPE_* */
    int32_t param_paths_only;         /* 356: QORV_RULE_PARAM_PATHS_* */
    qorv_rev_ordered_set param_paths; /* 360 */
    qorv_fp_list fp_list;             /* 384 */
    struct qorv_rule *next;           /* 424 */
    int32_t flags;                    /* 432: QORV_RULE_FLAG_* bits */
    char first_char;                  /* 436 */
    uint8_t reserved_437[3];          /* 437 */
    const char *prefix;               /* 440 */
    uint64_t prefix_len;              /* 448 */
    int32_t flow_kind;                /* 456: QORV_FLOW_* */
    uint8_t reserved_460[4];          /* 460 */
} qorv_rule;

/* One cell of a group's rule list (16 bytes). */
typedef struct qorv_rule_ref {
    qorv_rule *rule;            /*  0 */
    struct qorv_rule_ref *next; /*  8 */
} qorv_rule_ref;

/* One recognizer group (40 bytes). */
typedef struct qorv_rule_group {
    uint32_t func_id;             /*  0 */
    uint8_t reserved_4[4];        /*  4 */
    const char *name;             /*  8 */
    uint8_t reserved_16[4];       /* 16 */
    int32_t is_group;             /* 20: non-zero: serves every call */
    qorv_rule_ref *rules;         /* 24 */
    struct qorv_rule_group *next; /* 32 */
} qorv_rule_group;

/* One parameter pattern (56 bytes). */
typedef struct qorv_param_pattern {
    uint8_t reserved_0[8];           /*  0 */
    pcre *re;                        /*  8 */
    uint8_t reserved_16[8];          /* 16 */
    pcre_extra *re_extra;            /* 24 */
    uint8_t reserved_32[8];          /* 32 */
    int32_t re_size;                 /* 40 */
    int32_t rce_mode;                /* 44 */
    struct qorv_param_pattern *next; /* 48 */
} qorv_param_pattern;

/* The root record of a rules database (2392 bytes). */
typedef struct qorv_global_data {
    qorv_param_pattern *param_patterns;  /*    0 */
    qorv_func_info_map func_dict;        /*    8 */
    qorv_name_set_map domain_black_list; /*  40 */
    uint8_t reserved_72[24];             /*   72 */
    qorv_rule *all_rules;                /*   96 */
    qorv_rule_group *groups;             /*  104 */
    qorv_text_map code_dict;             /*  112 */
    map_ptr_t rules_whitelist;           /*  144: rebuilt by the loader */
    uint8_t reserved_176[64];            /*  176 */
    qorv_name_set_map extra_funcs;       /*  240 */
    qorv_fp_list default_fp_list;        /*  272 */
    uint8_t reserved_312[2048];          /*  312 */
    int64_t db_sig;                      /* 2360 */
    qorv_rev_ordered_set targets;        /* 2368 */
} qorv_global_data;

/*
 * The loaded rules database (one process-wide instance, all null at start).
 * global_data is the root in use (or the loader's empty stand-in while the
 * compiled pattern database is used); the other five point into it and are
 * null while no rule-record database is loaded.
 */
typedef struct qorv_loaded_root_t {
    qorv_global_data *global_data;
    qorv_func_info_map *func_dict_ptr;
    qorv_name_set_map *domain_black_list_ptr;
    qorv_name_set_map *extra_funcs_ptr;
    qorv_fp_list *default_fp_list_ptr;
    qorv_rev_ordered_set *targets_ptr;
} qorv_loaded_root_t;

extern qorv_loaded_root_t qorv_loaded_root;

/*
 * Points the cached member pointers of qorv_loaded_root at the members of
 * qorv_loaded_root.global_data, or clears them all when it is null, and
 * builds the walk index of its groups in process memory (the checks walk the
 * records themselves when that allocation fails). Call it once a root's
 * expressions are in host byte order, and again whenever global_data changes.
 * Allocates; not for the check path.
 */
void qorv_loaded_root_cache_members(void);

/* Clears qorv_loaded_root entirely (global_data and the five pointers) and
 * frees the walk index. */
void qorv_loaded_root_clear(void);

/*
 * Converts every compiled pattern of `root` that checks run to host byte
 * order, in place: the parameter patterns, then for each rule of all_rules
 * its flow, its pattern matchers and its own false-positive entries, then
 * the entries of default_fp_list. Only slots with re_size > 0 (and matchers
 * of kind QORV_MATCH_PATTERN) are touched; script_re is left alone.
 * Conversion failures are ignored. A null root does nothing.
 */
void qorv_rules_fix_byte_order(qorv_global_data *root);

/*
 * Checks a rules database before anything follows its pointers: `root` and
 * every record, text, map, set, list array and compiled pattern reachable from
 * it lie within [base, base + size) (records may lie at any address; a rule
 * needs its first 460 bytes inside; a text that starts a block of the region
 * allocator ends inside that block); compiled patterns carry the pattern
 * library's magic (in either byte order), a recorded size that fits their
 * slot, their name table and code inside that size, and character tables
 * that are null or inside the region; study blocks ask the library to follow or run nothing else
 * (no JIT code, mark or tables); every list ends within the region; each
 * false-positive list has as many chains as scripts. The whitelist map is not
 * looked at (the loader rebuilds it). Call it once after a restore, before the
 * byte-order fix. Returns 1 when sound, 0 otherwise.
 * Costs one walk of every record: a rule referred to from several groups is
 * checked once. Allocates one byte per 128 bytes of the region for the
 * duration of the call (without it, rules are checked at every reference)
 * and never writes into the region.
 */
int qorv_rules_check_database(const qorv_global_data *root, const void *base, uint64_t size);

#ifdef __cplusplus
}

static_assert(sizeof(qorv_func_info_map) == 32, "func_dict map size");
static_assert(sizeof(qorv_text_map) == 32, "code_dict map size");
static_assert(sizeof(qorv_name_set_map) == 32, "name map size");

static_assert(sizeof(qorv_pattern) == 48, "qorv_pattern size");
static_assert(offsetof(qorv_pattern, text) == 0 && offsetof(qorv_pattern, re_size) == 8 &&
                  offsetof(qorv_pattern, re) == 16 && offsetof(qorv_pattern, re_extra) == 32,
              "qorv_pattern layout");

static_assert(sizeof(qorv_text_matcher) == 56, "qorv_text_matcher size");
static_assert(offsetof(qorv_text_matcher, kind) == 0 &&
                  offsetof(qorv_text_matcher, text_len) == 4 &&
                  offsetof(qorv_text_matcher, pat) == 8,
              "qorv_text_matcher layout");

static_assert(sizeof(qorv_fp_list) == 40, "qorv_fp_list size");
static_assert(offsetof(qorv_fp_list, scripts) == 0 && offsetof(qorv_fp_list, lists) == 24 &&
                  offsetof(qorv_fp_list, count) == 32,
              "qorv_fp_list layout");

static_assert(sizeof(qorv_rule) == 464, "qorv_rule size");
static_assert(
    offsetof(qorv_rule, id) == 0 && offsetof(qorv_rule, info) == 8 &&
        offsetof(qorv_rule, flow) == 16 && offsetof(qorv_rule, mark_mode) == 64 &&
        offsetof(qorv_rule, param_match) == 72 && offsetof(qorv_rule, param0_filter) == 128 &&
        offsetof(qorv_rule, param1_filter) == 184 && offsetof(qorv_rule, param_suffix) == 240 &&
        offsetof(qorv_rule, param_suffix_len) == 248 && offsetof(qorv_rule, script_kind) == 256 &&
        offsetof(qorv_rule, script_text) == 264 && offsetof(qorv_rule, script_text_len) == 272 &&
        offsetof(qorv_rule, script_re_size) == 280 && offsetof(qorv_rule, script_re) == 288 &&
        offsetof(qorv_rule, mail_heuristic) == 320 && offsetof(qorv_rule, level) == 324 &&
        offsetof(qorv_rule, funcs) == 336 && offsetof(qorv_rule, funcs_only) == 344 &&
        offsetof(qorv_rule, action_mode) == 348 && offsetof(qorv_rule, rule_type) == 352 &&
        offsetof(qorv_rule, param_paths_only) == 356 && offsetof(qorv_rule, param_paths) == 360 &&
        offsetof(qorv_rule, fp_list) == 384 && offsetof(qorv_rule, next) == 424 &&
        offsetof(qorv_rule, flags) == 432 && offsetof(qorv_rule, first_char) == 436 &&
        offsetof(qorv_rule, prefix) == 440 && offsetof(qorv_rule, prefix_len) == 448 &&
        offsetof(qorv_rule, flow_kind) == 456,
    "qorv_rule layout");

static_assert(sizeof(qorv_rule_ref) == 16 && offsetof(qorv_rule_ref, rule) == 0 &&
                  offsetof(qorv_rule_ref, next) == 8,
              "qorv_rule_ref layout");

static_assert(sizeof(qorv_rule_group) == 40 && offsetof(qorv_rule_group, func_id) == 0 &&
                  offsetof(qorv_rule_group, name) == 8 &&
                  offsetof(qorv_rule_group, is_group) == 20 &&
                  offsetof(qorv_rule_group, rules) == 24 && offsetof(qorv_rule_group, next) == 32,
              "qorv_rule_group layout");

static_assert(sizeof(qorv_param_pattern) == 56 && offsetof(qorv_param_pattern, re) == 8 &&
                  offsetof(qorv_param_pattern, re_extra) == 24 &&
                  offsetof(qorv_param_pattern, re_size) == 40 &&
                  offsetof(qorv_param_pattern, rce_mode) == 44 &&
                  offsetof(qorv_param_pattern, next) == 48,
              "qorv_param_pattern layout");

static_assert(sizeof(qorv_global_data) == 2392, "qorv_global_data size");
static_assert(offsetof(qorv_global_data, param_patterns) == 0 &&
                  offsetof(qorv_global_data, func_dict) == 8 &&
                  offsetof(qorv_global_data, domain_black_list) == 40 &&
                  offsetof(qorv_global_data, all_rules) == 96 &&
                  offsetof(qorv_global_data, groups) == 104 &&
                  offsetof(qorv_global_data, code_dict) == 112 &&
                  offsetof(qorv_global_data, rules_whitelist) == 144 &&
                  offsetof(qorv_global_data, extra_funcs) == 240 &&
                  offsetof(qorv_global_data, default_fp_list) == 272 &&
                  offsetof(qorv_global_data, db_sig) == 2360 &&
                  offsetof(qorv_global_data, targets) == 2368,
              "qorv_global_data layout");
#endif

#endif
