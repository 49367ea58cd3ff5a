/*
 * Compiled pattern database: the ".rules.v2" file that the rules compiler
 * writes, mapped read-only and used in place. A header, the function entries
 * of the watched PHP functions, their rules, groups, suppression and
 * confirmation records, and scanning database images handed to the scanning
 * runtime where they lie.
 *
 * File conventions: integers little-endian; offsets are unsigned 64-bit byte
 * offsets from the start of the file; 0 and all ones (QORV_PD_ABSENT) both
 * mean "absent". Records carry no alignment promise: readers load their
 * fields with byte copies, never by dereferencing a record pointer.
 *
 * Caveats:
 * - Process-wide state, unguarded: one mapping, one scanning scratch space.
 *   Checks over the database must not run concurrently in one process.
 * - Every pointer handed out of the mapping (function entries, names, rules,
 *   rule infos) is valid only until qorv_pd_database_deinit(), the next
 *   qorv_pd_database_init() or the release of the databases.
 * - The paths given to qorv_pd_set_v2_database_paths() are kept, not copied:
 *   they must outlive their use.
 * - qorv_pd_database_init() accepts a file only after checking that every
 *   offset it will follow lies inside the file; the check path then trusts
 *   the file, except for confirmation records, checked when a hit uses one.
 */
#ifndef QORV_PD_DATABASE_H
#define QORV_PD_DATABASE_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Bytes 00 36 00 36 00 36 00 36 read as a little-endian word. */
#define QORV_PD_MAGIC 0x3600360036003600ULL
#define QORV_PD_FORMAT_VERSION 0x700ULL
/* An offset with this value, or 0, names nothing. */
#define QORV_PD_ABSENT 0xFFFFFFFFFFFFFFFFULL
/* Largest accepted number of words in a condition set. */
#define QORV_PD_MAX_COND_WORDS 1024

/* Flag bits of a function entry and bits of condition word 0. */
#define QORV_PD_F_LISTED 0x1ULL           /* reported by the enumeration */
#define QORV_PD_F_SCRIPT_RULES 0x2ULL     /* word 0: consult script rules */
#define QORV_PD_F_FLOW 0x4ULL             /* scan the flow */
#define QORV_PD_F_PARAMS 0x8ULL           /* scan every parameter */
#define QORV_PD_F_SCRIPT 0x10ULL          /* scan the script name */
#define QORV_PD_F_PARAM1 0x20ULL          /* scan the first parameter */
#define QORV_PD_F_PARAM2 0x40ULL          /* scan the second parameter */
#define QORV_PD_F_EXCL_ARGS_HIT 0x80ULL   /* exclude-list scan of parameters */
#define QORV_PD_F_EXCL_ARGS_MISS 0x100ULL /* exclude-list scan of parameters */
#define QORV_PD_F_EXCL_SCRIPT 0x200ULL    /* exclude-list scan of the script */
#define QORV_PD_F_DOMAIN 0x400ULL         /* domain black list scan */
#define QORV_PD_F_MAIL 0x800ULL           /* mail heuristic */
#define QORV_PD_F_OPEN_MODE 0x1000ULL     /* read-only open-mode test */
#define QORV_PD_F_DANGER 0x2000ULL        /* danger mark test */
#define QORV_PD_F_EXCLUDE 0x4000ULL       /* exclude test */
#define QORV_PD_F_DB_FUNC 0x8000ULL       /* a database function */
/* Flags whose tests look at the call's parameters. */
#define QORV_PD_F_PARAM_TESTS 0x7DE8ULL

