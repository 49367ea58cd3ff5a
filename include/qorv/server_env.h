/*
 * Server environment: the copy of the server variables that describe the
 * current request (host, script, document root, request method and URI, and
 * the "PHPE_" variables the PHP module sets), kept in one process-wide
 * parameter list, and the fixed set of 21 variable names that decides what
 * the list holds.
 *
 * Caveats:
 * - qorv_global_server is process-wide and not guarded: the thread that
 *   serves a request fills it at request start, before the checks run.
 * - The list and its texts belong to the library. The pointer returned by
 *   qorv_get_global_server is valid for the life of the process, its elements
 *   until the next init or clean.
 *
 * The saved names: HTTP_HOST, SERVER_NAME, SERVER_PORT, REMOTE_ADDR,
 * REQUEST_SCHEME, SCRIPT_URI, SCRIPT_NAME, PHPE_SCRIPT_URI, PHPE_DOCUMENT_ROOT,
 * HTTP_REPEATER_HASH, HTTP_TEST_SUITE, SCRIPT_FILENAME, DOCUMENT_ROOT,
 * REQUEST_URI, PHPE_REQUEST_METHOD, PHPE_REQUEST_URI, PHPE_REQUEST_SCHEME,
 * REQUEST_METHOD, PHPE_SERVER_NAME, QUERY_STRING, HTTP_JENKINS_JOB (exact,
 * case-sensitive, whole-name comparison).
 */
#ifndef QORV_SERVER_ENV_H
#define QORV_SERVER_ENV_H

#include <stddef.h>

#include "qorv/func_params.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Longest environment entry stored, in bytes; longer entries are cut. */
#define QORV_SERVER_ENV_ENTRY_MAX 1024

/*
 * The server list: each element's `value` is one NAME=value entry of at most
 * 1024 bytes, `name` is null; elements are in environment order.
 */
extern qorv_func_params qorv_global_server;

/*
 * Empties the server list and fills it with the environment entries whose
 * names are in the saved set, each cut to 1024 bytes. When `environ` is null,
 * reads the environment the process started with from /proc/self/environ
 * instead; if that file cannot be read or its buffer allocated, the list
 * stays empty. Failed appends set the list's `error` and the capture goes on.
 */
void qorv_init_global_server(void);

/* Empties the server list and leaves it empty. `error` keeps its value. */
void qorv_init_global_server_no_env(void);

/*
 * Appends `value` (null counts as the empty text), unfiltered, cut to the
 * smaller of `max` and 1024 bytes; a negative `max` stores the empty text.
 * On lack of memory the list's `error` becomes 1.
 */
void qorv_add_value_to_global_server(const char *value, int max);

/* Empties the server list, as qorv_init_global_server_no_env does. */
void qorv_clean_global_server(void);

/* The server list. */
qorv_func_params *qorv_get_global_server(void);

/*
 * Looks the `len` bytes at `name` up in the saved set. Returns the set's own
 * copy of the name (a constant text), or null when it is not in the set or
 * `name` is null. Costs a few table reads and at most one comparison; never
 * allocates.
 */
const char *qorv_env_filter_check(const char *name, unsigned int len);

/*
 * The i-th name of the saved set, from 0, in the order listed above; null
 * past the last (21 names). A constant text. Constant time.
 */
const char *qorv_env_saved_name(size_t i);

/*
 * Tells whether the name of `entry` (NAME=value, or a bare name) is in the
 * saved set: the text before the first '=' that lies within the first `len`
 * bytes, else the first `len` bytes (never past the NUL). Returns 1 or 0; a
 * null `entry` or a negative `len` gives 0. Costs O(len); never allocates.
 */
int qorv_need_save_env_variable(const char *entry, int len);

/*
 * CRC-8 of `text` up to its NUL: polynomial 0x31, initial value 0xFF, most
 * significant bit first, no reflection, no final XOR. The empty text gives
 * 0xFF, "123456789" 0xF7. A null `text` counts as empty.
 */
unsigned char qorv_env_gencrc(const char *text);

#ifdef __cplusplus
}
#endif

#endif
