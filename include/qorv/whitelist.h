/*
 * Rules whitelist: exempts chain rules from matching for one PHP script or for
 * every script.
 *
 * File format (all integers little-endian): a 32-bit API version, then
 *  - API 3: records of 4228 bytes back to back from offset 4 (the file size
 *    is 4 plus a positive multiple of 4228): 4 unread bytes, a 4096-byte
 *    NUL-padded script name, 32 unsigned 32-bit rule ids (0 = empty slot);
 *  - API 4: variable records back to back from offset 4 to the end: a 16-bit
 *    name size (NUL included), the name, an 8-bit id count, the ids (32-bit,
 *    usually unaligned). Reading stops at the first record that does not fit;
 *    a last record must be followed by at least one byte after its count byte.
 * A name with no NUL inside its field is taken as cut at the field's end.
 * The first record with an empty name and a non-zero id becomes the global
 * entry (whitelisted for every script); every other record is stored in the
 * map under its name. An entry listed with no ids (API 3: all ids 0; API 4:
 * count 1 with id 0) whitelists every rule for its script; an API 4 count of
 * 0 whitelists nothing.
 *
 * Whitelist entry (the map's pointer values, the global entry and the current
 * script's wl_entry): API 3 points to a record's 32 ids, API 4 to its count
 * byte followed by the ids. Each entry with a non-zero id is sorted in place
 * in descending order at load.
 *
 * Caveats:
 * - Process-wide state, not guarded: written while a database is loaded,
 *   only read during checks.
 * - Entries point into the state's file buffer: they stay valid until the next
 *   read (which reuses or replaces the buffer) or qorv_free_wl_buffer.
 */
#ifndef QORV_WHITELIST_H
#define QORV_WHITELIST_H

#include <stdint.h>

#include "qorv/string_map.h"

#ifdef __cplusplus
extern "C" {
#endif

/*
 * Largest whitelist file that is read, 64 MiB; a larger file, or anything but
 * a regular file (a FIFO or device never blocks the open), is passed over
 * like a missing one, before anything is read or allocated.
 */
#define QORV_WHITELIST_MAX_SIZE ((uint64_t)64 << 20)

/* Size of the built-in file buffer. */
#define QORV_WL_STATIC_BUF_SIZE 100000
/* API 3 record size and the offsets inside it. */
#define QORV_WL3_RECORD_SIZE 4228
#define QORV_WL3_NAME_OFFSET 4
#define QORV_WL3_NAME_SIZE 4096
#define QORV_WL3_IDS_OFFSET 4100
#define QORV_WL3_ID_COUNT 32

typedef struct qorv_rules_wl_s {
    uint32_t api_ver;         /* API version of the file read last; 3 at start */
    const void *global_entry; /* entry whitelisted for every script, or null */
    unsigned char *buf;       /* file buffer the entries point into */
    uint32_t buf_cap;         /* capacity of buf */
    unsigned char static_buf[QORV_WL_STATIC_BUF_SIZE];
} qorv_rules_wl_t;

/* The one process-wide instance. */
extern qorv_rules_wl_t qorv_rules_wl;

/*
 * Reads the whitelist file `path` into `map` (script name to entry pointer;
 * a later record of the same name replaces the earlier value). With `fd` not
 * negative, prints a YAML-like listing of what it reads on `fd`. A missing or
 * unreadable file (nothing is listed for it), a file refused as described at
 * QORV_WHITELIST_MAX_SIZE, a wrong size, an unknown version or a truncated record
 * leave the map as far as it got; nothing is reported. A file at least as
 * large as the buffer's capacity replaces the buffer by a heap buffer of its
 * size.
 */
void qorv_read_whitelist_from_file2(map_ptr_t *map, const char *path, int fd);

/* The same reading without a listing. Returns 0. */
int qorv_read_whitelist_from_file(map_ptr_t *map, const char *path);

/*
 * Empties `map` (may be null) and releases its nodes, then zeroes its record.
 * Also drops the global entry and the current script's whitelist entry, which
 * point into the released whitelist. The file buffer and api_ver are kept.
 */
void qorv_free_rules_whitelist(map_ptr_t *map);

/*
 * Frees a heap file buffer and returns to the built-in one. The global entry
 * and the current script's entry are dropped when they point into the freed
 * buffer (a read that replaces the buffer does the same).
 */
void qorv_free_wl_buffer(void);

/*
 * 1 when rule `id` is whitelisted for the current script or globally, else 0.
 * Costs at most two binary searches over 32 (API 3) or 255 (API 4) ids; never
 * allocates, locks or touches the disk.
 */
int qorv_is_file_white_listed(uint32_t id);

/*
 * Sort comparison of two 32-bit ids (read unaligned): 1 when the first is
 * smaller, -1 when it is larger, 0 when equal, so a sort is descending.
 */
int qorv_wl_item_comp(const void *a, const void *b);

#ifdef __cplusplus
}
#endif

#endif