/* File header, at offset 0. */
typedef struct qorv_pd_header {
    uint64_t magic;            /* QORV_PD_MAGIC */
    uint64_t format_version;   /* QORV_PD_FORMAT_VERSION */
    int32_t db_sig;            /* database signature */
    int32_t cond_words;        /* 64-bit words in a condition set */
    uint32_t first_confirm_id; /* ids from here on need confirmation */
    uint32_t reserved0;
    uint64_t init_cond_off; /* initial condition set */
    uint64_t reserved1;     /* optional: the image bits section (below), else 0 */
    uint64_t confirm_table_off;  /* one confirmation offset per id */
    uint64_t hs_db_list_off;     /* every scanning database, to size scratch */
    uint64_t exclude_db_off;     /* exclude-list scanning database */
    uint64_t domain_db_off;      /* domain black list scanning database */
    uint64_t rinit_func_off;     /* request-start function entry */
    uint64_t open_mode_func_off; /* the fopen entry */
    uint64_t func_offs[];        /* function entries, ended by an absent one */
} qorv_pd_header;

/*
 * Image bits section, optional, named by the header's reserved1 (readers that
 * do not know it ignore it; a file without it is checked in full): tag,
 * count, then `count` records of the offset of a scanning image, the
 * 256-bit set of the first bytes of the non-empty inputs on which a hit of
 * it can count (bit b of word b / 64; all set when not known), and the
 * cond_words words of every condition bit a hit of that image can set (its
 * pattern ids below first_confirm_id, the bits of the confirmation records
 * of the others). A checker uses it to skip the scans and tests that can no
 * longer change the outcome; a bit missing here that an image does set
 * would make it skip wrongly, so only the writer of the images writes it.
 */
#define QORV_PD_IMAGE_BITS_TAG 0x5354494247414D49ULL /* bytes "IMAGBITS" */
typedef struct qorv_pd_image_bits {
    uint64_t tag;   /* QORV_PD_IMAGE_BITS_TAG */
    uint64_t count; /* records that follow */
    /* count x { uint64_t image_off; uint64_t first_bytes[4];
                 uint64_t bits[cond_words]; } */
} qorv_pd_image_bits;

/* Function entry of one watched PHP function. */
typedef struct qorv_pd_func {
    uint64_t name_off; /* NUL-terminated name */
    char code;         /* flow code, 0 for none */
    char reserved[7];
    uint64_t flags;         /* QORV_PD_F_* */
    uint64_t flow_db_off;   /* scans the flow */
    uint64_t params_db_off; /* scans every parameter */
    uint64_t script_db_off; /* scans the script name */
    uint64_t param1_db_off; /* scans the first parameter */
    uint64_t param2_db_off; /* scans the second parameter */
    /* Suppression offsets up to an absent one, then rule offsets up to an
       absent one. */
    uint64_t suppress_offs[];
} qorv_pd_func;

/* Rule record; mask has cond_words words. */
typedef struct qorv_pd_rule {
    int32_t id;
    int32_t action_mode;
    int32_t level;
    int32_t reserved;
    uint64_t group_off;
    uint64_t info_off;
    uint64_t mask[];
} qorv_pd_rule;

/* Group record of a rule. */
typedef struct qorv_pd_group {
    int32_t func_id;
    int32_t reserved;
    int32_t is_group;
} qorv_pd_group;

/* Suppression record; mask has cond_words words. */
typedef struct qorv_pd_suppress {
    int32_t bit;
    int32_t reserved;
    uint64_t mask[];
} qorv_pd_suppress;

/* Confirmation record: the bit to set and a compiled expression in place. */
typedef struct qorv_pd_confirm {
    int32_t bit;
    int32_t reserved;
    uint64_t extra_off;      /* study/extra block, or absent */
    unsigned char pattern[]; /* compiled expression, host byte order */
} qorv_pd_confirm;

/*
 * Enumeration callback: name (null when the entry has none), func_info
 * (always null for this database), in_dict (1 when the entry has a code),
 * listed (flag bit 0) and the entry itself.
 */
typedef void (*qorv_func_foreach_cb)(const char *name, const char *func_info, int in_dict,
                                     int listed, const qorv_pd_func *entry);

struct hs_scratch;

/*
 * Replaces the versioned and/or the top location of the file (a null
 * argument keeps that one). The pointers are kept, not the texts. Takes
 * effect at the next qorv_pd_database_init().
 */
