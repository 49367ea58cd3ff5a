/*
 * Flow queue and prepared buffer: two process-wide buffers that collect text
 * while a request runs.
 *
 * The flow queue holds the codes of the calls observed so far, newest first,
 * each followed by "|" ('v|e|' after the codes e, then v): at most 512 codes,
 * the oldest dropped first, and a repeat of the newest code swallowed unless
 * enough other operations came in between.
 *
 * The prepared buffer holds up to 100 strings of up to 4095 characters: up to
 * 80 request strings, fixed once the request is known, then dynamic strings
 * that can be dropped to return to the fixed state.
 *
 * Caveats: both are process-wide static storage without locks, for the one
 * thread that serves the current request. Pointers they hand out stay valid
 * for the life of the process; their contents change with the next operation.
 */
#ifndef QORV_QUEUE_BUFFER_H
#define QORV_QUEUE_BUFFER_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define QORV_QUEUE_BUFFER_SIZE 4048
#define QORV_QUEUE_MAX_CODES 512
#define QORV_PREPARED_SLOTS 100
#define QORV_PREPARED_REQ_SLOTS 80
#define QORV_PREPARED_SLOT_SIZE 4096

/* The flow queue; its text is built backwards at the end of `buffer`. */
typedef struct qorv_queue_buffer {
    char buffer[QORV_QUEUE_BUFFER_SIZE];
    uint64_t size;             /* QORV_QUEUE_BUFFER_SIZE once initialised */
    char *start;               /* first character of the text (the newest code) */
    uint64_t len;              /* bytes of the text with its NUL; 0 before initialisation */
    uint64_t codes;            /* codes held, at most QORV_QUEUE_MAX_CODES */
    uint64_t ops_since_add;    /* other operations since the last add or swallowed repeat */
    uint64_t repeat_threshold; /* a repeat is swallowed while ops_since_add is below it */
} qorv_queue_buffer;

/* The prepared buffer; slot i holds at most 4095 characters and a NUL. */
typedef struct qorv_prepared_buffer {
    char slots[QORV_PREPARED_SLOTS][QORV_PREPARED_SLOT_SIZE];
    int length; /* slots in use */
    int fixed;  /* slots of the fixed request part */
} qorv_prepared_buffer;

/* Starts a new, empty flow; a repeat is swallowed while fewer than
 * `repeat_threshold` other operations came since (0: never). */
void qorv_queue_buffer_init(uint64_t repeat_threshold);

/* Counts one other operation since the last add. */
void qorv_queue_buffer_anyop(void);

/*
 * Puts `code` (one character) and "|" in front of the flow, dropping the
 * oldest code when 512 are held. A repeat of the newest code within the
 * threshold is swallowed. A NUL code is ignored (it would cut the text). On a
 * queue never initialised, initialises it with threshold 0 first.
 * Costs two byte writes and now and then one move of at most 1025 bytes.
 */
void qorv_queue_buffer_add(int code);

/*
 * Puts `code` in front of the flow as qorv_queue_buffer_add does, except when
 * 512 codes are held: then, rather than the oldest code, the oldest code that
 * is neither the first nor the newest occurrence of its character (the
 * incoming code counted) goes. So the first and the newest occurrence of every
 * code stay however many calls come between, and padding (one call repeated,
 * or several in turn) cannot push a chain's earlier calls out of the flow;
 * calls between two occurrences of one code lose their older repeats first.
 * Flows of up to 512 codes are those of qorv_queue_buffer_add.
 * Costs what qorv_queue_buffer_add costs and, when 512 codes are held, two
 * passes over them and one move of the codes older than the one removed (at
 * most 1024 bytes). Never allocates.
 */
void qorv_queue_buffer_add_keep_ends(int code);

/* The flow text, NUL-terminated; "" before initialisation.
 * Costs nothing; never allocates. */
const char *qorv_queue_buffer_string(void);

/* Length of the flow text without its NUL; 0 before initialisation.
 * Costs nothing; never allocates. */
uint64_t qorv_queue_buffer_string_len(void);

/* Upper-cases the newest code under the current locale, marking the call.
 * Costs one byte write; never allocates. */
void qorv_queue_buffer_uppercase_last(void);

/* The flow queue record itself, read-only. */
const qorv_queue_buffer *qorv_queue_buffer_state(void);

/* Empties the prepared buffer: every slot zeroed, length and fixed 0. */
void qorv_clear_prepared_buffer(void);

/*
 * Appends a request string, cut to 4095 characters. Returns 1 when stored,
 * 0 for a null string, -1 when 80 or more slots are in use.
 */
int qorv_add_prepared_buffer_req_data(const char *s);

/* Marks the strings held so far as the fixed request part; returns it. */
int qorv_fix_prepared_buffer(void);

/*
 * Appends a dynamic string, cut to 4095 characters. Returns 1 when stored,
 * 0 for a null string, -1 when all 100 slots are in use.
 */
int qorv_add_prepared_buffer_dyn_data(const char *s);

/* Drops the dynamic strings, back to the fixed part; returns the new length. */
int qorv_restore_buffer_for_dynamic(void);

/* The size of the fixed part (non-zero once request strings were fixed). */
int qorv_is_prepared_buffer_fixed(void);

/* Number of slots in use. */
int qorv_prepared_buffer_length(void);

/* Slot `i`'s string, or null when i is negative or not below the length.
 * Costs nothing; never allocates. */
const char *qorv_prepared_buffer_get(int i);

#ifdef __cplusplus
}
#endif

#endif