void qorv_pd_set_v2_database_paths(const char *versioned_path, const char *top_path);

/*
 * Resets both locations to the ones derived from the installation directory
 * (sigs/PA_RULES_VERSION/.rules.v2 and .rules.v2). Done as well by the first
 * use of the locations after the installation directory changed, which
 * drops locations set by qorv_pd_set_v2_database_paths().
 */
void qorv_pd_reset_default_paths(void);

/* The two locations now in use (never null). */
const char *qorv_pd_get_versioned_path(void);
const char *qorv_pd_get_top_path(void);

/* Largest compiled pattern database file that is mapped, 1 GiB. */
#define QORV_PD_DATABASE_MAX_SIZE ((uint64_t)1 << 30)

/*
 * Chooses the newer of the two locations, records the choice as the current
 * database path, checks the processor, releases any earlier mapping and maps
 * the chosen file read-only and private. Only a regular file (a FIFO or
 * device never blocks the open) of at most QORV_PD_DATABASE_MAX_SIZE bytes
 * is mapped. The file is accepted only when its
 * magic and version are right and every offset it will be read through lies
 * inside it (a cond_words of 1 to QORV_PD_MAX_COND_WORDS, scanning images
 * 8-byte aligned and whole). Then one scratch space is grown over the list of
 * scanning databases. Returns 1 when a file is mapped (its scratch space may
 * be null when allocation failed), 0 when none is: then nothing stays
 * mapped, an earlier file included, even when no file exists (the current
 * database path is then left as it was). Prints nothing.
 */
int qorv_pd_database_init(void);

/* Frees the scratch space, unmaps the file and closes its descriptor. Safe to
   call when nothing is mapped. */
void qorv_pd_database_deinit(void);

/* Whether a file is mapped (1) or not (0). */
int qorv_pd_database_is_mapped(void);

/* The mapped header, or null when nothing is mapped. The header is at offset 0
   of a page-aligned mapping, so its fields may be read directly. */
const qorv_pd_header *qorv_pd_database_header(void);

/* Start and length of the mapping (null and 0 when nothing is mapped). */
const unsigned char *qorv_pd_database_map(void);
uint64_t qorv_pd_database_map_len(void);

/* Descriptor of the mapped file, -1 when none. */
int qorv_pd_database_fd(void);

/* The scanning scratch space, or null. */
struct hs_scratch *qorv_pd_database_scratch(void);

/*
 * Address of `len` bytes at offset `off` of the mapping, or null when the
 * offset is absent or the bytes do not lie wholly inside the mapping.
 * Costs two comparisons; never allocates.
 */
const void *qorv_pd_database_span(uint64_t off, uint64_t len);

/* 0 when a rule-record database is loaded, 1 for this database. */
void qorv_set_database_version(int version);
int qorv_get_database_version(void);

/* Path of the database file chosen last by either loader; empty at start,
   never null. */
const char *qorv_get_current_db_path(void);

/* Records `path` (at most 4095 bytes kept) as the current database path;
   null leaves it unchanged. */
void qorv_set_current_db_path(const char *path);

/* Bit 15 of the entry's flags (0 or 1); 0 for a null entry. */
int qorv_pd_database_is_db_func(const qorv_pd_func *entry);

/*
 * Writes the entry's three-character function info into `info` (no NUL):
 * its code, "0" or "d" for flags zero or not, and "0", "@" or "P" counting
 * flag bit 0 and any parameter test flag.
 */
void qorv_pd_database_make_info(const qorv_pd_func *entry, char *info);

/*
 * Calls `cb` once per function entry: the fopen entry first when present,
 * then every entry of the header's list in order. Returns 0 when nothing is
 * mapped (cb is not called), 1 otherwise.
 */
int qorv_pd_database_func_foreach(qorv_func_foreach_cb cb);

#ifdef __cplusplus
}
#endif

#endif
